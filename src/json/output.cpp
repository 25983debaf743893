#include "json/output.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.hpp"
#include "json/scan.hpp"

namespace yw::json {

namespace {

// Formats the shortest digits of `v` the way the readers of our records expect: plain
// decimal for magnitudes up to `max_plain` integer digits and down to 1e-5, else an
// exponent without a plus sign.
template <class F>
void append_float(std::string& out, F v, int max_plain) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int length = 0;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exp10);
  int k = exp10 - (length - 1);
  int kk = length + k;
  if (k >= 0 && kk <= max_plain) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v, 16); }
void append_f32(std::string& out, float v) { append_float(out, v, 13); }

void append_quoted(std::string& out, std::string_view s) {
  const char* end = s.data() + s.size();
  const char* p = internal::find_special(s.data(), end);
  if (p == end) {
    // Nothing to escape (the common case): the literal in one copy.
    const std::size_t at = out.size();
    const std::size_t size = at + s.size() + 2;
    // The operation returns the size it wrote: GCC 12 may hand it the grown capacity as `n`.
    out.resize_and_overwrite(size, [&](char* d, std::size_t) {
      d[at] = '"';
      if (!s.empty()) std::memcpy(d + at + 1, s.data(), s.size());
      d[size - 1] = '"';
      return size;
    });
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* run = s.data();
  for (;; p = internal::find_special(p, end)) {
    if (p == end) break;
    if (static_cast<unsigned char>(*p) >= 0x80) {
      std::size_t at = static_cast<std::size_t>(p - s.data());
      if (text::decode_next(s, at)) {
        p = s.data() + at;
        continue;
      }
      out.append(run, p);
      out += "\xEF\xBF\xBD";
      run = ++p;
      continue;
    }
    char e = kEscape[static_cast<unsigned char>(*p)];  // every special byte below 0x80 has one
    out.append(run, p);
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      auto c = static_cast<unsigned char>(*p);
      out += "00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    run = ++p;
  }
  out.append(run, end);
  out.push_back('"');
}

namespace internal {

namespace {
// A text at least this long leaves the buffer with its storage, which the next write
// allocates again: so a thread never keeps more than this beyond its last short text.
constexpr std::size_t kKeptCapacity = 16 * 1024;
thread_local std::string t_buffer;
thread_local bool t_buffer_busy = false;
}  // namespace

TextBuffer::TextBuffer() : text_(&own_) {
  if (!t_buffer_busy) {
    t_buffer_busy = true;
    borrowed_ = true;
    text_ = &t_buffer;
    text_->clear();
  }
}

TextBuffer::~TextBuffer() {
  if (borrowed_) {
    t_buffer.clear();
    t_buffer_busy = false;
  }
}

std::string TextBuffer::take() {
  if (!borrowed_ || text_->size() >= kKeptCapacity) {
    std::string out = std::move(*text_);
    text_->clear();
    return out;
  }
  std::string out(*text_);
  text_->clear();
  return out;
}

}  // namespace internal

Output::Output(std::string& text) : text_(&text) {}
Output::Output(Value& root) : root_(&root) {}

void Output::place(Value v) {
  if (open_.empty()) {
    *root_ = std::move(v);
    return;
  }
  Value* top = open_.back();
  if (Array* a = top->if_array()) {
    a->push_back(std::move(v));
  } else {
    top->if_object()->members().emplace_back(std::move(pending_key_), std::move(v));
  }
}

void Output::null() {
  if (text_ == nullptr) return place(Value());
  separate();
  *text_ += "null";
  after_item_ = true;
}

void Output::boolean(bool b) {
  if (text_ == nullptr) return place(Value(b));
  separate();
  *text_ += b ? "true" : "false";
  after_item_ = true;
}

void Output::u64(std::uint64_t v) {
  if (text_ == nullptr) return place(Value(v));
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  text_->append(buf, r.ptr);
  after_item_ = true;
}

void Output::i64(std::int64_t v) {
  if (text_ == nullptr) return place(Value(v));
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  text_->append(buf, r.ptr);
  after_item_ = true;
}

void Output::f64(double v) {
  if (!std::isfinite(v)) return null();
  if (text_ == nullptr) return place(Value(v));
  separate();
  append_f64(*text_, v);
  after_item_ = true;
}

void Output::f32(float v) {
  if (!std::isfinite(v)) return null();
  if (text_ == nullptr) return place(Value(static_cast<double>(v)));
  separate();
  append_f32(*text_, v);
  after_item_ = true;
}

void Output::string(std::string_view s) {
  if (text_ == nullptr) return place(Value(s));
  separate();
  append_quoted(*text_, s);
  after_item_ = true;
}

void Output::value(const Value& v) {
  if (text_ == nullptr) return place(v);
  switch (v.type()) {
    case Value::Type::kNull: return null();
    case Value::Type::kBool: return boolean(*v.if_bool());
    case Value::Type::kNegative: return i64(std::get<std::int64_t>(v.storage()));
    case Value::Type::kUnsigned: return u64(std::get<std::uint64_t>(v.storage()));
    case Value::Type::kFloat: return f64(std::get<double>(v.storage()));
    case Value::Type::kString: return string(*v.if_string());
    case Value::Type::kArray:
      begin_array();
      for (const Value& e : *v.if_array()) value(e);
      return end_array();
    case Value::Type::kObject:
      begin_object();
      for (const Member& m : *v.if_object()) {
        key(m.first);
        value(m.second);
      }
      return end_object();
  }
}

void Output::raw(std::string_view json) {
  if (text_ == nullptr) {
    auto parsed = parse(json);
    if (!parsed) return fail("invalid raw JSON: " + parsed.error().message());
    return place(std::move(*parsed));
  }
  separate();
  *text_ += json;
  after_item_ = true;
}

void Output::open(Value container) {
  place(std::move(container));
  Value* top = open_.empty() ? root_ : nullptr;
  if (top == nullptr) {
    Value* parent = open_.back();
    top = parent->is_array() ? &parent->if_array()->back() : &parent->if_object()->members().back().second;
  }
  open_.push_back(top);
}

void Output::begin_object() {
  if (text_ == nullptr) {
    open(Value(Object()));
    return;
  }
  separate();
  text_->push_back('{');
  after_item_ = false;
}

void Output::key(std::string_view k) {
  if (text_ == nullptr) {
    pending_key_.assign(k);
    return;
  }
  separate();
  append_quoted(*text_, k);
  text_->push_back(':');
  after_item_ = false;
}

void Output::end_object() {
  if (text_ == nullptr) {
    Object* o = open_.back()->if_object();
    *o = Object::from_members(std::move(o->members()));
    open_.pop_back();
    return;
  }
  text_->push_back('}');
  after_item_ = true;
}

void Output::begin_array() {
  if (text_ == nullptr) {
    open(Value(Array()));
    return;
  }
  separate();
  text_->push_back('[');
  after_item_ = false;
}

void Output::end_array() {
  if (text_ == nullptr) {
    open_.pop_back();
    return;
  }
  text_->push_back(']');
  after_item_ = true;
}

void Output::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(message);
}

}  // namespace yw::json

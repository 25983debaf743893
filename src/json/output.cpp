/*
 * Writes JSON either as text at the end of a string or as a Value tree; a null text_ means the
 * tree. For text, a writer reserves room for its longest form, writes at p_ and moves p_ on, while
 * after_item_ tells the next item whether a comma goes before it. For a tree, finished values go
 * through place into the innermost container in open_, under the name that key left in
 * pending_key_. While an Output on text lives, the string is stretched over its whole storage, so
 * its size is right only once the destructor has run.
 */
#include "json/output.hpp"

#include <algorithm>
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
// exponent without a plus sign. Writes at most kFloatChars bytes at `out`; returns the end.
constexpr std::size_t kFloatChars = 32;

template <class F>
char* format_float(char* out, F v, int max_plain) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[32];
  int length = 0;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exp10 = 0;
  // from_chars accepts no plus sign, so one is stepped over; a minus is left for it to read.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exp10);
  // The value is the digits, taken as a whole number, times 10^k, and kk is where the decimal
  // point falls among them. 123.45 gives digits 12345, exp10 2, k -2 and kk 3.
  int k = exp10 - (length - 1);
  int kk = length + k;
  auto put = [&](const char* s, int n) {
    std::memcpy(out, s, static_cast<std::size_t>(n));
    out += n;
  };
  auto zeros = [&](int n) {
    std::memset(out, '0', static_cast<std::size_t>(n));
    out += n;
  };
  // Whole numbers keep a ".0": 1200 has digits 12 and k 2 and becomes 1200.0. With max_plain 16,
  // 1e15 (kk 16) is still plain and 1e16 (kk 17) takes the exponent form.
  if (k >= 0 && kk <= max_plain) {
    put(digits, length);
    zeros(k);
    put(".0", 2);
  } else if (kk > 0 && kk <= max_plain) {
    put(digits, kk);
    *out++ = '.';
    put(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has kk -3, so three zeros follow the point before the digits 12.
    put("0.", 2);
    zeros(-kk);
    put(digits, length);
  } else {
    *out++ = digits[0];
    if (length > 1) {
      *out++ = '.';
      put(digits + 1, length - 1);
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, kk - 1).ptr;
  }
  return out;
}

constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  // The general form is filled in first, so that the short escapes below replace it where they
  // exist.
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

void append_f64(std::string& out, double v) {
  char buf[kFloatChars];
  out.append(buf, format_float(buf, v, 16));
}

void append_f32(std::string& out, float v) {
  char buf[kFloatChars];
  out.append(buf, format_float(buf, v, 13));
}

void append_quoted(std::string& out, std::string_view s) {
  Output o(out);
  o.string(s);
}

namespace internal {

namespace {
// A text at least this long leaves the buffer with its storage, which the next write
// allocates again: so a thread never keeps more than this beyond its last short text.
constexpr std::size_t kKeptCapacity = 16 * 1024;
thread_local std::string t_buffer;
thread_local bool t_buffer_busy = false;
}  // namespace

// Borrows the thread's buffer if it is free. A second TextBuffer alive on the same thread finds it
// busy and works in own_, so the two never write into each other's text.
TextBuffer::TextBuffer() : text_(&own_) {
  if (!t_buffer_busy) {
    t_buffer_busy = true;
    borrowed_ = true;
    text_ = &t_buffer;
    text_->clear();
  }
}

// Must run on the thread that constructed the object, since the buffer and its busy flag are per
// thread. Clearing drops the text before the next borrower gets it.
TextBuffer::~TextBuffer() {
  if (borrowed_) {
    t_buffer.clear();
    t_buffer_busy = false;
  }
}

std::string TextBuffer::take() {
  // A private or long text is moved out with its storage; a short borrowed one is copied, so the
  // thread's buffer keeps its storage for the next write.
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

// Text already in the string is kept and writing goes on after it. The caller must not read or
// change the string until this object is destroyed.
Output::Output(std::string& text) : text_(&text) {
  const std::size_t used = text.size();
  // The whole storage is written into; the destructor cuts the text back to what was written.
  text.resize_and_overwrite(text.capacity(), [](char*, std::size_t n) { return n; });
  p_ = text.data() + used;
  limit_ = text.data() + text.size();
}

Output::Output(Value& root) : root_(&root) {}

Output::~Output() {
  if (text_ != nullptr) text_->resize(static_cast<std::size_t>(p_ - text_->data()));
}

void Output::grow(std::size_t n) {
  const auto used = static_cast<std::size_t>(p_ - text_->data());
  text_->resize(used);  // so that only what was written is copied when the storage moves
  // At least doubling keeps the cost of many small writes low, while a large request is met at
  // once: 100 bytes used, capacity 120 and n 300 give 400.
  const std::size_t want = std::max(used + n, 2 * text_->capacity());
  text_->resize_and_overwrite(want, [](char*, std::size_t m) { return m; });
  p_ = text_->data() + used;
  limit_ = text_->data() + text_->size();
}

// The comma is written without a branch: it is always stored, but the position moves past it only
// if one is due, otherwise the first byte of the item overwrites it. The other text writers do the
// same, hence the extra byte they reserve.
void Output::piece(const char* s, std::size_t n) {
  const bool comma = after_item_;
  char* p = room(n + 1);
  *p = ',';
  p += comma;
  std::memcpy(p, s, n);
  p_ = p + n;
  after_item_ = true;
}

// The comma comes as an argument because string and key have already changed after_item_ when they
// call this. Clean bytes gather from `run` up to `q` and are copied in one go when something must
// be replaced.
void Output::quoted_slow(std::string_view s, bool comma) {
  const char* end = s.data() + s.size();
  char* p = room(s.size() + 3);
  // Room for `n` more bytes; `p` stays the write position.
  auto need = [&](std::size_t n) {
    p_ = p;
    p = room(n);
  };
  auto copy = [&](const char* from, const char* to) {
    const auto n = static_cast<std::size_t>(to - from);
    std::memcpy(p, from, n);
    p += n;
  };
  *p = ',';
  p += comma;
  *p++ = '"';
  const char* run = s.data();
  for (const char* q = internal::find_special(run, end); q != end; q = internal::find_special(q, end)) {
    if (static_cast<unsigned char>(*q) >= 0x80) {
      std::size_t at = static_cast<std::size_t>(q - s.data());
      // A well-formed sequence stays in the run and is copied unchanged. Otherwise just this one
      // byte is replaced by U+FFFD and the scan resumes at the next byte.
      if (text::decode_next(s, at)) {
        q = s.data() + at;
        continue;
      }
      need(static_cast<std::size_t>(q - run) + 3 + 1);
      copy(run, q);
      std::memcpy(p, "\xEF\xBF\xBD", 3);
      p += 3;
      run = ++q;
      continue;
    }
    char e = kEscape[static_cast<unsigned char>(*q)];  // every special byte below 0x80 has one
    need(static_cast<std::size_t>(q - run) + 6 + 1);
    copy(run, q);
    *p++ = '\\';
    *p++ = e;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      auto c = static_cast<unsigned char>(*q);
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
    }
    run = ++q;
  }
  need(static_cast<std::size_t>(end - run) + 1);
  copy(run, end);
  *p++ = '"';
  p_ = p;
}

// Inside an object, key must have been called before each value, because the pending name is moved
// into the member here.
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
  piece("null", 4);
}

void Output::boolean(bool b) {
  if (text_ == nullptr) return place(Value(b));
  if (b) {
    piece("true", 4);
  } else {
    piece("false", 5);
  }
}

void Output::u64(std::uint64_t v) {
  if (text_ == nullptr) return place(Value(v));
  const bool comma = after_item_;
  // One comma and at most 20 characters: the largest unsigned value has 20 digits, and the
  // smallest signed one has 19 and a minus sign.
  char* p = room(21);
  *p = ',';
  p += comma;
  p_ = std::to_chars(p, p + 20, v).ptr;
  after_item_ = true;
}

void Output::i64(std::int64_t v) {
  if (text_ == nullptr) return place(Value(v));
  const bool comma = after_item_;
  char* p = room(21);
  *p = ',';
  p += comma;
  p_ = std::to_chars(p, p + 20, v).ptr;
  after_item_ = true;
}

void Output::f64(double v) {
  // JSON has no form for NaN or the infinities, so they become null in text and tree alike.
  if (!std::isfinite(v)) return null();
  if (text_ == nullptr) return place(Value(v));
  const bool comma = after_item_;
  char* p = room(kFloatChars + 1);
  *p = ',';
  p += comma;
  p_ = format_float(p, v, 16);
  after_item_ = true;
}

void Output::f32(float v) {
  if (!std::isfinite(v)) return null();
  // The tree holds doubles, so the shortest float digits are lost: 0.1f is written as 0.1 in text,
  // but from a tree it comes out as 0.10000000149011612.
  if (text_ == nullptr) return place(Value(static_cast<double>(v)));
  const bool comma = after_item_;
  char* p = room(kFloatChars + 1);
  *p = ',';
  p += comma;
  p_ = format_float(p, v, 13);
  after_item_ = true;
}

void Output::string(std::string_view s) {
  if (text_ == nullptr) return place(Value(s));
  const bool comma = after_item_;
  after_item_ = true;
  const char* end = s.data() + s.size();
  if (internal::find_special(s.data(), end) != end) return quoted_slow(s, comma);
  // Nothing to escape (the common case): the literal in one copy.
  char* p = room(s.size() + 3);
  *p = ',';
  p += comma;
  *p++ = '"';
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  p_ = p;
}

// Recurses through the public writers, so commas, escapes and number forms match those of directly
// written items. Stack use grows with the nesting of the value.
void Output::text_value(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return null();
    case Value::Type::kBool: return boolean(*v.if_bool());
    case Value::Type::kNegative: return i64(std::get<std::int64_t>(v.storage()));
    case Value::Type::kUnsigned: return u64(std::get<std::uint64_t>(v.storage()));
    case Value::Type::kFloat: return f64(std::get<double>(v.storage()));
    case Value::Type::kString: return string(*v.if_string());
    case Value::Type::kArray:
      begin_array();
      for (const Value& e : *v.if_array()) text_value(e);
      return end_array();
    case Value::Type::kObject:
      begin_object();
      for (const Member& m : *v.if_object()) {
        key(m.first);
        text_value(m.second);
      }
      return end_object();
  }
}

void Output::value(const Value& v) {
  if (text_ == nullptr) return place(v);
  text_value(v);
}

// Text is copied as it stands, so the caller must pass one complete JSON value. A tree needs it
// parsed; if that fails, the error is recorded and nothing is placed.
void Output::raw(std::string_view json) {
  if (text_ == nullptr) {
    auto parsed = parse(json);
    if (!parsed) return fail("invalid raw JSON: " + parsed.error().message());
    return place(std::move(*parsed));
  }
  const bool comma = after_item_;
  char* p = room(json.size() + 1);
  *p = ',';
  p += comma;
  if (!json.empty()) std::memcpy(p, json.data(), json.size());
  p_ = p + json.size();
  after_item_ = true;
}

// The container is placed empty and then filled through a pointer to its final location. The
// pointer holds because a parent gains no further items until this child is closed.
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
  const bool comma = after_item_;
  char* p = room(2);
  *p = ',';
  p += comma;
  *p++ = '{';
  p_ = p;
  after_item_ = false;
}

void Output::key(std::string_view k) {
  if (text_ == nullptr) {
    pending_key_.assign(k);
    return;
  }
  const bool comma = after_item_;
  // The value after a key takes no comma; writing that value sets the flag again for the next key.
  after_item_ = false;
  const char* end = k.data() + k.size();
  if (internal::find_special(k.data(), end) != end) {
    quoted_slow(k, comma);
    *room(1) = ':';
    ++p_;
    return;
  }
  char* p = room(k.size() + 4);
  *p = ',';
  p += comma;
  *p++ = '"';
  if (!k.empty()) std::memcpy(p, k.data(), k.size());
  p += k.size();
  *p++ = '"';
  *p++ = ':';
  p_ = p;
}

void Output::end_object() {
  if (text_ == nullptr) {
    // Members were appended in the order written, and the object is rebuilt from them once here.
    // Inner containers must be closed first, as open_ would otherwise still point into the members
    // being moved.
    Object* o = open_.back()->if_object();
    *o = Object::from_members(std::move(o->members()));
    open_.pop_back();
    return;
  }
  *room(1) = '}';
  ++p_;
  after_item_ = true;
}

void Output::begin_array() {
  if (text_ == nullptr) {
    open(Value(Array()));
    return;
  }
  const bool comma = after_item_;
  char* p = room(2);
  *p = ',';
  p += comma;
  *p++ = '[';
  p_ = p;
  after_item_ = false;
}

void Output::end_array() {
  if (text_ == nullptr) {
    open_.pop_back();
    return;
  }
  *room(1) = ']';
  ++p_;
  after_item_ = true;
}

void Output::fail(std::string message) {
  // The first failure is the one kept. Later writes are not stopped by it.
  if (failed_) return;
  failed_ = true;
  error_ = std::move(message);
}

}  // namespace yw::json

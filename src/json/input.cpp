/*
 * Reads JSON from text or from a `Value` tree behind one set of calls, chosen by `mode_`: text is
 * walked with `p_`, a tree with `node_`. Whole values go through parse_value, where the items of
 * open containers wait as small records on shared stacks until the container closes and is built.
 * Piecewise reading starts with begin_object or begin_array and must run to kEnd, or to
 * finish_array, because the closing bracket also gives back nesting depth. A failing call records
 * its message, and in text its position, then returns false or kError; callers may add path parts
 * before take_error.
 */
#include "json/input.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "json/output.hpp"
#include "json/scan.hpp"

namespace yw::json {

// The values index kSyntaxText, so the two lists must keep the same order and length: an entry
// added to one alone shifts the messages after it.
enum class Input::Syntax : std::uint8_t {
  kEofList,
  kEofObject,
  kEofString,
  kEofValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicode,
  kControlCharacter,
  kKeyMustBeString,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimit,
};

namespace {

constexpr std::string_view kSyntaxText[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// Compares directly instead of using std::isdigit, which depends on the locale and must not be
// given a negative char such as a UTF-8 byte.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is no hex digit; parse_escape tests for it before the digit is shifted in.
// Both letter cases count, so 'f' and 'F' give 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check `cp`: parse_escape refuses unpaired surrogates first, and its pair formula cannot
// go above 0x10FFFF, so four bytes are enough.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9: 0xE9 >> 6 is 3, which gives 0xC3, and the low six bits, 0x29, give 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits are 2, the middle six 0x02, the low six 0x2C.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // U+1F600 becomes F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence that starts at `p` (a byte of 0x80 or above), or 0.
std::size_t utf8_sequence(const char* p, const char* end) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  // Tests the bound before the byte, so a sequence cut off by the end counts as invalid and
  // nothing past `end` is read.
  auto cont = [&](std::size_t i) { return p + i < end && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // Lead bytes 0x80 to 0xC1 match no branch and give 0: they are continuation bytes, or (0xC0,
  // 0xC1) would spell an ASCII character in two bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // With a second byte below 0x90 the code point would be under 0x10000 and belong in three
    // bytes.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // With a second byte above 0x8F the code point would pass U+10FFFF, the last one there is.
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void append_code_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  if (code >= 0x10) out += kHex[code >> 4];
  out += kHex[code & 0xF];
  out += '}';
}

// Rust-style debug quoting of a string inside a message. Control characters, C1 included
// (U+0080 to U+009F, two bytes in UTF-8), are escaped, so a message shows no raw controls.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    // After a lead byte of 0xC2 the code point equals the second byte: C2 85 is U+0085. So `next`
    // can be printed as it is, and the extra ++i passes the second byte.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        append_code_escape(out, next);
        ++i;
        continue;
      }
    }
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_code_escape(out, c);
        } else {
          // Bytes of 0x80 and above are copied unchanged, so other UTF-8 text stays readable in
          // the message.
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Buffered content keeps text order and repeated keys; a value handed out must not.
void normalize(Value& v) {
  if (auto* a = v.if_array()) {
    // Works from the inside out: nested values are put in order before the member list that holds
    // them is handed to Object::from_members.
    for (Value& e : *a) normalize(e);
  } else if (auto* o = v.if_object()) {
    for (Member& m : o->members()) normalize(m.second);
    *o = Object::from_members(std::move(o->members()));
  }
}

}  // namespace

std::string ReadError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The class decides which of `u`, `i` and `f` is read; a float leaves the switch because it is
// appended to a string instead of going through std::to_string.
std::string describe(const Number& n) {
  switch (n.cls) {
    case Number::Class::kUnsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Class::kNegative: return "integer `" + std::to_string(n.i) + "`";
    case Number::Class::kFloat: break;
  }
  std::string out = "floating point `";
  append_f64(out, n.f);
  out += '`';
  return out;
}

// Scalars are shown with their value, containers just by kind, so a message does not grow with the
// size of an array or object. Numbers are rewrapped as Number to share the wording above.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return "null";
    case Value::Type::kBool: return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::kNegative:
      return describe(Number{.cls = Number::Class::kNegative, .i = std::get<std::int64_t>(v.storage())});
    case Value::Type::kUnsigned:
      return describe(Number{.cls = Number::Class::kUnsigned, .u = std::get<std::uint64_t>(v.storage())});
    case Value::Type::kFloat:
      return describe(Number{.cls = Number::Class::kFloat, .f = std::get<double>(v.storage())});
    case Value::Type::kString: return describe_string(*v.if_string());
    case Value::Type::kArray: return "sequence";
    case Value::Type::kObject: return "map";
  }
  return "value";
}

std::string describe_string(std::string_view text) { return "string " + quote(text); }

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. No names give an empty
// string, so unknown_field and unknown_variant handle that case before they call.
std::string expected_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// A value of an open array or object, read but not yet placed. Trivially copied: the value
// itself is constructed once, straight in its array or object, when that is placed; nothing
// is moved off a stack and destroyed there. A string is its bytes in the text or, when it
// had escapes, in the stacks' texts; an array or object, placed already, waits in `arrays`
// or `objects` (as plain vectors, moved without a call).
struct Input::Pending {
  Value::Type type;
  bool in_text;  // a string: at `at` in the text; else at `offset` in the texts
  // Length in bytes, set for strings; the other types do not use it.
  std::size_t size;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    const char* at;
    std::size_t offset;  // into the texts, `arrays` or `objects`
  };
};

// One set serves every nesting level. The items of the innermost open container lie on top of
// `values` or `members`, above those of its parents, so a container needs to know just the size at
// which it began. Entries refer to `texts`, `arrays` and `objects` by offset because those may
// reallocate while more is read.
struct Input::Stacks {
  std::vector<Pending> values;
  struct Member {
    bool key_in_text;
    unsigned char key_first;  // the key's first byte (0 when empty): most keys differ there
    std::size_t key_size;
    union {
      const char* key_at;
      std::size_t key_offset;
    };
    Pending value;
  };
  std::vector<Member> members;
  std::vector<Array> arrays;                // arrays and objects inside open ones,
  std::vector<std::vector<json::Member>> objects;  // waiting for their parent
  std::string texts;         // the tree's strings and keys with escapes, side by side
  std::string scratch;       // a string value's escapes, outside a tree
  std::string key_scratch;   // a key's, kept apart so that a key stays valid beside its value
  // True while a live Input uses the thread's shared stacks; a further Input made in that time
  // gets its own set.
  bool busy = false;
};

namespace {

// What a thread keeps between parses; beyond this a stack gives its storage back.
constexpr std::size_t kKeptElements = 1024;
// Applied separately to `texts`, `scratch` and `key_scratch`, in bytes of capacity.
constexpr std::size_t kKeptText = 16 * 1024;

}  // namespace

// Keeps pointers into `text` and copies nothing: the text must outlive the Input, and also the
// views that read_str and next_member hand out.
Input::Input(std::string_view text)
    : mode_(Mode::kText), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
  // Reused from one parse to the next, so a thread that reads many small documents does not
  // allocate the stacks anew. It also ties the Input to the thread that made it, since `stacks_`
  // may point here.
  thread_local Stacks stacks;
  if (!stacks.busy) {
    stacks.busy = true;
    stacks_ = &stacks;
  } else {
    // Happens when one Input is created while another on the same thread is alive, for instance to
    // parse text found inside a value. Sharing would mix the two sets of open items.
    own_ = std::make_unique<Stacks>();
    stacks_ = own_.get();
  }
}

Input::~Input() {
  // Nothing to hand back for a tree, which uses no stacks, or for stacks owned by this Input,
  // which go with `own_`.
  if (stacks_ == nullptr || own_ != nullptr) return;
  // After a failure the stacks still hold what was open.
  stacks_->values.clear();
  stacks_->members.clear();
  stacks_->arrays.clear();
  stacks_->objects.clear();
  stacks_->texts.clear();
  // clear() keeps the capacity, so one huge document would otherwise hold its memory as long as
  // the thread lives. Swapping with a new, empty vector frees it.
  if (stacks_->values.capacity() > kKeptElements) std::vector<Pending>().swap(stacks_->values);
  if (stacks_->members.capacity() > kKeptElements) std::vector<Stacks::Member>().swap(stacks_->members);
  if (stacks_->arrays.capacity() > kKeptElements) std::vector<Array>().swap(stacks_->arrays);
  if (stacks_->objects.capacity() > kKeptElements) std::vector<std::vector<json::Member>>().swap(stacks_->objects);
  if (stacks_->texts.capacity() > kKeptText) std::string().swap(stacks_->texts);
  if (stacks_->scratch.capacity() > kKeptText) std::string().swap(stacks_->scratch);
  if (stacks_->key_scratch.capacity() > kKeptText) std::string().swap(stacks_->key_scratch);
  // Last, once the stacks are empty: from here on the next Input on this thread may take them.
  stacks_->busy = false;
}

// Walks `root` in place without copying it. read_string, read_value and read_content move out of
// the tree, so `root` must outlive this Input and should be taken as used up afterwards.
Input::Input(Value& root, Mode mode) : mode_(mode), node_(&root) {}

// ---- failures ----

bool Input::error_at(std::string message, std::size_t offset) {
  failed_ = true;
  error_.message = std::move(message);
  error_.line = 1;
  error_.column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (begin_[i] == '\n') {
      ++error_.line;
      error_.column = 0;
    } else {
      ++error_.column;
    }
  }
  // The constant false lets callers fail with a single `return`.
  return false;
}

// `at_peek` says that the offending byte was looked at but not yet passed. It is then counted in,
// so the column names that byte: in `[1 2]` the missing comma is reported at column 4, the 2.
bool Input::syntax(Syntax code, bool at_peek) {
  std::size_t offset = static_cast<std::size_t>(p_ - begin_);
  if (at_peek && p_ != end_) ++offset;
  return error_at(std::string(kSyntaxText[static_cast<int>(code)]), offset);
}

// For messages about meaning, not syntax. In text the position is the number of bytes consumed so
// far; a tree has no positions, so `line` is left alone.
bool Input::fail(std::string message) {
  if (mode_ != Mode::kText) {
    failed_ = true;
    error_.message = std::move(message);
    return false;
  }
  return error_at(std::move(message), static_cast<std::size_t>(p_ - begin_));
}

// Reports at the end of the last key, which next_member saved in key_end_, even when `p_` has
// since moved into or past the value.
bool Input::fail_at_key(std::string message) {
  if (mode_ != Mode::kText) return fail(std::move(message));
  return error_at(std::move(message), key_end_);
}

// Takes over the error of another reader, such as one run on buffered content. Its path is already
// joined, so it goes in as one part, and the parts of the outer levels follow it.
bool Input::adopt(ReadError error) {
  if (!error.path.empty()) path_.push_back(std::move(error.path));
  // An error without a position gets the current one; one that has a position keeps it.
  if (mode_ == Mode::kText && error.line == 0) return fail(std::move(error.message));
  failed_ = true;
  error_ = std::move(error);
  error_.path.clear();
  return false;
}

// Callers add parts while they return outwards, so the innermost part is stored first.
void Input::add_path(std::string_view key) { path_.emplace_back(key); }
void Input::add_path(std::size_t index) { path_.push_back(std::to_string(index)); }

ReadError Input::take_error() {
  ReadError e = std::move(error_);
  // Backwards, to print from the outside in: index 2 added first and then `items` give `items.2`.
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (!e.path.empty()) e.path += '.';
    e.path += *it;
  }
  path_.clear();
  return e;
}

bool Input::node_invalid_type(const Value& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// In text the value is read first so that the message can name it: `"ab"` yields `string "ab"` and
// the position after its closing quote. If that value is itself malformed, its syntax error is
// reported instead.
bool Input::invalid_type(std::string_view expected) {
  if (mode_ != Mode::kText) return node_invalid_type(*node_, expected);
  skip_ws();
  if (p_ == end_) return syntax(Syntax::kEofValue, true);
  std::string found;
  switch (*p_) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view s;
      if (!parse_string(s, stacks_->scratch)) return false;
      found = describe_string(s);
      break;
    }
    // Containers are not read: the bracket tells enough, and the position stays in front of it.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (*p_ != '-' && !is_digit(*p_)) return syntax(Syntax::kExpectedValue, true);
      Number n;
      if (!parse_number(n)) return false;
      found = describe(n);
    }
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

// ---- scanning ----

void Input::skip_ws_run() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
}

// Judges text by the first byte and consumes nothing but white space, so kBool for `t` does not
// promise that `true` follows. The end of the text gives kOther, as does a byte that starts no
// value.
Input::Next Input::peek() {
  if (mode_ != Mode::kText) {
    switch (node_->type()) {
      case Value::Type::kNull: return Next::kNull;
      case Value::Type::kBool: return Next::kBool;
      case Value::Type::kString: return Next::kString;
      case Value::Type::kArray: return Next::kArray;
      case Value::Type::kObject: return Next::kObject;
      default: return Next::kNumber;
    }
  }
  skip_ws();
  if (p_ == end_) return Next::kOther;
  switch (*p_) {
    case 'n': return Next::kNull;
    case 't':
    case 'f': return Next::kBool;
    case '"': return Next::kString;
    case '[': return Next::kArray;
    case '{': return Next::kObject;
    default: return (*p_ == '-' || is_digit(*p_)) ? Next::kNumber : Next::kOther;
  }
}

// The caller has matched and passed the first letter; `rest` is what must follow. What comes after
// the word is left to the next read, so `nullx` fails there and not here.
bool Input::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (p_ == end_) return syntax(Syntax::kEofValue, false);
    // The wrong byte has been consumed by now, hence `at_peek` is false.
    if (*p_++ != c) return syntax(Syntax::kExpectedIdent, false);
  }
  return true;
}

// Must be called on a '-' or a digit, since the first byte is read without a bounds check.
// Integers that fit become kUnsigned or kNegative; the rest are converted by std::from_chars from
// the same bytes, so no digits are lost in a step between.
bool Input::parse_number(Number& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return syntax(Syntax::kEofValue, false);
  std::uint64_t u = 0;
  bool overflow = false;
  const char* int_start = p_;
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, `01` does not.
    if (p_ != end_ && is_digit(*p_)) return syntax(Syntax::kInvalidNumber, true);
  } else if (is_digit(*p_)) {
    // Nineteen digits always fit 64 bits: only those beyond are checked for overflow.
    const char* p = p_;
    // Nineteen nines are below 2^64, so this part needs no test. The min keeps the limit inside
    // the text.
    const char* const fits = p + std::min<std::ptrdiff_t>(end_ - p, 19);
    while (p != fits && is_digit(*p)) u = u * 10 + static_cast<std::uint64_t>(*p++ - '0');
    while (p != end_ && is_digit(*p)) {
      auto d = static_cast<std::uint64_t>(*p - '0');
      // Tests before multiplying. For 18446744073709551615 the limit at the last digit equals `u`
      // and it fits; for one more, ending in 6, the limit is one lower and `overflow` is set. `u`
      // may then wrap, as it is not used again.
      if (u > (UINT64_MAX - d) / 10) overflow = true;
      u = u * 10 + d;
      ++p;
    }
    p_ = p;
  } else {
    // Reached after a '-' that no digit follows; the byte is passed so that the column includes
    // it.
    ++p_;
    return syntax(Syntax::kInvalidNumber, false);
  }
  const char* int_end = p_;
  bool is_float = false;
  const char* frac_start = nullptr;
  const char* frac_end = nullptr;
  long long exponent = 0;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return syntax(Syntax::kEofValue, true);
    if (!is_digit(*p_)) return syntax(Syntax::kInvalidNumber, true);
    frac_start = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    frac_end = p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_negative = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
    if (p_ == end_) return syntax(Syntax::kEofValue, true);
    if (!is_digit(*p_)) return syntax(Syntax::kInvalidNumber, true);
    while (p_ != end_ && is_digit(*p_)) {
      // Stops growing at a billion, so a very long exponent cannot overflow. The value serves just
      // to tell too large from too small further down; from_chars reads the exponent from the text
      // itself.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out = Number{.cls = Number::Class::kUnsigned, .u = u};
      return true;
    }
    // "-0" is a float, like every negative number that does not fit 64 bits.
    if (u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // Subtracting in unsigned arithmetic also covers the lowest value: for u = 2^63 the result
      // converts to INT64_MIN, where negating a signed number would overflow.
      out = Number{.cls = Number::Class::kNegative,
                   .i = static_cast<std::int64_t>(0 - u)};
      return true;
    }
  }
  double d = 0;
  auto [end, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    // Too large fails; too small reads as zero.
    long long magnitude = exponent;
    // from_chars reports both directions with the same code, so the decimal exponent of the
    // leading digit decides. `123e400` has 400 + 2 = 402 and fails; `0.001e-400` has -400 - (2 +
    // 1) = -403 and becomes zero.
    if (*int_start != '0') {
      magnitude += int_end - int_start - 1;
    } else {
      const char* q = frac_start;
      while (q != nullptr && q != frac_end && *q == '0') ++q;
      magnitude -= (q == nullptr ? 0 : q - frac_start) + 1;
    }
    if (magnitude > 0) return syntax(Syntax::kNumberOutOfRange, false);
    // Keeps the sign, so a tiny negative number reads as -0.0.
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != p_) {
    return syntax(Syntax::kInvalidNumber, false);
  }
  out = Number{.cls = Number::Class::kFloat, .f = d};
  return true;
}

// A quick path for integers with the same results as parse_number. `p_` is not moved until it
// succeeds, so the fallback starts again at the sign.
[[gnu::always_inline]] inline bool Input::read_number_at(Number& out) {
  const char* p = p_;
  const bool negative = *p == '-';
  p += negative;
  // Twenty bytes from the first digit on cover nineteen digits and the byte after them, so the
  // loop and the tests below need no bounds check. Demanding 1 to 9 leaves leading zeros and `-0`
  // to parse_number.
  if (end_ - p >= 20 && *p >= '1' && *p <= '9') {
    std::uint64_t u = 0;
    const char* const fits = p + 19;
    while (p != fits && is_digit(*p)) u = u * 10 + static_cast<std::uint64_t>(*p++ - '0');
    // Done unless a fraction, an exponent or a twentieth digit follows.
    // A negative one beyond 64 bits is a float.
    if (*p != '.' && *p != 'e' && *p != 'E' && !is_digit(*p) &&
        (!negative || u <= static_cast<std::uint64_t>(INT64_MAX) + 1)) {
      p_ = p;
      if (!negative) {
        out = Number{.cls = Number::Class::kUnsigned, .u = u};
      } else {
        out = Number{.cls = Number::Class::kNegative, .i = static_cast<std::int64_t>(0 - u)};
      }
      return true;
    }
  }
  return parse_number(out);
}

// Called with `p_` just past the backslash; appends the decoded bytes to `out` and leaves `p_`
// after the escape.
bool Input::parse_escape(std::string& out) {
  if (p_ == end_) return syntax(Syntax::kEofString, false);
  char c = *p_++;
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return syntax(Syntax::kInvalidEscape, false);
  }
  auto hex4 = [this](std::uint32_t& n) {
    // With fewer than four bytes left the text has ended inside the string, so the failure is
    // placed at the very end, whatever those bytes are.
    if (end_ - p_ < 4) {
      p_ = end_;
      return syntax(Syntax::kEofString, false);
    }
    n = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(*p_++);
      if (h < 0) return syntax(Syntax::kInvalidEscape, false);
      n = (n << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  };
  std::uint32_t n = 0;
  if (!hex4(n)) return false;
  // A trailing surrogate may come just as the second half of a pair.
  if (n >= 0xDC00 && n <= 0xDFFF) return syntax(Syntax::kLoneLeadingSurrogate, false);
  if (n >= 0xD800 && n <= 0xDBFF) {
    // A leading surrogate needs a second escape: without one it stands alone; a backslash
    // that starts another kind of escape cuts the pair short.
    if (p_ == end_) return syntax(Syntax::kEofString, false);
    if (*p_++ != '\\') return syntax(Syntax::kLoneLeadingSurrogate, false);
    if (p_ == end_) return syntax(Syntax::kEofString, false);
    if (*p_++ != 'u') return syntax(Syntax::kUnexpectedEndOfHexEscape, false);
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return syntax(Syntax::kLoneLeadingSurrogate, false);
    n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, n);
  return true;
}

// Called with `p_` on the opening quote. Without escapes `out` is a view of the text itself; with
// them the string is put together in `scratch` and `out` points there, valid until `scratch`
// changes again. `append` keeps what `scratch` already holds, for strings gathered in `texts`.
// `plain` is how many bytes after the quote the caller has found to need no check.
bool Input::parse_string(std::string_view& out, std::string& scratch, bool append, std::size_t plain) {
  // The position is kept in a local: through the member, every scan and append would store
  // and reload it (the scratch text may alias it as far as the compiler knows).
  const char* const end = end_;
  const char* run = p_ + 1;  // past the opening quote
  // `run` marks the start of the bytes not yet copied, so skipping the checked part moves `p`
  // alone.
  const char* p = run + plain;
  bool escaped = false;
  std::size_t base = 0;
  for (;;) {
    p = internal::find_special(p, end);
    if (p == end) {
      p_ = p;
      return syntax(Syntax::kEofString, false);
    }
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (escaped) {
        // Adds the stretch after the last escape. The view is made after this, as appending may
        // move the buffer.
        scratch.append(run, static_cast<std::size_t>(p - run));  // (pointer, size): no general replace
        out = std::string_view(scratch).substr(base);
      } else {
        out = std::string_view(run, static_cast<std::size_t>(p - run));
      }
      p_ = p + 1;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        if (!append) scratch.clear();
        // Where this string begins in `scratch`: 0 after the clear, or behind the earlier strings
        // when appending. Set at the first escape and kept for the later ones.
        base = scratch.size();
      }
      escaped = true;
      scratch.append(run, static_cast<std::size_t>(p - run));  // (pointer, size): no general replace
      p_ = p + 1;
      if (!parse_escape(scratch)) return false;
      // Copying resumes behind the escape; its decoded form is in `scratch` already.
      p = p_;
      run = p;
      continue;
    }
    if (c < 0x20) {
      p_ = p + 1;
      return syntax(Syntax::kControlCharacter, false);
    }
    // What is left here is 0x80 or above, as utf8_sequence requires. A valid sequence stays part
    // of the current run.
    std::size_t n = utf8_sequence(p, end);
    if (n == 0) {
      p_ = p + 1;
      return syntax(Syntax::kInvalidUnicode, false);
    }
    p += n;
  }
}

// A quick path for strings whose closing quote lies within the first sixteen bytes and that need
// no other care. `p_` is left on the opening quote otherwise, so parse_string can start over.
[[gnu::always_inline]] inline bool Input::read_string_at(std::string_view& out, std::string& scratch, bool append) {
#if defined(__SSE2__)
  const char* const p = p_ + 1;
  if (end_ - p >= 16) {
    const unsigned mask = internal::special_mask(p);
    if (mask == 0) return parse_string(out, scratch, append, 16);  // longer, and its start is plain
    // The lowest set bit belongs to the first special byte. In `"id":1` that is the quote at index
    // 2, so the string is `id`. If it is something else, such as a backslash, the full routine
    // takes over.
    const auto at = static_cast<std::size_t>(std::countr_zero(mask));
    if (p[at] == '"') {
      out = std::string_view(p, at);
      p_ = p + at + 1;
      return true;
    }
  }
#endif
  return parse_string(out, scratch, append);
}

// Counts down and fails on reaching zero, so a budget of 3 allows two nested containers. A
// successful close must add the one back; after a failure only rewind restores the count. Called
// before the bracket is passed, so that the error names it.
bool Input::enter() {
  if (--depth_left_ == 0) return syntax(Syntax::kRecursionLimit, true);
  return true;
}

// Objects up to this many members are sorted by insertion, the rest by std::stable_sort.
constexpr std::size_t kSortInPlace = 32;

// Inlined: on the parse path it costs a call per item otherwise (measured, 4 %).
[[gnu::always_inline]] inline Input::Step Input::separator(bool first, char close) {
  // Moves to the next item or past the closing bracket. On kItem `p_` stands on the item's first
  // byte, with white space skipped; on kEnd the bracket is consumed, but the caller has to give
  // the depth back.
  const bool list = close == ']';
  skip_ws();
  // The comma operator records the error, drops the false and returns the step.
  if (p_ == end_) return syntax(list ? Syntax::kEofList : Syntax::kEofObject, true), Step::kError;
  if (*p_ == close) {
    ++p_;
    return Step::kEnd;
  }
  if (!first) {
    if (*p_ != ',') {
      return syntax(list ? Syntax::kExpectedListCommaOrEnd : Syntax::kExpectedObjectCommaOrEnd, true), Step::kError;
    }
    ++p_;
    skip_ws();
    if (p_ == end_) return syntax(Syntax::kEofValue, true), Step::kError;
    // Has to be tested here: the next call would see the bracket and take `[1,]` for a proper end.
    if (*p_ == close) return syntax(Syntax::kTrailingComma, true), Step::kError;
  }
  return Step::kItem;
}

// A view of `texts` holds until `texts` grows or is cut back, so it is fetched at the moment of
// use and not stored.
std::string_view Input::pending_text(bool in_text, const char* at, std::size_t offset, std::size_t size) const {
  return std::string_view(in_text ? at : stacks_->texts.data() + offset, size);
}

[[gnu::always_inline]] inline bool Input::next_pending(Pending& out, bool keep_order) {
  // The quote is tried first because a string with no white space before it then skips the call.
  if (p_ == end_ || *p_ != '"') {
    skip_ws();
    if (p_ == end_ || *p_ != '"') return parse_pending(out, keep_order);
  }
  std::string& texts = stacks_->texts;
  const std::size_t before = texts.size();
  std::string_view s;
  if (!read_string_at(s, texts, true)) return false;
  out.type = Value::Type::kString;
  out.size = s.size();
  // An escape always leaves at least one byte.
  out.in_text = texts.size() == before;
  if (out.in_text) {
    out.at = s.data();
  } else {
    // An offset and not the view's pointer, as later strings may make `texts` reallocate.
    out.offset = before;
  }
  return true;
}

bool Input::parse_pending(Pending& out, bool keep_order) {
  // Every caller has passed the white space already.
  if (p_ == end_) return syntax(Syntax::kEofValue, true);
  switch (*p_) {
    case 'n':
      ++p_;
      out.type = Value::Type::kNull;
      return parse_ident("ull");
    case 't':
      ++p_;
      out.type = Value::Type::kBool;
      out.b = true;
      return parse_ident("rue");
    case 'f':
      ++p_;
      out.type = Value::Type::kBool;
      out.b = false;
      return parse_ident("alse");
    // Does not loop: next_pending sees the quote at once and reads the string without coming back
    // here.
    case '"': return next_pending(out, keep_order);
    case '[': {
      Array items;
      if (!parse_array(items, keep_order)) return false;
      out.type = Value::Type::kArray;
      // Taken after the inner array has been read: while it was open, `arrays` grew with its own
      // children and was cut back again.
      out.offset = stacks_->arrays.size();
      stacks_->arrays.push_back(std::move(items));
      return true;
    }
    case '{': {
      std::vector<Member> members;
      if (!parse_object(members, keep_order)) return false;
      out.type = Value::Type::kObject;
      // The same order as for arrays: the slot is known once the inner object is complete.
      out.offset = stacks_->objects.size();
      stacks_->objects.push_back(std::move(members));
      return true;
    }
    default: {
      if (*p_ != '-' && !is_digit(*p_)) return syntax(Syntax::kExpectedValue, true);
      Number n;
      if (!read_number_at(n)) return false;
      switch (n.cls) {
        case Number::Class::kUnsigned:
          out.type = Value::Type::kUnsigned;
          out.u = n.u;
          break;
        case Number::Class::kNegative:
          out.type = Value::Type::kNegative;
          out.i = n.i;
          break;
        case Number::Class::kFloat:
          out.type = Value::Type::kFloat;
          out.f = n.f;
          break;
      }
      return true;
    }
  }
}

namespace {

// The fold tries the sizes in turn and stops at the one equal to `n`. A size outside the list
// constructs nothing, so callers must keep within it.
template <std::size_t... N>
void construct_sized(std::string* at, const char* p, std::size_t n, std::index_sequence<N...>) {
  (void)((n == N && (std::construct_at(at, p, N), true)) || ...);
}

// Flattened, so that each size's constructor is compiled in with its size known.
[[gnu::flatten]] void construct_short(std::string* at, const char* p, std::size_t n) {
  // Covers 0 to 15, the bound that set_string tests for.
  construct_sized(at, p, n, std::make_index_sequence<16>{});
}

// Makes the empty string `s` the text `t`. Most keys and values fit the string's own 15
// bytes: a copy of a size known when compiled is a few moves, where the general constructor
// and its call to memcpy take about 30 instructions more.
[[gnu::always_inline]] inline void set_string(std::string& s, std::string_view t) {
  // An empty string's destructor does nothing, so its storage is simply reused.
  if (t.size() <= 15) {
    construct_short(&s, t.data(), t.size());
  } else {
    // Built apart first: should the allocation throw, `s` is still a string.
    std::string made(t);
    std::construct_at(&s, std::move(made));
  }
}

}  // namespace

// Hands what makes the value to `emplace`, which constructs it in its place.
template <class Emplace>
void Input::place(const Pending& v, Emplace emplace) {
  // `emplace` must return the new Value, because strings and objects are completed after it is in
  // place. Arrays and objects are moved out of the stacks, so a record can be placed once.
  switch (v.type) {
    case Value::Type::kNull: emplace(nullptr); return;
    case Value::Type::kBool: emplace(v.b); return;
    case Value::Type::kUnsigned: emplace(v.u); return;
    case Value::Type::kNegative: emplace(v.i); return;
    case Value::Type::kFloat: emplace(v.f); return;
    case Value::Type::kString:
      // The value starts as null and is then made an empty string, the state set_string needs.
      set_string(emplace(nullptr).storage().template emplace<std::string>(),
                 pending_text(v.in_text, v.at, v.offset, v.size));
      return;
    case Value::Type::kArray: emplace(std::move(stacks_->arrays[v.offset])); return;
    case Value::Type::kObject:
      // Made an object in its place, then given the members.
      emplace(nullptr).storage().template emplace<Object>().members() = std::move(stacks_->objects[v.offset]);
      return;
  }
}

// Flattened: the vector's, the strings' and the values' construction compiled into the loop,
// which the inliner leaves as calls per item otherwise.
[[gnu::flatten]] void Input::place_elements(Array& out, std::size_t base) {
  const std::vector<Pending>& values = stacks_->values;
  // Entries below `base` belong to containers that are still open. The stack is read but not
  // shortened here; truncate does that afterwards.
  out.reserve(values.size() - base);
  for (std::size_t k = base; k < values.size(); ++k) {
    place(values[k], [&out](auto&& made) -> Value& { return out.emplace_back(std::forward<decltype(made)>(made)); });
  }
}

[[gnu::flatten]] void Input::place_members(std::vector<Member>& out, std::size_t base, bool keep_order) {
  const Stacks::Member* const first = stacks_->members.data() + base;
  const std::size_t count = stacks_->members.size() - base;
  auto key = [this](const Stacks::Member& m) {
    return pending_text(m.key_in_text, m.key_at, m.key_offset, m.key_size);
  };
  // Enough even if no key repeats, so the loop does not reallocate and the reference handed to
  // `place` stays good.
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view name = key(first[k]);
    // Of a repeated key the last wins, except in buffered content, which keeps them all.
    if (!keep_order && k + 1 < count && first[k + 1].key_first == first[k].key_first && key(first[k + 1]) == name) {
      continue;
    }
    place(first[k].value, [&](auto&& made) -> Value& {
      // The pair is built with an empty key, which set_string then fills.
      Member& m = out.emplace_back(std::piecewise_construct, std::forward_as_tuple(),
                                   std::forward_as_tuple(std::forward<decltype(made)>(made)));
      set_string(m.first, name);
      return m.second;
    });
  }
}

// With `keep_order` false, members come out sorted with repeated keys dropped; with it true, as
// they stand in the text. After a failure `out` may already have become an empty array or object.
bool Input::parse_value(Value& out, bool keep_order) {
  skip_ws();
  // An array or object is built in `out` itself.
  if (p_ != end_ && *p_ == '[') return parse_array(out.storage().emplace<Array>(), keep_order);
  if (p_ != end_ && *p_ == '{') return parse_object(out.storage().emplace<Object>().members(), keep_order);
  // Remembered so that a lone string with escapes can be removed from `texts` once it has been
  // copied out.
  const std::size_t texts = stacks_->texts.size();
  Pending v{};
  if (!parse_pending(v, keep_order)) return false;
  Value::Storage& to = out.storage();
  switch (v.type) {
    case Value::Type::kNull: to.emplace<std::nullptr_t>(); break;
    case Value::Type::kBool: to.emplace<bool>(v.b); break;
    case Value::Type::kUnsigned: to.emplace<std::uint64_t>(v.u); break;
    case Value::Type::kNegative: to.emplace<std::int64_t>(v.i); break;
    case Value::Type::kFloat: to.emplace<double>(v.f); break;
    case Value::Type::kString: to.emplace<std::string>(pending_text(v.in_text, v.at, v.offset, v.size)); break;
    case Value::Type::kArray:
    case Value::Type::kObject: break;  // built in place above
  }
  // Must come after the switch, since the string's bytes are read from `texts` there.
  stacks_->texts.resize(texts);
  return true;
}

namespace {

// Where the stacks stood when a container opened; once it is placed they go back there,
// without a call where nothing changed.
struct Opened {
  std::size_t base, arrays, objects, texts;
};

// `open` is the stack that takes the container's items: `values` for an array, `members` for an
// object.
template <class Stacks, class Open>
Opened opened(Stacks& s, Open& open) {
  return Opened{open.size(), s.arrays.size(), s.objects.size(), s.texts.size()};
}

template <class Stacks, class Open>
void truncate(Stacks& s, const Opened& at, Open& open) {
  // Unconditional, while the other stacks change just when the container held nested containers or
  // strings with escapes.
  open.erase(open.begin() + static_cast<std::ptrdiff_t>(at.base), open.end());
  if (s.arrays.size() != at.arrays) s.arrays.erase(s.arrays.begin() + static_cast<std::ptrdiff_t>(at.arrays), s.arrays.end());
  if (s.objects.size() != at.objects) {
    s.objects.erase(s.objects.begin() + static_cast<std::ptrdiff_t>(at.objects), s.objects.end());
  }
  if (s.texts.size() != at.texts) s.texts.resize(at.texts);
}

}  // namespace

// For `[[1,2],3]` the inner array puts 1 and 2 on `values`, builds itself from them and cuts the
// stack back; it then waits in `arrays` while the outer one pushes a record for it, then 3. So the
// items from `at.base` up belong to one array. Must be called on the '['.
bool Input::parse_array(Array& out, bool keep_order) {
  if (!enter()) return false;
  ++p_;
  Stacks& s = *stacks_;
  if (s.values.capacity() == 0) s.values.reserve(16);
  const Opened at = opened(s, s.values);
  for (bool first = true;; first = false) {
    // Compact text has the comma and the next element side by side.
    if (!first && end_ - p_ >= 2 && p_[0] == ',' && static_cast<unsigned char>(p_[1]) > ' ' && p_[1] != ']') {
      // A `]` or white space after the comma is left to separator, which reports the trailing
      // comma or skips ahead.
      ++p_;
    } else {
      const Step step = separator(first, ']');
      if (step == Step::kError) return false;
      if (step == Step::kEnd) break;
    }
    // Read into a local: an inner array or object grows the stack while it is read.
    Pending v{};
    if (!next_pending(v, keep_order)) return false;
    s.values.push_back(v);
  }
  // Skipped by the failing returns above, which also leave their items on the stacks; rewind or
  // the destructor clears up.
  ++depth_left_;
  // Before truncate, because the records still point into the stacks it shortens.
  place_elements(out, at.base);
  truncate(s, at, s.values);
  return true;
}

// Like parse_array, but gathers on `members` and sorts before placing, so that just small records
// are moved about and finished strings and values are not. Must be called on the '{'.
bool Input::parse_object(std::vector<Member>& out, bool keep_order) {
  if (!enter()) return false;
  ++p_;
  Stacks& s = *stacks_;
  if (s.members.capacity() == 0) s.members.reserve(16);
  const Opened at = opened(s, s.members);
  for (bool first = true;; first = false) {
    // Compact text has the comma and the next key's quote side by side.
    if (!first && end_ - p_ >= 2 && p_[0] == ',' && p_[1] == '"') {
      ++p_;
    } else {
      const Step step = separator(first, '}');
      if (step == Step::kError) return false;
      if (step == Step::kEnd) break;
      if (*p_ != '"') return syntax(Syntax::kKeyMustBeString, true);
    }
    Stacks::Member m{};
    const std::size_t before = s.texts.size();
    std::string_view key;
    if (!read_string_at(key, s.texts, true)) return false;
    m.key_size = key.size();
    // Taken as unsigned to agree with std::string's order, in which bytes of 0x80 and above come
    // last.
    m.key_first = key.empty() ? 0 : static_cast<unsigned char>(key[0]);
    m.key_in_text = s.texts.size() == before;
    if (m.key_in_text) {
      m.key_at = key.data();
    } else {
      m.key_offset = before;
    }
    if (p_ == end_ || *p_ != ':') {
      skip_ws();
      if (p_ == end_) return syntax(Syntax::kEofObject, true);
      if (*p_ != ':') return syntax(Syntax::kExpectedColon, true);
    }
    ++p_;
    // Read into the local `m`: a nested object pushes to `members` while its value is read, and a
    // reference into the stack could dangle.
    if (!next_pending(m.value, keep_order)) return false;
    s.members.push_back(m);
  }
  ++depth_left_;
  // Taken after the loop, when `members` no longer grows and the pointer stays valid.
  Stacks::Member* const first = s.members.data() + at.base;
  const std::size_t count = s.members.size() - at.base;
  auto key = [this](const Stacks::Member& m) {
    return pending_text(m.key_in_text, m.key_at, m.key_offset, m.key_size);
  };
  if (!keep_order) {
    // Stable, so that of a repeated key the last ends up last in its run. Byte order, as
    // std::string's; most keys differ in their first byte, compared without a call.
    auto less = [&](const Stacks::Member& a, const Stacks::Member& b) {
      // An empty key and one starting with a NUL both have first byte 0; the full comparison then
      // tells them apart.
      return a.key_first != b.key_first ? a.key_first < b.key_first : key(a) < key(b);
    };
    if (count <= kSortInPlace) {
      for (std::size_t i = 1; i < count; ++i) {
        // Equal keys do not count as less and so keep their order, which the rule for repeated
        // keys depends on. Members already in order cost one comparison.
        if (!less(first[i], first[i - 1])) continue;
        const Stacks::Member m = first[i];
        std::size_t j = i;
        // `m` is a copy because the shift overwrites its place; larger members move up one by one
        // until its spot is free.
        do {
          first[j] = first[j - 1];
          --j;
        } while (j > 0 && less(m, first[j - 1]));
        first[j] = m;
      }
    } else {
      std::stable_sort(first, first + count, less);
    }
  }
  place_members(out, at.base, keep_order);
  truncate(s, at, s.members);
  return true;
}

// Iterative, so that the depth of what is skipped costs neither stack nor nesting budget
// (under the rules of buffered content it fails where building it would).
bool Input::skip_text_value() {
  // One byte per level takes the place of recursion, and is enough to tell a list from an object
  // when a level closes.
  std::string open;  // the brackets still open, innermost last
  for (;;) {
    // A value is expected here.
    skip_ws();
    if (p_ == end_) return syntax(Syntax::kEofValue, true);
    // Matches enter: with depth_left_ at 3, two brackets may be open and the third fails, since 2
    // + 1 >= 3. An empty container is tested too, as building it would also enter.
    if (content_rules_ && (*p_ == '[' || *p_ == '{') && open.size() + 1 >= depth_left_) {
      return syntax(Syntax::kRecursionLimit, true);
    }
    bool expect_key = false;
    switch (*p_) {
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        break;
      case '"': {
        std::string_view s;
        // Read in full, not just passed over, so bad escapes and invalid UTF-8 fail in skipped
        // values as well.
        if (!parse_string(s, stacks_->scratch)) return false;
        break;
      }
      case '[':
        ++p_;
        skip_ws();
        if (p_ == end_) return syntax(Syntax::kEofList, true);
        if (*p_ == ']') {
          ++p_;
          // An empty list is a finished value and goes straight to the loop that closes levels.
          break;
        }
        open.push_back('[');
        // Restarts the outer loop, where the list's first element is expected.
        continue;
      case '{':
        ++p_;
        skip_ws();
        if (p_ == end_) return syntax(Syntax::kEofObject, true);
        if (*p_ == '}') {
          ++p_;
          break;
        }
        open.push_back('{');
        // Passes over the closing loop: after an opening brace a key comes first.
        expect_key = true;
        break;
      default: {
        if (*p_ != '-' && !is_digit(*p_)) return syntax(Syntax::kExpectedValue, true);
        Number n;
        if (!parse_number(n)) return false;
      }
    }
    // After a value: close what ends here, then go on to the next value or key.
    while (!expect_key) {
      // No level is open any more, so the value that started the call is complete.
      if (open.empty()) return true;
      const bool in_list = open.back() == '[';
      const Step step = separator(false, in_list ? ']' : '}');
      if (step == Step::kError) return false;
      if (step == Step::kEnd) {
        open.pop_back();
        // The container just closed is itself a finished value of the level around it, so the loop
        // goes round again: `]]}` closes three levels here.
        continue;
      }
      if (in_list) break;
      expect_key = true;
    }
    if (expect_key) {
      skip_ws();
      if (p_ == end_) return syntax(Syntax::kEofValue, true);
      if (*p_ != '"') return syntax(Syntax::kKeyMustBeString, true);
      std::string_view key;
      if (!parse_string(key, stacks_->key_scratch)) return false;
      skip_ws();
      if (p_ == end_) return syntax(Syntax::kEofObject, true);
      if (*p_ != ':') return syntax(Syntax::kExpectedColon, true);
      ++p_;
    }
  }
}

// ---- scalars ----

bool Input::read_null(bool& was_null) {
  if (mode_ != Mode::kText) {
    // A value other than null is no failure: the call returns true with `was_null` false and
    // leaves the value to be read by another call.
    was_null = node_->is_null();
    return true;
  }
  skip_ws();
  was_null = p_ != end_ && *p_ == 'n';
  if (!was_null) return true;
  ++p_;
  return parse_ident("ull");
}

// A different value, or the end of the text, goes to invalid_type, which picks the matching
// message. Once the first letter fits, a misspelt word is a syntax error, and `out` has been set
// by then.
bool Input::read_bool(bool& out, std::string_view expected) {
  if (mode_ != Mode::kText) {
    const bool* b = node_->if_bool();
    if (b == nullptr) return node_invalid_type(*node_, expected);
    out = *b;
    return true;
  }
  skip_ws();
  if (p_ != end_ && *p_ == 't') {
    ++p_;
    out = true;
    return parse_ident("rue");
  }
  if (p_ != end_ && *p_ == 'f') {
    ++p_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type(expected);
}

// Gives the number in the class it was read as; fitting it into a narrower type is left to the
// caller.
bool Input::read_number(Number& out, std::string_view expected) {
  if (mode_ != Mode::kText) {
    switch (node_->type()) {
      case Value::Type::kUnsigned:
        out = Number{.cls = Number::Class::kUnsigned, .u = std::get<std::uint64_t>(node_->storage())};
        return true;
      case Value::Type::kNegative:
        out = Number{.cls = Number::Class::kNegative, .i = std::get<std::int64_t>(node_->storage())};
        return true;
      case Value::Type::kFloat:
        out = Number{.cls = Number::Class::kFloat, .f = std::get<double>(node_->storage())};
        return true;
      default: return node_invalid_type(*node_, expected);
    }
  }
  skip_ws();
  if (p_ != end_ && (*p_ == '-' || is_digit(*p_))) return read_number_at(out);
  return invalid_type(expected);
}

// Hands out a view, not a copy: into the tree, into the text or, after escapes, into `scratch`,
// where the next such string overwrites it.
bool Input::read_str(std::string_view& out, std::string_view expected) {
  if (mode_ != Mode::kText) {
    const std::string* s = node_->if_string();
    if (s == nullptr) return node_invalid_type(*node_, expected);
    out = *s;
    return true;
  }
  skip_ws();
  if (p_ != end_ && *p_ == '"') return read_string_at(out, stacks_->scratch);
  return invalid_type(expected);
}

bool Input::read_string(std::string& out, std::string_view expected) {
  if (mode_ != Mode::kText) {
    std::string* s = node_->if_string();
    if (s == nullptr) return node_invalid_type(*node_, expected);
    // Leaves the node's string moved from, so a string in a tree can be read this way once.
    out = std::move(*s);
    return true;
  }
  std::string_view view;
  if (!read_str(view, expected)) return false;
  out.assign(view);
  return true;
}

bool Input::read_value(Value& out) {
  if (mode_ == Mode::kText) return parse_value(out, false);
  out = std::move(*node_);
  // Needed for kContent alone here: text was sorted while it was parsed, and a tree in another
  // mode is passed on as it is.
  if (mode_ == Mode::kContent) normalize(out);
  return true;
}

bool Input::read_content(Value& out) {
  // Order and repeated keys are kept, so that a later reader of the content sees the members as
  // the text had them.
  if (mode_ == Mode::kText) return parse_value(out, true);
  out = std::move(*node_);
  return true;
}

// Three cases: a tree node is written out as JSON, content rules rebuild the value first, and
// plain text is copied byte for byte.
bool Input::read_raw(std::string& out) {
  if (mode_ != Mode::kText) {
    out.clear();
    Output o(out);
    o.value(*node_);
    return true;
  }
  if (content_rules_) {
    // As buffered content gives it: the value rebuilt, in compact text.
    Value v;
    if (!parse_value(v, true)) return false;
    out.clear();
    Output o(out);
    o.value(v);
    return true;
  }
  skip_ws();
  const char* start = p_;
  // Skipping checks the syntax and finds the end. The copy keeps inner white space and the
  // spelling of numbers, so `[1, 2.0]` stays as written.
  if (!skip_text_value()) return false;
  out.assign(start, p_);
  return true;
}

Input::Mark Input::mark() const {
  // For text alone, since the stacks are used. `scratch` and `key_scratch` are not covered: a view
  // into them from before the mark may be overwritten by what is read after it.
  return Mark{p_, depth_left_, key_end_, path_.size(), stacks_->values.size(), stacks_->members.size(),
              stacks_->arrays.size(), stacks_->objects.size(), stacks_->texts.size(), content_rules_};
}

// Lets a caller try one reading, fail and try another from the same place. The mark must come from
// this Input, and what was open then must still be open, so that the stacks are cut down and not
// filled up.
void Input::rewind(const Mark& m) {
  p_ = m.p;
  depth_left_ = m.depth_left;
  key_end_ = m.key_end;
  // Drops the path parts that the failed attempt added on its way out.
  path_.resize(m.path);
  stacks_->values.resize(m.values);
  stacks_->members.resize(m.members);
  stacks_->arrays.resize(m.arrays);
  stacks_->objects.resize(m.objects);
  stacks_->texts.resize(m.texts);
  content_rules_ = m.content_rules;
  resume_ = false;
  failed_ = false;
  error_ = ReadError{};
}

// In a tree there is nothing to pass: next_member and next_element set `node_` afresh.
bool Input::skip() { return mode_ != Mode::kText || skip_text_value(); }

// ---- containers ----

bool Input::begin_object(Cursor& c) {
  c.index = 0;
  if (mode_ != Mode::kText) {
    if (!node_->is_object()) return node_invalid_type(*node_, "a map");
    // Kept in the cursor because `node_` moves on to the members and would be lost as the parent.
    c.container = node_;
    return true;
  }
  skip_ws();
  if (p_ == end_ || *p_ != '{') return invalid_type("a map");
  if (!enter()) return false;
  ++p_;
  return true;
}

// The caller must read or skip the member's value before the next call, since `p_` is left right
// after the colon. On kEnd the closing brace has been passed.
Input::Step Input::next_member(Cursor& c, std::string_view& key) {
  if (mode_ != Mode::kText) {
    auto& members = c.container->if_object()->members();
    if (c.index >= members.size()) return Step::kEnd;
    Member& m = members[c.index++];
    key = m.first;
    node_ = &m.second;
    return Step::kItem;
  }
  // Compact text has the comma and the next key's quote side by side, and the colon after it.
  if (c.index != 0 && end_ - p_ >= 2 && p_[0] == ',' && p_[1] == '"') {
    ++p_;
  } else {
    const Step step = separator(c.index == 0, '}');
    // Pairs with enter in begin_object, so a caller that stops before kEnd leaves the depth one
    // too low.
    if (step == Step::kEnd) ++depth_left_;
    if (step != Step::kItem) return step;
    if (*p_ != '"') return syntax(Syntax::kKeyMustBeString, true), Step::kError;
  }
  // Keys use their own buffer, so reading a string value does not disturb them. A key with escapes
  // in the value does, also when that value is skipped.
  if (!read_string_at(key, stacks_->key_scratch)) return Step::kError;
  key_end_ = static_cast<std::size_t>(p_ - begin_);
  if (p_ == end_ || *p_ != ':') {
    skip_ws();
    if (p_ == end_) return syntax(Syntax::kEofObject, true), Step::kError;
    if (*p_ != ':') return syntax(Syntax::kExpectedColon, true), Step::kError;
  }
  ++p_;
  // In text the index serves to tell the first member, which has no comma before it, from later
  // ones.
  ++c.index;
  return Step::kItem;
}

// Works as begin_object does; the depth comes back through kEnd from next_element or through
// finish_array.
bool Input::begin_array(Cursor& c) {
  c.index = 0;
  if (mode_ != Mode::kText) {
    if (!node_->is_array()) return node_invalid_type(*node_, "a sequence");
    c.container = node_;
    return true;
  }
  skip_ws();
  if (p_ == end_ || *p_ != '[') return invalid_type("a sequence");
  if (!enter()) return false;
  ++p_;
  return true;
}

// On kItem in text `p_` is on the element, which the caller must read or skip before the next
// call.
Input::Step Input::next_element(Cursor& c) {
  if (mode_ != Mode::kText) {
    Array& items = *c.container->if_array();
    if (c.index >= items.size()) return Step::kEnd;
    node_ = &items[c.index++];
    return Step::kItem;
  }
  if (c.index != 0 && end_ - p_ >= 2 && p_[0] == ',' && static_cast<unsigned char>(p_[1]) > ' ' && p_[1] != ']') {
    ++p_;
    ++c.index;
    return Step::kItem;
  }
  const Step step = separator(c.index == 0, ']');
  if (step == Step::kEnd) ++depth_left_;
  if (step == Step::kItem) ++c.index;
  return step;
}

// For readers that want a fixed number of elements: after `c.index` of them the array must end.
// Not to be called once next_element has returned kEnd, as the bracket is then passed already.
bool Input::finish_array(Cursor& c) {
  if (mode_ != Mode::kText) {
    std::size_t total = c.container->if_array()->size();
    if (c.index == total) return true;
    if (mode_ == Mode::kValue) {
      return fail("invalid length " + std::to_string(total) + ", expected fewer elements in array");
    }
    // An array of 3 with 2 read gives `invalid length 3, expected 2 elements in sequence`.
    return fail("invalid length " + std::to_string(total) + ", expected " + std::to_string(c.index) +
                (c.index == 1 ? " element in sequence" : " elements in sequence"));
  }
  skip_ws();
  if (p_ == end_) return syntax(Syntax::kEofList, true);
  if (*p_ == ']') {
    ++p_;
    ++depth_left_;
    return true;
  }
  // Looks behind the comma to tell `[1,]`, a trailing comma, from `[1,2]`, an element too many,
  // which counts as trailing characters.
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') return syntax(Syntax::kTrailingComma, true);
  }
  return syntax(Syntax::kTrailingCharacters, true);
}

// To be called after the outermost value: just white space may be left in the text.
bool Input::finish() {
  if (mode_ != Mode::kText) return true;
  skip_ws();
  if (p_ != end_) return syntax(Syntax::kTrailingCharacters, true);
  return true;
}

// ---- enumerations ----

bool Input::read_position(std::size_t count, std::size_t& index, bool positions, bool& was_position) {
  was_position = false;
  // A variant given by number is taken from buffered content alone, and if `positions` allows it.
  // In other cases the call succeeds with `was_position` false and the caller goes on to read a
  // name.
  if (!positions || mode_ != Mode::kContent || node_->type() != Value::Type::kUnsigned) return true;
  was_position = true;
  const std::uint64_t n = std::get<std::uint64_t>(node_->storage());
  // Compared in 64 bits, before the cast below could cut a large number down to a valid index.
  if (n >= count) {
    return fail("invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < " +
                std::to_string(count));
  }
  index = static_cast<std::size_t>(n);
  return true;
}

// Accepts a variant without data as its name, `"a"`, or as a map with that one key and null,
// `{"a":null}`. `index` is set as soon as the name matches, so it may be set although the call
// fails later on.
bool Input::read_unit_variant(std::span<const std::string_view> texts, std::size_t& index, bool positions) {
  bool was_position = false;
  if (!read_position(texts.size(), index, positions, was_position)) return false;
  if (was_position) return true;
  auto match = [&](std::string_view name) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == name) {
        index = i;
        return true;
      }
    }
    return fail(unknown_variant(name, texts));
  };
  if (mode_ != Mode::kText) {
    if (const std::string* s = node_->if_string()) return match(*s);
    const Object* o = node_->if_object();
    if (o == nullptr) return node_invalid_type(*node_, "string or map");
    if (o->size() != 1) return fail("invalid value: map, expected map with a single key");
    const Member& m = o->members().front();
    if (!match(m.first)) return false;
    const Value& unit = m.second;
    if (unit.is_null()) return true;
    // Buffered content also takes an empty map in place of null.
    if (mode_ == Mode::kContent && unit.is_object() && unit.if_object()->empty()) return true;
    return node_invalid_type(unit, "unit");
  }
  skip_ws();
  if (p_ == end_) return syntax(Syntax::kEofValue, true);
  if (*p_ == '"') {
    std::string_view name;
    // Matched at once, while the view is still good; a failure is placed after the closing quote.
    return parse_string(name, stacks_->scratch) && match(name);
  }
  if (*p_ != '{') return syntax(Syntax::kExpectedValue, true);
  if (!enter()) return false;
  ++p_;
  skip_ws();
  if (p_ == end_) return syntax(Syntax::kEofValue, true);
  if (*p_ == '}') return syntax(Syntax::kExpectedValue, true);
  if (*p_ != '"') return syntax(Syntax::kKeyMustBeString, true);
  std::string_view name;
  if (!parse_string(name, stacks_->scratch) || !match(name)) return false;
  skip_ws();
  if (p_ == end_) return syntax(Syntax::kEofObject, true);
  if (*p_ != ':') return syntax(Syntax::kExpectedColon, true);
  ++p_;
  bool was_null = false;
  if (!read_null(was_null)) return false;
  // Names the value found, or reports the end of the text or a malformed value.
  if (!was_null) return invalid_type("unit");
  skip_ws();
  if (p_ == end_) return syntax(Syntax::kEofObject, true);
  // A comma fails here too, so a second key is refused as it is for trees.
  if (*p_ != '}') return syntax(Syntax::kExpectedValue, true);
  ++p_;
  // Gives back the level taken by enter above.
  ++depth_left_;
  return true;
}

// Reads like: unknown field `x`, expected `a` or `b`. Without known keys the list would be empty,
// so that case has its own ending.
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  if (keys.empty()) return out + "there are no fields";
  return out + "expected " + expected_list(keys);
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> texts) {
  std::string out = "unknown variant `" + std::string(text) + "`, ";
  if (texts.empty()) return out + "there are no variants";
  return out + "expected " + expected_list(texts);
}

}  // namespace yw::json

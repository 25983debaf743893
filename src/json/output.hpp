// output.hpp: the writing cursor. One record writer serves both ways of writing: straight to
// compact JSON text (events, stored columns, peer frames: keys in declaration order) and
// into a value tree (method replies: objects come out sorted by key, 32-bit floats widened).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace yw::json {

// Shortest text that reads back to the same float; a whole value keeps ".0" ("1.0"), very
// large or small magnitudes take an exponent ("1e16", "2.220446049250313e-16"). The value
// must be finite.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
// The JSON string literal of `s`, quotes included. Each byte that starts no valid UTF-8
// sequence is written as U+FFFD, so what is written is always valid UTF-8.
void append_quoted(std::string& out, std::string_view s);

namespace internal {

// The text buffer of one `to_text`: the thread's reused buffer while no other write on this
// thread holds it, so a short text costs one allocation of its final size instead of a
// string grown step by step.
class TextBuffer {
 public:
  TextBuffer();
  ~TextBuffer();
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  std::string& text() { return *text_; }
  // The text written; the buffer is empty afterwards.
  std::string take();

 private:
  std::string* text_;
  std::string own_;
  bool borrowed_ = false;
};

}  // namespace internal

class Output {
 public:
  // Appends compact JSON text to `text`. The text holds what was written once the cursor is
  // gone; while it writes, its size is that of the storage being written into.
  explicit Output(std::string& text);
  // Builds `root` as a value tree.
  explicit Output(Value& root);
  ~Output();

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool is_text() const { return text_ != nullptr; }

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  // Non-finite floats are written as null.
  void f64(double v);
  // At 32-bit precision in text; widened to 64 bits in a value tree.
  void f32(float v);
  void string(std::string_view s);
  void value(const Value& v);
  // A value given as its JSON text, which must be valid: in text it is copied as it stands.
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // The one failure of writing (a path that is not valid UTF-8): the whole write fails.
  void fail(std::string message);
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  // Text is written straight into the string's storage through `p_`: each call loads the
  // position once, writes, and stores it back, instead of keeping the string's size and
  // terminator up to date byte by byte.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - p_) < n) grow(n);
    return p_;
  }
  void grow(std::size_t n);
  // A piece of up to `kPiece` bytes after the separator its place needs.
  void piece(const char* s, std::size_t n);
  // The literal of a string that holds something to escape or check.
  void quoted_slow(std::string_view s, bool comma);
  void text_value(const Value& v);
  void place(Value v);
  // Places an empty object or array and makes it the one that takes what comes next.
  void open(Value container);

  std::string* text_ = nullptr;
  char* p_ = nullptr;
  char* limit_ = nullptr;
  // Text: a value or key-value pair was written and nothing has opened since.
  bool after_item_ = false;
  Value* root_ = nullptr;
  std::vector<Value*> open_;
  std::string pending_key_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace yw::json

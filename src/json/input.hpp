// input.hpp: the reading cursor that every record, enumeration and value kind reads from.
// One cursor serves the three ways of reading: JSON text (a stored column, a frame, a body),
// a JSON value already built from text (the params of a client request), and the buffered
// content of a tagged record. The kinds are written once against this interface; the few
// rules that differ between the three ways (key order, repeated keys, what an over-long array
// says, positions in messages) live here and nowhere else.
//
// Every reading call returns false after a failure; the failure is then held by the cursor
// and reading stops. Custom kinds (see record.hpp) use the public calls below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/value.hpp"

namespace yw::json {

// A reading failure. `message` is the bare text ("missing field `id`"); text reads add the
// position. `path` names the failing key from the outermost record down ("images.0.data"),
// for the HTTP bodies that report it; empty when the failure is at the top.
struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0: the input was a value, so there is no position
  std::size_t column = 0;
  std::string path;

  // The message with " at line L column C" when there is a position.
  std::string text() const;
  Error to_error() const { return Error(text()); }
};

// A JSON number as read, its class kept.
struct Number {
  enum class Class : std::uint8_t { kUnsigned, kNegative, kFloat };
  Class cls = Class::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.0`": what the invalid-type messages call a number.
std::string describe(const Number& n);
// "null", "boolean `true`", "string \"x\"", "sequence", "map", ...
std::string describe(const Value& v);
// "string \"x\"": a found string, quoted with its control characters escaped.
std::string describe_string(std::string_view text);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the list in unknown-variant messages.
std::string expected_list(std::span<const std::string_view> names);
// "unknown field `x`, expected ...", or ", there are no fields" for an empty list.
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
// "unknown variant `x`, expected ...", or ", there are no variants" for an empty list.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> texts);

class Input {
 public:
  enum class Mode : std::uint8_t { kText, kValue, kContent };
  // What the next value is. kOther: a character that starts no value, or the end of input.
  enum class Next : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kOther };
  enum class Step : std::uint8_t { kItem, kEnd, kError };

  // Reads JSON text. The text must outlive the cursor.
  explicit Input(std::string_view text);
  // Reads a value tree; strings are moved out of it as they are read.
  explicit Input(Value& root, Mode mode = Mode::kValue);

  ~Input();

  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  Mode mode() const { return mode_; }
  bool is_text() const { return mode_ == Mode::kText; }
  Next peek();

  // Scalars: each reads the next value; a value of another kind fails as an invalid type
  // naming `expected` ("a string", "u32").
  bool read_bool(bool& out, std::string_view expected);
  bool read_number(Number& out, std::string_view expected);
  bool read_string(std::string& out, std::string_view expected);
  // As read_string, without a copy where possible; `out` stays valid until the next call.
  bool read_str(std::string_view& out, std::string_view expected);
  // When the next value is null, reads it and sets `was_null`; otherwise reads nothing.
  bool read_null(bool& was_null);

  // Any JSON value, built as a tree. In text this uses the nesting budget.
  bool read_value(Value& out);
  // Any JSON value as its exact text, from its first to its last character.
  bool read_raw(std::string& out);
  // Reads past the next value and drops it. In text this costs no nesting budget.
  bool skip();

  // Objects and arrays. The caller keeps the cursor between calls.
  struct Cursor {
    Value* container = nullptr;
    std::size_t index = 0;
  };
  bool begin_object(Cursor& c);
  // kItem: `key` holds the next key (valid until the next call) and the cursor stands at its
  // value, which must then be read or skipped. kEnd: the object is closed.
  Step next_member(Cursor& c, std::string_view& key);
  bool begin_array(Cursor& c);
  // kItem: the cursor stands at the next element. kEnd: the array is closed.
  Step next_element(Cursor& c);
  // The reader wants no more elements: elements left over fail as the way of reading says
  // ("trailing characters", "invalid length 4, expected fewer elements in array").
  bool finish_array(Cursor& c);

  // Failures. Each returns false so that a kind can `return in.fail(...)`.
  // The next value is of the wrong kind: "invalid type: <found>, expected <expected>".
  bool invalid_type(std::string_view expected);
  // A failure on the record's own terms, positioned at the last character read.
  bool fail(std::string message);
  // A failure about the key just read, positioned at its closing quote.
  bool fail_at_key(std::string message);
  // A failure passed up from a nested cursor over buffered content.
  bool adopt(ReadError error);
  // Path of the failure, added while it travels outwards.
  void add_path(std::string_view key);
  void add_path(std::size_t index);

  bool failed() const { return failed_; }
  ReadError take_error();

  // Whole input read: only white space may follow.
  bool finish();

  // An enumeration without fields: its text as a string, or an object whose only key is the
  // text and whose value is null. `index` gets the position of the text in `texts`. With
  // `positions`, buffered content may also give the position as an unsigned integer.
  bool read_unit_variant(std::span<const std::string_view> texts, std::size_t& index, bool positions = false);
  // In buffered content with `positions`, when the next value is an unsigned integer: reads it
  // as a position below `count` into `index` and sets `was_position`; otherwise reads nothing.
  bool read_position(std::size_t count, std::size_t& index, bool positions, bool& was_position);
  // Any JSON value as buffered content: objects keep their order and repeated keys. Only the
  // readers of tagged and untagged records use it.
  bool read_content(Value& out);

  // For the tagged reader, which reads an alternative straight from the text when the tag
  // comes first and goes back to buffer it when that fails. Text only.
  struct Mark {
    const char* p;
    std::size_t depth_left, key_end, path, values, members, arrays, objects, texts;
    bool content_rules;
  };
  Mark mark() const;
  // Back to the mark: the failure since is dropped.
  void rewind(const Mark& m);
  // While set, a text read keeps the rules of buffered content where they would give
  // another result: a raw value is its compact text, and skipped values count against the
  // nesting budget as buffered ones do. Returns the earlier setting.
  bool set_content_rules(bool on) {
    const bool was = content_rules_;
    content_rules_ = on;
    return was;
  }
  // The next record read goes on with the object `c`, already open and its key `taken` read
  // (the tag); that key may not come again.
  void resume_object(const Cursor& c, std::string_view taken) {
    resume_ = true;
    resume_cursor_ = c;
    resume_taken_ = taken;
  }
  bool take_resume(Cursor& c, std::string_view& taken) {
    if (!resume_) return false;
    resume_ = false;
    c = resume_cursor_;
    taken = resume_taken_;
    return true;
  }

 private:
  enum class Syntax : std::uint8_t;
  bool syntax(Syntax code, bool at_peek);
  bool error_at(std::string message, std::size_t offset);
  [[gnu::always_inline]] void skip_ws() {
    // Compact text has none: every byte above the space ends it at once.
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    skip_ws_run();
  }
  void skip_ws_run();
  bool parse_ident(std::string_view rest);
  bool parse_number(Number& out);
  // The same, a whole number of up to 19 digits (nearly every number) read without the call.
  bool read_number_at(Number& out);
  // A string whose escapes are resolved into `scratch`; `out` may point there.
  // With `append`, escapes are resolved after what `scratch` holds (the tree's strings wait
  // there side by side until their container is placed); without, `scratch` is cleared first.
  // `plain`: how many bytes after the opening quote are known to need no look.
  bool parse_string(std::string_view& out, std::string& scratch, bool append = false, std::size_t plain = 0);
  // The same, the common string (short, plain ASCII) read without the call.
  bool read_string_at(std::string_view& out, std::string& scratch, bool append = false);
  bool parse_escape(std::string& out);
  bool parse_value(Value& out, bool keep_order);
  // A value of an open array or object, read but not yet placed (see input.cpp).
  struct Pending;
  bool parse_pending(Pending& out, bool keep_order);
  // The same, a string (most values) read without the call.
  bool next_pending(Pending& out, bool keep_order);
  std::string_view pending_text(bool in_text, const char* at, std::size_t offset, std::size_t size) const;
  template <class Emplace>
  void place(const Pending& v, Emplace emplace);
  // The open array's or object's items from `base` on, placed into `out`.
  void place_elements(Array& out, std::size_t base);
  void place_members(std::vector<Member>& out, std::size_t base, bool keep_order);
  bool parse_array(Array& out, bool keep_order);
  bool parse_object(std::vector<Member>& out, bool keep_order);
  // Before an item of the open list (`close` is ']') or object ('}'): the closer, consumed
  // (kEnd), or before every item but the first a comma; kItem leaves the text at the item.
  Step separator(bool first, char close);
  bool skip_text_value();
  bool enter();
  bool node_invalid_type(const Value& v, std::string_view expected);

  Mode mode_;
  bool failed_ = false;
  bool content_rules_ = false;
  bool resume_ = false;
  Cursor resume_cursor_;
  std::string_view resume_taken_;
  // Text.
  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::size_t depth_left_ = 128;
  std::size_t key_end_ = 0;
  // The stacks of the open arrays' elements and objects' members while a tree is built, so
  // that each array and object is allocated once, at its final size, and each value is
  // constructed once, in its place there; and the texts that strings and keys with escapes
  // are resolved into. The thread's own set while no other text cursor on this thread holds
  // it, so a parse allocates none of them.
  struct Stacks;
  Stacks* stacks_ = nullptr;
  std::unique_ptr<Stacks> own_;
  // Tree.
  Value* node_ = nullptr;
  ReadError error_;
  std::vector<std::string> path_;  // innermost first
};

}  // namespace yw::json

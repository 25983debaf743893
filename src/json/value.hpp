// value.hpp: the in-memory JSON value tree. Numbers keep their three classes apart (a
// non-negative whole number, a negative whole number, a float), because the record rules
// refuse a float where an integer is wanted even when its value is whole. Objects are maps
// ordered by the bytes of their keys, each key once.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace yw::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

// A map from text to value, ordered by ascending byte order of the keys. Held as a sorted
// vector: one allocation per object, and the order the writer needs for free.
// The copies, moves, destructors and comparisons of Object and Value are defined once, in
// value.cpp: inline, every file that holds a value compiled the variant's machinery again.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  auto begin() { return members_.begin(); }
  auto end() { return members_.end(); }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under `key`, inserted as null when missing.
  Value& operator[](std::string_view key);
  // Sets `key` to `value`, replacing an earlier value.
  void insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  friend bool operator==(const Object&, const Object&);

  // Members in any order, with repeated keys: sorts them, keeping the last of each key.
  static Object from_members(std::vector<Member> members);
  // Members kept exactly as given (order and repeats). Only the reader uses this: for its
  // buffered content, never handed out as a Value, and for members it has already sorted
  // with each key once.
  static Object unsorted(std::vector<Member> members);
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Type : std::uint8_t { kNull, kBool, kNegative, kUnsigned, kFloat, kString, kArray, kObject };

  Value() = default;
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Whole numbers: non-negative ones are held as unsigned, negative ones as signed.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() >= Type::kNegative && type() <= Type::kFloat; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Each getter gives nothing (or nullptr) when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }
  // Whole numbers that fit the asked type; floats never do.
  std::optional<std::uint64_t> if_u64() const;
  std::optional<std::int64_t> if_i64() const;
  // Any number, whole numbers converted.
  std::optional<double> if_f64() const;

  // The member `key` of an object; nullptr when this is no object or has no such key.
  const Value* find(std::string_view key) const;
  // The text of the member `key` when it is a string.
  const std::string* find_string(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);

  // For the reader and writer: the raw alternatives.
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                               Array, Object>;
  Storage& storage() { return v_; }
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Reads one JSON text (white space around it allowed) into a value. The failure message
// ends with " at line L column C".
Result<Value> parse(std::string_view text);

// Compact JSON text; object keys come out in ascending byte order.
std::string to_text(const Value& value);
void append_text(std::string& out, const Value& value);

}  // namespace yw::json

/*
 * Keeps the members of a JSON object in a vector in ascending key order, one per key, so that
 * lookup, insertion and removal can binary search it. Construction from a list establishes that
 * order by sorting and dropping repeats, and later edits preserve it by working at the position
 * the search returns. The numeric accessors convert between stored number types only in the cases
 * they accept, and parsing and writing pass through Input and Output.
 */
#include "json/value.hpp"

#include <algorithm>

#include "json/input.hpp"
#include "json/output.hpp"

namespace yw::json {

namespace {

auto lower(const std::vector<Member>& m, std::string_view key) {
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const Member& a, std::string_view k) { return a.first < k; });
}

void sort_members(std::vector<Member>& m) {
  // Stable, so that of a repeated key the last one ends up last in its run.
  if (m.size() <= 16) {
    for (std::size_t i = 1; i < m.size(); ++i) {
      // Strictly less, so equal keys are never swapped and keep their input order.
      if (!(m[i].first < m[i - 1].first)) continue;
      Member tmp = std::move(m[i]);
      std::size_t j = i;
      do {
        m[j] = std::move(m[j - 1]);
        --j;
      } while (j > 0 && tmp.first < m[j - 1].first);
      m[j] = std::move(tmp);
    }
  } else {
    std::stable_sort(m.begin(), m.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
  }
  // Keep the last of each run of equal keys.
  std::size_t out = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // With a:1, a:2, b:3 the first a is skipped, a:2 moves to slot 0 and b:3 to slot 1, and the
    // resize leaves two. As out never passes i, no unread member is overwritten.
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.resize(out);
}

}  // namespace

Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;
// Compares members in stored order; for sorted objects the order of insertion makes no difference.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;
// The held alternatives must match too: 1 held as uint64_t differs from 1 held as int64_t.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

Object::Object(std::initializer_list<Member> members)
    : Object(from_members(std::vector<Member>(members))) {}

Object Object::from_members(std::vector<Member> members) {
  sort_members(members);
  Object o;
  o.members_ = std::move(members);
  return o;
}

// Neither sorts nor drops repeats. Lookups still binary search, so they can be relied on only if
// the keys are already ascending and unique.
Object Object::unsorted(std::vector<Member> members) {
  Object o;
  o.members_ = std::move(members);
  return o;
}

const Value* Object::find(std::string_view key) const {
  auto it = lower(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// A missing key is inserted at its sorted position with a default Value. That shifts later members
// and may reallocate, invalidating pointers and references from earlier lookups.
Value& Object::operator[](std::string_view key) {
  auto it = lower(members_, key);
  if (it != members_.end() && it->first == key) return members_[static_cast<std::size_t>(it - members_.begin())].second;
  return members_.insert(members_.begin() + (it - members_.begin()), Member(std::string(key), Value()))->second;
}

void Object::insert_or_assign(std::string key, Value value) { (*this)[key] = std::move(value); }

bool Object::erase(std::string_view key) {
  auto it = lower(members_, key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

std::optional<std::uint64_t> Value::if_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::if_i64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  // An unsigned 9223372036854775807 converts; one more gives nullopt rather than wrapping
  // negative.
  if (auto* u = std::get_if<std::uint64_t>(&v_); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Value::if_f64() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o == nullptr ? nullptr : o->find(key);
}

const std::string* Value::find_string(std::string_view key) const {
  const Value* v = find(key);
  return v == nullptr ? nullptr : v->if_string();
}

Result<Value> parse(std::string_view text) {
  Input in(text);
  // Read straight into the result, which is returned as it is: no move of the tree.
  Result<Value> out(std::in_place);
  // finish runs only after a value was read; if either fails, the error replaces whatever part of
  // the tree was built.
  if (!in.read_value(*out) || !in.finish()) out = std::unexpected(in.take_error().to_error());
  return out;
}

void append_text(std::string& out, const Value& value) {
  Output o(out);
  o.value(value);
}

std::string to_text(const Value& value) {
  internal::TextBuffer buffer;
  append_text(buffer.text(), value);
  return buffer.take();
}

}  // namespace yw::json

// toml_reading.hpp: strict reading of "config.toml" on top of toml++. Keys are matched
// exactly, unknown keys are refused with the list of allowed ones, and every refusal names
// the line and column it came from, so the owner can find the mistake in the file.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "json/input.hpp"

namespace yw::daemon::toml_reading {

struct Problem {
  toml::source_position where;
  std::string text;
};

template <class T>
using Read = std::expected<T, Problem>;

// One key of a table and how its value is read into the record.
template <class Record>
struct Field {
  std::string_view key;
  Read<void> (*read)(const toml::node& value, Record& into);
};

// The entries of `table` in the order they stand in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table);

// Reads every entry of `table` with the field of its key; a key without a field is refused.
template <class Record>
Read<void> read_fields(const toml::table& table, std::span<const Field<Record>> fields,
                       Record& into) {
  for (const auto& [key, value] : in_file_order(table)) {
    const Field<Record>* field = nullptr;
    for (const Field<Record>& f : fields)
      if (f.key == key->str()) field = &f;
    if (field == nullptr) {
      std::vector<std::string_view> names;
      for (const Field<Record>& f : fields) names.push_back(f.key);
      return std::unexpected(Problem{key->source().begin, json::unknown_field(key->str(), names)});
    }
    if (auto read = field->read(*value, into); !read) return read;
  }
  return {};
}

Problem missing_field(const toml::node& table, std::string_view key);
// "invalid type: {found}, expected {what}" at the value.
Problem wrong_type(const toml::node& value, std::string_view what);

Read<std::string> string(const toml::node& value);
Read<bool> boolean(const toml::node& value);
Read<std::uint32_t> u32(const toml::node& value);
Read<std::uint64_t> u64(const toml::node& value);
Read<std::vector<std::string>> strings(const toml::node& value);
Read<std::map<std::string, std::string>> string_map(const toml::node& value);
Read<const toml::table*> table(const toml::node& value);
Read<const toml::array*> array(const toml::node& value);

// A variant of an enumeration: a string holding one of `names`, or a table with exactly one
// entry whose key is one of them. Returns the index into `names`.
Read<std::size_t> variant(const toml::node& value, std::span<const std::string_view> names);

// The reader's message: position, the offending line with a caret, then the problem.
std::string describe(std::string_view document, toml::source_position where, std::string_view problem);

template <class T>
Read<void> assign(T& target, Read<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}
template <class T>
Read<void> assign(std::optional<T>& target, Read<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// Writing: a TOML basic string with whatever escapes the text needs, and a key that is
// quoted unless it is a bare key.
std::string toml_string(std::string_view text);
std::string key_text(std::string_view key);
std::string string_array(std::span<const std::string> items);

}  // namespace yw::daemon::toml_reading

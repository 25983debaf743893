/*
 * Turns toml++ nodes into plain values or a Problem holding the position of the first mistake, and
 * writes strings, keys and arrays back as TOML text. The typed readers share one pattern: ask the
 * node for the kind wanted, and otherwise return wrong_type(), which quotes the value it met.
 * Readers of lists and maps call string() per item and pass its Problem on unchanged, so the
 * position is that of the bad item. describe() later joins such a position with the document's
 * text to make the message shown.
 */
#include "daemon/internal/toml_reading.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace yw::daemon::toml_reading {

namespace {

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Unsigned, because a plain char may be negative for UTF-8 bytes and would then pass the `<
    // 0x20` test below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  return out;
}

std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // Digits and a minus sign alone would read as an integer, so 3 becomes 3.0. Texts such as 1e+30,
  // inf or nan hold other characters and stay as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// What was found, in the words of the refusals.
std::string found(const toml::node& value) {
  // The type is settled here first, so the as_...() call in each case cannot give null.
  switch (value.type()) {
    case toml::node_type::string: return json::describe_string(value.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", value.as_integer()->get());
    case toml::node_type::floating_point:
      return "floating point `" + float_text(value.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return value.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    // Dates, times and date-times all end up here.
    default: return "datetime";
  }
}

// `what` serves both refusals: as the expected type for a value that is no integer, and as the
// expected range for one that does not fit T.
template <class T>
Read<T> unsigned_integer(const toml::node& value, std::string_view what) {
  const auto* integer = value.as_integer();
  if (integer == nullptr) return std::unexpected(wrong_type(value, what));
  std::int64_t v = integer->get();
  // The sign is tested first, since a negative value cast to unsigned would turn into a huge one.
  // For u32, 4294967295 passes and 4294967296 is refused.
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
    return std::unexpected(Problem{value.source().begin,
                                   fmt::format("invalid value: integer `{}`, expected {}", v, what)});
  return static_cast<T>(v);
}

}  // namespace

// A toml++ table iterates in key order, so the entries are sorted by where their keys stand. This
// makes the first mistake reported the first one in the file. The pointers lead into `table`,
// which must outlive them.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });
  return entries;
}

// An absent key has no position of its own, so the table's start is given.
Problem missing_field(const toml::node& table, std::string_view key) {
  return Problem{table.source().begin, "missing field `" + std::string(key) + "`"};
}

Problem wrong_type(const toml::node& value, std::string_view what) {
  return Problem{value.source().begin, "invalid type: " + found(value) + ", expected " + std::string(what)};
}

Read<std::string> string(const toml::node& value) {
  if (const auto* s = value.as_string()) return s->get();
  return std::unexpected(wrong_type(value, "a string"));
}

Read<bool> boolean(const toml::node& value) {
  if (const auto* b = value.as_boolean()) return b->get();
  return std::unexpected(wrong_type(value, "a boolean"));
}

Read<std::uint32_t> u32(const toml::node& value) { return unsigned_integer<std::uint32_t>(value, "u32"); }
Read<std::uint64_t> u64(const toml::node& value) { return unsigned_integer<std::uint64_t>(value, "u64"); }

// Stops at the first item that is not a string; no partial list is returned.
Read<std::vector<std::string>> strings(const toml::node& value) {
  const auto* items = value.as_array();
  if (items == nullptr) return std::unexpected(wrong_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const toml::node& item : *items) {
    auto text = string(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

Read<std::map<std::string, std::string>> string_map(const toml::node& value) {
  const auto* entries = value.as_table();
  if (entries == nullptr) return std::unexpected(wrong_type(value, "a map"));
  std::map<std::string, std::string> out;
  // File order matters only for which bad value is reported; the resulting map is sorted by key
  // anyway.
  for (const auto& [key, item] : in_file_order(*entries)) {
    auto text = string(*item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.emplace(std::string(key->str()), std::move(*text));
  }
  return out;
}

// The pointer leads into the parsed document, so it is good only while that document lives.
Read<const toml::table*> table(const toml::node& value) {
  if (const auto* t = value.as_table()) return t;
  return std::unexpected(wrong_type(value, "a table"));
}

Read<const toml::array*> array(const toml::node& value) {
  if (const auto* a = value.as_array()) return a;
  return std::unexpected(wrong_type(value, "a sequence"));
}

Read<std::size_t> variant(const toml::node& value, std::span<const std::string_view> names) {
  std::string text;
  if (const auto* s = value.as_string()) {
    text = s->get();
  } else if (const auto* t = value.as_table()) {
    // An empty table is refused here too, which is what makes begin() below valid.
    if (t->size() != 1)
      return std::unexpected(Problem{
          value.source().begin, fmt::format("wanted exactly 1 element, found {} elements", t->size())});
    // Only the key is looked at; what stands under it is left to the caller.
    text = t->begin()->first.str();
  } else {
    return std::unexpected(Problem{value.source().begin, "wanted string or table"});
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return std::unexpected(Problem{value.source().begin, json::unknown_variant(text, names)});
}

std::string describe(std::string_view document, toml::source_position where, std::string_view problem) {
  if (where.line == 0) return "TOML parse error\n" + std::string(problem);
  std::string_view line;
  std::size_t start = 0;
  for (toml::source_index n = 1; start <= document.size(); ++n) {
    std::size_t end = document.find('\n', start);
    if (end == std::string_view::npos) end = document.size();
    if (n == where.line) {
      line = document.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  // With CRLF line ends the search for '\n' leaves the '\r' on the line.
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string number = std::to_string(where.line);
  std::string gutter(number.size(), ' ');
  // Columns count from 1, so column 5 puts four blanks before the caret.
  std::string caret(where.column > 0 ? where.column - 1 : 0, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", where.line,
                     where.column, gutter, number, line, gutter, caret, problem);
}

std::string toml_string(std::string_view text) { return "\"" + escaped(text) + "\""; }

std::string key_text(std::string_view key) {
  // An empty key has to be quoted, and so does one with a dot: a.b written bare would mean key b
  // inside table a.
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

std::string string_array(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_string(items[i]);
  }
  return out + "]";
}

}  // namespace yw::daemon::toml_reading

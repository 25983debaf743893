/*
 * Reads members out of loosely typed JSON and turns values into bounded display text. The text
 * side builds the whole indented form recursively and cuts it afterwards; the pointer side walks
 * down one step at a time without copying values.
 */
#include "agent/json_helpers.hpp"

#include <charconv>

#include "core/text.hpp"
#include "json/output.hpp"

namespace yw::agent {

std::string cut_tool_text(std::string_view text) { return timeline::truncate_text(text, kToolTextLimit); }

std::optional<std::string> json_str(const json::Value& value, std::string_view key) {
  const std::string* s = value.find_string(key);
  if (!s) return std::nullopt;
  return *s;
}

// The fallback is static because a reference is returned: a local null would be gone by the time
// the caller reads it.
const json::Value& member_or_null(const json::Value& value, std::string_view key) {
  static const json::Value kNull;
  const json::Value* found = value.find(key);
  return found ? *found : kNull;
}

namespace {

void indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

// The caller has already indented the opening bracket, so only inner lines and the closing bracket
// are indented here. At depth 0, [1] puts the 1 behind two spaces and the closing bracket at the
// line's start.
void pretty(std::string& out, const json::Value& value, std::size_t depth) {
  if (const json::Array* array = value.if_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array->size(); ++i) {
      indent(out, depth + 1);
      pretty(out, (*array)[i], depth + 1);
      if (i + 1 < array->size()) out += ',';
      out += '\n';
    }
    indent(out, depth);
    out += ']';
    return;
  }
  if (const json::Object* object = value.if_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    // Counts down because the range loop gives no index; the last member gets no comma.
    std::size_t left = object->size();
    for (const auto& [key, member] : *object) {
      indent(out, depth + 1);
      json::append_quoted(out, key);
      out += ": ";
      pretty(out, member, depth + 1);
      if (--left > 0) out += ',';
      out += '\n';
    }
    indent(out, depth);
    out += '}';
    return;
  }
  json::append_text(out, value);
}

}  // namespace

std::optional<std::string> json_text(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  std::string out;
  pretty(out, value, 0);
  // Text of exactly the limit stays whole. Longer text is cut after printing, so the result may no
  // longer parse as JSON.
  if (out.size() > kToolTextLimit) return cut_tool_text(out);
  return out;
}

const json::Value* json_pointer(const json::Value& value, std::string_view pointer) {
  const json::Value* at = &value;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    std::string_view raw = pointer.substr(0, end);
    // The rest keeps its leading slash for the next round: "/a/b" gives the step "a" and leaves
    // "/b". A lone "/" is one step with an empty key.
    pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
    std::string step;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are undone in a single pass, so "~01" becomes "~1" and not "/". A "~" before
      // anything else stays as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        step += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        step += raw[i];
      }
    }
    if (const json::Array* array = at->if_array()) {
      std::size_t index = 0;
      auto [p, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
      // The number must fill the whole step: "1x" stops early and is refused, as are "01" and an
      // index equal to the array's size, while "0" passes.
      if (ec != std::errc{} || p != step.data() + step.size() || step.empty() ||
          (step.size() > 1 && step[0] == '0') || index >= array->size())
        return nullptr;
      at = &(*array)[index];
    } else {
      at = at->find(step);
      if (!at) return nullptr;
    }
  }
  return at;
}

}  // namespace yw::agent

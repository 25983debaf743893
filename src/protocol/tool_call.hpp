// tool_call.hpp: one use of a tool by an agent, as a timeline item and a permission request
// carry it. A call has no object of its own in JSON: its keys stand beside the item's "type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.hpp"

namespace yw::protocol {

enum class ToolStatus { kRunning, kCompleted, kFailed, kCanceled };

// What a call did, one shape per kind of tool. An empty optional text is present ("").
namespace tool {

struct Shell {
  std::string command{};
  std::optional<std::string> description{};  // the only key left out when absent
  std::optional<std::string> cwd{};
  std::optional<std::string> output{};
  std::optional<std::int32_t> exit_code{};
  friend bool operator==(const Shell&, const Shell&) = default;
};
struct Read {
  std::string path{};
  friend bool operator==(const Read&, const Read&) = default;
};
struct Edit {
  std::string path{};
  std::optional<std::string> diff{};
  friend bool operator==(const Edit&, const Edit&) = default;
};
struct Write {
  std::string path{};
  std::optional<std::string> preview{};
  friend bool operator==(const Write&, const Write&) = default;
};
struct Search {
  std::string query{};
  std::string tool{};  // "grep", "glob", "web", ...
  friend bool operator==(const Search&, const Search&) = default;
};
struct Fetch {
  std::string url{};
  friend bool operator==(const Fetch&, const Fetch&) = default;
};
struct SubAgent {
  std::string description{};
  std::optional<std::string> result{};
  friend bool operator==(const SubAgent&, const SubAgent&) = default;
};
struct Mcp {
  std::string server{};
  std::string tool{};
  std::optional<std::string> input{};
  std::optional<std::string> output{};
  friend bool operator==(const Mcp&, const Mcp&) = default;
};
struct Plan {
  std::string text{};
  friend bool operator==(const Plan&, const Plan&) = default;
};
struct Other {
  std::optional<std::string> input{};
  std::optional<std::string> output{};
  friend bool operator==(const Other&, const Other&) = default;
};

}  // namespace tool

// Tagged by "type": "shell", "read", "edit", "write", "search", "fetch", "sub_agent", "mcp",
// "plan", "other".
using ToolDetail = std::variant<tool::Shell, tool::Read, tool::Edit, tool::Write, tool::Search, tool::Fetch,
                                tool::SubAgent, tool::Mcp, tool::Plan, tool::Other>;

struct ToolCall {
  std::string call_id{};
  std::string name{};
  ToolStatus status = ToolStatus::kRunning;
  ToolDetail detail{};
  std::optional<std::string> error{};
  // The call under which a sub-agent made this one; nothing checks that it exists.
  std::optional<std::string> parent_call_id{};
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <>
struct Describe<protocol::ToolStatus> {
  static constexpr std::string_view name = "ToolStatus";
  static constexpr std::string_view texts[] = {"running", "completed", "failed", "canceled"};
};

// The ten shapes are instantiated once, in tool_call.cpp.
template <>
struct Kind<protocol::ToolDetail> {
  static bool read(Input& in, protocol::ToolDetail& out);
  static void write(Output& out, const protocol::ToolDetail& v);
};

template <>
struct Describe<protocol::ToolCall> {
  using T = protocol::ToolCall;
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::tuple{
      field("call_id", &T::call_id), field("name", &T::name),   field("status", &T::status),
      field("detail", &T::detail),   field("error", &T::error), field("parent_call_id", &T::parent_call_id),
  };
};

}  // namespace yw::json

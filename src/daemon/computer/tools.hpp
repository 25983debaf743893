// tools.hpp: the tool state of one computer-tools process and the ten tool calls as the
// dispatch reads them from an agent's arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/computer/deny.hpp"
#include "daemon/computer/outline.hpp"
#include "daemon/computer/uia.hpp"
#include "daemon/config.hpp"
#include "json/value.hpp"

namespace yw::daemon::computer {

enum class ClickKind { kPlain, kDouble, kRight };

struct TextOutput {
  std::string text;
};
struct ImageOutput {
  std::string jpeg;
};
using ToolOutput = std::variant<TextOutput, ImageOutput>;

using Opt = std::optional<std::string>;
struct AppsCall {
  bool operator==(const AppsCall&) const = default;
};
struct SnapshotCall {
  std::optional<std::uint64_t> max_lines;
  Opt app, window, within;
  bool operator==(const SnapshotCall&) const = default;
};
struct FindCall {
  std::string text;
  Opt app, role;
  std::chrono::nanoseconds wait{0};
  bool operator==(const FindCall&) const = default;
};
struct ClickCall {
  std::string ref;
  ClickKind kind = ClickKind::kPlain;
  bool operator==(const ClickCall&) const = default;
};
struct TypeCall {
  std::string text;
  Opt ref;
  bool clear = false, submit = false;
  bool operator==(const TypeCall&) const = default;
};
struct PressKeyCall {
  std::string keys;
  Opt ref, app;
  bool operator==(const PressKeyCall&) const = default;
};
struct ScrollCall {
  Opt ref;
  std::string direction;
  Opt app;
  bool operator==(const ScrollCall&) const = default;
};
struct OpenCall {
  std::string target;
  Opt app;
  bool front = false;
  bool operator==(const OpenCall&) const = default;
};
struct ReadCall {
  Opt ref, app;
  bool operator==(const ReadCall&) const = default;
};
struct ScreenshotCall {
  Opt ref, app;
  bool operator==(const ScreenshotCall&) const = default;
};
using ToolCall = std::variant<AppsCall, SnapshotCall, FindCall, ClickCall, TypeCall, PressKeyCall, ScrollCall,
                              OpenCall, ReadCall, ScreenshotCall>;

// The tool and its values from `arguments`, or the refusal the agent reads.
Result<ToolCall> read_tool_call(std::string_view name, const json::Value& arguments);

class ComputerTools {
 public:
  ComputerTools(std::unique_ptr<Uia> uia, const config::Config& config);

  Result<ToolOutput> run(const ToolCall& call);

  Uia& uia() { return *uia_; }
  ElementIndex& index() { return index_; }
  const DenySettings& deny() const { return deny_; }
  const std::filesystem::path& input_lock_path() const { return input_lock_path_; }
  std::optional<std::uint32_t> cleared_app;

 private:
  std::unique_ptr<Uia> uia_;
  ElementIndex index_;
  std::filesystem::path input_lock_path_;
  DenySettings deny_;
};

Result<ToolOutput> call_tool(ComputerTools& tools, std::string_view name, const json::Value& arguments);

}  // namespace yw::daemon::computer

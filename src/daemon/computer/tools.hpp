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

class ConsentClient;

// The window a tool works in: its element, its node (without children) and the titles of the
// app's other allowed windows.
struct ChosenWindow {
  RefTarget target;
  OutlineNode node;
  std::vector<std::string> others;
};

struct Outline {
  std::optional<OutlineNode> root;
  bool truncated = false;
  std::size_t visited = 0;
};

// A key and its modifiers ("cmd", "super", "alt", "ctrl", "shift").
struct KeyChord {
  std::string key;
  std::vector<std::string> modifiers;
  bool operator==(const KeyChord&) const = default;
};
Result<KeyChord> parse_keys(std::string_view keys);

// Up to `max` window titles of app `app_name`, clipped to 80 characters and quoted; our own
// windows and the privacy pages of the system settings are left out and do not count.
std::vector<std::string> window_titles(std::string_view app_name, const std::vector<std::string>& titles, std::size_t max);
// Up to `max` non-empty texts, clipped to 60 characters and quoted.
std::vector<std::string> quoted_texts(const std::vector<std::string>& texts, std::size_t max);

class ComputerTools {
 public:
  ComputerTools(std::unique_ptr<Uia> uia, const config::Config& config,
                std::shared_ptr<const ConsentClient> consent = nullptr);

  // One tool call, from the first look at an app to the report of what is in front after it.
  Result<ToolOutput> run(const ToolCall& call);

  // The shared steps that ask no one.
  Result<AppInfo> resolve_app(const Opt& query);
  Result<void> check_app_allowed(std::uint32_t pid, std::string_view name);
  Result<ChosenWindow> resolve_window(const AppInfo& app, const Opt& filter);
  Result<void> check_window_contents(const RefTarget& window, std::string_view app_name, bool settings_app, bool browser);
  Result<void> check_element_window(const RefTarget& element);
  Result<void> check_front_window();
  Outline collect_outline(const RefTarget& root, const TreeLimits& limits);

  Uia& uia() { return *uia_; }
  ElementIndex& index() { return index_; }
  const DenySettings& deny() const { return deny_; }
  const std::filesystem::path& input_lock_path() const { return input_lock_path_; }

 private:
  // What the owner's consent has cleared in the current call: the app that passed the per-app
  // checks. It lives in `run`, so no call starts with another's.
  struct Cleared {
    std::optional<std::uint32_t> app;
  };
  struct AppWindow {
    AppInfo app;
    ChosenWindow window;
  };
  // The classes of app whose windows are judged by what is inside them.
  struct AppKind {
    bool settings = false, browser = false;
  };
  AppKind kind_of(std::uint32_t pid, std::string_view name);
  // The window choice of `resolve_window`, with the kind of app it was judged as; no window
  // when the tree can read none of the app's windows.
  struct WindowChoice {
    std::optional<ChosenWindow> window;
    AppKind kind;
  };
  Result<WindowChoice> choose_window(const AppInfo& app, const Opt& filter);

  // The steps that ask the owner.
  Result<void> ask(Cleared& cleared, std::optional<std::uint32_t> pid, const std::string& name, bool control);
  Result<void> ask_for_pid(Cleared& cleared, std::uint32_t pid, bool control);
  Result<ElementIndex::Entry> checked_ref(Cleared& cleared, const std::string& ref, bool control);
  Result<AppWindow> app_window(Cleared& cleared, const Opt& app, const Opt& window, bool control);

  // The tools.
  Result<std::string> apps();
  Result<std::string> snapshot(Cleared& cleared, const SnapshotCall& call);
  Result<std::string> find(Cleared& cleared, const FindCall& call);
  Result<std::string> read(Cleared& cleared, const ReadCall& call);
  Result<std::string> screenshot(Cleared& cleared, const ScreenshotCall& call);
  Result<std::string> click(Cleared& cleared, const ClickCall& call);
  Result<std::string> type_text(Cleared& cleared, const TypeCall& call);
  Result<std::string> press_key(Cleared& cleared, const PressKeyCall& call);
  Result<std::string> scroll(Cleared& cleared, const ScrollCall& call);
  Result<std::string> open(Cleared& cleared, const OpenCall& call);
  std::string report_front(const Cleared& cleared);

  Result<std::string> type_by_keys(const RefTarget& element, const TypeCall& call);
  std::optional<std::string> read_value(const RefTarget& element);
  bool value_unchanged(const RefTarget& element, const std::string& before);

  std::unique_ptr<Uia> uia_;
  std::shared_ptr<const ConsentClient> consent_;
  ElementIndex index_;
  std::filesystem::path input_lock_path_;
  DenySettings deny_;
};

Result<ToolOutput> call_tool(ComputerTools& tools, std::string_view name, const json::Value& arguments);

}  // namespace yw::daemon::computer

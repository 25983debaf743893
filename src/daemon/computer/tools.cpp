#include "daemon/computer/tools.hpp"

#include <algorithm>
#include <cmath>

#include "daemon/computer/input_lock.hpp"

namespace yw::daemon::computer {
namespace {

// A text argument counts only as a non-empty JSON text.
Opt text_arg(const json::Value& args, std::string_view key) {
  const std::string* s = args.find_string(key);
  if (!s || s->empty()) return std::nullopt;
  return *s;
}
// Only the JSON value true sets a flag.
bool flag_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->if_bool() && *v->if_bool();
}

std::unexpected<Error> required(std::string_view name) {
  return fail("`" + std::string(name) + "` is required");
}
constexpr std::string_view kTargetRequired = "`target` is required: a URL or an app name";

}  // namespace

Result<ToolCall> read_tool_call(std::string_view name, const json::Value& arguments) {
  // Arguments that are no object read as if every member were absent.
  static const json::Value kNone{json::Object{}};
  const json::Value& a = arguments.is_object() ? arguments : kNone;
  if (name == "apps") return AppsCall{};
  if (name == "snapshot") {
    const json::Value* max = a.find("max_lines");
    return SnapshotCall{.max_lines = max ? max->if_u64() : std::nullopt,
                        .app = text_arg(a, "app"),
                        .window = text_arg(a, "window"),
                        .within = text_arg(a, "within")};
  }
  if (name == "find") {
    Opt text = text_arg(a, "text");
    if (!text) return required("text");
    double seconds = 0;
    if (const json::Value* w = a.find("wait_seconds"); w && w->if_f64()) seconds = std::clamp(*w->if_f64(), 0.0, 30.0);
    if (std::isnan(seconds)) seconds = 0;
    return FindCall{.text = *text,
                    .app = text_arg(a, "app"),
                    .role = text_arg(a, "role"),
                    .wait = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)))};
  }
  if (name == "click") {
    Opt ref = text_arg(a, "ref");
    if (!ref) return required("ref");
    const ClickKind kind = flag_arg(a, "right")    ? ClickKind::kRight
                           : flag_arg(a, "double") ? ClickKind::kDouble
                                                   : ClickKind::kPlain;
    return ClickCall{.ref = *ref, .kind = kind};
  }
  if (name == "type") {
    const std::string* text = a.find_string("text");  // the empty text is typed too
    if (!text) return required("text");
    return TypeCall{.text = *text, .ref = text_arg(a, "ref"), .clear = flag_arg(a, "clear"), .submit = flag_arg(a, "submit")};
  }
  if (name == "press_key") {
    Opt keys = text_arg(a, "keys");
    if (!keys) keys = text_arg(a, "key");
    if (!keys) return required("keys");
    return PressKeyCall{.keys = *keys, .ref = text_arg(a, "ref"), .app = text_arg(a, "app")};
  }
  if (name == "scroll") {
    Opt direction = text_arg(a, "direction");
    if (!direction) return required("direction");
    return ScrollCall{.ref = text_arg(a, "ref"), .direction = *direction, .app = text_arg(a, "app")};
  }
  if (name == "open") {
    Opt target = text_arg(a, "target");
    if (!target) target = text_arg(a, "url");
    Opt app = text_arg(a, "app");
    if (!target && app) {
      target = std::move(app);
      app.reset();
    }
    if (!target) return fail(std::string(kTargetRequired));
    return OpenCall{.target = *target, .app = std::move(app), .front = flag_arg(a, "front")};
  }
  if (name == "read") return ReadCall{.ref = text_arg(a, "ref"), .app = text_arg(a, "app")};
  if (name == "screenshot") return ScreenshotCall{.ref = text_arg(a, "ref"), .app = text_arg(a, "app")};
  return fail("unknown tool " + std::string(name));
}

ComputerTools::ComputerTools(std::unique_ptr<Uia> uia, const config::Config& config)
    : uia_(std::move(uia)), input_lock_path_(computer::input_lock_path()), deny_(deny_settings(config)) {}

Result<ToolOutput> ComputerTools::run(const ToolCall& call) {
  // Every tool given a ref names an element of an earlier look; an unknown or expired ref is
  // refused before anything else.
  const Opt ref = std::visit(
      [](const auto& c) -> Opt {
        if constexpr (requires { c.ref; }) return Opt(c.ref);
        else return std::nullopt;
      },
      call);
  if (ref) {
    if (auto entry = index_.resolve(*ref); !entry) return std::unexpected(entry.error());
  }
  static constexpr std::string_view kNames[] = {"apps",      "snapshot", "find", "click", "type",
                                                "press_key", "scroll",   "open", "read",  "screenshot"};
  return fail("the `" + std::string(kNames[call.index()]) + "` tool cannot reach apps on this desktop yet");
}

Result<ToolOutput> call_tool(ComputerTools& tools, std::string_view name, const json::Value& arguments) {
  Result<ToolCall> call = read_tool_call(name, arguments);
  if (!call) return std::unexpected(call.error());
  return tools.run(*call);
}

Result<std::unique_ptr<Uia>> start_desktop_uia() {
  return fail("the accessibility tree of this desktop is not available to the computer tools yet");
}

}  // namespace yw::daemon::computer

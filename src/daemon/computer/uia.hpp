// uia.hpp: the one seam between the computer tools and the desktop's accessibility tree.
// The tools describe elements, compare them and list their children only through `Uia`, so
// the tests drive everything with an in-memory tree and the desktop form plugs in later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace yw::daemon::computer {

// One element of an app's accessibility tree. `native` is the tree's own handle for it.
struct ElementHandle {
  std::vector<std::int32_t> runtime_id;
  std::shared_ptr<void> native;
  std::uint64_t window = 0;
  std::uint32_t pid = 0;
};

struct AppTarget {
  std::uint32_t pid = 0;
};
struct ElementTarget {
  std::shared_ptr<const ElementHandle> element;
};
// What a ref stands for: a whole app, or one element of it.
using RefTarget = std::variant<AppTarget, ElementTarget>;

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

namespace state {
inline constexpr std::uint16_t kFocused = 1 << 0;
inline constexpr std::uint16_t kDisabled = 1 << 1;
inline constexpr std::uint16_t kSelected = 1 << 2;
inline constexpr std::uint16_t kChecked = 1 << 3;
inline constexpr std::uint16_t kMixed = 1 << 4;
inline constexpr std::uint16_t kExpanded = 1 << 5;
inline constexpr std::uint16_t kCollapsed = 1 << 6;
inline constexpr std::uint16_t kPassword = 1 << 7;
inline constexpr std::uint16_t kEditable = 1 << 8;
inline constexpr std::uint16_t kOffscreen = 1 << 9;
}  // namespace state

// One element as the outline shows it; `children` is filled by the tree build.
struct OutlineNode {
  std::optional<Rect> rect;
  std::string role;
  std::string name;
  std::optional<std::string> value;
  std::optional<std::string> url;
  std::optional<std::uint8_t> heading_level;
  std::uint16_t states = 0;
  std::vector<OutlineNode> children;
  RefTarget target;

  bool has(std::uint16_t bit) const { return (states & bit) != 0; }
};

// A described element and, when asked for, the targets of its children in tree order.
struct Described {
  OutlineNode node;
  std::vector<RefTarget> children;
};

// One app with windows: its program's name (or "pid N"), its window titles when asked for.
struct AppInfo {
  std::string name;
  std::vector<std::string> windows;
  std::uint32_t pid = 0;
  bool front = false;
};

enum class ClickKind { kPlain, kDouble, kRight };

inline constexpr std::string_view kAppNotElement = "that is an app; use one of its elements";

// The desktop as the tools see it: the tree, the apps and windows, the actions on elements,
// and the keyboard, pointer and screen. Only `describe`, `same_target` and `focused` must be
// given; the rest fail with the reason when a form of the seam has no desktop behind it.
class Uia {
 public:
  virtual ~Uia() = default;
  // Nothing when the element cannot be described (gone, or the app does not answer).
  virtual std::optional<Described> describe(const RefTarget& target, bool with_children) = 0;
  virtual bool same_target(const RefTarget& a, const RefTarget& b) = 0;
  // The element that has the keyboard focus, when the tree can tell.
  virtual std::optional<RefTarget> focused() = 0;

  // The apps with windows, the one in front first.
  virtual Result<std::vector<AppInfo>> list_apps(bool with_titles);
  virtual std::optional<std::string> exe_name(std::uint32_t pid);
  // The process of the window in front; none when no window is in front.
  virtual std::optional<std::uint32_t> frontmost_pid();
  // The window elements of an app, the one in front first; "not an app" for an element.
  virtual Result<std::vector<RefTarget>> app_windows(const RefTarget& app);
  // The top-level window element that holds an element; none for an app.
  virtual std::optional<RefTarget> window_of(const RefTarget& target);
  // The screen's displays in desktop pixels; empty when they are not known.
  virtual std::vector<Rect> displays();

  // True when the element was used through its own action; false when it has none.
  virtual Result<bool> activate(const RefTarget& target);
  virtual Result<void> click(const RefTarget& target, ClickKind kind);
  virtual Result<void> scroll_into_view(const RefTarget& target);
  virtual Result<void> focus(const RefTarget& target);
  // True when the field took the text; false when it must be typed.
  virtual Result<bool> set_text(const RefTarget& target, std::string_view text, bool replace);
  virtual Result<void> bring_to_front(std::uint32_t pid, const std::optional<RefTarget>& element);
  virtual Result<void> open(std::string_view target, const std::optional<std::string>& app, bool front);

  virtual Result<void> press_key(std::string_view key, const std::vector<std::string>& modifiers);
  virtual Result<void> type_text(std::string_view text);
  virtual Result<void> scroll_at(double x, double y, double dx, double dy);
  virtual Result<std::string> capture_jpeg(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t max_width);
};

// Starts the accessibility tree for one tool state; fails with a text the agent reads.
using UiaStarter = std::function<Result<std::unique_ptr<Uia>>()>;

// The desktop's own tree: AT-SPI, with the X window manager's windows.
Result<std::unique_ptr<Uia>> start_desktop_uia();

}  // namespace yw::daemon::computer

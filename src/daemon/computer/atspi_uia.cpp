// The desktop form of the tools' seam: the accessibility tree through AT-SPI2, the windows
// through the window manager (EWMH), input through XTEST and pictures through the still capture.
#include <atspi/atspi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "core/text.hpp"
#include "daemon/computer/outline.hpp"
#include "daemon/computer/uia.hpp"
#include "daemon/host/screen.hpp"
#include "platform/desktop.hpp"
#include "platform/launch.hpp"
#include "platform/windows.hpp"

namespace yw::daemon::computer {
namespace {

using namespace std::chrono_literals;

// ---- small owners of GLib values ----

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

struct GFreeText {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeText>;

std::string take_text(gchar* p) {
  GText owned(p);
  return p ? std::string(p) : std::string();
}
// Clears a GError and says whether there was one.
bool failed(GError*& error) {
  if (!error) return false;
  g_clear_error(&error);
  return true;
}
std::string error_text(GError*& error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

AtspiAccessible* accessible_of(const ElementHandle& handle) { return static_cast<AtspiAccessible*>(handle.native.get()); }

std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// The element's identity: the bus name of its app and its object path.
std::vector<std::int32_t> identity_of(AtspiAccessible* a) {
  const auto* object = reinterpret_cast<const AtspiObject*>(a);
  const std::uint64_t bus = fnv(object->app && object->app->bus_name ? object->app->bus_name : "");
  const std::uint64_t path = fnv(object->path ? object->path : "");
  return {static_cast<std::int32_t>(bus), static_cast<std::int32_t>(bus >> 32), static_cast<std::int32_t>(path),
          static_cast<std::int32_t>(path >> 32)};
}

std::shared_ptr<const ElementHandle> make_handle(AtspiAccessible* owned, std::uint64_t window, std::uint32_t pid) {
  auto handle = std::make_shared<ElementHandle>();
  handle->runtime_id = identity_of(owned);
  handle->native = std::shared_ptr<void>(owned, [](void* p) { g_object_unref(p); });
  handle->window = window;
  handle->pid = pid;
  return handle;
}

// ---- roles ----

std::string role_word(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "button";
    case ATSPI_ROLE_CALENDAR:
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE: return "table";
    case ATSPI_ROLE_CHECK_BOX: return "checkbox";
    case ATSPI_ROLE_COMBO_BOX: return "combobox";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TERMINAL: return "textbox";
    case ATSPI_ROLE_LINK: return "link";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return "img";
    case ATSPI_ROLE_LIST_ITEM: return "listitem";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return "list";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU: return "menu";
    case ATSPI_ROLE_MENU_BAR: return "menubar";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "menuitem";
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR: return "progressbar";
    case ATSPI_ROLE_RADIO_BUTTON: return "radio";
    case ATSPI_ROLE_SCROLL_BAR: return "scrollbar";
    case ATSPI_ROLE_SLIDER: return "slider";
    case ATSPI_ROLE_SPIN_BUTTON: return "spinbutton";
    case ATSPI_ROLE_STATUS_BAR: return "status";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "tablist";
    case ATSPI_ROLE_PAGE_TAB: return "tab";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_ACCELERATOR_LABEL: return "text";
    case ATSPI_ROLE_TOOL_BAR: return "toolbar";
    case ATSPI_ROLE_TOOL_TIP: return "tooltip";
    case ATSPI_ROLE_TREE: return "tree";
    case ATSPI_ROLE_TREE_ITEM: return "treeitem";
    case ATSPI_ROLE_UNKNOWN:
    case ATSPI_ROLE_REDUNDANT_OBJECT: return "generic";
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM: return "group";
    case ATSPI_ROLE_TABLE_ROW: return "row";
    case ATSPI_ROLE_TABLE_CELL: return "cell";
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION: return "document";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW: return "window";
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
    case ATSPI_ROLE_FONT_CHOOSER: return "dialog";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_OPTION_PANE: return "pane";
    case ATSPI_ROLE_HEADER: return "header";
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER: return "columnheader";
    case ATSPI_ROLE_TITLE_BAR: return "titlebar";
    case ATSPI_ROLE_SEPARATOR: return "separator";
    case ATSPI_ROLE_HEADING: return "heading";
    case ATSPI_ROLE_ARTICLE: return "article";
    case ATSPI_ROLE_APPLICATION: return "application";
    default: return "unknown";
  }
}

// ARIA roles that web content names and AT-SPI folds into wider roles.
std::optional<std::string> aria_word(std::string_view aria) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"row", "row"},           {"main", "main"},         {"cell", "cell"},
      {"gridcell", "cell"},     {"banner", "banner"},     {"search", "search"},
      {"dialog", "dialog"},     {"alertdialog", "dialog"}, {"switch", "switch"},
      {"heading", "heading"},   {"article", "article"},   {"searchbox", "searchbox"},
      {"navigation", "navigation"}, {"contentinfo", "contentinfo"}, {"complementary", "complementary"}};
  for (const auto& [from, to] : kTable)
    if (aria == from) return std::string(to);
  return std::nullopt;
}

// Roles whose ARIA attribute can say more than the AT-SPI role does; only these pay for the
// extra round trip.
bool may_carry_aria(AtspiRole role) {
  return role == ATSPI_ROLE_LANDMARK || role == ATSPI_ROLE_SECTION || role == ATSPI_ROLE_TOGGLE_BUTTON ||
         role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_HEADING || role == ATSPI_ROLE_PANEL;
}

std::optional<std::string> attribute(AtspiAccessible* a, const char* name) {
  GError* error = nullptr;
  GHashTable* table = atspi_accessible_get_attributes(a, &error);
  if (failed(error) || !table) return std::nullopt;
  std::optional<std::string> out;
  if (auto* v = static_cast<const char*>(g_hash_table_lookup(table, name))) out = v;
  g_hash_table_unref(table);
  return out;
}

std::string shortest_number(double v) {
  char buffer[64];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*f", precision, v);
    if (std::strtod(buffer, nullptr) == v) break;
  }
  std::string s = buffer;
  if (s.find('.') != std::string::npos) {
    while (s.ends_with('0')) s.pop_back();
    if (s.ends_with('.')) s.pop_back();
  }
  return s;
}

constexpr int kTextLimit = 200'000;  // characters of one element's text read at once

std::optional<std::string> text_contents(AtspiAccessible* a) {
  GPtr<AtspiText> text(atspi_accessible_get_text_iface(a));
  if (!text) return std::nullopt;
  GError* error = nullptr;
  gchar* contents = atspi_text_get_text(text.get(), 0, kTextLimit, &error);
  if (failed(error)) {
    g_free(contents);
    return std::nullopt;
  }
  return take_text(contents);
}

// Where an element lies. GTK puts an element it cannot place (unmapped, a pane after
// scrolling, a tree view's row scrolled out of view) at the least integer, and keeps calling
// such a row showing: that place is how it says the element is not on screen.
struct Place {
  std::optional<Rect> rect;
  bool unplaced = false;  // at the least integer
};

Place place_of(AtspiAccessible* a) {
  GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(a));
  if (!component) return {};
  GError* error = nullptr;
  AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
  if (failed(error) || !r) {
    g_free(r);
    return {};
  }
  Place out;
  out.unplaced = r->x == std::numeric_limits<gint>::min() || r->y == std::numeric_limits<gint>::min();
  if (!out.unplaced && r->width >= 1 && r->height >= 1)
    out.rect = Rect{double(r->x), double(r->y), double(r->width), double(r->height)};
  g_free(r);
  return out;
}

std::optional<Rect> extents(AtspiAccessible* a) { return place_of(a).rect; }

// Whether the element is placed at the least integer, asked in one call: an element without a
// component answers with an error, and counts as placed.
bool unplaced(AtspiAccessible* a) {
  GError* error = nullptr;
  AtspiPoint* p = atspi_component_get_position(ATSPI_COMPONENT(a), ATSPI_COORD_TYPE_SCREEN, &error);
  const bool out = !failed(error) && p &&
                   (p->x == std::numeric_limits<gint>::min() || p->y == std::numeric_limits<gint>::min());
  g_free(p);
  return out;
}

// Shown on screen, with a place there.
bool in_view(AtspiAccessible* a) {
  GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING) && extents(a).has_value();
}

// Runs what the bus has delivered (cache updates of the apps) without waiting.
void pump() {
  for (int i = 0; i < 10'000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

bool window_roles(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Starts a program that outlives this server, with nothing of ours but its environment;
// `file` is what the errors name. A program that fails within half a second (an opener with
// nothing to open the file with) is reported with its exit status.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args, const std::string& file) {
  auto started = platform::launch_detached(program, args, false);
  if (!started) return fail("cannot open " + file, started.error().cause() ? *started.error().cause() : started.error());
  const pid_t child = *started;
  for (int tick = 0; tick < 50; ++tick) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (code != 0) return fail("cannot open " + file + " (error " + std::to_string(code) + ")");
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();  // reaped whenever it ends
  return {};
}

class AtspiUia final : public Uia {
 public:
  AtspiUia() { desktop_.reset(atspi_get_desktop(0)); }

  std::optional<Described> describe(const RefTarget& target, bool with_children) override {
    if (const auto* app = std::get_if<AppTarget>(&target)) {
      Described d;
      d.node.role = "application";
      d.node.name = exe_name(app->pid).value_or("");
      d.node.target = target;
      if (with_children) {
        if (auto windows = app_windows(target)) d.children = std::move(*windows);
      }
      return d;
    }
    const ElementHandle& handle = *std::get<ElementTarget>(target).element;
    AtspiAccessible* a = accessible_of(handle);
    if (!a) return std::nullopt;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(a, &error);
    if (failed(error)) return std::nullopt;  // gone
    Described d;
    OutlineNode& node = d.node;
    node.target = target;
    node.role = role_word(role);
    if (may_carry_aria(role)) {
      if (auto aria = attribute(a, "xml-roles")) {
        if (auto word = aria_word(*aria)) node.role = *word;
      }
    }
    node.name = take_text(atspi_accessible_get_name(a, &error));
    failed(error);
    const Place place = place_of(a);
    node.rect = place.rect;
    GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(a));
    auto has = [&states](AtspiStateType s) { return states && atspi_state_set_contains(states.get(), s); };
    if (states && !has(ATSPI_STATE_ENABLED) && !has(ATSPI_STATE_SENSITIVE) && !has(ATSPI_STATE_DEFUNCT))
      node.states |= state::kDisabled;
    if (role == ATSPI_ROLE_PASSWORD_TEXT) node.states |= state::kPassword;
    if (((states && !has(ATSPI_STATE_SHOWING)) || place.unplaced) && !window_roles(role))
      node.states |= state::kOffscreen;
    if (has(ATSPI_STATE_CHECKED) || has(ATSPI_STATE_PRESSED)) node.states |= state::kChecked;
    if (has(ATSPI_STATE_INDETERMINATE)) node.states |= state::kMixed;
    if (has(ATSPI_STATE_EXPANDABLE)) node.states |= has(ATSPI_STATE_EXPANDED) ? state::kExpanded : state::kCollapsed;
    if (has(ATSPI_STATE_SELECTED)) node.states |= state::kSelected;
    if (has(ATSPI_STATE_FOCUSED)) node.states |= state::kFocused;
    const bool editable = has(ATSPI_STATE_EDITABLE);
    if (node.role == "textbox" || node.role == "searchbox" ||
        ((node.role == "combobox" || node.role == "document") && editable))
      node.states |= state::kEditable;
    // The value: what a field or a text holds, or a range's number.
    if (node.role == "textbox" || node.role == "searchbox" || node.role == "combobox" ||
        (node.role == "text" && node.name.empty())) {
      if (auto t = text_contents(a); t && !t->empty()) node.value = std::move(*t);
    } else if (node.role == "slider" || node.role == "progressbar" || node.role == "spinbutton" ||
               node.role == "scrollbar") {
      if (GPtr<AtspiValue> value{atspi_accessible_get_value_iface(a)}) {
        const double v = atspi_value_get_current_value(value.get(), &error);
        if (!failed(error) && std::isfinite(v)) node.value = shortest_number(v);
      }
    } else if (node.role == "document") {
      if (GPtr<AtspiDocument> doc{atspi_accessible_get_document_iface(a)}) {
        gchar name[] = "DocURL";
        std::string url = take_text(atspi_document_get_document_attribute_value(doc.get(), name, &error));
        if (!failed(error) && url.find("://") != std::string::npos && url.find('\n') == std::string::npos)
          node.url = std::move(url);
      }
    }
    if (node.has(state::kPassword)) node.value.reset();
    if (node.role == "heading") {
      if (auto level = attribute(a, "level")) {
        const int n = std::atoi(level->c_str());
        if (n >= 1 && n <= 6) node.heading_level = static_cast<std::uint8_t>(n);
      }
    }
    if (with_children) {
      // A table that manages its descendants (GTK's tree view) makes an element for each cell
      // of its model when asked and places those out of view at the least integer: they are
      // left out, so that a look costs what shows rather than the whole model.
      const bool makes_its_children = has(ATSPI_STATE_MANAGES_DESCENDANTS) &&
                                      (role == ATSPI_ROLE_TABLE || role == ATSPI_ROLE_TREE_TABLE || role == ATSPI_ROLE_TREE);
      const gint count = atspi_accessible_get_child_count(a, &error);
      if (!failed(error)) {
        for (gint i = 0; i < count; ++i) {
          AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
          if (failed(error) || !child) continue;
          if (makes_its_children && unplaced(child)) {
            g_object_unref(child);
            continue;
          }
          d.children.push_back(ElementTarget{make_handle(child, handle.window, handle.pid)});
        }
      }
    }
    return d;
  }

  bool same_target(const RefTarget& a, const RefTarget& b) override {
    if (a.index() != b.index()) return false;
    if (const auto* app = std::get_if<AppTarget>(&a)) return app->pid == std::get<AppTarget>(b).pid;
    const auto& x = *std::get<ElementTarget>(a).element;
    const auto& y = *std::get<ElementTarget>(b).element;
    if (x.native == y.native) return true;
    const auto* ox = reinterpret_cast<const AtspiObject*>(accessible_of(x));
    const auto* oy = reinterpret_cast<const AtspiObject*>(accessible_of(y));
    if (!ox || !oy || !ox->app || !oy->app) return false;
    return std::strcmp(ox->path, oy->path) == 0 && std::strcmp(ox->app->bus_name, oy->app->bus_name) == 0;
  }

  std::optional<RefTarget> focused() override {
    const std::optional<std::uint32_t> pid = frontmost_pid();
    if (!pid) return std::nullopt;
    GPtr<AtspiAccessible> app = app_of(*pid);
    if (!app) return std::nullopt;
    GPtr<AtspiCollection> collection(atspi_accessible_get_collection_iface(app.get()));
    if (!collection) return std::nullopt;
    GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    AtspiStateType focused_state = ATSPI_STATE_FOCUSED;
    g_array_append_val(wanted, focused_state);
    GPtr<AtspiStateSet> set(atspi_state_set_new(wanted));
    g_array_free(wanted, TRUE);
    GPtr<AtspiMatchRule> rule(atspi_match_rule_new(set.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                   ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                   nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    GError* error = nullptr;
    GArray* found = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                 TRUE, &error);
    if (failed(error) || !found) return std::nullopt;
    std::optional<RefTarget> out;
    if (found->len > 0) {
      AtspiAccessible* element = g_array_index(found, AtspiAccessible*, 0);
      for (guint i = 1; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
      if (element) {
        auto handle = make_handle(element, 0, *pid);
        out = ElementTarget{with_window(handle)};
      }
    }
    g_array_free(found, TRUE);
    return out;
  }

  Result<std::vector<AppInfo>> list_apps(bool with_titles) override {
    auto windows = platform::list_top_windows();
    if (!windows) return std::unexpected(windows.error());
    const std::uint32_t front = frontmost_pid().value_or(0);
    std::vector<AppInfo> apps;
    for (const platform::TopWindow& w : *windows) {
      if (w.pid == 0) continue;
      auto it = std::ranges::find(apps, w.pid, &AppInfo::pid);
      if (it == apps.end()) {
        AppInfo info{.name = exe_name(w.pid).value_or("pid " + std::to_string(w.pid)),
                     .windows = {},
                     .pid = w.pid,
                     .front = w.pid == front};
        apps.push_back(std::move(info));
        it = apps.end() - 1;
      }
      if (with_titles) it->windows.push_back(w.title);
    }
    if (auto f = std::ranges::find(apps, true, &AppInfo::front); f != apps.end()) std::rotate(apps.begin(), f, f + 1);
    return apps;
  }

  std::optional<std::string> exe_name(std::uint32_t pid) override { return platform::exe_name(pid); }

  std::optional<std::uint32_t> frontmost_pid() override {
    const std::optional<std::uint64_t> active = platform::active_window();
    if (!active) return std::nullopt;
    auto windows = platform::list_top_windows();
    if (!windows) return std::nullopt;
    for (const platform::TopWindow& w : *windows)
      if (w.id == *active && w.pid != 0) return w.pid;
    return std::nullopt;
  }

  Result<std::vector<RefTarget>> app_windows(const RefTarget& target) override {
    const auto* app = std::get_if<AppTarget>(&target);
    if (!app) return fail("not an app");
    auto windows = platform::list_top_windows();
    if (!windows) return std::unexpected(windows.error());
    std::vector<platform::TopWindow> mine;
    for (const platform::TopWindow& w : *windows)
      if (w.pid == app->pid) mine.push_back(w);
    if (const auto active = platform::active_window()) {
      auto it = std::ranges::find(mine, *active, &platform::TopWindow::id);
      if (it != mine.end()) std::rotate(mine.begin(), it, it + 1);
    }
    std::vector<RefTarget> out;
    if (mine.empty()) return out;
    GPtr<AtspiAccessible> root = app_of(app->pid);
    if (!root) return out;
    std::vector<GPtr<AtspiAccessible>> frames = window_elements(root.get());
    std::vector<bool> taken(frames.size(), false);
    for (const platform::TopWindow& w : mine) {
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (taken[i]) continue;
        GError* error = nullptr;
        if (take_text(atspi_accessible_get_name(frames[i].get(), &error)) != w.title || failed(error)) continue;
        taken[i] = true;
        out.push_back(ElementTarget{make_handle(GPtr<AtspiAccessible>(g_object_ref(frames[i].get())).release(), w.id, app->pid)});
        break;
      }
    }
    return out;
  }

  std::optional<RefTarget> window_of(const RefTarget& target) override {
    const auto* element = std::get_if<ElementTarget>(&target);
    if (!element) return std::nullopt;
    auto top = top_element(accessible_of(*element->element));
    if (!top) return std::nullopt;
    auto handle = make_handle(top.release(), 0, element->element->pid);
    handle = with_window(handle);
    if (handle->window == 0) return std::nullopt;
    return ElementTarget{handle};
  }

  std::vector<Rect> displays() override {
    std::vector<Rect> out;
    for (const platform::Display& d : platform::list_displays())
      out.push_back(Rect{double(d.left), double(d.top), double(d.right - d.left), double(d.bottom - d.top)});
    return out;
  }

  Result<bool> activate(const RefTarget& target) override {
    AtspiAccessible* a = element_of(target);
    if (!a) return fail(std::string(kAppNotElement));
    GError* error = nullptr;
    GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(a));
    // A text field's own action is Enter, not a click: fields take the pointer.
    if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE)) return false;
    GPtr<AtspiAction> action(atspi_accessible_get_action_iface(a));
    if (!action) return false;
    const gint count = atspi_action_get_n_actions(action.get(), &error);
    if (failed(error) || count <= 0) return false;
    std::vector<std::string> names;
    for (gint i = 0; i < count; ++i) {
      names.push_back(take_text(atspi_action_get_action_name(action.get(), i, &error)));
      failed(error);
    }
    struct Kind {
      std::array<std::string_view, 4> names;  // empty entries unused
      std::string_view refusal;
    };
    static const Kind kKinds[] = {{{"click", "press", "activate", "jump"}, "the element refused the click"},
                                  {{"toggle"}, "the element refused the toggle"},
                                  {{"select"}, "the element refused the selection"},
                                  {{"expand or contract", "expand", "collapse"}, "the element refused to open"}};
    for (const Kind& kind : kKinds) {
      for (std::string_view wanted : kind.names) {
        if (wanted.empty()) continue;
        for (gint i = 0; i < count; ++i) {
          if (names[static_cast<std::size_t>(i)] != wanted) continue;
          const gboolean done = atspi_action_do_action(action.get(), i, &error);
          if (error || !done) return fail(std::string(kind.refusal), Error(error_text(error, "the action failed")));
          return true;
        }
      }
    }
    // Its first action is its default one; a failure there leaves the pointer to try.
    if (!names.front().empty() && atspi_action_do_action(action.get(), 0, &error) && !failed(error)) return true;
    failed(error);
    return false;
  }

  Result<void> click(const RefTarget& target, ClickKind kind) override {
    if (kind == ClickKind::kPlain) {
      Result<bool> activated = activate(target);
      if (!activated) return std::unexpected(activated.error());
      if (*activated) return {};
    }
    AtspiAccessible* a = element_of(target);
    if (!a) return fail(std::string(kAppNotElement));
    if (GPtr<AtspiComponent> component{atspi_accessible_get_component_iface(a)}) {
      GError* error = nullptr;
      atspi_component_scroll_to(component.get(), ATSPI_SCROLL_ANYWHERE, &error);
      failed(error);
    }
    std::optional<Rect> rect = extents(a);
    if (!rect || rect->width <= 0 || rect->height <= 0) return fail("the element has no position on screen");
    std::optional<Rect> window;
    if (auto top = top_element(a)) window = extents(top.get());
    rect = visible_part(*rect, window, displays());
    if (!rect) return fail("no part of the element shows on screen");
    const auto& element = std::get<ElementTarget>(target).element;
    if (auto front = bring_to_front(element->pid, target); !front) return front;
    return platform::click(rect->x + rect->width * 0.5, rect->y + rect->height * 0.5, kind == ClickKind::kRight,
                           kind == ClickKind::kDouble);
  }

  Result<void> scroll_into_view(const RefTarget& target) override {
    AtspiAccessible* a = element_of(target);
    if (!a) return fail(std::string(kAppNotElement));
    GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(a));
    if (!component) return fail("this element cannot scroll itself into view; scroll its list instead");
    GError* error = nullptr;
    const gboolean done = atspi_component_scroll_to(component.get(), ATSPI_SCROLL_ANYWHERE, &error);
    if (error) return fail("scrolling failed", Error(error_text(error, "the element did not scroll")));
    // Toolkits answer false for an element already in view: it needs no scrolling.
    if (!done && !in_view(a)) return fail("scrolling failed", Error("the element did not scroll"));
    return {};
  }

  Result<void> focus(const RefTarget& target) override {
    AtspiAccessible* a = element_of(target);
    if (!a) return fail(std::string(kAppNotElement));
    GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(a));
    GError* error = nullptr;
    if (!component || !atspi_component_grab_focus(component.get(), &error) || error)
      return fail("cannot focus the element", Error(error_text(error, "the element takes no focus")));
    return {};
  }

  Result<bool> set_text(const RefTarget& target, std::string_view text, bool replace) override {
    AtspiAccessible* a = element_of(target);
    if (!a) return fail(std::string(kAppNotElement));
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(a, &error);
    if (failed(error) || (role != ATSPI_ROLE_TEXT && role != ATSPI_ROLE_ENTRY)) return false;
    GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(a));
    if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE) ||
        atspi_state_set_contains(states.get(), ATSPI_STATE_READ_ONLY))
      return false;
    GPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
    if (!editable) return false;
    const std::string previous = text_contents(a).value_or("");
    const std::string wanted = replace ? std::string(text) : previous + std::string(text);
    if (!atspi_editable_text_set_text_contents(editable.get(), wanted.c_str(), &error) || failed(error)) return false;
    // The field took it when it now reads the text, or at least reads differently.
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    for (;;) {
      const std::string now = text_contents(a).value_or("");
      if (now == wanted || now != previous) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(25ms);
    }
  }

  Result<void> bring_to_front(std::uint32_t pid, const std::optional<RefTarget>& element) override {
    std::uint64_t window = 0;
    if (element) {
      if (const auto* e = std::get_if<ElementTarget>(&*element)) window = with_window(e->element)->window;
    }
    if (window == 0) {
      auto windows = platform::list_top_windows();
      if (windows) {
        for (const platform::TopWindow& w : *windows)
          if (w.pid == pid) {
            window = w.id;
            break;
          }
      }
    }
    if (window == 0) return fail("the app has no window to bring to the front");
    if (platform::active_window() != window) {
      if (auto asked = platform::request_activation(window); !asked) return asked;
      const auto deadline = std::chrono::steady_clock::now() + 1500ms;
      while (platform::active_window() != window) {
        if (std::chrono::steady_clock::now() >= deadline)
          return fail("cannot bring that window to the front; nothing was sent to it");
        std::this_thread::sleep_for(40ms);
      }
    }
    std::this_thread::sleep_for(60ms);
    return {};
  }

  Result<void> open(std::string_view target, const std::optional<std::string>& app, bool) override {
    std::string address(target);
    const bool is_address = address.find("://") != std::string::npos || address.starts_with("www.") ||
                            address.starts_with("mailto:");
    if (address.starts_with("www.")) address = "https://" + address;
    // Nothing given here is ever read as an option of the program that receives it.
    if (address.starts_with('-')) return fail("cannot open " + address + " (error 2)");
    if (app && is_address) {
      const std::optional<std::string> program = find_program(*app);
      if (!program) return fail("cannot open " + *app + " (error 2)");
      return start_detached(*program, {address}, *app);
    }
    if (!is_address) {
      // An app by its program name; a file or a folder goes to its handler; nothing else opens.
      if (const std::optional<std::string> program = find_program(address))
        return start_detached(*program, {}, address);
      std::error_code error;
      if (!std::filesystem::exists(address, error)) return fail("cannot open " + address + " (error 2)");
    }
    const std::optional<std::string> opener = find_program("xdg-open");
    if (!opener) return fail("cannot open " + address + " (error 2)", Error("xdg-open is not installed"));
    return start_detached(*opener, {address}, address);
  }

  Result<void> press_key(std::string_view key, const std::vector<std::string>& modifiers) override {
    return platform::press_key(key, modifiers);
  }
  Result<void> type_text(std::string_view text) override { return platform::type_text(text); }
  Result<void> scroll_at(double x, double y, double dx, double dy) override { return platform::scroll_at(x, y, dx, dy); }
  Result<std::string> capture_jpeg(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t max_width) override {
    auto jpeg = host::capture_region_jpeg(x, y, width, height, max_width);
    if (!jpeg) return std::unexpected(jpeg.error());
    return std::string(jpeg->begin(), jpeg->end());
  }

 private:
  static AtspiAccessible* element_of(const RefTarget& target) {
    const auto* e = std::get_if<ElementTarget>(&target);
    return e ? accessible_of(*e->element) : nullptr;
  }

  // The AT-SPI application of a process.
  GPtr<AtspiAccessible> app_of(std::uint32_t pid) {
    pump();
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop_.get(), &error);
    if (failed(error)) return nullptr;
    for (gint i = 0; i < count; ++i) {
      GPtr<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop_.get(), i, &error));
      if (failed(error) || !app) continue;
      if (atspi_accessible_get_process_id(app.get(), &error) == pid && !failed(error)) return app;
      failed(error);
    }
    return nullptr;
  }

  static std::vector<GPtr<AtspiAccessible>> window_elements(AtspiAccessible* app) {
    std::vector<GPtr<AtspiAccessible>> out;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(app, &error);
    if (failed(error)) return out;
    for (gint i = 0; i < count; ++i) {
      GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(app, i, &error));
      if (failed(error) || !child) continue;
      out.push_back(std::move(child));
    }
    return out;
  }

  // The child of the application that holds `a` (its top-level window), at most 200 steps up.
  static GPtr<AtspiAccessible> top_element(AtspiAccessible* a) {
    GPtr<AtspiAccessible> current(a ? static_cast<AtspiAccessible*>(g_object_ref(a)) : nullptr);
    for (int step = 0; current && step < 200; ++step) {
      GError* error = nullptr;
      GPtr<AtspiAccessible> parent(atspi_accessible_get_parent(current.get(), &error));
      if (failed(error) || !parent) return nullptr;
      const AtspiRole role = atspi_accessible_get_role(parent.get(), &error);
      if (failed(error)) return nullptr;
      if (role == ATSPI_ROLE_APPLICATION) return current;
      current = std::move(parent);
    }
    return nullptr;
  }

  // The handle with its X window filled in: the window of its process whose title is the name
  // of its top-level element.
  std::shared_ptr<const ElementHandle> with_window(const std::shared_ptr<const ElementHandle>& handle) {
    if (handle->window != 0) return handle;
    auto top = top_element(accessible_of(*handle));
    if (!top) return handle;
    GError* error = nullptr;
    const std::string title = take_text(atspi_accessible_get_name(top.get(), &error));
    if (failed(error)) return handle;
    auto windows = platform::list_top_windows();
    if (!windows) return handle;
    for (const platform::TopWindow& w : *windows) {
      if (w.pid == handle->pid && w.title == title) {
        auto copy = std::make_shared<ElementHandle>(*handle);
        copy->window = w.id;
        return copy;
      }
    }
    return handle;
  }

  GPtr<AtspiAccessible> desktop_;
};

}  // namespace

// Forms of the seam without a desktop behind them refuse what they cannot do.
namespace {
std::unexpected<Error> no_desktop() { return fail("this desktop cannot do that for the computer tools"); }
}  // namespace
Result<std::vector<AppInfo>> Uia::list_apps(bool) { return no_desktop(); }
std::optional<std::string> Uia::exe_name(std::uint32_t) { return std::nullopt; }
std::optional<std::uint32_t> Uia::frontmost_pid() { return std::nullopt; }
Result<std::vector<RefTarget>> Uia::app_windows(const RefTarget&) { return no_desktop(); }
std::optional<RefTarget> Uia::window_of(const RefTarget&) { return std::nullopt; }
std::vector<Rect> Uia::displays() { return {}; }
Result<bool> Uia::activate(const RefTarget&) { return no_desktop(); }
Result<void> Uia::click(const RefTarget&, ClickKind) { return no_desktop(); }
Result<void> Uia::scroll_into_view(const RefTarget&) { return no_desktop(); }
Result<void> Uia::focus(const RefTarget&) { return no_desktop(); }
Result<bool> Uia::set_text(const RefTarget&, std::string_view, bool) { return no_desktop(); }
Result<void> Uia::bring_to_front(std::uint32_t, const std::optional<RefTarget>&) { return no_desktop(); }
Result<void> Uia::open(std::string_view, const std::optional<std::string>&, bool) { return no_desktop(); }
Result<void> Uia::press_key(std::string_view, const std::vector<std::string>&) { return no_desktop(); }
Result<void> Uia::type_text(std::string_view) { return no_desktop(); }
Result<void> Uia::scroll_at(double, double, double, double) { return no_desktop(); }
Result<std::string> Uia::capture_jpeg(std::int32_t, std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return no_desktop();
}

Result<std::unique_ptr<Uia>> start_desktop_uia() {
  if (!atspi_is_initialized()) {
    const int rc = atspi_init();
    if (rc != 0 && rc != 1) {
      // A failed start still counts as started, and the next call into libatspi would then end
      // the process ("Couldn't connect to accessibility bus"): undo it, so the next tool call
      // starts afresh.
      atspi_exit();
      return fail("UI Automation is not available", Error("the accessibility bus did not answer"));
    }
    // An app that does not answer holds one call 3 s at most, 2 s while it starts.
    atspi_set_timeout(3000, 2000);
  }
  return std::unique_ptr<Uia>(new AtspiUia());
}

}  // namespace yw::daemon::computer

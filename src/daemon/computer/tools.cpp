/*
 * Turns a named tool call with JSON arguments into a typed call and carries it out on desktop
 * windows through uia_. read_tool_call() does the parsing and run() dispatches to one method per
 * tool. Tools that look into or act on a window follow one path: find the app or ref, test it
 * against the deny list and the protected windows, ask the owner, test again, then work. The
 * owner's answer lives in a Cleared for one run() call, while index_ outlives the call, so a ref
 * handed out by a snapshot or a search can be used in a later one. Simulated keys, wheel turns and
 * mouse clicks happen under the input lock, and the closing report_front() runs after that lock is
 * released.
 */
#include "daemon/computer/tools.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include "agent/lower_case.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/computer/consent.hpp"
#include "daemon/computer/input_lock.hpp"
#include "daemon/computer/url.hpp"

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
  // The text "true" or the number 1 leaves the flag off, the same as an absent member.
  const json::Value* v = args.find(key);
  return v && v->if_bool() && *v->if_bool();
}

// Returns the error half of a Result, so a parser branch can return it directly whatever call type
// it was building.
std::unexpected<Error> required(std::string_view name) {
  return fail("`" + std::string(name) + "` is required");
}
constexpr std::string_view kTargetRequired = "`target` is required: a URL or an app name";

}  // namespace

// Checks shape only: it touches no window and asks nobody. Optional members of the wrong type read
// as absent, so a bad `app` falls back to the default app instead of failing, while a missing
// required member ends in an error naming it.
Result<ToolCall> read_tool_call(std::string_view name, const json::Value& arguments) {
  // Arguments that are no object read as if every member were absent.
  static const json::Value kNone{json::Object{}};
  const json::Value& a = arguments.is_object() ? arguments : kNone;
  if (name == "apps") return AppsCall{};
  if (name == "snapshot") {
    // A max_lines that is not an unsigned integer becomes nullopt, and line_limit() in snapshot()
    // then decides the limit.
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
    // The wait is held between 0 and 30 seconds: 45 becomes 30, -2 becomes 0, and 2.5 ends up as
    // 2,500,000,000 nanoseconds. A value that is not a number leaves the default of 0, meaning a
    // single search without waiting.
    if (const json::Value* w = a.find("wait_seconds"); w && w->if_f64()) seconds = std::clamp(*w->if_f64(), 0.0, 30.0);
    // llround() has no usable result for NaN, so it is turned into no wait before the conversion
    // to nanoseconds.
    if (std::isnan(seconds)) seconds = 0;
    return FindCall{.text = *text,
                    .app = text_arg(a, "app"),
                    .role = text_arg(a, "role"),
                    .wait = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)))};
  }
  if (name == "click") {
    Opt ref = text_arg(a, "ref");
    if (!ref) return required("ref");
    // When both flags are set, `right` wins over `double`.
    const ClickKind kind = flag_arg(a, "right")    ? ClickKind::kRight
                           : flag_arg(a, "double") ? ClickKind::kDouble
                                                   : ClickKind::kPlain;
    return ClickCall{.ref = *ref, .kind = kind};
  }
  if (name == "type") {
    // text_arg() would drop an empty text as absent. Here it has a use: together with `clear` it
    // empties a field.
    const std::string* text = a.find_string("text");  // the empty text is typed too
    if (!text) return required("text");
    return TypeCall{.text = *text, .ref = text_arg(a, "ref"), .clear = flag_arg(a, "clear"), .submit = flag_arg(a, "submit")};
  }
  if (name == "press_key") {
    Opt keys = text_arg(a, "keys");
    // `keys` is the documented name in the error below; `key` is accepted as a second spelling
    // when `keys` is absent or empty.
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
    // With only an app given, the app itself is what to open, so it moves into target. The reset()
    // matters because a moved-from optional still holds a value; without it the call would also
    // carry an emptied app name.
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

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOffLimitsText = " is off limits to the computer tools";
constexpr std::string_view kWindowOffLimits = ": this window is off limits to the computer tools";
// The app has windows (the window manager lists them) that its accessibility tree does not show.
constexpr std::string_view kNoReadableWindow = " has no window the tools can read";
// open() uses this as the app name when a URL comes without an app. It then goes through the deny
// list, the app lookup and the owner's question like any other name.
constexpr std::string_view kDefaultBrowser = "Varsay\u0131lan taray\u0131c\u0131";

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Both sides are lowered before the search. An empty needle is found in any text, so an empty
// filter would match the first window.
bool contains_ci(std::string_view haystack, std::string_view needle) {
  return agent::lower_case(haystack).find(agent::lower_case(needle)) != std::string::npos;
}

// A target that is not an AppTarget is taken to be an ElementTarget; std::get throws if the
// variant ever holds something else.
std::uint32_t pid_of(const RefTarget& target) {
  if (const auto* app = std::get_if<AppTarget>(&target)) return app->pid;
  return std::get<ElementTarget>(target).element->pid;
}

// Reads the whole text as a decimal process id, with one leading plus allowed: "+12" gives 12.
// "12a", "+", "-3" and 4294967296, which is one past the 32-bit range, give nullopt, and
// resolve_app() then goes on to treat the text as a name.
std::optional<std::uint32_t> read_pid(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Searches the outline for a document node with nothing under it. snapshot() takes that as a sign
// that the content has not arrived yet and collects the outline again.
bool has_childless_document(const OutlineNode& node) {
  if (node.role == "document" && node.children.empty()) return true;
  return std::ranges::any_of(node.children, has_childless_document);
}
// Depth first, a node before its children, so the address nearest the top left of the tree wins.
// The pointer leads into the outline and dies when that outline is replaced or destroyed.
const std::string* first_url(const OutlineNode& node) {
  if (node.url) return &*node.url;
  for (const OutlineNode& c : node.children)
    if (const std::string* u = first_url(c)) return u;
  return nullptr;
}

// Truncated toward zero and held within the type; not a number is 0.
template <class T>
T saturate(double v) {
  // Casting a double outside the target range to an integer is undefined behaviour, hence the
  // checks before the cast. As a signed 32-bit value -5.7 becomes -5; as an unsigned one it
  // becomes 0, and infinity becomes the largest value.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (t >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(t);
}

// Maps the accepted spellings to the five names handed to press_key(). The word must already be
// lower case, which parse_keys() sees to. "cmd" and "super" stay two separate modifiers; an
// unknown word comes back unchanged with ok set to false.
std::string normalize_modifier_word(std::string_view w, bool& ok) {
  ok = true;
  if (w == "cmd" || w == "command") return "cmd";
  if (w == "win" || w == "meta" || w == "super") return "super";
  if (w == "alt" || w == "opt" || w == "option") return "alt";
  if (w == "ctrl" || w == "control") return "ctrl";
  if (w == "shift") return "shift";
  ok = false;
  return std::string(w);
}

// Changes the bytes A to Z alone, so multi-byte UTF-8 characters in a key name pass through intact
// and the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The input lock's guard, released before anything that waits for the app.
using LockHolder = std::optional<InputLockGuard>;

}  // namespace

// Splits at plus signs: the last piece is the key and those before it are modifiers, kept in the
// order given. " Ctrl + Shift+T" gives key "t" with "ctrl" and "shift". Pieces that are empty
// after trimming are dropped, so "+" alone fails with "no key given".
Result<KeyChord> parse_keys(std::string_view keys) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = keys.find('+', start);
    std::string_view part = text::trim(keys.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!part.empty()) parts.push_back(ascii_lower(part));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty()) return fail("no key given");
  KeyChord chord{.key = parts.back(), .modifiers = {}};
  // The bound is written as i + 1 < size so that the last part, the key, is left out without
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    bool ok = false;
    std::string m = normalize_modifier_word(parts[i], ok);
    if (!ok) return fail("unknown modifier " + parts[i]);
    chord.modifiers.push_back(std::move(m));
  }
  return chord;
}

// Titles of the program's own windows are left out, as are privacy panes when the app is the
// system settings. Skipped titles do not use up max: with max 8 and two hidden titles, ten titles
// still give eight.
std::vector<std::string> window_titles(std::string_view app_name, const std::vector<std::string>& titles, std::size_t max) {
  const bool settings = is_system_settings_app(app_name);
  std::vector<std::string> out;
  for (const std::string& t : titles) {
    if (out.size() >= max) break;
    if (is_own_window_title(t) || (settings && is_privacy_pane(t))) continue;
    out.push_back(quote_text(clip_text(t, 80)));
  }
  return out;
}

// Empty texts are skipped and do not count toward max.
std::vector<std::string> quoted_texts(const std::vector<std::string>& texts, std::size_t max) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (out.size() >= max) break;
    if (!t.empty()) out.push_back(quote_text(clip_text(t, 60)));
  }
  return out;
}

// The deny list and the lock path are worked out once here, so a later change to the configuration
// does not reach an existing object.
ComputerTools::ComputerTools(std::unique_ptr<Uia> uia, const config::Config& config,
                             std::shared_ptr<const ConsentClient> consent)
    : uia_(std::move(uia)),
      consent_(std::move(consent)),
      input_lock_path_(computer::input_lock_path()),
      deny_(deny_settings(config)) {}

// Dispatches at compile time on the type held in the variant. Text tools are wrapped by the lambda
// into a TextOutput; the final else belongs to the screenshot and wraps its bytes as an image, so
// a new call type needs its own branch above it.
Result<ToolOutput> ComputerTools::run(const ToolCall& call) {
  Cleared cleared;  // each call asks the owner afresh
  auto text = [](Result<std::string> r) -> Result<ToolOutput> {
    if (!r) return std::unexpected(std::move(r.error()));
    return TextOutput{std::move(*r)};
  };
  return std::visit(
      [&](const auto& c) -> Result<ToolOutput> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AppsCall>) return text(apps());
        else if constexpr (std::is_same_v<T, SnapshotCall>) return text(snapshot(cleared, c));
        else if constexpr (std::is_same_v<T, FindCall>) return text(find(cleared, c));
        else if constexpr (std::is_same_v<T, ReadCall>) return text(read(cleared, c));
        else if constexpr (std::is_same_v<T, ClickCall>) return text(click(cleared, c));
        else if constexpr (std::is_same_v<T, TypeCall>) return text(type_text(cleared, c));
        else if constexpr (std::is_same_v<T, PressKeyCall>) return text(press_key(cleared, c));
        else if constexpr (std::is_same_v<T, ScrollCall>) return text(scroll(cleared, c));
        else if constexpr (std::is_same_v<T, OpenCall>) return text(open(cleared, c));
        else {
          Result<std::string> jpeg = screenshot(cleared, c);
          if (!jpeg) return std::unexpected(std::move(jpeg.error()));
          return ImageOutput{std::move(*jpeg)};
        }
      },
      call);
}

// ---- the shared steps ----

Result<AppInfo> ComputerTools::resolve_app(const Opt& query) {
  // Finds an app by process id, then by name, or picks the front one when the query is absent or
  // blank. The list is read anew on each call, so an app that has closed since is not returned
  // from an older list.
  Result<std::vector<AppInfo>> apps = uia_->list_apps(false);
  if (!apps) return std::unexpected(std::move(apps.error()));
  const std::string_view q = query ? text::trim(*query) : std::string_view();
  if (!q.empty()) {
    // A number that is no listed process id is not an error; it is tried as a name next.
    if (const std::optional<std::uint32_t> pid = read_pid(q)) {
      for (const AppInfo& a : *apps)
        if (a.pid == *pid) return a;
    }
    const std::string lowered = agent::lower_case(q);
    std::vector<std::string> names;
    for (const AppInfo& a : *apps) names.push_back(agent::lower_case(a.name));
    // Three full passes, from strict to loose: equal, prefix, then anywhere. With "Notes Plus"
    // listed before "Notes", the query "notes" still picks "Notes", since the equality pass ends
    // before prefixes are tried. Within a pass the first app in the list wins.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == lowered) return (*apps)[i];
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i].starts_with(lowered)) return (*apps)[i];
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i].find(lowered) != std::string::npos) return (*apps)[i];
    std::vector<std::string> shown;
    for (const AppInfo& a : *apps) shown.push_back(a.name);
    return fail("no open app matches " + std::string(q) + "; open apps: " + join(shown, ", ") + ". Use `open` to start it.");
  }
  // Without a query the frontmost app is preferred. If the front process is unknown or not in the
  // list, the first listed app is used.
  if (const std::optional<std::uint32_t> front = uia_->frontmost_pid()) {
    for (const AppInfo& a : *apps)
      if (a.pid == *front) return a;
  }
  if (apps->empty()) return fail("no app has a window open");
  return apps->front();
}

// Tests the shown name and the executable name, because a deny entry may match either one. An
// empty name is allowed, as check_front_window() passes when it has nothing but a process id; the
// refusal then shows the executable instead.
Result<void> ComputerTools::check_app_allowed(std::uint32_t pid, std::string_view name) {
  const std::optional<std::string> exe = uia_->exe_name(pid);
  if (is_off_limits(deny_, name) || (exe && is_off_limits(deny_, *exe))) {
    const std::string shown = name.empty() && exe ? *exe : std::string(name);
    return fail(shown + std::string(kOffLimitsText));
  }
  return {};
}

// Decides how deeply a window must be examined. The executable name counts as well, so an app
// whose shown name is localized or unusual can still be recognised.
ComputerTools::AppKind ComputerTools::kind_of(std::uint32_t pid, std::string_view name) {
  const std::optional<std::string> exe = uia_->exe_name(pid);
  return AppKind{.settings = is_system_settings_app(name) || (exe && is_system_settings_app(*exe)),
                 .browser = is_browser(name) || (exe && is_browser(*exe))};
}

// For callers that cannot go on without a window: an app with nothing readable becomes an error
// here, whereas check_front_window() calls choose_window() itself to handle that case differently.
Result<ChosenWindow> ComputerTools::resolve_window(const AppInfo& app, const Opt& filter) {
  Result<WindowChoice> chosen = choose_window(app, filter);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!chosen->window) return fail(app.name + std::string(kNoReadableWindow));
  return std::move(*chosen->window);
}

// Takes the first window whose title contains the filter, or the first readable one without a
// filter, and gathers the titles of the other permitted windows. There are three outcomes: a
// chosen window, a success with no window when none could be described, or an error.
Result<ComputerTools::WindowChoice> ComputerTools::choose_window(const AppInfo& app, const Opt& filter) {
  if (auto allowed = check_app_allowed(app.pid, app.name); !allowed) return std::unexpected(std::move(allowed.error()));
  const AppKind kind = kind_of(app.pid, app.name);
  Result<std::vector<RefTarget>> windows = uia_->app_windows(AppTarget{app.pid});
  if (!windows) return std::unexpected(std::move(windows.error()));
  std::optional<ChosenWindow> chosen;
  std::vector<std::string> others;
  bool read_any = false;
  for (const RefTarget& w : *windows) {
    std::optional<Described> d = uia_->describe(w, false);
    // A window that cannot be described is passed over. read_any separates "windows exist but none
    // is readable" from "readable windows exist but none may be used".
    if (!d) continue;
    read_any = true;
    const bool matches = !filter || contains_ci(d->node.name, *filter);
    Result<void> verdict;
    // Settings and browser windows need a look inside, since a page or pane can be protected
    // whatever the window is called. This runs for each readable window of such an app, and one
    // walk may take about a second.
    if (kind.settings || kind.browser) {
      verdict = check_window_contents(w, app.name, kind.settings, kind.browser);
    } else if (is_own_window_title(d->node.name) || (d->node.url && is_forbidden_url(deny_, *d->node.url))) {
      verdict = fail(app.name + std::string(kWindowOffLimits));
    }
    // A refused match ends the search with its refusal; it does not fall through to the next
    // matching window. A refused window that is not the chosen one is just left out of others, so
    // its title does not reach the caller.
    if (matches && !chosen) {
      if (!verdict) return std::unexpected(std::move(verdict.error()));
      chosen = ChosenWindow{w, std::move(d->node), {}};
    } else if (verdict) {
      others.push_back(d->node.name);
    }
  }
  if (chosen) {
    chosen->others = std::move(others);
    return WindowChoice{std::move(chosen), kind};
  }
  // Others can be filled without a chosen window only when a filter was given, because without one
  // the first readable window is either chosen or refused.
  if (!others.empty()) return fail(app.name + " has no window titled like " + filter.value_or("") + "; windows: " + join(others, ", "));
  if (!read_any) return WindowChoice{std::nullopt, kind};
  return fail(app.name + " has no open window");
}

// Walks the window breadth first looking for a forbidden address, one of the program's own titles
// or a privacy pane. The walk is bounded by 192 nodes, 40 children per node, 7 levels of expansion
// and one second, and a hit at any point refuses the window.
Result<void> ComputerTools::check_window_contents(const RefTarget& window, std::string_view app_name, bool settings_app,
                                                  bool browser) {
  const auto deadline = Clock::now() + 1s;
  std::deque<std::pair<RefTarget, unsigned>> queue{{window, 0}};
  std::size_t taken = 0;
  bool document = false;
  const std::string refusal = std::string(app_name) + std::string(kWindowOffLimits);
  while (!queue.empty() && taken < 192) {
    auto [target, depth] = std::move(queue.front());
    queue.pop_front();
    ++taken;
    // Children are requested at depths 0 to 6, so depth 7 is the deepest level that gets queued.
    std::optional<Described> d = uia_->describe(target, depth < 7 && (settings_app || browser));
    if (!d) continue;
    const OutlineNode& n = d->node;
    if (n.url && is_forbidden_url(deny_, *n.url)) return fail(refusal);
    const bool is_window = depth == 0;
    // Own titles are compared on the window and on documents, not on ordinary controls, so a
    // button or label that happens to carry such a text does not refuse the window.
    if ((is_window || n.role == "document") && is_own_window_title(n.name)) return fail(refusal);
    if (settings_app && is_privacy_pane(n.name)) return fail(refusal);
    // A document is judged by its own address and title and its children are not queued. That
    // keeps a long page from using up the node budget before the rest of the window is seen.
    if (n.role == "document") {
      document = true;
    } else {
      for (std::size_t i = 0; i < d->children.size() && i < 40; ++i) queue.emplace_back(d->children[i], depth + 1);
    }
    // Tested after a node is handled, so even a very slow app has at least the window itself
    // examined.
    if (Clock::now() >= deadline) break;
  }
  // An emptied queue means the walk ended within its limits. A browser also passes with nodes left
  // over once a document was seen: with 300 controls and the page met as node 50, the walk stops
  // at 192 and still succeeds. Other windows cut short are refused.
  if (queue.empty() || (browser && document)) return {};
  return fail(std::string(app_name) + ": this window could not be checked in time, so it stays off limits to the computer tools");
}

// Judges the window that holds a target, using fresh data, so it can be repeated after a wait. It
// needs no app name from the caller: the process id leads to the listed app, with the executable
// name as fallback for messages and checks.
Result<void> ComputerTools::check_element_window(const RefTarget& element) {
  const std::uint32_t pid = pid_of(element);
  const std::optional<std::string> exe = uia_->exe_name(pid);
  std::optional<AppInfo> app;
  if (auto apps = uia_->list_apps(false)) {
    for (AppInfo& a : *apps)
      if (a.pid == pid) {
        app = std::move(a);
        break;
      }
  }
  const std::string name = app ? app->name : exe.value_or("app");
  if (auto allowed = check_app_allowed(pid, name); !allowed) return allowed;
  const AppKind kind = kind_of(pid, name);
  if (std::optional<RefTarget> window = uia_->window_of(element)) {
    // A window of an ordinary app is judged by its own title and address.
    if (kind.settings || kind.browser) return check_window_contents(*window, name, kind.settings, kind.browser);
    if (std::optional<Described> d = uia_->describe(*window, false)) {
      if (is_own_window_title(d->node.name) || (d->node.url && is_forbidden_url(deny_, *d->node.url)))
        return fail(name + std::string(kWindowOffLimits));
    }
    return {};
  }
  // With no window found for the target, the app's default window is judged in its place. An app
  // missing from the list has just the name check above to pass.
  if (app) {
    Result<ChosenWindow> chosen = resolve_window(*app, std::nullopt);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
  }
  return {};
}

// Judges whatever is in front, whichever app the call was about, because simulated keys and screen
// captures reach the front window. Callers run it right before sending input, after any
// bring_to_front().
Result<void> ComputerTools::check_front_window() {
  const std::optional<std::uint32_t> front = uia_->frontmost_pid();
  if (!front) return fail("no window is in front");
  // The flag is true here and in apps(), the two places that go on to read the titles in
  // a.windows.
  if (auto apps = uia_->list_apps(true)) {
    for (const AppInfo& a : *apps) {
      if (a.pid != *front) continue;
      Result<WindowChoice> chosen = choose_window(a, std::nullopt);
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      if (chosen->window) return {};
      // A window without an accessibility tree is judged as an ordinary app's is, by its
      // title; where the verdict needs what is inside (settings, browsers), it stays refused.
      if (chosen->kind.settings || chosen->kind.browser) return fail(a.name + std::string(kNoReadableWindow));
      if (std::ranges::any_of(a.windows, [](const std::string& title) { return is_own_window_title(title); }))
        return fail(a.name + std::string(kWindowOffLimits));
      return {};
    }
  }
  // The front process is not among the listed apps, or the list failed, so only its executable
  // name can be judged.
  return check_app_allowed(*front, "");
}

// Asks the owner and records the process the answer covers in cleared.app. That field is what
// app_window(), press_key() and report_front() compare against later. The pid is absent when
// open() asks about an app that is not running; control is true for tools that act and false for
// those that look.
Result<void> ComputerTools::ask(Cleared& cleared, std::optional<std::uint32_t> pid, const std::string& name, bool control) {
  const std::optional<std::string> exe = pid ? uia_->exe_name(*pid) : std::nullopt;
  Result<std::optional<std::uint32_t>> granted = ask_consent(consent_.get(), pid, exe, name, control);
  if (!granted) return std::unexpected(std::move(granted.error()));
  cleared.app = *granted;
  return {};
}

Result<void> ComputerTools::ask_for_pid(Cleared& cleared, std::uint32_t pid, bool control) {
  Result<AppInfo> app = resolve_app(std::to_string(pid));
  if (!app) return std::unexpected(std::move(app.error()));
  // resolve_app() falls back to names when no process id matches. If process 42 has closed and an
  // app called "Area 42" is open, that app comes back, and without this comparison the owner would
  // be asked about the wrong one.
  if (app->pid != pid) return fail("the application closed");
  return ask(cleared, pid, app->name, control);
}

// Runs one walk with its own deadline and counters, so collecting again starts with a full budget.
// An empty out.root tells the caller that the target no longer exists; truncated tells that a
// limit cut the walk short.
Outline ComputerTools::collect_outline(const RefTarget& root, const TreeLimits& limits) {
  TreeBuild build{.limits = limits, .deadline = Clock::now() + limits.budget, .focused = uia_->focused(),
                  .displays = uia_->displays(), .visited = 0, .truncated = false};
  Outline out;
  out.root = build_node(*uia_, build, root, 0);
  out.truncated = build.truncated;
  out.visited = build.visited;
  return out;
}

// A ref, checked before and after the owner's consent for its app.
Result<ElementIndex::Entry> ComputerTools::checked_ref(Cleared& cleared, const std::string& ref, bool control) {
  Result<ElementIndex::Entry> entry = index_.resolve(ref);
  if (!entry) return entry;
  // Checking first spares the owner a question about a window that is refused anyway. The second
  // check is needed because the window may show another page or pane by the time the answer comes.
  if (auto c = check_element_window(entry->target); !c) return std::unexpected(std::move(c.error()));
  if (auto a = ask_for_pid(cleared, pid_of(entry->target), control); !a) return std::unexpected(std::move(a.error()));
  if (auto c = check_element_window(entry->target); !c) return std::unexpected(std::move(c.error()));
  return entry;
}

// The app, its window and the owner's consent, the window checked again after the answer. An
// app already cleared in this call is not asked again.
Result<ComputerTools::AppWindow> ComputerTools::app_window(Cleared& cleared, const Opt& app, const Opt& window,
                                                           bool control) {
  Result<AppInfo> found = resolve_app(app);
  if (!found) return std::unexpected(std::move(found.error()));
  Result<ChosenWindow> chosen = resolve_window(*found, window);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // An empty cleared.app differs from any pid, so the first use in a call asks. When find() loops
  // with no app named and another app has come to the front, the pid differs and the owner is
  // asked about that one too.
  if (cleared.app != found->pid) {
    if (auto a = ask(cleared, found->pid, found->name, control); !a) return std::unexpected(std::move(a.error()));
    if (auto c = check_element_window(chosen->target); !c) return std::unexpected(std::move(c.error()));
  }
  return AppWindow{.app = std::move(*found), .window = std::move(*chosen)};
}

// ---- the tools that look ----

Result<std::string> ComputerTools::apps() {
  // Lists open apps without asking the owner. Apps on the deny list are left out silently, and
  // window_titles() filters the titles of the rest.
  Result<std::vector<AppInfo>> apps = uia_->list_apps(true);
  if (!apps) return std::unexpected(std::move(apps.error()));
  std::string out;
  for (const AppInfo& a : *apps) {
    if (!check_app_allowed(a.pid, a.name)) continue;
    out += "- " + a.name + " (pid " + std::to_string(a.pid) + ")";
    if (a.front) out += " [frontmost]";
    const std::vector<std::string> titles = window_titles(a.name, a.windows, 8);
    if (!titles.empty()) out += ": " + join(titles, ", ");
    out += '\n';
  }
  return out;
}

// Writes a header line, the outline of a window or of one element inside it, and an end marker
// that tells what was cut. Writing the outline passes through index_, which gives the elements the
// refs that later calls resolve.
Result<std::string> ComputerTools::snapshot(Cleared& cleared, const SnapshotCall& call) {
  const std::size_t limit = line_limit(call.max_lines);
  const auto started = Clock::now();
  std::string header;
  RefTarget root;
  TreeLimits limits;
  // With `within` given, the ref alone decides what is shown; `app` and `window` are not
  // consulted.
  if (!call.within) {
    Result<AppWindow> found = app_window(cleared, call.app, call.window, false);
    if (!found) return std::unexpected(std::move(found.error()));
    const ChosenWindow& chosen = found->window;
    header = found->app.name + " \u00b7 window " + quote_text(clip_text(chosen.node.name, 120));
    const std::vector<std::string> others = quoted_texts(chosen.others, 6);
    if (!others.empty()) header += " \u00b7 other windows: " + join(others, ", ");
    root = chosen.target;
    // A window with no rectangle, or one smaller than a unit each way, leaves visible_in unset,
    // since filtering by such an area would hide the whole content.
    if (chosen.node.rect && chosen.node.rect->width >= 1 && chosen.node.rect->height >= 1)
      limits.visible_in = chosen.node.rect;
  } else {
    Result<ElementIndex::Entry> entry = checked_ref(cleared, *call.within, false);
    if (!entry) return std::unexpected(std::move(entry.error()));
    header = "inside " + entry->node.role + " " + quote_text(clip_text(entry->node.name, 80));
    root = entry->target;
  }
  Outline outline = collect_outline(root, limits);
  if (!outline.root) return fail("the window is gone; take a new snapshot");
  // A page that is still loading shows as an empty document. The outline is collected up to six
  // more times, 250 ms apart, so a document that stays empty adds 1.5 seconds plus the walks
  // before it is reported as it is.
  for (int again = 0; again < 6 && has_childless_document(*outline.root); ++again) {
    pause(250ms);
    outline = collect_outline(root, limits);
    if (!outline.root) return fail("the window is gone; take a new snapshot");
  }
  if (const std::string* url = first_url(*outline.root)) header += " \u00b7 " + clip_text(*url, 200);
  OutlineWriter writer(*uia_, index_, limit);
  writer.write_node(*outline.root, 0, "");
  std::string out = header + "\n" + writer.output();
  // Two separate cuts are reported: the writer running out of lines and the walk running out of
  // time or elements.
  out += outline_end_marker(writer.truncated(), outline.truncated, outline.visited);
  log::debug("yarro_wells::computer",
             "snapshot: " + std::to_string(outline.visited) + " elements in " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()) +
                 " ms");
  return out;
}

// Searches the window's outline, repeating until something matches or the wait runs out. App and
// window are resolved again each round, so a window that replaces the first is searched too. An
// error from that step, such as no matching open app, ends the wait at once.
Result<std::string> ComputerTools::find(Cleared& cleared, const FindCall& call) {
  const std::string needle = agent::lower_case(text::trim(call.text));
  // A text of blanks gets past the argument check, which refuses just the empty one, and would
  // otherwise become an empty needle.
  if (needle.empty()) return fail("say what to look for");
  const std::optional<std::string> role = call.role ? std::optional(agent::lower_case(*call.role)) : std::nullopt;
  const auto deadline = Clock::now() + call.wait;
  // visible_in stays empty so that elements scrolled out of sight are found as well; they are
  // marked as offscreen in the result.
  const TreeLimits limits{.visible_in = std::nullopt, .budget = 4s, .element_cap = 20'000, .depth_cap = 90};
  for (;;) {
    Result<AppWindow> found = app_window(cleared, call.app, std::nullopt, false);
    if (!found) return std::unexpected(std::move(found.error()));
    const ChosenWindow& chosen = found->window;
    const std::optional<Rect> window_rect = chosen.node.rect;
    Outline outline = collect_outline(chosen.target, limits);
    std::vector<FindMatch> matches;
    if (outline.root) {
      std::vector<std::string> path;
      find_matches(*outline.root, needle, role, path, matches);
    }
    if (!matches.empty()) {
      std::string out;
      for (std::size_t i = 0; i < matches.size() && i < 40; ++i) {
        const FindMatch& m = matches[i];
        const OutlineNode& n = m.node;
        // For plain text elements the value is the content a reader sees, so it takes the place of
        // the name when it is not blank.
        const bool text_value = n.role == "text" && n.value && !text::trim(*n.value).empty();
        const std::string label = text_value ? *n.value : n.name;
        // Refs are assigned for the listed matches, at most 40. With 45 matches the last line says
        // "5 more", and those five get no ref here.
        out += "- " + n.role + " " + quote_text(clip_text(label, 120)) + " [ref=e" +
               std::to_string(index_.assign_ref(*uia_, m.target, n)) + "]";
        // The value is added when it says something the label does not, and it is withheld for
        // password fields.
        if (n.value && !n.value->empty() && *n.value != label && !n.has(state::kPassword))
          out += ": " + clip_text(*n.value, 120);
        if (n.has(state::kOffscreen) || (n.rect && window_rect && !rect_visible_in(*n.rect, *window_rect)))
          out += " [offscreen]";
        if (!m.path.empty()) out += " in " + m.path;
        out += '\n';
      }
      if (matches.size() > 40) out += "\u2026 " + std::to_string(matches.size() - 40) + " more\n";
      return out;
    }
    // Tested after a search, so a wait of 0 still searches once. With a wait of 1 second and
    // instant searches, rounds start at about 0, 0.3, 0.6, 0.9 and 1.2 seconds, and the last one
    // finds the deadline passed.
    if (Clock::now() >= deadline) {
      std::string out = "nothing matches " + quote_text(call.text);
      if (outline.truncated) out += " (the window is large; part of it was not searched)";
      return out;
    }
    pause(300ms);
  }
}

// Gathers the text of one element, or of a whole window when no ref is given, in outline form
// first and then joined line by line. A ref takes precedence over `app`.
Result<std::string> ComputerTools::read(Cleared& cleared, const ReadCall& call) {
  RefTarget root;
  if (call.ref) {
    Result<ElementIndex::Entry> entry = checked_ref(cleared, *call.ref, false);
    if (!entry) return std::unexpected(std::move(entry.error()));
    root = entry->target;
  } else {
    Result<AppWindow> found = app_window(cleared, call.app, std::nullopt, false);
    if (!found) return std::unexpected(std::move(found.error()));
    root = found->window.target;
  }
  const Outline outline =
      collect_outline(root, TreeLimits{.visible_in = std::nullopt, .budget = 5s, .element_cap = 20'000, .depth_cap = 90});
  if (!outline.root) return fail("that element is gone; take a new snapshot");
  std::vector<std::string> texts;
  read_text(*outline.root, texts);
  std::string out = join(texts, "\n");
  constexpr std::size_t kLimit = 40'000;
  if (out.size() > kLimit) {
    // The limit counts bytes. If a three-byte character starts at byte 39,999, byte 40,000 is a
    // continuation byte, so the cut steps back to 39,999 and drops the character whole. Reading
    // out[cut] is in range because the text is longer than the limit.
    std::size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    out.resize(cut);
    out += "\n\u2026 (cut; read a smaller part with a ref)";
  } else if (outline.truncated) {
    out += "\n\u2026 (very large; read a smaller part with a ref)";
  }
  return out;
}

Result<std::string> ComputerTools::screenshot(Cleared& cleared, const ScreenshotCall& call) {
  // The capture takes a rectangle of the screen, not a window, so the front window can appear in
  // the picture whichever app was asked for. It is therefore judged before anything else.
  if (auto front = check_front_window(); !front) return std::unexpected(std::move(front.error()));
  std::optional<Rect> rect;
  if (call.ref) {
    Result<ElementIndex::Entry> entry = checked_ref(cleared, *call.ref, false);
    if (!entry) return std::unexpected(std::move(entry.error()));
    rect = entry->node.rect;
  } else {
    Result<AppWindow> found = app_window(cleared, call.app, std::nullopt, false);
    if (!found) return std::unexpected(std::move(found.error()));
    rect = found->window.node.rect;
  }
  if (!rect) return fail("nothing on screen to capture");
  // Coordinates may be negative, as on a display left of the main one, so x and y are signed.
  // Width and height are unsigned, and a negative size becomes 0.
  return uia_->capture_jpeg(saturate<std::int32_t>(rect->x), saturate<std::int32_t>(rect->y),
                            saturate<std::uint32_t>(rect->width), saturate<std::uint32_t>(rect->height), 1280);
}

// ---- the tools that act ----

std::string ComputerTools::report_front(const Cleared& cleared) {
  // Builds the closing words of an acting tool: the front window and the focused element, each
  // mentioned only if it belongs to the app the owner cleared. The pause lets the app react first.
  // Failures are dropped without an error, because the action itself has already been done.
  pause(250ms);
  std::string out;
  if (!cleared.app) return out;
  if (uia_->frontmost_pid() == cleared.app) {
    if (auto apps = uia_->list_apps(false)) {
      for (const AppInfo& a : *apps) {
        if (a.pid != *cleared.app) continue;
        if (auto chosen = resolve_window(a, std::nullopt))
          out += "front: " + a.name + " \u00b7 " + quote_text(clip_text(chosen->node.name, 100));
        break;
      }
    }
  }
  if (std::optional<RefTarget> focus = uia_->focused(); focus && pid_of(*focus) == *cleared.app) {
    // The focused element may sit in another window than the one just reported, so its own window
    // is judged before its name is shown. It gets a ref, so the next call can act on it directly.
    if (check_element_window(*focus)) {
      if (std::optional<Described> d = uia_->describe(*focus, false)) {
        const std::uint64_t ref = index_.assign_ref(*uia_, *focus, d->node);
        out += " \u00b7 focus: " + d->node.role + " " + quote_text(clip_text(d->node.name, 80)) + " [ref=e" +
               std::to_string(ref) + "]";
      }
    }
  }
  return out;
}

// nullopt covers both an element that is gone and one that has no value.
std::optional<std::string> ComputerTools::read_value(const RefTarget& element) {
  std::optional<Described> d = uia_->describe(element, false);
  if (!d) return std::nullopt;
  return d->node.value;
}

// Reads twice, about 150 ms and 400 ms after typing, because some apps update their value late. A
// change at either reading means the keys arrived. A value that can no longer be read also differs
// from before, so it is not reported as unchanged.
bool ComputerTools::value_unchanged(const RefTarget& element, const std::string& before) {
  pause(150ms);
  if (read_value(element) != before) return false;
  pause(250ms);
  return read_value(element) == before;
}

// Prefers activating the element through the accessibility interface, which needs neither the
// mouse nor the input lock. Simulated clicks are the fallback for a plain click and the only way
// for a right or double click.
Result<std::string> ComputerTools::click(Cleared& cleared, const ClickCall& call) {
  Result<ElementIndex::Entry> entry = checked_ref(cleared, call.ref, true);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->node.has(state::kDisabled)) return fail(call.ref + " is disabled");
  bool pressed = false;
  if (call.kind == ClickKind::kPlain) {
    // An error stops the call, while false means that the element was not activated this way and a
    // mouse click should follow.
    Result<bool> activated = uia_->activate(entry->target);
    if (!activated) return fail("cannot press " + call.ref, std::move(activated.error()));
    pressed = *activated;
  }
  if (!pressed) {
    Result<InputLockGuard> lock = lock_input(input_lock_path_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (call.kind != ClickKind::kPlain) {
      if (auto front = uia_->bring_to_front(pid_of(entry->target), entry->target); !front)
        return std::unexpected(std::move(front.error()));
    }
    if (auto clicked = uia_->click(entry->target, call.kind); !clicked)
      return fail("cannot press " + call.ref, std::move(clicked.error()));
  }
  return "pressed " + entry->node.role + " " + quote_text(clip_text(entry->node.name, 80)) + ". " + report_front(cleared);
}

// Sends keys to whatever has focus, so the caller must hold the input lock and have put the focus
// on the element. The element is passed in for reading its value before and after.
Result<std::string> ComputerTools::type_by_keys(const RefTarget& element, const TypeCall& call) {
  if (auto front = check_front_window(); !front) return std::unexpected(std::move(front.error()));
  if (call.clear) {
    if (auto k = uia_->press_key("a", {"ctrl"}); !k) return std::unexpected(std::move(k.error()));
    if (auto k = uia_->press_key("backspace", {}); !k) return std::unexpected(std::move(k.error()));
  }
  // Read after clearing: otherwise typing the same text back into a cleared field would look like
  // no change, and the emptying itself could pass for typed text.
  const std::optional<std::string> before = read_value(element);
  if (auto typed = uia_->type_text(call.text); !typed) return std::unexpected(std::move(typed.error()));
  std::string verdict = "typed";
  // The comparison needs a readable value and a non-empty text; typing nothing leaves the field
  // unchanged by nature.
  if (before && !call.text.empty() && value_unchanged(element, *before))
    verdict = "typed, but the field's text did not change (it may ignore typed keys)";
  if (call.submit) {
    if (auto k = uia_->press_key("return", {}); !k) return std::unexpected(std::move(k.error()));
  }
  return verdict + ": " + std::to_string(text::count_scalars(call.text)) + " characters. ";
}

// Tries three routes. With a ref the value is set directly, and if the element does not take that,
// it is focused and typed into. Without a ref the keys go to the field that has focus now.
// Password fields are refused on each route before any text is sent.
Result<std::string> ComputerTools::type_text(Cleared& cleared, const TypeCall& call) {
  const std::string count = std::to_string(text::count_scalars(call.text));
  if (call.ref) {
    Result<ElementIndex::Entry> entry = checked_ref(cleared, *call.ref, true);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (entry->node.has(state::kPassword))
      return fail(*call.ref + " is a password field; ask the person to type it themselves");
    Result<bool> set = uia_->set_text(entry->target, call.text, call.clear);
    if (!set) return std::unexpected(std::move(set.error()));
    if (*set) {
      if (call.submit) {
        // Setting the value needed no lock, but the return key goes to the front window, so the
        // lock is taken and the window raised for that step alone.
        Result<InputLockGuard> lock = lock_input(input_lock_path_);
        if (!lock) return std::unexpected(std::move(lock.error()));
        if (auto f = uia_->bring_to_front(pid_of(entry->target), entry->target); !f) return std::unexpected(std::move(f.error()));
        (void)uia_->focus(entry->target);
        if (auto f = check_front_window(); !f) return std::unexpected(std::move(f.error()));
        if (auto k = uia_->press_key("return", {}); !k) return std::unexpected(std::move(k.error()));
      }
      return "typed: " + count + " characters, set as the field's value (its window left where it was). " + report_front(cleared);
    }
    std::string result;
    {
      // The braces end the lock's life before report_front(), whose pause and window checks need
      // no hold on the keyboard and mouse.
      Result<InputLockGuard> lock = lock_input(input_lock_path_);
      if (!lock) return std::unexpected(std::move(lock.error()));
      if (auto f = uia_->bring_to_front(pid_of(entry->target), entry->target); !f) return std::unexpected(std::move(f.error()));
      Result<void> focused = uia_->focus(entry->target);
      // A successful focus() is not taken at its word: 60 ms later the focused element must be the
      // same target. If focus() failed, or something else has focus, a plain click on the element
      // is used to put the caret there.
      if (!focused || !(pause(60ms), uia_->focused() && uia_->same_target(*uia_->focused(), entry->target))) {
        if (auto c = uia_->click(entry->target, ClickKind::kPlain); !c) return std::unexpected(std::move(c.error()));
      }
      Result<std::string> typed = type_by_keys(entry->target, call);
      if (!typed) return typed;
      result = std::move(*typed);
    }
    return result + report_front(cleared);
  }
  std::optional<RefTarget> focus = uia_->focused();
  if (!focus) return fail("cannot tell which field has focus; pass the field's ref");
  // The same order as for a ref: check, ask, check again. Here the target comes from the current
  // focus and not from index_.
  if (auto c = check_element_window(*focus); !c) return std::unexpected(std::move(c.error()));
  if (auto a = ask_for_pid(cleared, pid_of(*focus), true); !a) return std::unexpected(std::move(a.error()));
  if (auto c = check_element_window(*focus); !c) return std::unexpected(std::move(c.error()));
  // Described after the owner's answer, so the password test sees the field's present state.
  std::optional<Described> d = uia_->describe(*focus, false);
  if (!d) return fail("the focused field is gone; take a new snapshot");
  if (d->node.has(state::kPassword)) return fail("the focused field is a password field; ask the person to type it");
  std::string result;
  {
    Result<InputLockGuard> lock = lock_input(input_lock_path_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    Result<std::string> typed = type_by_keys(*focus, call);
    if (!typed) return typed;
    result = std::move(*typed);
  }
  return result + report_front(cleared);
}

Result<std::string> ComputerTools::press_key(Cleared& cleared, const PressKeyCall& call) {
  // Parsed first, so a malformed chord fails before the owner is asked or a window is raised.
  Result<KeyChord> chord = parse_keys(call.keys);
  if (!chord) return std::unexpected(std::move(chord.error()));
  // The owner's answer can take a minute: it is awaited before the lock, so another agent's
  // keys and clicks never wait on it. What is in front is checked again under the lock.
  std::optional<RefTarget> element;
  // Set when a window must be brought forward before the key is sent. It stays empty when the key
  // is meant for the app that is already in front.
  std::optional<std::uint32_t> raise;
  if (call.ref) {
    Result<ElementIndex::Entry> entry = checked_ref(cleared, *call.ref, true);
    if (!entry) return std::unexpected(std::move(entry.error()));
    element = entry->target;
    raise = pid_of(entry->target);
  } else if (call.app) {
    Result<AppWindow> found = app_window(cleared, call.app, std::nullopt, true);
    if (!found) return std::unexpected(std::move(found.error()));
    raise = found->app.pid;
  } else {
    const std::optional<std::uint32_t> front = uia_->frontmost_pid();
    if (!front) return fail("no window is in front");
    if (auto f = check_front_window(); !f) return std::unexpected(std::move(f.error()));
    if (auto a = ask_for_pid(cleared, *front, true); !a) return std::unexpected(std::move(a.error()));
  }
  {
    Result<InputLockGuard> lock = lock_input(input_lock_path_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (raise) {
      if (auto f = uia_->bring_to_front(*raise, element); !f) return std::unexpected(std::move(f.error()));
      if (element) (void)uia_->focus(*element);
    }
    if (auto f = check_front_window(); !f) return std::unexpected(std::move(f.error()));
    // The window check above says that the front window is permitted, not that it is the one the
    // owner agreed to. This comparison covers that, so a key does not land in an app that came
    // forward while the question was open.
    if (uia_->frontmost_pid() != cleared.app) return fail("the frontmost app changed");
    if (auto k = uia_->press_key(chord->key, chord->modifiers); !k) return std::unexpected(std::move(k.error()));
  }
  return "pressed " + call.keys + ". " + report_front(cleared);
}

// Two ways of scrolling: "into_view" asks the element itself and takes no input lock here, while
// the four directions turn the wheel over a point and so need the window in front.
Result<std::string> ComputerTools::scroll(Cleared& cleared, const ScrollCall& call) {
  if (call.direction == "into_view") {
    if (!call.ref) return fail("`into_view` needs a ref");
    Result<ElementIndex::Entry> entry = checked_ref(cleared, *call.ref, true);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto s = uia_->scroll_into_view(entry->target); !s) return std::unexpected(std::move(s.error()));
    return "scrolled " + *call.ref + " into view. " + report_front(cleared);
  }
  std::optional<Rect> rect, window;
  std::uint32_t pid = 0;
  std::optional<RefTarget> element;
  if (call.ref) {
    Result<ElementIndex::Entry> entry = checked_ref(cleared, *call.ref, true);
    if (!entry) return std::unexpected(std::move(entry.error()));
    rect = entry->node.rect;
    pid = pid_of(entry->target);
    element = entry->target;
    // The holding window's rectangle bounds what can show of the element. In the app branch it
    // stays empty, because the rectangle there is already that of the window.
    if (std::optional<RefTarget> holder = uia_->window_of(entry->target)) {
      if (std::optional<Described> d = uia_->describe(*holder, false)) window = d->node.rect;
    }
  } else {
    Result<AppWindow> found = app_window(cleared, call.app, std::nullopt, true);
    if (!found) return std::unexpected(std::move(found.error()));
    rect = found->window.node.rect;
    pid = found->app.pid;
    element = found->window.target;
  }
  if (!rect) return fail("that element has no position on screen");
  // A long list's extents reach far past its pane: the wheel goes to the part that shows.
  rect = visible_part(*rect, window, uia_->displays());
  if (!rect) return fail("no part of that element shows on screen");
  {
    Result<InputLockGuard> lock = lock_input(input_lock_path_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (auto f = uia_->bring_to_front(pid, element); !f) return std::unexpected(std::move(f.error()));
    if (auto f = check_front_window(); !f) return std::unexpected(std::move(f.error()));
    // One step is 80 percent of the visible size, which leaves some of the old content in sight.
    // For a visible part 600 high, "down" gives dy = 480 and "up" gives -480, with the wheel
    // placed at the centre of that part.
    double dx = 0, dy = 0;
    if (call.direction == "up") dy = -0.8 * rect->height;
    else if (call.direction == "down") dy = 0.8 * rect->height;
    else if (call.direction == "left") dx = -0.8 * rect->width;
    else if (call.direction == "right") dx = 0.8 * rect->width;
    else return fail("direction must be up, down, left, right or into_view, not " + call.direction);
    if (auto s = uia_->scroll_at(rect->x + rect->width / 2, rect->y + rect->height / 2, dx, dy); !s)
      return std::unexpected(std::move(s.error()));
  }
  return "scrolled " + call.direction + ". " + report_front(cleared);
}

// Starts an app or opens a URL. No window needs to exist yet, so the checks work on names and
// addresses: the target is tested both as an app name and as a URL, then the app that will handle
// it.
Result<std::string> ComputerTools::open(Cleared& cleared, const OpenCall& call) {
  if (is_off_limits(deny_, call.target) || is_forbidden_url(deny_, call.target))
    return fail(call.target + std::string(kOffLimitsText));
  const bool is_url = parse_url(call.target).has_value();
  // The name to check and to ask about: the given app, else the default browser for a URL, else
  // the target, which is then itself an app name.
  const std::string name = call.app ? *call.app : is_url ? std::string(kDefaultBrowser) : call.target;
  if (is_off_limits(deny_, name)) return fail(name + std::string(kOffLimitsText));
  // For a running app the question carries its process id, and the name check is repeated after
  // the answer. If the lookup fails, the question goes out with the name alone.
  if (Result<AppInfo> app = resolve_app(name)) {
    if (auto c = check_app_allowed(app->pid, app->name); !c) return std::unexpected(std::move(c.error()));
    if (auto a = ask(cleared, app->pid, app->name, true); !a) return std::unexpected(std::move(a.error()));
    if (auto c = check_app_allowed(app->pid, app->name); !c) return std::unexpected(std::move(c.error()));
  } else {
    if (auto a = ask(cleared, std::nullopt, name, true); !a) return std::unexpected(std::move(a.error()));
  }
  // Passes call.app and not name, so a URL without a chosen app reaches uia_ with the app left
  // unset.
  if (auto o = uia_->open(call.target, call.app, call.front); !o) return std::unexpected(std::move(o.error()));
  pause(600ms);
  return "opened " + call.target + " " +
         (call.front ? std::string("in front") : std::string("behind; act on it by ref, no need to bring it forward")) +
         ". " + report_front(cleared);
}

// Arguments that do not parse return their error here, before tools is touched.
Result<ToolOutput> call_tool(ComputerTools& tools, std::string_view name, const json::Value& arguments) {
  Result<ToolCall> call = read_tool_call(name, arguments);
  if (!call) return std::unexpected(call.error());
  return tools.run(*call);
}

}  // namespace yw::daemon::computer

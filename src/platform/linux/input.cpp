// Keyboard and pointer input through XTEST. Each operation builds its whole sequence first and
// sends it on one connection, so nothing is sent when a name is unknown. Wheel notches are
// button clicks on X (4 up, 5 down, 6 left, 7 right): an amount of less than a notch still
// turns the wheel once.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/x_display.hpp"

namespace yw::platform {

namespace desktop_detail {

std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::int32_t wheel_amount(double pixels) { return saturate(pixels / 50.0 * 120.0); }

std::optional<unsigned> function_key(std::string_view lowered) {
  if (lowered.size() < 2 || lowered.front() != 'f') return std::nullopt;
  std::string_view digits = lowered.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (number < 1 || number > 12) return std::nullopt;
  return number;
}

}  // namespace desktop_detail

namespace {

using desktop_detail::saturate;

struct NamedKey {
  std::string_view name;
  KeySym keysym;
};
constexpr NamedKey kKeys[] = {
    {"enter", XK_Return},     {"return", XK_Return},  {"tab", XK_Tab},          {"esc", XK_Escape},
    {"escape", XK_Escape},    {"space", XK_space},    {"backspace", XK_BackSpace}, {"delete", XK_BackSpace},
    {"forward_delete", XK_Delete}, {"home", XK_Home}, {"end", XK_End},          {"page_up", XK_Prior},
    {"page_down", XK_Next},   {"left", XK_Left},      {"right", XK_Right},      {"up", XK_Up},
    {"down", XK_Down},
};

struct NamedModifier {
  std::string_view word;
  KeySym keysym;
};
constexpr NamedModifier kModifiers[] = {
    {"cmd", XK_Control_L}, {"command", XK_Control_L}, {"ctrl", XK_Control_L}, {"control", XK_Control_L},
    {"alt", XK_Alt_L},     {"option", XK_Alt_L},      {"win", XK_Super_L},    {"super", XK_Super_L},
    {"shift", XK_Shift_L},
};

KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

// One step of a sequence: a key, a button or a pointer move.
struct Step {
  enum Kind { kKey, kButton, kMove } kind;
  unsigned code = 0;  // key code or button
  bool down = false;
  DesktopPoint at{};
};

// The keyboard's mapping as the server has it: which code carries which symbols.
class Keymap {
 public:
  explicit Keymap(::Display* d) {
    XDisplayKeycodes(d, &min_, &max_);
    int count = max_ - min_ + 1;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_), count, &per_);
    if (syms) {
      table_.assign(syms, syms + std::size_t(count) * per_);
      XFree(syms);
    }
  }
  // The code and whether Shift gives the symbol; level 0 before 1, lowest code first.
  std::optional<std::pair<unsigned, bool>> find(KeySym sym, bool any_level) const {
    for (int level = 0; level < per_; ++level) {
      if (!any_level && level > 1) break;
      for (int code = min_; code <= max_; ++code)
        if (at(code, level) == sym) return std::pair{static_cast<unsigned>(code), level == 1};
    }
    return std::nullopt;
  }
  // Codes that carry nothing: room for a temporary mapping.
  std::vector<unsigned> spare() const {
    std::vector<unsigned> out;
    for (int code = max_; code >= min_; --code) {
      bool empty = true;
      for (int level = 0; level < per_ && empty; ++level) empty = at(code, level) == NoSymbol;
      if (empty) out.push_back(static_cast<unsigned>(code));
    }
    return out;
  }
  int per() const { return per_; }

 private:
  KeySym at(int code, int level) const {
    const std::size_t i = std::size_t(code - min_) * per_ + level;
    return i < table_.size() ? table_[i] : NoSymbol;
  }
  int min_ = 8, max_ = 255, per_ = 0;
  std::vector<KeySym> table_;
};

Result<x11::Connection> input_connection() {
  auto x = x11::Connection::open();
  if (!x) return fail(std::string(kInputRefused), std::move(x.error()));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x->get(), &event_base, &error_base, &major, &minor))
    return fail(std::string(kInputRefused), Error("the X server has no XTEST extension"));
  return x;
}

Result<void> send(x11::Connection& x, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::kKey: XTestFakeKeyEvent(x.get(), s.code, s.down, CurrentTime); break;
      case Step::kButton: XTestFakeButtonEvent(x.get(), s.code, s.down, CurrentTime); break;
      case Step::kMove: XTestFakeMotionEvent(x.get(), -1, s.at.x, s.at.y, CurrentTime); break;
    }
  }
  if (!x.sync()) return fail(std::string(kInputRefused));
  return {};
}

void tap(std::vector<Step>& steps, unsigned code) {
  steps.push_back({Step::kKey, code, true, {}});
  steps.push_back({Step::kKey, code, false, {}});
}

Result<unsigned> code_of(const Keymap& map, KeySym sym, std::string_view what) {
  if (auto found = map.find(sym, true)) return found->first;
  return fail(std::string(kInputRefused), Error("the keyboard has no key for " + std::string(what)));
}

Result<DesktopPoint> to_pixels(const Display& d, double fx, double fy) {
  return DesktopPoint{saturate(d.left + fx * (double(d.right) - d.left - 1)),
                      saturate(d.top + fy * (double(d.bottom) - d.top - 1))};
}

// Wheel data as the other system counts it: positive is up (vertical) or right (horizontal).
void wheel(std::vector<Step>& steps, std::int32_t data, bool horizontal) {
  if (data == 0) return;
  const unsigned button = horizontal ? (data > 0 ? 7 : 6) : (data > 0 ? 4 : 5);
  const std::int64_t notches = std::max<std::int64_t>(1, (std::llabs(std::int64_t(data)) + 60) / 120);
  for (std::int64_t i = 0; i < notches; ++i) {
    steps.push_back({Step::kButton, button, true, {}});
    steps.push_back({Step::kButton, button, false, {}});
  }
}

// Waits this long before taking a temporary mapping back, so that clients reading the
// mapping when they see our keys still find it.
constexpr auto kMappingSettle = std::chrono::milliseconds(200);

}  // namespace

Result<void> press_key(std::string_view key, const std::vector<std::string>& modifiers) {
  const std::string lowered = text::ascii_lowercase(key);
  auto x = input_connection();
  if (!x) return std::unexpected(std::move(x.error()));
  const Keymap map(x->get());

  std::optional<unsigned> code;
  std::size_t pos = 0;
  std::optional<char32_t> single;
  if (!lowered.empty()) {
    single = text::decode_next(lowered, pos);
    if (pos != lowered.size()) single.reset();
  }
  if (single) {
    // The key that carries the character, pressed without the level's Shift.
    if (auto found = map.find(keysym_of(*single), true)) code = found->first;
  } else {
    KeySym sym = NoSymbol;
    for (const NamedKey& k : kKeys)
      if (k.name == lowered) sym = k.keysym;
    if (sym == NoSymbol)
      if (auto f = desktop_detail::function_key(lowered)) sym = XK_F1 + (*f - 1);
    if (sym != NoSymbol) {
      auto found = code_of(map, sym, lowered);
      if (!found) return std::unexpected(std::move(found.error()));
      code = *found;
    }
  }
  if (!code) return fail("unknown key " + std::string(key));

  std::vector<unsigned> held;
  std::vector<KeySym> held_syms;
  for (const std::string& word : modifiers) {
    const NamedModifier* m = nullptr;
    for (const NamedModifier& n : kModifiers)
      if (n.word == word) m = &n;
    if (!m) return fail("unknown modifier " + word);
    if (!held_syms.empty() && held_syms.back() == m->keysym) continue;  // "cmd" then "ctrl" is one Ctrl
    auto found = code_of(map, m->keysym, word);
    if (!found) return std::unexpected(std::move(found.error()));
    held_syms.push_back(m->keysym);
    held.push_back(*found);
  }

  std::vector<Step> steps;
  for (unsigned c : held) steps.push_back({Step::kKey, c, true, {}});
  tap(steps, *code);
  for (auto c = held.rbegin(); c != held.rend(); ++c) steps.push_back({Step::kKey, *c, false, {}});
  return send(*x, steps);
}

Result<void> type_text(std::string_view text) {
  if (text.empty()) return {};
  auto x = input_connection();
  if (!x) return std::unexpected(std::move(x.error()));
  const Keymap map(x->get());
  auto shift = code_of(map, XK_Shift_L, "shift");
  auto enter = code_of(map, XK_Return, "enter");
  auto tab_key = code_of(map, XK_Tab, "tab");
  if (!shift || !enter || !tab_key) return std::unexpected(std::move((!shift ? shift : !enter ? enter : tab_key).error()));

  // Characters the keyboard lacks get spare codes; when there are more of them than spare
  // codes, the text goes in parts, each with its own mapping.
  const std::vector<unsigned> spare = map.spare();
  std::map<KeySym, unsigned> mapped;  // of the current part
  std::vector<Step> steps;
  bool remapped = false;
  std::size_t spare_used = 0;

  auto flush = [&]() -> Result<void> {
    if (!mapped.empty()) {
      for (const auto& [sym, code] : mapped) {
        std::vector<KeySym> row(std::size_t(std::max(map.per(), 2)), sym);
        XChangeKeyboardMapping(x->get(), static_cast<int>(code), static_cast<int>(row.size()), row.data(), 1);
      }
      if (!x->sync()) return fail(std::string(kInputRefused));
      remapped = true;
    }
    auto sent = send(*x, steps);
    steps.clear();
    if (!sent) return sent;
    if (!mapped.empty()) std::this_thread::sleep_for(kMappingSettle);
    mapped.clear();
    return {};
  };

  std::size_t pos = 0;
  Result<void> outcome;
  while (pos < text.size() && outcome) {
    std::optional<char32_t> c = text::decode_next(text, pos);
    const char32_t ch = c ? *c : U'\uFFFD';
    if (ch == U'\t') {
      tap(steps, *tab_key);
      continue;
    }
    if (ch == U'\n' || ch == U'\r') {
      tap(steps, *enter);
      continue;
    }
    const KeySym sym = keysym_of(ch);
    if (auto found = map.find(sym, false)) {
      if (found->second) steps.push_back({Step::kKey, *shift, true, {}});
      tap(steps, found->first);
      if (found->second) steps.push_back({Step::kKey, *shift, false, {}});
      continue;
    }
    auto slot = mapped.find(sym);
    if (slot == mapped.end()) {
      if (spare.empty()) {
        outcome = fail(std::string(kInputRefused), Error("the keyboard has no free key to type with"));
        break;
      }
      if (mapped.size() == spare.size()) outcome = flush();
      if (!outcome) break;
      slot = mapped.emplace(sym, spare[mapped.size()]).first;
      spare_used = std::max(spare_used, mapped.size());
    }
    tap(steps, slot->second);
  }
  if (outcome) outcome = flush();
  if (remapped) {
    // The spare codes carry nothing again.
    for (std::size_t i = 0; i < spare_used; ++i) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(x->get(), static_cast<int>(spare[i]), 1, &none, 1);
    }
    x->sync();
  }
  return outcome;
}

Result<DesktopPoint> absolute_point(std::uint32_t display, double fx, double fy) {
  auto picked = pick_display(display);
  if (!picked) return std::unexpected(std::move(picked.error()));
  return to_pixels(*picked, fx, fy);
}

Result<void> click(double px, double py, bool right, bool double_click) {
  auto x = input_connection();
  if (!x) return std::unexpected(std::move(x.error()));
  const unsigned button = right ? 3 : 1;
  const DesktopPoint at{saturate(px), saturate(py)};
  std::vector<Step> steps{{Step::kMove, 0, false, at}};
  for (int i = 0; i < (double_click ? 2 : 1); ++i) {
    steps.push_back({Step::kButton, button, true, at});
    steps.push_back({Step::kButton, button, false, at});
  }
  return send(*x, steps);
}

Result<void> click_at(std::uint32_t display, double fx, double fy, bool right) {
  auto at = absolute_point(display, fx, fy);
  if (!at) return std::unexpected(std::move(at.error()));
  auto x = input_connection();
  if (!x) return std::unexpected(std::move(x.error()));
  const unsigned button = right ? 3 : 1;
  return send(*x, {{Step::kMove, 0, false, *at}, {Step::kButton, button, true, *at}, {Step::kButton, button, false, *at}});
}

Result<void> drag(std::uint32_t display, double fx, double fy, PointerPhase phase) {
  auto at = absolute_point(display, fx, fy);
  if (!at) return std::unexpected(std::move(at.error()));
  auto x = input_connection();
  if (!x) return std::unexpected(std::move(x.error()));
  std::vector<Step> steps{{Step::kMove, 0, false, *at}};
  if (phase == PointerPhase::kDown) steps.push_back({Step::kButton, 1, true, *at});
  if (phase == PointerPhase::kUp) steps.push_back({Step::kButton, 1, false, *at});
  return send(*x, steps);
}

Result<void> scroll_at(double px, double py, double dx, double dy) {
  auto x = input_connection();
  if (!x) return std::unexpected(std::move(x.error()));
  std::vector<Step> steps{{Step::kMove, 0, false, {saturate(px), saturate(py)}}};
  wheel(steps, -desktop_detail::wheel_amount(dy), false);
  wheel(steps, desktop_detail::wheel_amount(dx), true);
  return send(*x, steps);
}

Result<void> scroll(std::uint32_t display, double fx, double fy, double dx, double dy) {
  auto picked = pick_display(display);
  if (!picked) return std::unexpected(std::move(picked.error()));
  auto at = to_pixels(*picked, fx, fy);
  auto x = input_connection();
  if (!x) return std::unexpected(std::move(x.error()));
  std::vector<Step> steps{{Step::kMove, 0, false, *at}};
  wheel(steps, desktop_detail::wheel_amount((double(picked->bottom) - picked->top) * dy), false);
  wheel(steps, -desktop_detail::wheel_amount((double(picked->right) - picked->left) * dx), true);
  return send(*x, steps);
}

}  // namespace yw::platform

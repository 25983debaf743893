// screen_control.hpp: the phone's control messages on a screen stream and the opening frame of
// a further phone stream, both tagged records, with the computer's answer to the opening.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "protocol/frames.hpp"

namespace yw::protocol {

namespace screen {
struct Ack {
  std::uint64_t n = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Keyframe {
  friend bool operator==(const Keyframe&, const Keyframe&) = default;
};
struct Click {
  double x = 0;
  double y = 0;
  std::uint8_t count = 1;
  bool right = false;
  friend bool operator==(const Click&, const Click&) = default;
};
enum class PointerPhase { kDown, kMove, kUp };
struct Drag {
  double x = 0;
  double y = 0;
  PointerPhase phase = PointerPhase::kDown;
  friend bool operator==(const Drag&, const Drag&) = default;
};
struct Scroll {
  double x = 0;
  double y = 0;
  double dx = 0;
  double dy = 0;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Key {
  std::string key{};
  std::vector<std::string> mods{};
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  std::string text{};
  friend bool operator==(const Text&, const Text&) = default;
};
// The "screen" kind of a further stream; `auth` approves "screen.stream".
struct Open {
  std::uint32_t display = 0;
  std::uint32_t max_width = 0;
  std::uint32_t fps = 0;
  std::optional<ApprovalProof> auth{};
  friend bool operator==(const Open&, const Open&) = default;
};
// The computer's answer to "screen": the picture size that follows and how many displays
// it has.
struct Started {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t displays = 1;
  friend bool operator==(const Started&, const Started&) = default;
};
struct Refused {
  std::string message{};
  friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace screen

// Tagged by "t": "ack", "keyframe", "click", "drag", "scroll", "key", "text".
using ScreenControl = std::variant<screen::Ack, screen::Keyframe, screen::Click, screen::Drag, screen::Scroll,
                                   screen::Key, screen::Text>;
// Tagged by "kind"; "screen" is the only kind.
using StreamOpen = std::variant<screen::Open>;
// Tagged by "kind": "screen" or "error".
using StreamOpenReply = std::variant<screen::Started, screen::Refused>;

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::screen::PointerPhase> {
  static constexpr std::string_view name = "PointerPhase";
  static constexpr std::string_view texts[] = {"down", "move", "up"};
};

template <> struct Describe<protocol::screen::Ack> {
  using T = protocol::screen::Ack;
  static constexpr std::string_view name = "Ack";
  static constexpr auto fields = std::tuple{field("n", &T::n)};
};
template <> struct Describe<protocol::screen::Keyframe> {
  static constexpr std::string_view name = "Keyframe";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<protocol::screen::Click> {
  using T = protocol::screen::Click;
  static constexpr std::string_view name = "Click";
  static constexpr auto fields = std::tuple{field("x", &T::x), field("y", &T::y), field("count", &T::count, Default{}),
                                            field("right", &T::right, Default{})};
};
template <> struct Describe<protocol::screen::Drag> {
  using T = protocol::screen::Drag;
  static constexpr std::string_view name = "Drag";
  static constexpr auto fields = std::tuple{field("x", &T::x), field("y", &T::y), field("phase", &T::phase)};
};
template <> struct Describe<protocol::screen::Scroll> {
  using T = protocol::screen::Scroll;
  static constexpr std::string_view name = "Scroll";
  static constexpr auto fields =
      std::tuple{field("x", &T::x), field("y", &T::y), field("dx", &T::dx), field("dy", &T::dy)};
};
template <> struct Describe<protocol::screen::Key> {
  using T = protocol::screen::Key;
  static constexpr std::string_view name = "Key";
  static constexpr auto fields = std::tuple{field("key", &T::key), field("mods", &T::mods, Default{})};
};
template <> struct Describe<protocol::screen::Text> {
  using T = protocol::screen::Text;
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::tuple{field("text", &T::text)};
};
template <> struct Describe<protocol::screen::Open> {
  using T = protocol::screen::Open;
  static constexpr std::string_view name = "Screen";
  static constexpr auto fields = std::tuple{field("display", &T::display), field("max_width", &T::max_width),
                                            field("fps", &T::fps), field("auth", &T::auth, Default{}, OmitWhenNone{})};
};
template <> struct Describe<protocol::screen::Started> {
  using T = protocol::screen::Started;
  static constexpr std::string_view name = "Screen";
  static constexpr auto fields =
      std::tuple{field("width", &T::width), field("height", &T::height), field("displays", &T::displays)};
};
template <> struct Describe<protocol::screen::Refused> {
  using T = protocol::screen::Refused;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("message", &T::message)};
};

template <> struct Describe<protocol::ScreenControl> {
  static constexpr std::string_view name = "ScreenControl";
  static constexpr std::string_view tag = "t";
  static constexpr auto alternatives = std::tuple{
      alternative<protocol::screen::Ack>("ack", "Ack"),
      alternative<protocol::screen::Keyframe>("keyframe", "Keyframe"),
      alternative<protocol::screen::Click>("click", "Click"),
      alternative<protocol::screen::Drag>("drag", "Drag"),
      alternative<protocol::screen::Scroll>("scroll", "Scroll"),
      alternative<protocol::screen::Key>("key", "Key"),
      alternative<protocol::screen::Text>("text", "Text"),
  };
};

template <> struct Describe<protocol::StreamOpen> {
  static constexpr std::string_view name = "StreamOpen";
  static constexpr std::string_view tag = "kind";
  static constexpr auto alternatives = std::tuple{alternative<protocol::screen::Open>("screen", "Screen")};
};

template <> struct Describe<protocol::StreamOpenReply> {
  static constexpr std::string_view name = "StreamOpenReply";
  static constexpr std::string_view tag = "kind";
  static constexpr auto alternatives = std::tuple{alternative<protocol::screen::Started>("screen", "Screen"),
                                                  alternative<protocol::screen::Refused>("error", "Error")};
};

}  // namespace yw::json

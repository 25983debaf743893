// screen_control.hpp: the phone's control messages on a screen stream and the opening frame of
// a further phone stream, both tagged records. Only their tags are fixed so far; the screen
// stream and the phone link give each kind its keys.
#pragma once

#include <variant>

#include "json/record.hpp"

namespace yw::protocol {

namespace screen {
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Keyframe {
  friend bool operator==(const Keyframe&, const Keyframe&) = default;
};
struct Click {
  friend bool operator==(const Click&, const Click&) = default;
};
struct Drag {
  friend bool operator==(const Drag&, const Drag&) = default;
};
struct Scroll {
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Key {
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  friend bool operator==(const Text&, const Text&) = default;
};
// The "screen" kind of a further stream.
struct Open {
  friend bool operator==(const Open&, const Open&) = default;
};
}  // namespace screen

// Tagged by "t": "ack", "keyframe", "click", "drag", "scroll", "key", "text".
using ScreenControl = std::variant<screen::Ack, screen::Keyframe, screen::Click, screen::Drag, screen::Scroll,
                                   screen::Key, screen::Text>;
// Tagged by "kind"; "screen" is the only kind.
using StreamOpen = std::variant<screen::Open>;

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::screen::Ack> {
  static constexpr std::string_view name = "Ack";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<protocol::screen::Keyframe> {
  static constexpr std::string_view name = "Keyframe";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<protocol::screen::Click> {
  static constexpr std::string_view name = "Click";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<protocol::screen::Drag> {
  static constexpr std::string_view name = "Drag";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<protocol::screen::Scroll> {
  static constexpr std::string_view name = "Scroll";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<protocol::screen::Key> {
  static constexpr std::string_view name = "Key";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<protocol::screen::Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<protocol::screen::Open> {
  static constexpr std::string_view name = "Screen";
  static constexpr auto fields = std::tuple{};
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

}  // namespace yw::json

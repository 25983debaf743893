// screen_frame.hpp: one still image of a display for screen.frame.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.hpp"

namespace yw::protocol {

struct ScreenFrame {
  std::string jpeg_b64{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t displays = 0;
  std::int64_t taken_at = 0;  // Unix ms
  friend bool operator==(const ScreenFrame&, const ScreenFrame&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::ScreenFrame> {
  using T = protocol::ScreenFrame;
  static constexpr std::string_view name = "ScreenFrame";
  static constexpr auto fields = std::tuple{
      field("jpeg_b64", &T::jpeg_b64),
      field("width", &T::width),
      field("height", &T::height),
      field("displays", &T::displays),
      field("taken_at", &T::taken_at),
  };
};

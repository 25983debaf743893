// video.hpp: the pieces of live screen video that need no display or encoder: the messages the
// phone receives, the stream's parameters and video size, the change test, BGRA to I420, and
// sorting an encoder's Annex-B output into parameter sets and frame data.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/desktop.hpp"

namespace yw::daemon::screen {

using Bytes = std::vector<std::uint8_t>;

// Type 0x01: sent before the first frame and whenever the parameter sets change.
struct ConfigMessage {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Bytes sps;
  Bytes pps;
  friend bool operator==(const ConfigMessage&, const ConfigMessage&) = default;
};
// Type 0x02: NAL units without start codes, each after its u32 length.
struct FrameMessage {
  Bytes data;
  bool keyframe = false;
  // When its picture was grabbed: for measuring, never sent.
  std::chrono::steady_clock::time_point grabbed{};
  friend bool operator==(const FrameMessage& a, const FrameMessage& b) {
    return a.data == b.data && a.keyframe == b.keyframe;
  }
};
using VideoMessage = std::variant<ConfigMessage, FrameMessage>;

// Big-endian throughout: 0x01 w h len SPS len PPS, or 0x02 keyframe units.
Bytes encode_video_message(const VideoMessage& message);

// What a phone's opening asks for, bounded.
struct StreamParameters {
  std::uint32_t display = 1;
  std::uint32_t width_limit = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // what the encoder gets: at least 600,000
};
StreamParameters stream_parameters(std::uint32_t display, std::uint32_t max_width, std::uint32_t fps);

struct VideoSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const VideoSize&, const VideoSize&) = default;
};
// The display scaled to the width limit (never up), both sides even, then fitted within what
// the encoder takes (3840×2160 landscape, 2160×3840 portrait).
VideoSize video_size(const platform::Display& display, std::uint32_t width_limit);

// FNV-1a over every seventh 64-bit word of the picture.
std::uint64_t picture_hash(std::span<const std::uint8_t> pixels);

// BT.601 limited range; `i420` holds width × height × 3 ÷ 2 bytes, width and height even.
void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> i420);

// One encoded frame sorted: parameter sets aside (the last of each kind wins), every other
// unit into `data` after its length; an IDR slice makes it a keyframe.
struct SortedFrame {
  Bytes data;
  bool keyframe = false;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
};
// Each span is one NAL unit as the encoder gave it, with or without its Annex-B start code.
SortedFrame sort_units(const std::vector<std::span<const std::uint8_t>>& units);

}  // namespace yw::daemon::screen

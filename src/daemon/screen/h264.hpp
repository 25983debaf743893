// h264.hpp: OpenH264 in its screen-content mode, one I420 picture in, the frame's NAL units
// out. Set up when made; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"

class ISVCEncoder;

namespace yw::daemon::screen {

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t fps = 0;
};

class H264Encoder final {
 public:
  // The library's refusal as the error, or "Encoder max resolution 3840x2160 horizontal or
  // 2160x3840 vertical" for a picture beyond it.
  static Result<H264Encoder> create(const EncoderSettings& settings);
  ~H264Encoder();
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;

  struct Output {
    bool produced = false;  // false for a skipped frame (the rate control's choice)
    std::vector<std::span<const std::uint8_t>> units;  // into the encoder's memory, until the next call
  };
  // `i420`: width × height × 3 ÷ 2 bytes; `idr` makes this frame an IDR frame.
  Result<Output> encode(std::span<const std::uint8_t> i420, bool idr);

 private:
  H264Encoder(ISVCEncoder* encoder, EncoderSettings settings);
  struct Destroy {
    void operator()(ISVCEncoder* encoder) const;
  };
  std::unique_ptr<ISVCEncoder, Destroy> encoder_;
  EncoderSettings settings_;
};

}  // namespace yw::daemon::screen

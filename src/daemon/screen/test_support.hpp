// test_support.hpp: what the live screen tests share: an H.264 decoder (libavcodec) fed with
// the phone's messages as a phone would rebuild the Annex-B stream, and the colours the
// video should show for a painted BGRA colour. Test code only.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "daemon/screen/video.hpp"

namespace yw::daemon::screen::testing {

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;
  // Y, U, V at a point.
  std::tuple<int, int, int> at(int x, int yy) const {
    return {y[std::size_t(yy) * width + x], u[std::size_t(yy / 2) * (width / 2) + x / 2],
            v[std::size_t(yy / 2) * (width / 2) + x / 2]};
  }
};

// The colour 0xRRGGBB as the encoder's input has it.
inline std::tuple<int, int, int> yuv_of(unsigned rgb) {
  const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  return {((66 * r + 129 * g + 25 * b) >> 8) + 16, ((-38 * r - 74 * g + 112 * b) >> 8) + 128,
          ((112 * r - 94 * g - 18 * b) >> 8) + 128};
}

inline bool near(std::tuple<int, int, int> got, std::tuple<int, int, int> want, int tolerance = 12) {
  return std::abs(std::get<0>(got) - std::get<0>(want)) <= tolerance &&
         std::abs(std::get<1>(got) - std::get<1>(want)) <= tolerance &&
         std::abs(std::get<2>(got) - std::get<2>(want)) <= tolerance;
}

class Decoder final {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec) context_ = avcodec_alloc_context3(codec);
    if (context_ && avcodec_open2(context_, codec, nullptr) != 0) {
      avcodec_free_context(&context_);
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    if (context_) avcodec_free_context(&context_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  bool up() const { return context_ != nullptr; }

  // A Config's sets are kept for the next frame; a Frame gives its picture, if it decodes.
  std::optional<Picture> feed(const VideoMessage& message) {
    if (const auto* config = std::get_if<ConfigMessage>(&message)) {
      sets_.clear();
      append(sets_, config->sps);
      append(sets_, config->pps);
      return std::nullopt;
    }
    const auto& frame = std::get<FrameMessage>(message);
    std::vector<std::uint8_t> annexb = sets_;
    sets_.clear();
    for (std::size_t at = 0; at + 4 <= frame.data.size();) {
      const std::size_t n = (std::size_t(frame.data[at]) << 24) | (std::size_t(frame.data[at + 1]) << 16) |
                            (std::size_t(frame.data[at + 2]) << 8) | frame.data[at + 3];
      at += 4;
      if (at + n > frame.data.size()) return std::nullopt;
      append(annexb, std::span(frame.data).subspan(at, n));
      at += n;
    }
    annexb.resize(annexb.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = annexb.data();
    packet_->size = static_cast<int>(annexb.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(context_, packet_) != 0) return std::nullopt;
    if (avcodec_receive_frame(context_, frame_) != 0) return std::nullopt;
    Picture out;
    out.width = frame_->width;
    out.height = frame_->height;
    auto plane = [&](int index, int w, int h) {
      std::vector<std::uint8_t> p(std::size_t(w) * h);
      for (int row = 0; row < h; ++row)
        std::copy_n(frame_->data[index] + std::size_t(row) * frame_->linesize[index], w, p.begin() + std::size_t(row) * w);
      return p;
    };
    out.y = plane(0, out.width, out.height);
    out.u = plane(1, out.width / 2, out.height / 2);
    out.v = plane(2, out.width / 2, out.height / 2);
    av_frame_unref(frame_);
    return out;
  }

 private:
  static void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<std::uint8_t> sets_;
};

// A video message as it arrived in a frame: the layouts read back.
inline std::optional<VideoMessage> parse_video_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  auto u16 = [&](std::size_t at) { return std::uint16_t((bytes[at] << 8) | bytes[at + 1]); };
  if (bytes[0] == 0x01) {
    if (bytes.size() < 7) return std::nullopt;
    ConfigMessage c{u16(1), u16(3), {}, {}};
    const std::size_t sps = u16(5);
    if (bytes.size() < 7 + sps + 2) return std::nullopt;
    c.sps.assign(bytes.begin() + 7, bytes.begin() + 7 + static_cast<std::ptrdiff_t>(sps));
    const std::size_t pps = u16(7 + sps);
    if (bytes.size() != 9 + sps + pps) return std::nullopt;
    c.pps.assign(bytes.begin() + 9 + static_cast<std::ptrdiff_t>(sps), bytes.end());
    return c;
  }
  if (bytes[0] == 0x02 && bytes.size() >= 2) return FrameMessage{Bytes(bytes.begin() + 2, bytes.end()), bytes[1] == 1};
  return std::nullopt;
}

}  // namespace yw::daemon::screen::testing

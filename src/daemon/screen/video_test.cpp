// The live video's pure pieces: message layouts byte for byte, the phone's parameters and the
// video size, the change test, BGRA to I420 and the sorting of encoder output.
#include "daemon/screen/video.hpp"

#include <gtest/gtest.h>

namespace yw::daemon::screen {
namespace {

TEST(VideoMessages, LayoutsByteForByte) {
  EXPECT_EQ(encode_video_message(ConfigMessage{1280, 720, {0x67, 0x42}, {0x68}}),
            (Bytes{0x01, 0x05, 0x00, 0x02, 0xd0, 0x00, 0x02, 0x67, 0x42, 0x00, 0x01, 0x68}));
  EXPECT_EQ(encode_video_message(FrameMessage{{0, 0, 0, 2, 0x65, 0xaa}, true}),
            (Bytes{0x02, 0x01, 0, 0, 0, 2, 0x65, 0xaa}));
  EXPECT_EQ(encode_video_message(FrameMessage{{0, 0, 0, 1, 0x41}, false}), (Bytes{0x02, 0x00, 0, 0, 0, 1, 0x41}));
}

TEST(VideoMessages, ParametersAreBounded) {
  struct Case {
    std::uint32_t display, max_width, fps;
    StreamParameters want;
  };
  const Case cases[] = {
      {0, 100, 0, {1, 320, 5, 2'500'000}},
      {2, 5000, 120, {2, 3840, 60, 4'000'000}},
      {1, 1599, 30, {1, 1599, 30, 2'500'000}},
      {1, 1600, 30, {1, 1600, 30, 4'000'000}},
  };
  for (const Case& c : cases) {
    const StreamParameters got = stream_parameters(c.display, c.max_width, c.fps);
    EXPECT_EQ(std::tuple(got.display, got.width_limit, got.fps, got.bitrate),
              std::tuple(c.want.display, c.want.width_limit, c.want.fps, c.want.bitrate))
        << c.max_width << " " << c.fps;
  }
}

TEST(VideoMessages, VideoSizeScalesDownEvenAndWithinTheEncoder) {
  struct Case {
    platform::Display display;
    std::uint32_t limit;
    VideoSize want;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 1280, {1280, 720}},
      {{0, 0, 1920, 1080}, 3840, {1920, 1080}},  // never up
      {{0, 0, 1366, 768}, 1000, {1000, 562}},
      {{-1920, 0, 0, 1080}, 1280, {1280, 720}},
      {{0, 0, 1001, 601}, 3840, {1002, 602}},  // halves round away from zero
      {{0, 0, 1, 1}, 320, {2, 2}},
      {{0, 0, 3, 3}, 320, {4, 4}},
      // 16:10 at 3840 wide is taller than the encoder takes: fitted, not failed frame after frame.
      {{0, 0, 3840, 2400}, 3840, {3456, 2160}},
      {{0, 0, 2400, 3840}, 3840, {2160, 3456}},
      {{0, 0, 2160, 4000}, 3840, {2074, 3840}},
  };
  for (const Case& c : cases) {
    const VideoSize got = video_size(c.display, c.limit);
    EXPECT_EQ(got, c.want) << c.display.right - c.display.left << "x" << c.display.bottom - c.display.top << " got "
                           << got.width << "x" << got.height;
  }
}

TEST(VideoMessages, ChangeTestSamplesEverySeventhWord) {
  Bytes picture(8 * 15, 0x10);
  const std::uint64_t base = picture_hash(picture);
  EXPECT_EQ(picture_hash({}), 0xcbf29ce484222325ull);
  Bytes sampled = picture;
  sampled[7 * 8 + 3] ^= 1;  // word 7
  EXPECT_NE(picture_hash(sampled), base);
  Bytes unsampled = picture;
  unsampled[8 * 8] ^= 1;  // word 8 is not read
  EXPECT_EQ(picture_hash(unsampled), base);
}

TEST(VideoMessages, Bt601LimitedRange) {
  // 2×2 of one colour: Y for each pixel, then U and V of the block.
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},
      {255, 255, 255, 235, 128, 128},
      {0, 0, 255, 81, 90, 239},
      {0, 255, 0, 144, 54, 34},
      {255, 0, 0, 40, 239, 110},
  };
  for (const Case& c : cases) {
    // 18 wide: 16 pixels a step where the processor has vectors, the last block one at a time.
    constexpr std::uint32_t w = 18;
    Bytes bgra;
    for (std::uint32_t i = 0; i < 2 * w; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 0});
    Bytes i420(w * 3, 0);
    bgra_to_i420(bgra, w, 2, i420);
    Bytes want(2 * w, c.y);
    want.insert(want.end(), w / 2, c.u);
    want.insert(want.end(), w / 2, c.v);
    EXPECT_EQ(i420, want) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
  // A block's chroma is the mean of its four pixels, rounded.
  Bytes mixed = {0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes i420(6, 0);
  bgra_to_i420(mixed, 2, 2, i420);
  EXPECT_EQ(i420, (Bytes{81, 16, 16, 16, 118, 156}));  // R mean 64

  // Every pixel its own colour, the fourth byte set, several blocks a row, an odd last row
  // (luma only): each value as the formulas give it for its own pixel or block. The widths
  // take the plain path alone, the 16-pixel steps alone, and both.
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{6, 5}, {32, 2}, {54, 7}}) {
    Bytes picture(w * h * 4);
    // Scattered bytes: block sums of every remainder, so the rounding of the means shows.
    for (std::size_t i = 0; i < picture.size(); ++i)
      picture[i] = static_cast<std::uint8_t>((std::uint32_t(i) * 2654435761u) >> 13);
    Bytes got(w * h + 2 * (w / 2) * (h / 2), 0);
    bgra_to_i420(picture, w, h, got);
    auto channel = [&](std::uint32_t x, std::uint32_t y, int c) { return int(picture[(y * w + x) * 4 + c]); };
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        EXPECT_EQ(got[y * w + x], ((66 * channel(x, y, 2) + 129 * channel(x, y, 1) + 25 * channel(x, y, 0)) >> 8) + 16)
            << w << ": " << x << "," << y;
    for (std::uint32_t y = 0; y < h / 2; ++y)
      for (std::uint32_t x = 0; x < w / 2; ++x) {
        int mean[3];
        for (int c = 0; c < 3; ++c)
          mean[c] = (channel(2 * x, 2 * y, c) + channel(2 * x + 1, 2 * y, c) + channel(2 * x, 2 * y + 1, c) +
                     channel(2 * x + 1, 2 * y + 1, c) + 2) >> 2;
        const std::size_t at = w * h + y * (w / 2) + x;
        EXPECT_EQ(got[at], ((-38 * mean[2] - 74 * mean[1] + 112 * mean[0]) >> 8) + 128) << w << ": " << x << "," << y;
        EXPECT_EQ(got[at + (w / 2) * (h / 2)], ((112 * mean[2] - 94 * mean[1] - 18 * mean[0]) >> 8) + 128)
            << w << ": " << x << "," << y;
      }
  }
}

TEST(VideoMessages, UnitsLoseStartCodesAndParameterSetsGoAside) {
  const Bytes sps1 = {0, 0, 0, 1, 0x67, 1}, sps2 = {0, 0, 1, 0x67, 2}, pps = {0, 0, 0, 1, 0x68, 3};
  const Bytes idr = {0, 0, 0, 1, 0x65, 9, 9}, empty = {0, 0, 1}, sei = {0x06, 5};
  SortedFrame key = sort_units({sps1, sps2, pps, empty, sei, idr});
  EXPECT_TRUE(key.keyframe);
  EXPECT_EQ(key.sps, (Bytes{0x67, 2}));  // the later one
  EXPECT_EQ(key.pps, (Bytes{0x68, 3}));
  EXPECT_EQ(key.data, (Bytes{0, 0, 0, 2, 0x06, 5, 0, 0, 0, 3, 0x65, 9, 9}));

  SortedFrame p = sort_units({Bytes{0, 0, 0, 1, 0x41, 7}});
  EXPECT_FALSE(p.keyframe);
  EXPECT_FALSE(p.sps);
  EXPECT_EQ(p.data, (Bytes{0, 0, 0, 2, 0x41, 7}));
}

}  // namespace
}  // namespace yw::daemon::screen

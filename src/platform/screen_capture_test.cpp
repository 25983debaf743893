#include "platform/screen_capture.hpp"

// gtest before Xlib, whose macros would break its templates.
#include <gtest/gtest.h>

#include "platform/x_test_support.hpp"

namespace yw::platform {
namespace {

using testing::Xvfb;

unsigned rgb_at(const ScreenGrabber& g, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = g.pixels().data() + (std::size_t(y) * g.width() + x) * 4;
  return (unsigned(p[2]) << 16) | (unsigned(p[1]) << 8) | p[0];
}

void warp(int x, int y) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
}

TEST(ScreenCaptureRules, BoxScalingAndThePointerPlace) {
  using namespace capture_detail;
  // 4×2 to 2×1: each target pixel is the mean of a 2×2 block.
  const std::vector<std::uint8_t> from = {0, 0, 0, 0,   100, 100, 100, 0, 10, 20, 30, 0, 10, 20, 30, 0,
                                          200, 200, 200, 0, 100, 100, 100, 0, 30, 40, 50, 0, 30, 40, 50, 0};
  std::vector<std::uint8_t> to(2 * 4);
  scale_bgra(from, 4, 2, to, 2, 1);
  EXPECT_EQ(to, (std::vector<std::uint8_t>{100, 100, 100, 255, 20, 30, 40, 255}));

  // A 1920×1080 display captured at 1280 wide puts the pointer at two thirds of its offset.
  EXPECT_EQ(pointer_position({0, 0, 1920, 1080}, 1280, {900, 600}), (DesktopPoint{600, 400}));
  EXPECT_EQ(pointer_position({-1920, 0, 0, 1080}, 1280, {-960, 300}), (DesktopPoint{640, 200}));
  EXPECT_EQ(pointer_position({0, 0, 1, 1}, 2, {1, 1}), (DesktopPoint{2, 2}));  // below 2 wide counts as 1
}

TEST(ScreenCapture, GrabsScalesShowsThePointerAndBlacksOutWhatIsOffTheScreen) {
  Xvfb server(640, 480);
  ASSERT_TRUE(server.up()) << Xvfb::kMissing;
  testing::paint({{{0, 0, 320, 480}, 0xff0000}, {{320, 0, 320, 480}, 0xffffff}});
  warp(0, 0);

  auto full = ScreenGrabber::open({0, 0, 640, 480}, 640, 480);
  ASSERT_TRUE(full) << full.error().full();
  ASSERT_TRUE(full->grab());
  EXPECT_EQ(full->pixels().size(), 640u * 480 * 4);
  EXPECT_EQ(rgb_at(*full, 100, 200), 0xff0000u);
  EXPECT_EQ(rgb_at(*full, 500, 200), 0xffffffu);

  // The pointer over the white half: some pixels near it are no longer white.
  auto whites = [&](std::uint32_t x0, std::uint32_t y0) {
    int n = 0;
    for (std::uint32_t y = y0; y < y0 + 24; ++y)
      for (std::uint32_t x = x0; x < x0 + 24; ++x) n += rgb_at(*full, x, y) == 0xffffff;
    return n;
  };
  ASSERT_TRUE(full->grab());
  EXPECT_EQ(whites(488, 188), 24 * 24);
  warp(500, 200);
  ASSERT_TRUE(full->grab());
  EXPECT_LT(whites(488, 188), 24 * 24);
  warp(0, 0);

  // Half size: the halves stay apart; a rectangle past the screen's edge is black there.
  auto half = ScreenGrabber::open({0, 0, 640, 480}, 320, 240);
  ASSERT_TRUE(half && half->grab());
  EXPECT_EQ(rgb_at(*half, 80, 120), 0xff0000u);
  EXPECT_EQ(rgb_at(*half, 240, 120), 0xffffffu);
  auto edge = ScreenGrabber::open({600, 400, 700, 500}, 100, 100);
  ASSERT_TRUE(edge && edge->grab());
  EXPECT_EQ(rgb_at(*edge, 20, 20), 0xffffffu);
  EXPECT_EQ(rgb_at(*edge, 80, 20), 0x000000u);
  EXPECT_EQ(rgb_at(*edge, 20, 90), 0x000000u);

  EXPECT_EQ(ScreenGrabber::open({0, 0, 640, 480}, 0, 480).error().message(), "cannot allocate the capture buffer");
}

TEST(ScreenCapture, WithoutADisplayTheScreenCannotBeRead) {
  const char* old = ::getenv("DISPLAY");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("DISPLAY");
  auto none = ScreenGrabber::open({0, 0, 640, 480}, 640, 480);
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot read the screen");
}

}  // namespace
}  // namespace yw::platform

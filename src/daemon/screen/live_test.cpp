// The capture thread on a real X display with the real encoder, its output decoded by
// libavcodec: Config then an IDR frame first, nothing for a still screen, an IDR frame when
// one is asked for or after a drop, and pictures that show what was drawn.
#include "daemon/screen/live.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "daemon/screen/test_support.hpp"
#include "platform/x_test_support.hpp"

namespace yw::daemon::screen {
namespace {

using namespace std::chrono_literals;
using platform::testing::Xvfb;
using testing::near;
using testing::yuv_of;

// The next message the thread queues, within `limit`.
std::optional<VideoMessage> next(LiveShared& shared, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto m = shared.pop()) return m;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool is_frame(const std::optional<VideoMessage>& m, bool keyframe) {
  return m && std::holds_alternative<FrameMessage>(*m) && std::get<FrameMessage>(*m).keyframe == keyframe;
}

// A capture thread on the whole first display at `size`, its turns `fps` a second (the
// encoder's rate at most 60).
class Capture {
 public:
  Capture(platform::Display display, VideoSize size, std::uint32_t fps = 30)
      : shared(std::make_shared<LiveShared>(size.width, size.height, 2'500'000)) {
    auto grabber = platform::ScreenGrabber::open(display, size.width, size.height);
    auto encoder = H264Encoder::create({size.width, size.height, 2'500'000, std::min(fps, 60u)});
    if (!grabber || !encoder) {
      ADD_FAILURE() << (grabber ? encoder.error().full() : grabber.error().full());
      return;
    }
    thread_ = std::thread([s = shared, g = std::move(*grabber), e = std::move(*encoder), fps]() mutable {
      capture_thread_main(std::move(s), std::move(g), std::move(e), fps);
    });
  }
  ~Capture() {
    shared->stop = true;
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<LiveShared> shared;

 private:
  std::thread thread_;
};

void move_pointer_away() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 2, 2);
  XSync(d, False);
  XCloseDisplay(d);
}

TEST(LiveCapture, FirstConfigAndIdrThenOnlyChangesKeyframesOnRequestAndAfterDrops) {
  Xvfb server(640, 480);
  ASSERT_TRUE(server.up()) << Xvfb::kMissing;
  move_pointer_away();
  platform::testing::paint({{{0, 0, 320, 240}, 0xff0000},
                            {{320, 0, 320, 240}, 0x00ff00},
                            {{0, 240, 320, 240}, 0x0000ff},
                            {{320, 240, 320, 240}, 0xffffff}});
  testing::Decoder decoder;
  ASSERT_TRUE(decoder.up());
  Capture capture({0, 0, 640, 480}, {640, 480});
  LiveShared& shared = *capture.shared;

  auto config = next(shared);
  ASSERT_TRUE(config && std::holds_alternative<ConfigMessage>(*config));
  EXPECT_EQ(std::get<ConfigMessage>(*config).width, 640);
  EXPECT_EQ(std::get<ConfigMessage>(*config).height, 480);
  decoder.feed(*config);
  auto first = next(shared);
  ASSERT_TRUE(is_frame(first, true));
  auto picture = decoder.feed(*first);
  ASSERT_TRUE(picture);
  ASSERT_EQ(std::pair(picture->width, picture->height), std::pair(640, 480));
  EXPECT_TRUE(near(picture->at(160, 120), yuv_of(0xff0000)));
  EXPECT_TRUE(near(picture->at(480, 120), yuv_of(0x00ff00)));
  EXPECT_TRUE(near(picture->at(160, 360), yuv_of(0x0000ff)));
  EXPECT_TRUE(near(picture->at(480, 360), yuv_of(0xffffff)));
  EXPECT_FALSE(shared.waiting_keyframe.load());

  // A still screen: nothing more, however long.
  EXPECT_FALSE(next(shared, 700ms));

  // A change is a frame that is no keyframe, and shows the change.
  platform::testing::paint({{{0, 0, 320, 240}, 0xffff00}});
  auto changed = next(shared);
  ASSERT_TRUE(is_frame(changed, false));
  picture = decoder.feed(*changed);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(near(picture->at(160, 120), yuv_of(0xffff00)));
  EXPECT_TRUE(near(picture->at(480, 360), yuv_of(0xffffff)));

  // Asked for, as the stream asks: an IDR frame of the same screen, without a Config (the sets
  // did not change), counted and no longer awaited by the time it can be taken. Taken the
  // moment it is queued, a few times over, as a slow thread would have it raced.
  constexpr std::uint64_t kAsked = 8;
  for (std::uint64_t i = 0; i < kAsked; ++i) {
    const std::uint64_t counted = shared.frames.load();
    shared.waiting_keyframe = true;
    shared.force_keyframe = true;
    std::optional<VideoMessage> forced;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!(forced = shared.pop()) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(is_frame(forced, true)) << i;
    EXPECT_FALSE(shared.waiting_keyframe.load()) << i;
    EXPECT_EQ(shared.frames.load(), counted + 1) << i;
    EXPECT_TRUE(decoder.feed(*forced)) << i;
  }

  // Nobody reads: three changes fill the queue, the next one is dropped, and a keyframe is due.
  // Each change waits for the thread to take it, however slow the thread is.
  for (unsigned colour : {0x101010u, 0x202020u, 0x303030u}) {
    const std::uint64_t queued = shared.frames.load();
    platform::testing::paint({{{0, 240, 320, 240}, colour}});
    ASSERT_TRUE(eventually([&] { return shared.frames.load() > queued; })) << std::hex << colour;
  }
  platform::testing::paint({{{0, 240, 320, 240}, 0x404040}});
  ASSERT_TRUE(eventually([&] { return shared.dropped.load() >= 1; }));
  EXPECT_TRUE(shared.waiting_keyframe.load());
  // One more change while the queue is full: a turn of the thread that began after it grabs it.
  platform::testing::paint({{{0, 240, 320, 240}, 0x00ffff}});
  const std::uint64_t dropped = shared.dropped.load();
  ASSERT_TRUE(eventually([&] { return shared.dropped.load() >= dropped + 2; }));
  EXPECT_TRUE(shared.waiting_keyframe.load());
  EXPECT_EQ(shared.frames.load(), 1u + 1u + kAsked + 3u) << "a dropped frame is not counted";

  // The first frame after the drop is an IDR frame of the screen as it is now.
  for (int i = 0; i < 3; ++i) {
    auto queued = next(shared, 1s);
    ASSERT_TRUE(is_frame(queued, false)) << i;
    EXPECT_TRUE(decoder.feed(*queued)) << i;
  }
  auto after_drop = next(shared);
  ASSERT_TRUE(is_frame(after_drop, true));
  EXPECT_FALSE(shared.waiting_keyframe.load());
  EXPECT_EQ(shared.frames.load(), 1u + 1u + kAsked + 3u + 1u);
  picture = decoder.feed(*after_drop);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(near(picture->at(160, 360), yuv_of(0x00ffff)));
  EXPECT_TRUE(near(picture->at(160, 120), yuv_of(0xffff00)));

  shared.stop = true;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!shared.finished.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(shared.finished.load());
}

// Counts on the screen, one filled rectangle a step (so a grab sees a whole step or none):
// bands of 64 rows fill with white from the left, 4 pixels a step, one band after the other.
class CountingPainter {
 public:
  static constexpr int kBand = 64, kStep = 4;
  CountingPainter(int width, int height) : width_(width), height_(height) {
    platform::testing::paint({{{0, 0, std::uint16_t(width), std::uint16_t(height)}, 0x000000}});
    thread_ = std::thread([this] {
      ::Display* d = XOpenDisplay(nullptr);
      if (!d) return;
      GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
      XSetForeground(d, gc, 0xffffff);
      const int per_band = width_ / kStep;
      for (int step = 1; !stop_.load() && (step - 1) / per_band < height_ / kBand; ++step) {
        const int band = (step - 1) / per_band, length = ((step - 1) % per_band + 1) * kStep;
        XFillRectangle(d, DefaultRootWindow(d), gc, 0, band * kBand, unsigned(length), kBand);
        XSync(d, False);
        std::this_thread::sleep_for(4ms);
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    });
  }
  ~CountingPainter() {
    stop_ = true;
    thread_.join();
  }
  // The count a decoded picture shows, in pixels filled.
  int count(const testing::Picture& p) const {
    auto lit = [&](int x, int band) { return std::get<0>(p.at(x, band * kBand + kBand / 2)) > 128; };
    int band = -1;
    while ((band + 1) < height_ / kBand && lit(2, band + 1)) ++band;
    if (band < 0) return 0;
    int length = 0;
    while (length < width_ && lit(length, band)) ++length;
    return band * width_ + length;
  }

 private:
  const int width_, height_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Turns far shorter than an encode, so that the next picture is grabbed and converted while
// the one before is encoded: frames still come in the order of their pictures, a frame
// dropped for a full queue is followed by an IDR frame, and a keyframe asked for arrives and
// is then no longer awaited.
TEST(LiveCapture, GrabbingWhileEncodingKeepsOrderAndKeyframes) {
  constexpr int kWidth = 1280, kHeight = 720;
  Xvfb server(kWidth, kHeight);
  ASSERT_TRUE(server.up()) << Xvfb::kMissing;
  move_pointer_away();
  CountingPainter painter(kWidth, kHeight);
  testing::Decoder decoder;
  ASSERT_TRUE(decoder.up());
  Capture capture({0, 0, kWidth, kHeight}, {kWidth, kHeight}, 1000);
  LiveShared& shared = *capture.shared;
  int last = -1, frames = 0;
  // The next frame (of any kind when `keyframe` is not given), decoded, and its count no lower
  // than the one before it (within a step, for the edge the encoder blurs).
  auto read = [&](std::optional<bool> keyframe) {
    auto m = next(shared);
    while (m && std::holds_alternative<ConfigMessage>(*m)) {
      decoder.feed(*m);
      m = next(shared);
    }
    if (!m || !is_frame(m, keyframe.value_or(std::get<FrameMessage>(*m).keyframe)))
      return ::testing::AssertionFailure() << "frame " << frames << " missing or not as expected";
    auto picture = decoder.feed(*m);
    if (!picture) return ::testing::AssertionFailure() << "frame " << frames << " does not decode";
    const int count = painter.count(*picture);
    if (count + CountingPainter::kStep < last)
      return ::testing::AssertionFailure() << "frame " << frames << " shows " << count << " after " << last;
    last = std::max(last, count);
    ++frames;
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(read(true));
  // Of any kind: a loaded machine may be slow enough to read that some are dropped.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(read(std::nullopt));

  // Nobody reads: the queue fills and frames are dropped; the one after the three queued is
  // an IDR frame, whenever the drop was found. Counted from here: a slow reader above may
  // have seen drops already.
  std::uint64_t dropped = shared.dropped.load();
  ASSERT_TRUE(eventually([&] { return shared.dropped.load() >= dropped + 2; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read(std::nullopt)) << i;
  ASSERT_TRUE(read(true));

  // Asked for while pictures keep coming: an IDR frame within a few, and then no longer awaited.
  for (int i = 0; i < 5; ++i) {
    dropped = shared.dropped.load();
    shared.waiting_keyframe = true;
    shared.force_keyframe = true;
    int p_frames = 0;
    for (;;) {
      auto m = next(shared);
      ASSERT_TRUE(m) << i;
      if (std::holds_alternative<ConfigMessage>(*m)) {
        decoder.feed(*m);
        continue;
      }
      ASSERT_TRUE(decoder.feed(*m)) << i;
      if (std::get<FrameMessage>(*m).keyframe) break;
      // At most three queued, one with the encoder and one converted before the request.
      ASSERT_LE(++p_frames, 5) << i;
    }
    // A keyframe queued before the request may be the one read: the answer follows it.
    EXPECT_TRUE(eventually([&] { return !shared.waiting_keyframe.load() || shared.dropped.load() != dropped; }, 2s))
        << "still awaited, none dropped " << i;
  }
}

TEST(LiveCapture, WideDisplayIsScaledToTheVideoSize) {
  Xvfb server(1366, 768);
  ASSERT_TRUE(server.up()) << Xvfb::kMissing;
  platform::testing::paint({{{0, 0, 683, 768}, 0x0000ff}, {{683, 0, 683, 768}, 0xffffff}});
  move_pointer_away();
  const VideoSize size = video_size({0, 0, 1366, 768}, 1000);
  ASSERT_EQ(size, (VideoSize{1000, 562}));
  testing::Decoder decoder;
  Capture capture({0, 0, 1366, 768}, size);
  auto config = next(*capture.shared);
  ASSERT_TRUE(config && std::holds_alternative<ConfigMessage>(*config));
  EXPECT_EQ(std::pair(std::get<ConfigMessage>(*config).width, std::get<ConfigMessage>(*config).height),
            std::pair(std::uint16_t{1000}, std::uint16_t{562}));
  decoder.feed(*config);
  auto first = next(*capture.shared);
  ASSERT_TRUE(first);
  auto picture = decoder.feed(*first);
  ASSERT_TRUE(picture);
  EXPECT_EQ(std::pair(picture->width, picture->height), std::pair(1000, 562));
  EXPECT_TRUE(near(picture->at(250, 281), yuv_of(0x0000ff)));
  EXPECT_TRUE(near(picture->at(750, 281), yuv_of(0xffffff)));
}

// Given two processors the encoder cuts each picture into 2 slices, given one into one; both
// decode to the picture that went in. The encoder is made and run on a thread held to them.
TEST(LiveEncoder, SlicesFollowTheProcessorsGiven) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  if (cpus.size() < 2) GTEST_SKIP() << "one processor allowed: the two-slice case cannot run";
  constexpr std::uint32_t kW = 320, kH = 240;
  // Top half blue, bottom half white.
  Bytes bgra(std::size_t(kW) * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      const unsigned rgb = y < kH / 2 ? 0x0000ff : 0xffffff;
      std::uint8_t* px = &bgra[(std::size_t(y) * kW + x) * 4];
      px[0] = rgb & 0xff, px[1] = (rgb >> 8) & 0xff, px[2] = (rgb >> 16) & 0xff, px[3] = 0;
    }
  Bytes i420(std::size_t(kW) * kH * 3 / 2);
  bgra_to_i420(bgra, kW, kH, i420);
  for (const std::size_t given : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(std::to_string(given) + " processors");
    std::optional<SortedFrame> sorted;
    std::thread([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (std::size_t i = 0; i < given; ++i) CPU_SET(cpus[i], &mask);
      if (::sched_setaffinity(0, sizeof mask, &mask) != 0) return;
      auto encoder = H264Encoder::create({kW, kH, 1'000'000, 30});
      if (!encoder) return;
      if (auto out = encoder->encode(i420, true); out && out->produced) sorted = sort_units(out->units);
    }).join();
    ASSERT_TRUE(sorted && sorted->sps && sorted->pps);
    std::size_t slices = 0;
    for (std::size_t at = 0; at + 4 < sorted->data.size();) {
      const std::size_t n = (std::size_t(sorted->data[at]) << 24) | (std::size_t(sorted->data[at + 1]) << 16) |
                            (std::size_t(sorted->data[at + 2]) << 8) | sorted->data[at + 3];
      if ((sorted->data[at + 4] & 0x1f) == 5) ++slices;
      at += 4 + n;
    }
    EXPECT_EQ(slices, given);
    testing::Decoder decoder;
    ASSERT_TRUE(decoder.up());
    decoder.feed(ConfigMessage{kW, kH, *sorted->sps, *sorted->pps});
    auto picture = decoder.feed(FrameMessage{sorted->data, sorted->keyframe});
    ASSERT_TRUE(picture);
    EXPECT_TRUE(near(picture->at(160, 40), yuv_of(0x0000ff)));
    EXPECT_TRUE(near(picture->at(160, 200), yuv_of(0xffffff)));
  }
}

}  // namespace
}  // namespace yw::daemon::screen

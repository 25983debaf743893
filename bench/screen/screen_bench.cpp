// screen_bench.cpp: live screen video of a 1920×1080 display whose content changes every
// frame (scrolling text and boxes), captured, converted and encoded on 2 encoder threads as
// fast as it goes, beside ffmpeg's x11grab encoding the same display in the same run with
// libx264 ultrafast on 2 threads (Debian's ffmpeg has no OpenH264). Goals: at least 30 frames
// a second, at least 0.8x the yardstick's rate, and capture to sent (the message written to
// the stream) under 50 ms at the median. CPU time per frame is reported beside the rate. The
// two sides take turns, three rounds each, and the median round of each side counts.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "daemon/screen/h264.hpp"
#include "daemon/screen/video.hpp"
#include "platform/screen_capture.hpp"
#include "platform/xvfb.hpp"

namespace {

using namespace yw::daemon::screen;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 300;

// Scrolls text and boxes on the root window in a process of its own, so its CPU time is
// counted for neither side.
class Painter {
 public:
  Painter() {
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) ::_exit(1);
    const ::Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    for (int step = 0;; ++step) {
      XSetForeground(d, gc, 0xf4f4f4);
      XFillRectangle(d, root, gc, 0, 0, kWidth, kHeight);
      for (int line = 0; line < 60; ++line) {
        const int y = (line * 18 + step * 6) % kHeight;
        XSetForeground(d, gc, 0x202020 + (line % 5) * 0x101010);
        const std::string text = "line " + std::to_string(line + step) + ": the quick brown fox jumps over the lazy dog";
        XDrawString(d, root, gc, 40, y, text.c_str(), static_cast<int>(text.size()));
        XSetForeground(d, gc, 0x3366cc + line * 0x010203);
        XFillRectangle(d, root, gc, 900 + (line * 37 + step * 9) % 900, y, 60, 12);
      }
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
  }
  ~Painter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rate {
  double fps = 0;
  double cpu_ms_per_frame = 0;
  double p50_ms = 0;
  double grab_ms = 0, convert_ms = 0, encode_ms = 0;  // wall time per frame in each step
};

Rate ours() {
  auto grabber = yw::platform::ScreenGrabber::open({0, 0, int(kWidth), int(kHeight)}, kWidth, kHeight);
  auto encoder = H264Encoder::create({kWidth, kHeight, 4'000'000, 60, 2});
  if (!grabber || !encoder) return {};
  Bytes i420(std::size_t(kWidth) * kHeight * 3 / 2);
  std::vector<double> latencies;
  std::size_t sent_bytes = 0;
  double steps[3] = {0, 0, 0};
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const auto start = Clock::now();
    if (!grabber->grab()) continue;
    const auto grabbed = Clock::now();
    (void)picture_hash(grabber->pixels());
    bgra_to_i420(grabber->pixels(), kWidth, kHeight, i420);
    const auto converted = Clock::now();
    auto out = encoder->encode(i420, i == 0);
    steps[0] += std::chrono::duration<double, std::milli>(grabbed - start).count();
    steps[1] += std::chrono::duration<double, std::milli>(converted - grabbed).count();
    steps[2] += std::chrono::duration<double, std::milli>(Clock::now() - converted).count();
    if (!out || !out->produced) continue;
    SortedFrame frame = sort_units(out->units);
    // Sent: the message as the stream writes it.
    Bytes message = encode_video_message(FrameMessage{std::move(frame.data), frame.keyframe});
    sent_bytes += message.size();
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  benchmark::DoNotOptimize(sent_bytes);
  std::ranges::sort(latencies);
  Rate r;
  r.fps = kFrames / wall;
  r.cpu_ms_per_frame = cpu * 1000 / kFrames;
  r.p50_ms = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  r.grab_ms = steps[0] / kFrames;
  r.convert_ms = steps[1] / kFrames;
  r.encode_ms = steps[2] / kFrames;
  return r;
}

Rate ffmpeg(const std::string& display) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -draw_mouse 1 -framerate 1000 -video_size " +
                              std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i " + display +
                              " -frames:v " + std::to_string(kFrames) +
                              " -c:v libx264 -preset ultrafast -tune zerolatency -threads 2 -f null - 2>&1";
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  const int status = std::system(command.c_str());
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (status != 0) return {};
  return {kFrames / wall, (cpu_seconds(RUSAGE_CHILDREN) - cpu0) * 1000 / kFrames, 0};
}

void LiveScreen1080pBesideFfmpeg(benchmark::State& state) {
  yw::platform::testing::Xvfb server(kWidth, kHeight);
  if (!server.up()) {
    state.SkipWithError(yw::platform::testing::Xvfb::kMissing);
    return;
  }
  Painter painter;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Rounds taken in turn, so that a change in the machine's load falls on both sides; the
  // median round of each side is reported.
  constexpr int kRounds = 3;
  std::vector<Rate> mine_all, theirs_all;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      mine_all.push_back(ours());
      theirs_all.push_back(ffmpeg(server.display()));
    }
  }
  auto median = [](std::vector<Rate> rates) {
    std::ranges::sort(rates, {}, &Rate::fps);
    return rates[rates.size() / 2];
  };
  const Rate mine = median(mine_all), theirs = median(theirs_all);
  state.counters["fps"] = mine.fps;
  state.counters["cpu_ms_per_frame"] = mine.cpu_ms_per_frame;
  state.counters["p50_capture_to_sent_ms"] = mine.p50_ms;
  state.counters["grab_ms"] = mine.grab_ms;
  state.counters["convert_ms"] = mine.convert_ms;
  state.counters["encode_ms"] = mine.encode_ms;
  state.counters["ffmpeg_x264_fps"] = theirs.fps;
  state.counters["ffmpeg_cpu_ms_per_frame"] = theirs.cpu_ms_per_frame;
  state.counters["ratio"] = theirs.fps > 0 ? mine.fps / theirs.fps : 0;
}
BENCHMARK(LiveScreen1080pBesideFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

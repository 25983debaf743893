// screen_bench.cpp: live screen video of a 1920×1080 display whose content changes every
// frame (scrolling text and boxes), captured, converted and encoded by the service's own
// capture thread and encoder thread, with the stream's encoder settings, as fast as it goes,
// beside ffmpeg's x11grab encoding the same display in the same run with libx264 ultrafast on
// 2 threads (Debian's ffmpeg has no OpenH264). Both sides run on the same 2 processors (see
// split_processors). Goals: at least 30 frames a second, at least 1.0x the yardstick's rate
// and at most 1.0x its CPU time a frame, capture to sent (the message written to the stream)
// under 50 ms at the median. CPU time per frame (the whole process) is reported beside the
// rate; frames the queue dropped do not count. The two sides take turns, five rounds each; each figure is given as the median round
// with the lowest and highest.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/screen/h264.hpp"
#include "daemon/screen/live.hpp"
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

// With four processors or more allowed, the first two go to both sides and the rest to the
// display server and the painter, so that each side encodes on the same 2 processors and
// nothing else of the run competes for them; with fewer, both masks are the whole.
struct Processors {
  cpu_set_t pair, rest;
};
Processors split_processors() {
  Processors out{};
  sched_getaffinity(0, sizeof(cpu_set_t), &out.pair);
  out.rest = out.pair;
  if (CPU_COUNT(&out.pair) < 4) return out;
  CPU_ZERO(&out.pair);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &out.rest)) {
      CPU_SET(cpu, &out.pair);
      CPU_CLR(cpu, &out.rest);
      ++taken;
    }
  return out;
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rate {
  double fps = 0;
  double cpu_ms_per_frame = 0;
  double p50_ms = 0, p90_ms = 0;
  std::uint64_t dropped = 0;
};

// The service's own capture thread, unpaced, its queue read at once by a thread that writes
// each frame as the stream does; only frames sent count.
Rate ours() {
  auto grabber = yw::platform::ScreenGrabber::open({0, 0, int(kWidth), int(kHeight)}, kWidth, kHeight);
  auto encoder = H264Encoder::create({kWidth, kHeight, 4'000'000, 60});
  if (!grabber || !encoder) return {};
  auto shared = std::make_shared<LiveShared>(kWidth, kHeight, 4'000'000);
  std::mutex lock;
  std::condition_variable woken;
  std::vector<double> latencies;
  std::size_t sent_bytes = 0;
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  // A thousand turns a second: as fast as it goes.
  std::thread capture([shared, g = std::move(*grabber), e = std::move(*encoder)]() mutable {
    capture_thread_main(std::move(shared), std::move(g), std::move(e), 1000);
  });
  while (latencies.size() < std::size_t(kFrames) && !shared->finished.load()) {
    const std::uint64_t seen = shared->events.epoch();
    while (auto message = shared->pop()) {
      Bytes bytes = encode_video_message(*message);
      sent_bytes += bytes.size();
      if (const auto* frame = std::get_if<FrameMessage>(&*message))
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - frame->grabbed).count());
    }
    std::unique_lock hold(lock);
    bool changed = false;
    const std::uint64_t ticket = shared->events.notify_after(seen, [&] {
      std::lock_guard g(lock);
      changed = true;
      woken.notify_all();
    });
    if (ticket != 0) {
      woken.wait_for(hold, std::chrono::seconds(1), [&] { return changed; });
      if (!shared->events.cancel_notify(ticket)) woken.wait(hold, [&] { return changed; });
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  shared->stop = true;
  capture.join();
  benchmark::DoNotOptimize(sent_bytes);
  if (latencies.empty()) return {};
  std::ranges::sort(latencies);
  Rate r;
  r.fps = double(latencies.size()) / wall;
  r.cpu_ms_per_frame = cpu * 1000 / double(latencies.size());
  r.p50_ms = latencies[latencies.size() / 2];
  r.p90_ms = latencies[latencies.size() * 9 / 10];
  r.dropped = shared->dropped.load();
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
  Rate r;
  r.fps = kFrames / wall;
  r.cpu_ms_per_frame = (cpu_seconds(RUSAGE_CHILDREN) - cpu0) * 1000 / kFrames;
  return r;
}

void LiveScreen1080pBesideFfmpeg(benchmark::State& state) {
  // The display server and the painter inherit the rest; every thread and process of the two
  // sides started later inherits the pair.
  const Processors processors = split_processors();
  sched_setaffinity(0, sizeof(cpu_set_t), &processors.rest);
  yw::platform::testing::Xvfb server(kWidth, kHeight);
  if (!server.up()) {
    state.SkipWithError(yw::platform::testing::Xvfb::kMissing);
    return;
  }
  Painter painter;
  sched_setaffinity(0, sizeof(cpu_set_t), &processors.pair);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Rounds taken in turn, so that a change in the machine's load falls on both sides; the
  // median round of each side is reported, and the lowest and highest beside it.
  constexpr int kRounds = 5;
  std::vector<Rate> mine_all, theirs_all;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      mine_all.push_back(ours());
      theirs_all.push_back(ffmpeg(server.display()));
    }
  }
  auto sorted = [](std::vector<double> values) {
    std::ranges::sort(values);
    return values;
  };
  // Median, lowest and highest of one figure over the rounds.
  auto spread = [&](const std::string& name, std::vector<double> values) {
    values = sorted(std::move(values));
    state.counters[name] = values[values.size() / 2];
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_max"] = values.back();
  };
  auto each = [](const std::vector<Rate>& rates, double Rate::*field) {
    std::vector<double> out;
    for (const Rate& r : rates) out.push_back(r.*field);
    return out;
  };
  std::vector<double> ratios, cpu_ratios;
  for (std::size_t i = 0; i < mine_all.size(); ++i) {
    ratios.push_back(theirs_all[i].fps > 0 ? mine_all[i].fps / theirs_all[i].fps : 0);
    cpu_ratios.push_back(theirs_all[i].cpu_ms_per_frame > 0 ? mine_all[i].cpu_ms_per_frame / theirs_all[i].cpu_ms_per_frame : 0);
  }
  spread("fps", each(mine_all, &Rate::fps));
  spread("cpu_ms_per_frame", each(mine_all, &Rate::cpu_ms_per_frame));
  spread("p50_capture_to_sent_ms", each(mine_all, &Rate::p50_ms));
  spread("p90_capture_to_sent_ms", each(mine_all, &Rate::p90_ms));
  spread("ffmpeg_x264_fps", each(theirs_all, &Rate::fps));
  spread("ffmpeg_cpu_ms_per_frame", each(theirs_all, &Rate::cpu_ms_per_frame));
  spread("ratio", ratios);  // round by round: ours over the ffmpeg round after it
  spread("cpu_ratio", cpu_ratios);
  double dropped = 0;
  for (const Rate& r : mine_all) dropped += double(r.dropped);
  state.counters["dropped"] = dropped;
}
BENCHMARK(LiveScreen1080pBesideFfmpeg)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

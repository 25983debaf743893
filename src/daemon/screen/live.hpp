// live.hpp: what a screen stream's task and its capture thread share, and the thread's loop:
// paced captures, unchanged pictures skipped, I420, H.264, and a video queue of three that the
// thread adds to without ever waiting (a full queue drops the frame and forces a keyframe).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "core/watchable.hpp"
#include "daemon/screen/h264.hpp"
#include "daemon/screen/video.hpp"
#include "platform/screen_capture.hpp"

namespace yw::daemon::screen {

inline constexpr std::size_t kVideoQueue = 3;

struct LiveShared {
  LiveShared(std::uint32_t w, std::uint32_t h, std::uint32_t rate) : width(w), height(h), bitrate(rate) {}

  const std::uint32_t width, height, bitrate;
  std::atomic<std::uint64_t> frames{0}, dropped{0}, bytes{0};
  std::atomic<bool> stop{false}, force_keyframe{true}, waiting_keyframe{true}, finished{false};
  // Advanced whenever a message is queued or the thread ends; the stream task waits on it.
  Watchable<std::uint64_t> events{0};

  // Both sides of the video queue.
  std::size_t free_places();
  void push(VideoMessage message);  // the caller made sure of the room
  std::optional<VideoMessage> pop();
  bool has_video();
  void close_receiver();  // the stream task is gone: the thread ends at its next turn
  bool receiver_gone();

  void wake() {
    events.modify([](std::uint64_t& n) { ++n; });
  }

 private:
  std::mutex lock_;
  std::deque<VideoMessage> queue_;
  bool receiver_gone_ = false;
};

// The body of the thread "yw-screen": owns the grabber and the encoder, frees both when it
// ends, then sets `finished` and wakes the stream task.
void capture_thread_main(std::shared_ptr<LiveShared> shared, platform::ScreenGrabber grabber, H264Encoder encoder,
                         std::uint32_t fps);

// The consecutive failed grabs after which the thread gives up: more than 30 × fps.
inline std::uint64_t most_failed_grabs(std::uint32_t fps) { return 30ull * fps; }

}  // namespace yw::daemon::screen

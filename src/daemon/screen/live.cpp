#include "daemon/screen/live.hpp"

#include <chrono>
#include <thread>

#include "core/log.hpp"

namespace yw::daemon::screen {

namespace {

constexpr std::string_view kTarget = "yw_screen::x11";

using Clock = std::chrono::steady_clock;

// Sleeps until `until`, in short steps so that `stop` is seen within a fifth of a second.
void sleep_until(const LiveShared& shared, Clock::time_point until) {
  while (!shared.stop.load()) {
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

void encoder_loop(LiveShared& shared, platform::ScreenGrabber& grabber, H264Encoder& encoder, std::uint32_t fps) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  const std::uint32_t w = grabber.width(), h = grabber.height();
  Bytes i420(std::size_t(w) * h * 3 / 2, 0);
  std::uint64_t failures = 0, last_hash = 0;
  std::optional<std::pair<Bytes, Bytes>> last_sets;
  while (!shared.receiver_gone()) {
    const auto t0 = Clock::now();
    if (auto grabbed = grabber.grab(); !grabbed) {
      if (++failures > most_failed_grabs(fps)) {
        log::warn(kTarget, "live screen ended: " + grabbed.error().full());
        return;
      }
      sleep_until(shared, t0 + interval);
      if (shared.stop.load()) return;
      continue;
    }
    failures = 0;
    const std::uint64_t hash = picture_hash(grabber.pixels());
    const bool forced = shared.force_keyframe.exchange(false);
    if (!forced && hash == last_hash) {
      sleep_until(shared, t0 + interval);
      if (shared.stop.load()) return;
      continue;
    }
    bool dropped = false;
    bgra_to_i420(grabber.pixels(), w, h, i420);
    if (auto out = encoder.encode(i420, forced); out && out->produced) {
      SortedFrame frame = sort_units(out->units);
      if (!frame.data.empty()) {
        const bool config_due = frame.sps && frame.pps &&
                                (!last_sets || last_sets->first != *frame.sps || last_sets->second != *frame.pps);
        if (shared.free_places() < (config_due ? 2u : 1u)) {
          shared.dropped.fetch_add(1);
          shared.force_keyframe = true;
          shared.waiting_keyframe = true;
          dropped = true;
        } else {
          if (config_due) {
            last_sets.emplace(*frame.sps, *frame.pps);
            shared.push(ConfigMessage{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), *frame.sps,
                                      *frame.pps});
          }
          // Counted before it is queued: whoever takes a keyframe finds it no longer awaited.
          if (frame.keyframe) shared.waiting_keyframe = false;
          shared.frames.fetch_add(1);
          shared.bytes.fetch_add(frame.data.size());
          shared.push(FrameMessage{std::move(frame.data), frame.keyframe});
          shared.wake();
        }
      }
    }
    last_hash = dropped ? 0 : hash;
    sleep_until(shared, t0 + interval);
    if (shared.stop.load()) return;
  }
}

}  // namespace

std::size_t LiveShared::free_places() {
  std::lock_guard hold(lock_);
  return kVideoQueue - std::min(queue_.size(), kVideoQueue);
}

void LiveShared::push(VideoMessage message) {
  std::lock_guard hold(lock_);
  queue_.push_back(std::move(message));
}

std::optional<VideoMessage> LiveShared::pop() {
  std::lock_guard hold(lock_);
  std::optional<VideoMessage> out;
  if (queue_.empty()) return out;
  out.emplace(std::move(queue_.front()));
  queue_.pop_front();
  return out;
}

bool LiveShared::has_video() {
  std::lock_guard hold(lock_);
  return !queue_.empty();
}

void LiveShared::close_receiver() {
  std::lock_guard hold(lock_);
  receiver_gone_ = true;
  queue_.clear();
}

bool LiveShared::receiver_gone() {
  std::lock_guard hold(lock_);
  return receiver_gone_;
}

void capture_thread_main(std::shared_ptr<LiveShared> shared, platform::ScreenGrabber grabber, H264Encoder encoder,
                         std::uint32_t fps) {
  {
    // Both go before `finished` is seen, so nothing of the stream outlives it.
    platform::ScreenGrabber owned_grabber = std::move(grabber);
    H264Encoder owned_encoder = std::move(encoder);
    encoder_loop(*shared, owned_grabber, owned_encoder, fps);
  }
  shared->finished = true;
  shared->wake();
}

}  // namespace yw::daemon::screen

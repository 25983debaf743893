#include "daemon/screen/live.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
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

// The encoder on a thread of its own, so that the next picture is grabbed and converted while
// one is encoded. Two pictures: the one with the encoder and the one being filled.
class EncoderThread {
 public:
  struct Done {
    std::optional<SortedFrame> frame;  // none: an encoding error or a frame the rate control skipped
    Clock::time_point grabbed;
    Clock::duration took{};
  };

  EncoderThread(H264Encoder& encoder, std::size_t picture_bytes) : encoder_(encoder) {
    for (Bytes& p : pictures_) p.assign(picture_bytes, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~EncoderThread() {
    {
      std::lock_guard hold(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  EncoderThread(const EncoderThread&) = delete;
  EncoderThread& operator=(const EncoderThread&) = delete;

  // The picture to fill next; never the one being encoded.
  std::span<std::uint8_t> picture() { return pictures_[filling_]; }
  // A picture with the encoder whose result has not been taken.
  bool busy() const { return busy_; }
  // Encodes picture(); only when not busy.
  void start(bool idr, Clock::time_point grabbed) {
    {
      std::lock_guard hold(lock_);
      job_ = Job{filling_, idr, grabbed};
    }
    busy_ = true;
    filling_ ^= 1;
    changed_.notify_all();
  }
  // The busy picture's result once encoded; nothing if that is not before `until`.
  std::optional<Done> take(Clock::time_point until) {
    std::unique_lock hold(lock_);
    if (!changed_.wait_until(hold, until, [this] { return done_.has_value(); })) return std::nullopt;
    busy_ = false;
    return std::exchange(done_, std::nullopt);
  }
  Done take() {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return done_.has_value(); });
    busy_ = false;
    return *std::exchange(done_, std::nullopt);
  }

 private:
  struct Job {
    int picture = 0;
    bool idr = false;
    Clock::time_point grabbed;
  };
  void run() {
    ::pthread_setname_np(::pthread_self(), "yw-screen-h264");
    std::unique_lock hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return quit_ || job_.has_value(); });
      if (quit_) return;
      const Job job = *std::exchange(job_, std::nullopt);
      hold.unlock();
      Done done{std::nullopt, job.grabbed, {}};
      const auto began = Clock::now();
      // The units point into the encoder until its next call: sorted (copied) here.
      if (auto out = encoder_.encode(pictures_[job.picture], job.idr); out && out->produced)
        done.frame = sort_units(out->units);
      done.took = Clock::now() - began;
      hold.lock();
      done_ = std::move(done);
      changed_.notify_all();
    }
  }

  H264Encoder& encoder_;
  Bytes pictures_[2];
  int filling_ = 0;
  bool busy_ = false;  // the loop's thread only
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<Job> job_;
  std::optional<Done> done_;
  bool quit_ = false;
  std::thread thread_;
};

// The grab and conversion of a picture overlap the encoding of the one before it; each frame
// still goes out in order, and the flags are read and set as if one picture went through at a
// time. The one difference: a frame found dropped after the next picture was converted makes
// that picture the keyframe the drop calls for.
void encoder_loop(LiveShared& shared, platform::ScreenGrabber& grabber, H264Encoder& encoder, std::uint32_t fps) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  const std::uint32_t w = grabber.width(), h = grabber.height();
  std::optional<EncoderThread> started;
  try {
    started.emplace(encoder, std::size_t(w) * h * 3 / 2);
  } catch (const std::system_error& e) {
    log::warn(kTarget, "live screen ended: cannot start the encoder thread: " + std::string(e.what()));
    return;
  }
  EncoderThread& coder = *started;
  std::uint64_t failures = 0, last_hash = 0;
  std::optional<std::pair<Bytes, Bytes>> last_sets;
  // What the last frame took to grab and convert, and to encode: the next grab is timed to
  // end one such preparation before the encoder is expected to finish, so that no picture
  // waits long for the encoder and the encoder seldom waits for a picture (timed to end just
  // as it finishes, the encoder sat idle a tenth of the time on a busy machine).
  Clock::duration prepare{}, encode{};
  Clock::time_point encoding_since;

  // Queues an encoded frame, or drops it when the queue is full. `next` is the keyframe flag
  // of a picture converted and about to be encoded, if there is one.
  auto deliver = [&](EncoderThread::Done done, bool* next) {
    encode = done.took;
    if (!done.frame || done.frame->data.empty()) return;
    SortedFrame& frame = *done.frame;
    const bool config_due =
        frame.sps && frame.pps && (!last_sets || last_sets->first != *frame.sps || last_sets->second != *frame.pps);
    if (shared.free_places() < (config_due ? 2u : 1u)) {
      shared.dropped.fetch_add(1);
      shared.waiting_keyframe = true;
      if (next) {
        *next = true;
      } else {
        shared.force_keyframe = true;
        last_hash = 0;
      }
      return;
    }
    if (config_due) {
      last_sets.emplace(*frame.sps, *frame.pps);
      shared.push(ConfigMessage{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), *frame.sps, *frame.pps});
    }
    // Counted before it is queued: whoever takes a keyframe finds it no longer awaited.
    if (frame.keyframe) shared.waiting_keyframe = false;
    shared.frames.fetch_add(1);
    shared.bytes.fetch_add(frame.data.size());
    shared.push(FrameMessage{std::move(frame.data), frame.keyframe, done.grabbed});
    shared.wake();
  };
  // The frame with the encoder, the moment it is done, while `until` lasts and `stop` is not set.
  auto deliver_by = [&](Clock::time_point until) {
    while (coder.busy() && !shared.stop.load()) {
      const auto step = std::min(until, Clock::now() + std::chrono::milliseconds(50));
      if (auto done = coder.take(step)) deliver(std::move(*done), nullptr);
      else if (step >= until) return;
    }
  };

  while (!shared.receiver_gone()) {
    if (coder.busy()) deliver_by(encoding_since + encode - 2 * prepare);
    const auto t0 = Clock::now();
    bool ready = false, forced = false;
    std::uint64_t hash = 0;
    if (auto grabbed = grabber.grab(); !grabbed) {
      if (++failures > most_failed_grabs(fps)) {
        log::warn(kTarget, "live screen ended: " + grabbed.error().full());
        return;
      }
    } else {
      failures = 0;
      hash = picture_hash(grabber.pixels());
      forced = shared.force_keyframe.exchange(false);
      if (forced || hash != last_hash) {
        bgra_to_i420(grabber.pixels(), w, h, coder.picture());
        ready = true;
        prepare = Clock::now() - t0;
      }
    }
    if (coder.busy()) deliver(coder.take(), ready ? &forced : nullptr);
    // Asked to stop: no new encode to wait for on the way out.
    if (ready && !shared.stop.load()) {
      coder.start(forced, t0);
      encoding_since = Clock::now();
      last_hash = hash;  // 0 again if this frame is dropped
    }
    deliver_by(t0 + interval);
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

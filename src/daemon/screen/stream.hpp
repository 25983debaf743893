// stream.hpp: a live screen stream to a phone, on a further stream of a phone connection that
// is already open and proven. The phone's first frame says which display, how wide and how
// fast; the device gate approves "screen.stream"; the computer answers with the video size,
// then sends H.264 while it applies the phone's pointer and keyboard messages to the desktop.
// At most six video messages are unacknowledged at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "daemon/session/method_table.hpp"
#include "p2p/frames.hpp"
#include "peer/quic/stream.hpp"
#include "protocol/screen_control.hpp"
#include "store/store.hpp"

namespace yw::daemon::host {
class BlockingPool;
}  // namespace yw::daemon::host

namespace yw::daemon::screen {

// A control message is a click or a few words: 2,000 bytes of text, each escaped as \uXXXX,
// still fit. Larger frames end the stream before they are read.
inline constexpr std::size_t kControlFrameLimit = 16'384;
inline constexpr std::size_t kControlQueue = 256;
inline constexpr std::uint64_t kMostUnacknowledged = 6;
inline constexpr std::size_t kMostStreams = 4;

// The screen streams running at once on this computer; each holds one place while it runs.
class StreamSlots final {
 public:
  explicit StreamSlots(std::size_t places = kMostStreams) : free_(std::make_shared<std::atomic<std::size_t>>(places)) {}
  class Slot final {
   public:
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (free_) free_->fetch_add(1);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> free_;
  };
  std::optional<Slot> try_take();

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

// What a stream needs of the rest of the service.
struct StreamContext {
  store::Store store;
  session::ApprovalVerifier verify;  // the phone link's; empty: no proof is accepted
  std::string device_id;             // the proven phone's
  std::shared_ptr<host::BlockingPool> blocking;
  std::shared_ptr<StreamSlots> slots;
  std::chrono::milliseconds open_timeout = std::chrono::seconds(10);
};

// The whole stream: opening, gate, start, reply, then video and input until either side stops.
// A refusal or a failed start is answered with an error reply and is success here; errors
// before the reply (time-out, the phone closing, a bad first frame) and write errors are
// returned. Returns only when the capture thread has ended.
Task<Result<void>> serve_screen_stream(StreamContext context, p2p::ByteSource& in, p2p::ByteSink& out);

// The same after the opening: the phone link's dispatch has read it already.
Task<Result<void>> serve_opened_screen_stream(StreamContext context, protocol::screen::Open open, p2p::ByteSource& in,
                                              p2p::ByteSink& out);

// For the phone link's stream dispatch: an error is logged at DEBUG as "stream ended: …" and
// the stream reset; otherwise the send half is finished.
Task<void> run_screen_stream(StreamContext context, protocol::screen::Open open, peer::quic::SendStream send,
                             peer::quic::RecvStream recv);

// One pointer or keyboard message on display `display`; ack and keyframe do nothing. Blocking.
Result<void> apply_control(std::uint32_t display, const protocol::ScreenControl& message);

}  // namespace yw::daemon::screen

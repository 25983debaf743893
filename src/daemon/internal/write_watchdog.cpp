#include "daemon/internal/write_watchdog.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>

namespace yw::daemon::internal {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct WriteWatchdog::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& executor, std::chrono::milliseconds l, std::function<void()> o)
      : timer(executor), limit(l), overdue(std::move(o)) {}

  // The next look is due when the write under way, or one that begins right now, reaches the
  // limit; so no write runs past it by more than the timer's own lateness.
  void arm(Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->look(ec); });
  }
  void look(boost::system::error_code ec) {
    if (ec || stopped) return;
    const Clock::time_point now = Clock::now();
    const Clock::rep began = writing.load();
    if (began == kIdle) return arm(now + limit);
    const Clock::time_point due = Clock::time_point(Clock::duration(began)) + limit;
    if (now < due) return arm(due);
    fired = true;
    overdue();
  }

  static constexpr Clock::rep kIdle = 0;
  asio::steady_timer timer;
  const std::chrono::milliseconds limit;
  const std::function<void()> overdue;
  std::atomic<Clock::rep> writing = kIdle;  // when the write under way began
  std::atomic<bool> fired = false;
  bool stopped = false;  // on the strand only
};

WriteWatchdog::WriteWatchdog(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
                             std::function<void()> overdue)
    : state_(std::make_shared<State>(executor, limit, std::move(overdue))) {
  asio::dispatch(state_->timer.get_executor(), [state = state_] { state->arm(Clock::now() + state->limit); });
}

WriteWatchdog::~WriteWatchdog() {
  asio::dispatch(state_->timer.get_executor(), [state = state_] {
    state->stopped = true;
    state->timer.cancel();
  });
}

void WriteWatchdog::began() { state_->writing = std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1); }

void WriteWatchdog::ended() { state_->writing = State::kIdle; }

bool WriteWatchdog::fired() const { return state_->fired; }

}  // namespace yw::daemon::internal

// write_watchdog.hpp: the time bound on a connection's writes, with one timer for the whole
// connection instead of one armed and cancelled around every write: each cancel costs the
// runtime a posted handler and, as often as not, the wake-up of another thread to run it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace yw::daemon::internal {

// The writer marks when a write begins and when it has ended; the timer, re-armed each time it
// fires, calls `overdue` once when a write has run for the limit, and then stops. The
// connection's writer and the watchdog share one strand (the timer's executor).
class WriteWatchdog final {
 public:
  WriteWatchdog(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit,
                std::function<void()> overdue);
  WriteWatchdog(const WriteWatchdog&) = delete;
  WriteWatchdog& operator=(const WriteWatchdog&) = delete;
  // Stops the timer.
  ~WriteWatchdog();

  void began();
  void ended();
  // Whether `overdue` was called.
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace yw::daemon::internal

// clock.hpp: where the agents' timers get their time. Actors read both clocks and wait
// through this interface, so tests move time forward without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/asio_fwd.hpp"

namespace yw::daemon::agents {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Unix milliseconds; 0 before 1970.
  virtual std::int64_t wall_ms() const = 0;
  // Returns at `at` or later; cancelling the wait is allowed.
  virtual Task<void> wait_until(Instant at) const = 0;
};

std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Both clocks move together.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  Instant now() const override;
  std::int64_t wall_ms() const override;
  Task<void> wait_until(Instant at) const override;
  void advance(std::chrono::milliseconds by);

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  Instant now_;
  std::int64_t wall_ms_;
  mutable std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace yw::daemon::agents

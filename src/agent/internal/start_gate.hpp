// start_gate.hpp: holds a session reader's last events until the session's start has
// settled, so the actor never learns of an end before it holds the session, and learns
// nothing of a session whose start failed. Includes Asio: for .cpp files only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/process.hpp"
#include "agent/provider_event.hpp"
#include "core/asio_fwd.hpp"

namespace yw::agent::internal {

class StartGate final {
 public:
  explicit StartGate(const boost::asio::any_io_executor& executor) : settled_(executor, 0) {}

  void open() { settled_.close(); }
  Task<void> wait() { co_await settled_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)); }

 private:
  // Never sent to: closing it wakes every waiter.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> settled_;
};

// Until released, also when the start is abandoned at a wait and destroyed there: marks the
// session disowned, kills the child's tree and lets the reader finish.
template <class Shared>
class StartGuard final {
 public:
  StartGuard(std::uint32_t pid, std::shared_ptr<Shared> shared) : pid_(pid), shared_(std::move(shared)) {}
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  ~StartGuard() {
    if (!shared_) return;
    shared_->disowned = true;
    process::kill_tree(pid_);
    shared_->start_gate->open();
  }
  void release() {
    shared_->start_gate->open();
    shared_.reset();
  }

 private:
  std::uint32_t pid_;
  std::shared_ptr<Shared> shared_;
};

// What every session's reader sends its actor through: nothing once the session is disowned
// (its start failed or was abandoned), so the actor never hears of a session it does not hold.
template <class Shared>
Task<void> emit_unless_disowned(Shared& shared, ProviderEvent event) {
  if (shared.disowned) co_return;
  co_await shared.events.send(std::move(event));
}

// Ends every request of the agent's still waiting on an answer: each is taken from `waiting`
// (a map by request id, under `mutex`) and said resolved.
template <class Shared, class Waiting>
Task<void> resolve_waiting(Shared& shared, std::mutex& mutex, Waiting& waiting) {
  Waiting taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(waiting);
  }
  for (const auto& [id, wait] : taken) {
    ProviderEvent resolved = event::RequestResolved{.request_id = id};
    co_await emit_unless_disowned(shared, std::move(resolved));
  }
}

// A reader's last events once its child has gone: the turn still running, if any, ends failed
// with the exit report (`mid_turn` when there is none), then the session says it exited.
template <class Shared>
Task<void> emit_exit(Shared& shared, bool turn_running, std::optional<std::string> report, std::string_view mid_turn) {
  if (turn_running) {
    protocol::TurnSummary summary;
    summary.outcome = protocol::TurnOutcome::kFailed;
    summary.error = report ? *report : std::string(mid_turn);
    ProviderEvent ended = event::TurnEnded{.summary = std::move(summary)};
    co_await emit_unless_disowned(shared, std::move(ended));
  }
  ProviderEvent exited = event::Exited{.error = std::move(report)};
  co_await emit_unless_disowned(shared, std::move(exited));
}

}  // namespace yw::agent::internal

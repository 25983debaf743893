// pending_replies.hpp: the table of our JSON-RPC requests still waiting for an answer, kept
// in a session's shared state as `pending` under `pending_mutex`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace yw::agent::internal {

// Removes a request's table entry when the request ends, however it ends (answered, timed
// out, or abandoned by its caller's deadline).
template <class Shared>
class PendingEntry final {
 public:
  PendingEntry(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() {
    std::lock_guard lock(shared_->pending_mutex);
    shared_->pending.erase(id_);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_;
};

// The sender waiting for answer `id`, taken out of the table; none when nobody waits.
template <class Shared>
auto take_pending(Shared& shared, std::uint64_t id) {
  typename decltype(shared.pending)::mapped_type sender;
  std::lock_guard lock(shared.pending_mutex);
  auto found = shared.pending.find(id);
  if (found == shared.pending.end()) return sender;
  sender = std::move(found->second);
  shared.pending.erase(found);
  return sender;
}

// Answers every request still waiting with `failure`, once the agent's output has ended.
template <class Shared, class Failure>
void fail_all_pending(Shared& shared, const Failure& failure) {
  decltype(shared.pending) waiting;
  {
    std::lock_guard lock(shared.pending_mutex);
    waiting.swap(shared.pending);
  }
  for (auto& [id, sender] : waiting) sender->answer(std::unexpected(failure));
}

}  // namespace yw::agent::internal

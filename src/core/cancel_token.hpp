// cancel_token.hpp: cancellation arranged in a tree. Cancelling a token cancels every token
// made from it below, never the ones above; waiting is left to the caller through callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace yw {

class CancelToken final {
 public:
  CancelToken();  // a root

  // A token cancelled with this one (and by itself, without touching this one). A child of an
  // already cancelled token starts cancelled.
  CancelToken child() const;

  // Cancels this token and all below it, then runs their callbacks. Idempotent.
  void cancel() const;
  bool is_cancelled() const;

  // Arranges one call of `wake` at cancellation. Returns 0, keeping nothing, when already
  // cancelled; otherwise a ticket for `forget`. `wake` runs on the cancelling thread.
  std::uint64_t on_cancel(std::function<void()> wake) const;
  // Drops a callback not yet run; false when it ran or is running.
  bool forget(std::uint64_t ticket) const;

  struct Node;

 private:
  explicit CancelToken(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// A set of running tasks that can be closed and waited for: the wait completes once the set
// is closed and every tracked task has ended.
class TaskTracker final {
 public:
  TaskTracker();

  // Held by one task while it runs; letting go of it marks the task ended.
  class Token final {
   public:
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) noexcept = default;
    ~Token();

   private:
    friend class TaskTracker;
    struct Release;
    explicit Token(std::shared_ptr<Release> release) : release_(std::move(release)) {}
    std::shared_ptr<Release> release_;
  };

  Token track() const;
  void close() const;
  void reopen() const;
  bool is_closed() const;
  std::size_t size() const;
  // Closed with no task left.
  bool is_done() const;

  // As CancelToken::on_cancel, for the moment the tracker becomes done.
  std::uint64_t on_done(std::function<void()> wake) const;
  bool forget(std::uint64_t ticket) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace yw

/*
 * Implements a tree of cancellation flags and a counter of running tasks, both of which report
 * through callbacks registered under tickets. Each object's state sits behind its own mutex.
 * Callbacks are moved out under that lock and run after it is released, so they may call back into
 * the same object. Taking a callback out also voids its ticket, so either the wake-up or `forget`
 * gets it, not both.
 */
#include "core/cancel_token.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace yw {

namespace {

using Wakers = std::unordered_map<std::uint64_t, std::function<void()>>;

std::vector<std::function<void()>> take(Wakers& wakers) {
  std::vector<std::function<void()>> out;
  out.reserve(wakers.size());
  for (auto& [ticket, wake] : wakers) out.push_back(std::move(wake));
  wakers.clear();
  return out;
}

}  // namespace

// Children are held weakly, so a parent does not keep them alive. Tickets start at 1 because
// `on_cancel` returns 0 for "already cancelled".
struct CancelToken::Node {
  std::mutex lock;
  bool cancelled = false;
  std::uint64_t next_ticket = 1;
  Wakers wakers;
  std::vector<std::weak_ptr<Node>> children;
};

CancelToken::CancelToken() : node_(std::make_shared<Node>()) {}

CancelToken CancelToken::child() const {
  auto node = std::make_shared<Node>();
  // Held across both the check and the insertion: a concurrent cancel either finds the new child
  // in the list or has already set the flag that is copied here.
  std::lock_guard guard(node_->lock);
  if (node_->cancelled) {
    node->cancelled = true;
  } else {
    // Drop the children that are gone, so a long-lived parent does not grow without bound.
    std::erase_if(node_->children, [](const std::weak_ptr<Node>& c) { return c.expired(); });
    node_->children.push_back(node);
  }
  return CancelToken(std::move(node));
}

// Walks the tree with a list instead of recursion and locks one node at a time. Callbacks of the
// whole subtree run only after every node reached has been marked.
void CancelToken::cancel() const {
  std::vector<std::shared_ptr<Node>> pending{node_};
  std::vector<std::function<void()>> wake;
  while (!pending.empty()) {
    std::shared_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    std::lock_guard guard(node->lock);
    // An earlier cancel has already taken this node's callbacks and children.
    if (node->cancelled) continue;
    node->cancelled = true;
    for (auto& w : take(node->wakers)) wake.push_back(std::move(w));
    for (auto& c : node->children)
      if (auto child = c.lock()) pending.push_back(std::move(child));
    node->children.clear();
  }
  for (auto& w : wake) w();
}

bool CancelToken::is_cancelled() const {
  std::lock_guard guard(node_->lock);
  return node_->cancelled;
}

std::uint64_t CancelToken::on_cancel(std::function<void()> wake) const {
  std::lock_guard guard(node_->lock);
  if (node_->cancelled) return 0;
  std::uint64_t ticket = node_->next_ticket++;
  node_->wakers.emplace(ticket, std::move(wake));
  return ticket;
}

// True means the callback was removed before a cancel took it and will not run; false also covers
// ticket 0 and unknown tickets.
bool CancelToken::forget(std::uint64_t ticket) const {
  std::lock_guard guard(node_->lock);
  return node_->wakers.erase(ticket) > 0;
}

struct TaskTracker::State {
  std::mutex lock;
  bool closed = false;
  std::size_t running = 0;
  std::uint64_t next_ticket = 1;
  Wakers wakers;

  // Under the lock: the callbacks to run once it is released.
  std::vector<std::function<void()>> done_wakers() {
    // With the tracker closed and two tasks running, the first release leaves 1 and gets nothing;
    // the second reaches 0 and takes every callback.
    if (!closed || running != 0) return {};
    return take(wakers);
  }
};

struct TaskTracker::Token::Release {
  std::shared_ptr<TaskTracker::State> state;
  ~Release() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard guard(state->lock);
      --state->running;
      wake = state->done_wakers();
    }
    for (auto& w : wake) w();
  }
};

TaskTracker::Token::~Token() = default;

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::Token TaskTracker::track() const {
  {
    std::lock_guard guard(state_->lock);
    ++state_->running;
  }
  auto release = std::make_shared<Token::Release>();
  release->state = state_;
  return Token(std::move(release));
}

void TaskTracker::close() const {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard guard(state_->lock);
    state_->closed = true;
    wake = state_->done_wakers();
  }
  for (auto& w : wake) w();
}

// Callbacks already taken by a close stay taken; those still registered wait for the next time the
// tracker is closed and empty.
void TaskTracker::reopen() const {
  std::lock_guard guard(state_->lock);
  state_->closed = false;
}

bool TaskTracker::is_closed() const {
  std::lock_guard guard(state_->lock);
  return state_->closed;
}

std::size_t TaskTracker::size() const {
  std::lock_guard guard(state_->lock);
  return state_->running;
}

// Only a snapshot: `track` does not look at `closed`, so a later call makes this false again, as
// does `reopen`.
bool TaskTracker::is_done() const {
  std::lock_guard guard(state_->lock);
  return state_->closed && state_->running == 0;
}

std::uint64_t TaskTracker::on_done(std::function<void()> wake) const {
  std::lock_guard guard(state_->lock);
  if (state_->closed && state_->running == 0) return 0;
  std::uint64_t ticket = state_->next_ticket++;
  state_->wakers.emplace(ticket, std::move(wake));
  return ticket;
}

bool TaskTracker::forget(std::uint64_t ticket) const {
  std::lock_guard guard(state_->lock);
  return state_->wakers.erase(ticket) > 0;
}

}  // namespace yw

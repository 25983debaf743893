/*
 * Counts bytes against one mutex-guarded total and hands them out as holds that return them on
 * destruction. A taker that finds no room leaves a weak reference to its wake channel. The next
 * return of bytes signals the channels still alive, and their takers compete again, with nothing
 * reserved for them.
 */
#include "daemon/session/budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace yw::daemon::session {

namespace asio = boost::asio;
using boost::system::error_code;

Held::~Held() { budget_->give(bytes_); }

void Held::keep(std::size_t bytes) {
  if (bytes >= bytes_) return;
  budget_->give(bytes_ - bytes);
  bytes_ = bytes;
}

void Held::count(std::size_t bytes) {
  if (bytes <= bytes_) return keep(bytes);
  budget_->take_anyway(bytes - bytes_);
  bytes_ = bytes;
}

void Held::join(Held& more) {
  bytes_ += more.bytes_;
  // Without the zero, the destructor of `more` would give the same bytes back twice.
  more.bytes_ = 0;
}

std::size_t ByteBudget::used() const {
  std::lock_guard hold(lock_);
  return used_;
}

bool ByteBudget::try_take(std::size_t bytes, const std::shared_ptr<Wake>& wake) {
  std::lock_guard hold(lock_);
  // take_anyway can push the count past the total, so the first test guards the unsigned
  // subtraction: with 120 used of 100, 100 - 120 would wrap and admit almost any size.
  if (used_ <= total_ && bytes <= total_ - used_) {
    used_ += bytes;
    return true;
  }
  if (wake) waiting_.push_back(wake);
  return false;
}

void ByteBudget::give(std::size_t bytes) {
  std::vector<std::weak_ptr<Wake>> woken;
  {
    std::lock_guard hold(lock_);
    used_ -= std::min(used_, bytes);
    woken.swap(waiting_);
  }
  for (const auto& weak : woken)
    if (auto wake = weak.lock()) (void)wake->try_send(error_code{});
}

void ByteBudget::take_anyway(std::size_t bytes) {
  std::lock_guard hold(lock_);
  used_ += bytes;
}

std::shared_ptr<Held> ByteBudget::hold(std::size_t bytes) { return std::make_shared<Held>(shared_from_this(), bytes); }

Task<std::shared_ptr<Held>> ByteBudget::take(std::size_t bytes, std::chrono::milliseconds limit) {
  if (bytes > total_) co_return nullptr;
  if (try_take(bytes)) co_return hold(bytes);
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(executor, 1);
  // The deadline closes the wake; a signal that raced with it only costs one more look.
  asio::steady_timer deadline(executor, limit);
  deadline.async_wait([weak = std::weak_ptr(wake)](error_code ec) {
    if (auto alive = weak.lock(); alive && !ec) alive->close();
  });
  for (;;) {
    // A failed try registers the wake anew, as give empties the list. The channel's one slot keeps
    // a signal sent before the receive starts.
    if (try_take(bytes, wake)) {
      deadline.cancel();
      co_return hold(bytes);
    }
    auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  if (try_take(bytes)) co_return hold(bytes);
  co_return nullptr;
}

}  // namespace yw::daemon::session

// budget.hpp: bytes that every connection takes from one bound together: large inbound
// messages while they are read and served, and replies from the moment they are built until
// the writer has sent them (or dropped them with their connection).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/asio_fwd.hpp"

namespace yw::daemon::session {

class ByteBudget;

// Bytes taken from a budget, given back when the last copy is dropped.
class Held {
 public:
  Held(std::shared_ptr<ByteBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Gives back at once what is held beyond `bytes`.
  void keep(std::size_t bytes);
  // Holds `bytes` from now on: gives back what is beyond them and takes what is missing at
  // once, past the budget's total if need be. For bytes already in memory, which are counted
  // rather than refused; takers wait until the budget is under its total again.
  void count(std::size_t bytes);
  // Takes over what `more`, a hold on the same budget, holds: both go back together.
  void join(Held& more);
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::size_t bytes_;
};

class ByteBudget final : public std::enable_shared_from_this<ByteBudget> {
 public:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit ByteBudget(std::size_t total) : total_(total) {}

  std::size_t total() const { return total_; }
  std::size_t used() const;
  // Takes `bytes` when they fit; otherwise `wake` (when given) is signalled the next time
  // bytes come back.
  bool try_take(std::size_t bytes, const std::shared_ptr<Wake>& wake = nullptr);
  void give(std::size_t bytes);
  // Takes `bytes` whether they fit or not (see Held::count).
  void take_anyway(std::size_t bytes);
  // Bytes already taken with try_take, as a hold.
  std::shared_ptr<Held> hold(std::size_t bytes);
  // Takes `bytes`, waiting at most `limit` for them to come back; null when they did not, and
  // at once when they are more than the whole budget.
  Task<std::shared_ptr<Held>> take(std::size_t bytes, std::chrono::milliseconds limit);

 private:
  mutable std::mutex lock_;
  const std::size_t total_;
  std::size_t used_ = 0;
  std::vector<std::weak_ptr<Wake>> waiting_;
};

}  // namespace yw::daemon::session

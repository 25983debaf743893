#include "daemon/host/blocking_pool.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace yw::daemon::host {

namespace asio = boost::asio;

struct BlockingPool::Impl : std::enable_shared_from_this<BlockingPool::Impl> {
  explicit Impl(std::chrono::milliseconds keep) : idle_keep(keep) {}

  // Never blocks the caller: a job goes to an idle thread or to a new one.
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex);
    jobs.push_back(std::move(job));
    if (idle >= jobs.size()) {
      wake.notify_one();
      return;
    }
    ++alive;
    lock.unlock();
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  }

  void work() {
    current = this;
    std::unique_lock lock(mutex);
    for (;;) {
      if (jobs.empty()) {
        ++idle;
        const bool woken = wake.wait_for(lock, idle_keep, [this] { return !jobs.empty() || stopping; });
        --idle;
        if (!woken || jobs.empty()) break;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      // A job that throws ends only itself; co_spawn hands its exception to the awaiter.
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lock.lock();
    }
    --alive;
    ended.notify_all();
  }

  // The pool whose thread this is; a job that drops the last owner must not wait for itself.
  static thread_local Impl* current;

  const std::chrono::milliseconds idle_keep;
  asio::execution_context context;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t idle = 0;
  std::size_t alive = 0;
  bool stopping = false;
};

thread_local BlockingPool::Impl* BlockingPool::Impl::current = nullptr;

namespace {

// The smallest executor any_io_executor accepts: it knows its context and never runs a
// function inside the call that posts it.
class PoolExecutor {
 public:
  explicit PoolExecutor(BlockingPool::Impl* pool) : pool_(pool) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return pool_->context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  PoolExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F f) const {
    pool_->submit(std::move_only_function<void()>(std::move(f)));
  }

  friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept { return a.pool_ == b.pool_; }
  friend bool operator!=(const PoolExecutor& a, const PoolExecutor& b) noexcept { return a.pool_ != b.pool_; }

 private:
  BlockingPool::Impl* pool_;
};

std::atomic<std::uint64_t> task_ids{0};

}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds idle_keep) : impl_(std::make_shared<Impl>(idle_keep)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopping = true;
  impl_->wake.notify_all();
  const std::size_t self = Impl::current == impl_.get() ? 1 : 0;
  impl_->ended.wait(lock, [this, self] { return impl_->alive == self; });
}

asio::any_io_executor BlockingPool::executor() { return PoolExecutor(impl_.get()); }

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->alive;
}

std::uint64_t next_task_id() { return ++task_ids; }

std::string join_failure(std::uint64_t task_id, std::optional<std::string_view> message) {
  std::string text = "task " + std::to_string(task_id) + " panicked";
  if (message) text += " with message \"" + std::string(*message) + "\"";
  return text;
}

}  // namespace yw::daemon::host

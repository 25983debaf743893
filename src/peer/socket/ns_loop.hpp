// ns_loop.hpp: for the namespace tests and benchmarks: an event loop on a thread of its own
// inside a network namespace. Needs root.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/asio_fwd.hpp"

namespace yw::peer::test {

// An event loop on a thread of its own inside a namespace: every socket the endpoint opens,
// then or later (relay connections, rebinds), is opened there.
class NsLoop {
 public:
  explicit NsLoop(const std::string& ns) : guard_(boost::asio::make_work_guard(io_)) {
    std::promise<void> entered;
    auto done = entered.get_future();
    thread_ = std::thread([this, ns, &entered] {
      int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok) {
        entered.set_exception(std::make_exception_ptr(std::runtime_error("setns " + ns)));
        return;
      }
      entered.set_value();
      io_.run();
    });
    done.get();
  }
  ~NsLoop() {
    guard_.reset();
    // What closed endpoints still have to finish gets its time (a loaded machine takes
    // seconds), then the loop stops.
    auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!io_.stopped() && std::chrono::steady_clock::now() < stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  template <class T>
  std::future<T> start(Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace yw::peer::test

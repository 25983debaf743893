// ns_loop.hpp: for the namespace tests and benchmarks: the shell commands that build their
// namespaces, an event loop on a thread of its own inside one, and the close of two endpoints
// on their loops. Needs root.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/asio_fwd.hpp"
#include "peer/endpoint.hpp"

namespace yw::peer::test {

inline void sh(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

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

inline Task<void> close_endpoint(Endpoint e) { co_await e.close(); }

// Both at once, each on its own loop, and waits for both; the loops end once their endpoints
// are gone.
inline void close_on_loops(NsLoop& a, std::optional<Endpoint>& first, NsLoop& b, std::optional<Endpoint>& second) {
  std::optional<std::future<void>> closing_first, closing_second;
  if (first) closing_first = a.start(close_endpoint(*first));
  if (second) closing_second = b.start(close_endpoint(*second));
  first.reset();
  second.reset();
  if (closing_first) (void)closing_first->wait_for(std::chrono::seconds(30));
  if (closing_second) (void)closing_second->wait_for(std::chrono::seconds(30));
}

}  // namespace yw::peer::test

// xvfb.hpp: an X server of the test's own, Xvfb on a free display number, with DISPLAY
// pointing at it while it lives. Test code only. Xvfb is installed by scripts/setup: a test
// without it fails rather than skips.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/test_network.hpp"

namespace yw::platform::testing {

class Xvfb final {
 public:
  explicit Xvfb(int width = 640, int height = 480) {
    if (const char* old = ::getenv("DISPLAY")) old_display_ = old;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const std::string fd = std::to_string(ready[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Xvfb takes the first display number whose abstract socket it can bind, and those are
      // per network namespace: tests in namespaces of their own would all take :0 and steal
      // each other's socket file. In the namespace the test started in the numbers stay
      // apart, and clients in any namespace reach the server through its socket file.
      if (const int started = yw::testing::started_network(); started >= 0) (void)::setns(started, CLONE_NEWNET);
      ::fcntl(ready[1], F_SETFD, 0);  // kept across exec
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               "-noreset", nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
      if (::poll(&wait, 1, 200) <= 0) continue;
      char c = 0;
      if (::read(ready[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    ::close(ready[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (old_display_) ::setenv("DISPLAY", old_display_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool up() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  static constexpr const char* kMissing = "Xvfb did not start (scripts/setup installs the xvfb package)";

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> old_display_;
};

}  // namespace yw::platform::testing

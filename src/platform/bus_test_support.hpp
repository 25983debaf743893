// bus_test_support.hpp: a session bus of a test's own (a dbus-daemon kept apart from the
// machine's), for the tray, notification and desktop tests. Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace yw::platform::testing {

// Its address, or "" when dbus-daemon cannot run; the daemon ends with it.
class TestSessionBus {
 public:
  TestSessionBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    ::close(out[0]);
    if (n > 0) address_.assign(buffer, static_cast<std::size_t>(n));
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  TestSessionBus(const TestSessionBus&) = delete;
  TestSessionBus& operator=(const TestSessionBus&) = delete;
  ~TestSessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace yw::platform::testing

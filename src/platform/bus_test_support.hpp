// bus_test_support.hpp: a session bus of a test's own (a dbus-daemon kept apart from the
// machine's), for the tray, notification and desktop tests. Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace yw::platform::testing {

// Its address, or "" when dbus-daemon cannot run; the daemon ends with it. The services it
// starts get its environment: the test's, or the one given ("NAME=value" entries).
class TestSessionBus {
 public:
  TestSessionBus() : TestSessionBus(std::vector<std::string>{}, false) {}
  explicit TestSessionBus(const std::vector<std::string>& environment) : TestSessionBus(environment, true) {}
  TestSessionBus(const TestSessionBus&) = delete;
  TestSessionBus& operator=(const TestSessionBus&) = delete;
  ~TestSessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  TestSessionBus(const std::vector<std::string>& environment, bool given) {
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
      ::execvpe(argv[0], const_cast<char* const*>(argv), given ? envp.data() : environ);
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    ::close(out[0]);
    if (n > 0) address_.assign(buffer, static_cast<std::size_t>(n));
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }

  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace yw::platform::testing

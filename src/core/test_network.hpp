// test_network.hpp: for tests only: a network namespace of the test's own. Other tests add and
// remove links on the machine; a test that watches links, or wants addresses of its own, moves
// out of their way.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace yw::testing {

// The network namespace the process started in, kept open from the first `OwnNetwork` on
// (-1 before): what must be shared with tests in other processes goes there.
inline int& started_network() {
  static int started = -1;
  return started;
}

// The calling thread moves into a fresh network namespace, which the threads and programs it
// starts afterwards share, runs the shell commands `setup` there, and comes back when the object
// goes; the namespace goes with its last socket. Throws when no namespace can be made (it
// needs root) or `setup` fails.
class OwnNetwork final {
 public:
  explicit OwnNetwork(const std::string& setup = "ip link set lo up")
      : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (home_ >= 0 && started_network() < 0) started_network() = ::fcntl(home_, F_DUPFD_CLOEXEC, 0);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      close_home();
      throw std::runtime_error("cannot make a network namespace");
    }
    if (!setup.empty() && std::system(setup.c_str()) != 0) {
      leave();
      throw std::runtime_error(setup + " failed");
    }
  }
  ~OwnNetwork() { leave(); }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

 private:
  void leave() {
    if (home_ < 0) return;
    if (::setns(home_, CLONE_NEWNET) != 0) std::abort();  // the test thread must come home
    close_home();
  }
  void close_home() {
    if (home_ >= 0) ::close(home_);
    home_ = -1;
  }
  int home_;
};

}  // namespace yw::testing

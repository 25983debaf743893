// test_pids.hpp: for tests only: the pids a test's processes report through a pipe or a file
// (a shell's `echo $!`), and a guard that kills what they left behind when the test ends,
// whichever assertion ends it.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace yw::testing {

namespace detail {

// The first `n` numbers of `text`; 0 for each one missing.
inline std::vector<pid_t> first_numbers(const std::string& text, std::size_t n) {
  std::istringstream numbers(text);
  std::vector<pid_t> pids(n);
  for (pid_t& pid : pids)
    if (!(numbers >> pid)) pid = 0;
  return pids;
}

}  // namespace detail

// The numbers on the first `n` lines that `fd` carries, read up to the end of those lines and
// no further; 0 for each one the stream ended before.
inline std::vector<pid_t> read_pids(int fd, std::size_t n) {
  std::string text;
  char c;
  while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < n && ::read(fd, &c, 1) == 1) text += c;
  return detail::first_numbers(text, n);
}

// The first `n` numbers in the finished lines of `file`, once it holds them all or `limit`
// passed; 0 for each one not there by then. A line still being written is not read.
inline std::vector<pid_t> pids_in(const std::filesystem::path& file, std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(file);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    text.erase(text.find_last_of('\n') + 1);
    std::vector<pid_t> pids = detail::first_numbers(text, n);
    if (std::ranges::find(pids, 0) == pids.end() || std::chrono::steady_clock::now() >= deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Kills every process it was given with SIGKILL when it goes. A pid of 0 or below is skipped:
// a failed read must not make it signal the test's own process group.
class KillAtEnd {
 public:
  template <std::integral... Pid>
  explicit KillAtEnd(Pid... pids) : pids_{static_cast<pid_t>(pids)...} {}
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;
  ~KillAtEnd() {
    for (pid_t pid : pids_)
      if (pid > 0) ::kill(pid, SIGKILL);
  }

  void add(std::integral auto pid) { pids_.push_back(static_cast<pid_t>(pid)); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace yw::testing

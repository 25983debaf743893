// test_support.hpp: small helpers shared by the platform tests (test code only).
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/test_pids.hpp"
#include "core/test_support.hpp"
#include "platform/process.hpp"

namespace yw::platform::testing {

// Everything until end of stream.
inline std::string read_all(UniqueFd fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// True once `pid` waits in its sleep call: its start-up is over (the loader, the locale
// files, the execs on its way to the sleeping program), so what it holds is settled.
inline bool asleep_within(std::uint32_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    syscall >> number;
    if (number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A process counts as gone once it has ended, reaped or not (a zombie runs nothing).
inline bool gone(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls until `pid` is gone or `limit` passes; true when it went.
inline bool gone_within(std::uint32_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using yw::testing::KillAtEnd;
using yw::testing::read_pids;
using yw::testing::TempDir;

}  // namespace yw::platform::testing

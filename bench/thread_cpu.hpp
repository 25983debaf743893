// thread_cpu.hpp: the CPU time a server's threads have spent, for the fan-out benchmarks'
// figures per delivered frame.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace yw::bench {

inline std::int64_t cpu_ns(const std::vector<std::jthread>& threads) {
  std::int64_t total = 0;
  for (const auto& t : threads) {
    clockid_t clock{};
    timespec spent{};
    if (pthread_getcpuclockid(const_cast<std::jthread&>(t).native_handle(), &clock) == 0 && clock_gettime(clock, &spent) == 0)
      total += std::int64_t{spent.tv_sec} * 1'000'000'000 + spent.tv_nsec;
  }
  return total;
}

}  // namespace yw::bench

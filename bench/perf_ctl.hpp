// perf_ctl.hpp: switches `perf stat/record --control fd:CTL,ACK -D -1` on and off around what a
// benchmark measures, when YW_PERF_CTL_FD and YW_PERF_ACK_FD name those descriptors.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace yw::bench {

// Writes "enable\n" or "disable\n" to perf and waits for its answer.
inline void perf_ctl(const char* what) {
  static const int fd = [] { const char* e = std::getenv("YW_PERF_CTL_FD"); return e ? std::atoi(e) : -1; }();
  static const int ack = [] { const char* e = std::getenv("YW_PERF_ACK_FD"); return e ? std::atoi(e) : -1; }();
  if (fd < 0) return;
  (void)!::write(fd, what, std::strlen(what));
  char buf[8];
  if (ack >= 0) (void)!::read(ack, buf, sizeof buf);
}

// The same for the one phase of a benchmark that YW_PERF_PHASE names.
inline void perf_phase(std::string_view phase, const char* what) {
  const char* wanted = std::getenv("YW_PERF_PHASE");
  if (wanted && phase == wanted) perf_ctl(what);
}

}  // namespace yw::bench

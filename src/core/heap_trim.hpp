// heap_trim.hpp: freed heap handed back to the system, at most once an interval.
#pragma once

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace yw {

// glibc keeps freed blocks in the arena of the thread that freed them, so a burst of large or
// many short-lived buffers leaves the resident size up with nothing live. Gives them back
// unless `last` (the steady clock's count at the last trim) is within `interval`, whichever
// threads call; true when it trimmed.
inline bool trim_heap(std::atomic<std::chrono::steady_clock::rep>& last, std::chrono::steady_clock::duration interval) {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto seen = last.load();
  if (now - seen < interval.count() || !last.compare_exchange_strong(seen, now)) return false;
  (void)::malloc_trim(0);
  return true;
}

}  // namespace yw

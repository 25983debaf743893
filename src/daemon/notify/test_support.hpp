// test_support.hpp: what the notice tests share (test code only).
#pragma once

#include <date/date.h>

#include <chrono>
#include <cstdint>

namespace yw::daemon::notify::testing {

// Unix ms of a UTC wall time.
inline std::int64_t utc(int y, unsigned m, unsigned d, int h, int min, int s = 0) {
  using namespace std::chrono;
  const auto day = date::sys_days(date::year(y) / date::month(m) / date::day(d));
  return duration_cast<milliseconds>((day + hours(h) + minutes(min) + seconds(s)).time_since_epoch()).count();
}

}  // namespace yw::daemon::notify::testing

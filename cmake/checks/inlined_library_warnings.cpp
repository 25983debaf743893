// Compiled at -O2 with the build's warning options (test build_library_warnings_O2): GCC
// reports "'S' may be used uninitialized" inside date.h's `parse` once it is inlined here.
#include <date/date.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

std::int64_t utc_ms(const std::string& text) {
  std::istringstream in(text);
  date::sys_time<std::chrono::milliseconds> t;
  in >> date::parse("%FT%TZ", t);
  return in.fail() ? -1 : t.time_since_epoch().count();
}

// log_format.hpp: the one line layout of every log destination:
//   2026-12-16T20:10:05.123Z  INFO yarro_wells: listening addr=127.0.0.1:7878
// The time is UTC with milliseconds, the level right-aligned in five columns. Colour, for
// terminals only, marks the level and dims the time and target.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace yw::log {

// RFC 3339 in UTC with milliseconds: "2026-12-16T20:10:05.123Z".
std::string format_time(std::chrono::system_clock::time_point time);

// One whole line, ending in a line feed. Control characters in the message and in field
// values are escaped, so one event is always one line; a value that is empty or holds a
// space, a quote or an escape is written in double quotes.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour);

}  // namespace yw::log

// log.hpp: the process-wide structured logger. Events carry a level, a target naming the
// module ("yarro_wells::store", "yw_agent::process"), a message and key=value fields;
// filter directives such as "info,yw_agent::stderr=warn" choose what is written.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace yw::log {

enum class Level { kError, kWarn, kInfo, kDebug, kTrace };

struct Field {
  std::string_view key;
  std::string value;
};

// True when an event of `level` for `target` passes the current filter: lets callers skip
// building expensive fields.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::kError, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::kWarn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::kInfo, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::kDebug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::kTrace, target, message, fields);
}

}  // namespace yw::log

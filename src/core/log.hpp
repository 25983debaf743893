// log.hpp: the process-wide structured logger. Events carry a level, a target naming the
// module ("yarro_wells::store", "yw_agent::process"), a message and key=value fields;
// filter directives such as "info,yw_agent::stderr=warn" choose what is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace yw::log {

enum class Level { kError, kWarn, kInfo, kDebug, kTrace };

struct Field {
  std::string_view key;
  std::string value;
};

// The filter the service starts with; YW_LOG, when set and valid, replaces it.
inline constexpr std::string_view kDefaultFilter = "info,yw_agent::stderr=warn";

// Installs the process-wide logger writing to standard error, with colours only when it is a
// terminal and NO_COLOR is unset. Until one of the init calls, events go to standard error.
Result<void> init_stderr(std::string_view default_filter = kDefaultFilter);
// Installs the process-wide logger writing to the rolling file `file` (at most `budget` bytes
// per file, `keep` older files), without colours.
Result<void> init_file(const std::filesystem::path& file, std::uint64_t budget, unsigned keep,
                       std::string_view default_filter = kDefaultFilter);

// Drops every event from now on: the short commands keep no log.
void init_discard();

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

#include "core/log.hpp"

#include <cstdio>

namespace yw::log {

Result<void> init_stderr(std::string_view) { return {}; }
Result<void> init_file(const std::filesystem::path&, std::uint64_t, unsigned, std::string_view) {
  return fail("file logging is not built yet");
}

// Placeholder sink until the filtered, rolling logger lands: info and above to stderr.
bool enabled(Level level, std::string_view) { return level <= Level::kInfo; }

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line(target);
  line += ": ";
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace yw::log

#include "core/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/text.hpp"

namespace yw::paths {
namespace fs = std::filesystem;

fs::path home_dir() {
  if (const char* v = std::getenv("USERPROFILE")) return v;
  if (const char* v = std::getenv("HOME")) return v;
  return "/";
}

fs::path data_dir() {
  if (const char* v = std::getenv("YARRO_WELLS_HOME")) return v;
  return home_dir() / ".yarro-wells";
}

Result<fs::path> ensure_data_dir() {
  fs::path dir = data_dir();
  if (dir.empty()) return dir;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  // Create missing parents one by one so each new folder is private to the user. A failure
  // is the system's own error, as it reported it.
  fs::path built;
  for (const fs::path& part : dir) {
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error == EEXIST && fs::is_directory(built, ec)) continue;
    return fail(std::error_code(error, std::generic_category()).message());
  }
  return dir;
}

fs::path config_file(const fs::path& data_dir) { return data_dir / "config.toml"; }
fs::path db_file(const fs::path& data_dir) { return data_dir / "yarro-wells.db"; }

Result<fs::path> canonicalize(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  std::string text = text::to_valid_utf8(real.string());
  // Extended-length prefixes only exist on Windows paths, but a path handed over from a
  // peer may still carry one.
  if (text.starts_with("\\\\?\\UNC\\")) text = "\\\\" + text.substr(8);
  else if (text.starts_with("\\\\?\\")) text = text.substr(4);
  return fs::path(text);
}

}  // namespace yw::paths

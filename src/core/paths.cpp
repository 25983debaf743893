#include "core/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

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
  if (dir.empty()) return fail("YARRO_WELLS_HOME is set but empty; set it to a folder path");
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  // Create missing parents one by one so each new folder is private to the user.
  fs::path built;
  for (const fs::path& part : dir) {
    built /= part;
    if (fs::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(std::error_code(errno, std::generic_category()).message() + " (" +
                  built.string() + ")");
  }
  if (!fs::is_directory(dir, ec)) return fail("not a folder: " + dir.string());
  return dir;
}

fs::path config_file(const fs::path& data_dir) { return data_dir / "config.toml"; }
fs::path db_file(const fs::path& data_dir) { return data_dir / "yarro-wells.db"; }

namespace {

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    uint32_t cp = 0;
    if (ok) {
      cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < len && ok; ++k) {
        unsigned char cc = static_cast<unsigned char>(in[i + k]);
        ok = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<fs::path> canonicalize(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  std::string text = to_valid_utf8(real.string());
  // Extended-length prefixes only exist on Windows paths, but a path handed over from a
  // peer may still carry one.
  if (text.starts_with("\\\\?\\UNC\\")) text = "\\\\" + text.substr(8);
  else if (text.starts_with("\\\\?\\")) text = text.substr(4);
  return fs::path(text);
}

}  // namespace yw::paths

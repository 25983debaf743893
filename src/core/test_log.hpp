// test_log.hpp: for tests only: the process-wide log caught in a file of the test's own while
// a CapturedLog lives, so a test can read what was reported.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/temp_dir.hpp"

namespace yw::testing {

// Catches the events that `filter` (YW_LOG's syntax) lets through. The outer YW_LOG neither
// widens nor narrows it, and is left as it was; a filter that does not parse throws rather
// than catching something else. When the capture ends the log goes back to standard error, as
// the test process started. Other threads may log while the text is read, and its last line
// may still be partial: a test that waits for a line polls `has` or `count` until it is there.
class CapturedLog final {
 public:
  explicit CapturedLog(std::string_view filter = "info") {
    std::optional<std::string> outer;
    if (const char* set = std::getenv("YW_LOG")) outer = set;
    ::unsetenv("YW_LOG");
    auto installed = log::init_file(file(), 1 << 22, 1, filter);
    if (outer) ::setenv("YW_LOG", outer->c_str(), 1);
    if (!installed) throw std::runtime_error("cannot catch the log: " + installed.error().full());
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() { (void)log::init_stderr(); }

  std::string text() const {
    std::ifstream in(file());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool has(std::string_view part) const { return text().find(part) != std::string::npos; }
  // How often `part` occurs, overlaps counted.
  std::size_t count(std::string_view part) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path file() const { return dir_ / "test.log"; }

  TempDir dir_;
};

}  // namespace yw::testing

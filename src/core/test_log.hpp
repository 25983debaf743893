// test_log.hpp: for tests only: the process-wide log caught in a file of the test's own while
// a CapturedLog lives, so a test can read what was reported.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/log.hpp"
#include "core/temp_dir.hpp"

namespace yw::testing {

class CapturedLog final {
 public:
  explicit CapturedLog(const std::string& filter = "info") {
    if (const char* set = std::getenv("YW_LOG")) outer_filter_ = set;
    ::setenv("YW_LOG", filter.c_str(), 1);
    auto installed = log::init_file(dir_.path() / "test.log", 1 << 22, 1);
    restore_filter();
    if (!installed) throw std::runtime_error("cannot catch the log: " + installed.error().full());
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() { (void)log::init_stderr(); }

  std::string text() const {
    std::ifstream in(dir_.path() / "test.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  void restore_filter() const {
    if (outer_filter_) ::setenv("YW_LOG", outer_filter_->c_str(), 1);
    else ::unsetenv("YW_LOG");
  }

  TempDir dir_;
  std::optional<std::string> outer_filter_;
};

}  // namespace yw::testing

// temp_home_test_support.hpp: a throw-away home folder for the transcript tests (test code
// only), with files written at chosen modification times.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/transcript.hpp"
#include "core/temp_dir.hpp"

namespace yw::agent::testing {

class TempHome : public yw::testing::TempDir {
 public:
  // Writes `content` to `relative` (creating folders) and sets its modification time.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content,
                              std::optional<std::int64_t> modified_ms = std::nullopt) const {
    const std::filesystem::path file = path() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    if (modified_ms) {
      const std::chrono::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(*modified_ms)};
      std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::from_sys(at));
    }
    return file;
  }
};

// The lines joined, each ended by "\n".
inline std::string jsonl(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// A modification time the transcript tests count from (ms since the epoch).
inline constexpr std::int64_t kT0 = 1'700'000'000'000;

// The listed transcripts' session ids, in their order.
inline std::vector<std::string> ids(const std::vector<TranscriptSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.session_id);
  return out;
}

}  // namespace yw::agent::testing

// provider_test_support.hpp: what the provider tests share (test code only): running a task
// under a time limit, the fake agent installed under a program's name, its log, and a
// temporary change of our own environment.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/test_support.hpp"
#include "json/value.hpp"

namespace yw::agent::testing {

using yw::testing::run_within;

// A copy of the fake agent named `name` in `folder`: its file name picks what it pretends to
// be ("claude", "codex", anything else an ACP agent).
inline std::filesystem::path install_fake(const std::filesystem::path& folder, std::string_view name) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  fs::path target = folder / name;
  fs::copy_file(YW_FAKE_AGENT, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all);
  return target;
}

// The fake agent's log: one JSON object per line.
inline std::vector<json::Value> read_log(const std::filesystem::path& file) {
  std::vector<json::Value> records;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = json::parse(line);
    if (parsed) records.push_back(std::move(*parsed));
  }
  return records;
}

// The lines the fake agent read, in order.
inline std::vector<std::string> stdin_lines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  for (const auto& record : read_log(log)) {
    if (const std::string* line = record.find_string("stdin")) lines.push_back(*line);
  }
  return lines;
}

// How many times the fake agent started.
inline std::size_t starts(const std::filesystem::path& log) {
  std::size_t count = 0;
  for (const auto& record : read_log(log)) count += record.find("argv") != nullptr;
  return count;
}

// The arguments of the fake agent's first start; none when it never started.
inline std::vector<std::string> logged_argv(const std::filesystem::path& log) {
  for (const auto& record : read_log(log)) {
    if (const json::Value* list = record.find("argv"); list && list->is_array()) {
      std::vector<std::string> words;
      for (const auto& word : *list->if_array()) words.push_back(*word.if_string());
      return words;
    }
  }
  return {};
}

// The process id the fake agent first logged.
inline std::optional<std::uint32_t> logged_pid(const std::filesystem::path& log) {
  for (const auto& record : read_log(log)) {
    if (const json::Value* pid = record.find("pid")) return static_cast<std::uint32_t>(*pid->if_u64());
  }
  return std::nullopt;
}

// Sets (or with none, removes) one variable of our own environment until the end of scope.
class ScopedVariable final {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace yw::agent::testing

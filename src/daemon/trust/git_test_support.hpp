// git_test_support.hpp: temporary git repositories made with the real git, for the tests of
// the change analysis and, above it, the agents' snapshots and turn file changes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/test_support.hpp"

namespace yw::daemon::testing {

// Single quotes for sh, so any test path can be put in a command line.
inline std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void write_file(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A repository in its own temporary folder (or a folder below one), without the user's git
// configuration.
class GitRepo final {
 public:
  GitRepo() : GitRepo(nullptr) {}
  explicit GitRepo(const std::filesystem::path* at) {
    root_ = at != nullptr ? *at : dir_.path();
    std::filesystem::create_directories(root_);
    git("init -q");
  }
  const std::filesystem::path& root() const { return root_; }

  // Runs git in the repository; fails the test when it does.
  void git(std::string_view args) const {
    std::string command = "HOME=" + shell_quoted(root_.string()) + " GIT_CONFIG_NOSYSTEM=1 git -C " +
                          shell_quoted(root_.string()) +
                          " -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false "
                          "-c init.defaultBranch=main " +
                          std::string(args) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void write(std::string_view path, std::string_view content) const { write_file(root_ / path, content); }
  void commit_all() const {
    git("add -A");
    git("commit -q --allow-empty -m x");
  }

 private:
  platform::testing::TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace yw::daemon::testing

#include "platform/cgroup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/process.hpp"
#include "platform/test_support.hpp"

namespace yw::platform {
namespace {

using namespace std::chrono_literals;
using testing::asleep_within;
using testing::gone;
using testing::gone_within;
using testing::KillAtEnd;
using testing::read_pids;

std::string cgroup_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line, own;
  while (std::getline(in, line))
    if (line.starts_with("0::")) own = line.substr(3);
  return own;
}

// A child started in a cgroup of ours keeps there what it starts, even what made a session of
// its own, cleared its environment and outlived the child: the cgroup finds and ends it.
TEST(Cgroups, FindWhatLeftTheChildsSessionAndTree) {
  if (!own_cgroup_folder()) GTEST_SKIP() << "NOT RUN: no cgroup of ours to change here (needs root or delegation)";
  const std::string name = "test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  const auto folder = make_cgroup(name);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->filename().string(), std::string(kCgroupPrefix) + name);
  auto shell = spawn({.program = "/bin/sh",
                      .args = {"-c", "setsid env -i /bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $!"},
                      .end_with_us = true,
                      .cgroup = *folder});
  ASSERT_TRUE(shell) << shell.error().full();
  const std::uint32_t helper = read_pids(shell->take_stdout().get(), 1)[0];
  KillAtEnd guard(helper);
  ASSERT_NE(helper, 0u);
  ASSERT_TRUE(shell->wait_for(10s));
  ASSERT_TRUE(asleep_within(helper, 30s));
  EXPECT_TRUE(cgroup_of(helper).ends_with("/" + folder->filename().string())) << cgroup_of(helper);
  const auto names = own_cgroups();
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());

  EXPECT_FALSE(remove_cgroup(*folder)) << "a cgroup with a process in it stays";
  EXPECT_EQ(kill_cgroup(*folder), std::vector<std::uint32_t>{helper});
  EXPECT_TRUE(gone_within(helper, 5s));
  for (const auto until = std::chrono::steady_clock::now() + 5s; !remove_cgroup(*folder);)
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the emptied cgroup could not be removed";
  EXPECT_FALSE(std::filesystem::exists(*folder));
}

// Only cgroups named as ours are touched: a folder read back from a file could name any other.
TEST(Cgroups, LeaveFoldersThatAreNotOursAlone) {
  if (!own_cgroup_folder()) GTEST_SKIP() << "NOT RUN: no cgroup of ours to change here (needs root or delegation)";
  testing::TempDir plain;
  std::filesystem::create_directory(plain.path() / "yw-plain");
  EXPECT_TRUE(kill_cgroup(*own_cgroup_folder()).empty()) << "our own cgroup is not one we made";
  EXPECT_FALSE(gone(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(kill_cgroup(plain.path() / "yw-plain").empty()) << "not a cgroup";
  EXPECT_FALSE(remove_cgroup(plain.path() / "yw-plain"));
  EXPECT_TRUE(std::filesystem::exists(plain.path() / "yw-plain"));
  EXPECT_FALSE(make_cgroup("../escape"));
  EXPECT_FALSE(make_cgroup(""));
}

}  // namespace
}  // namespace yw::platform

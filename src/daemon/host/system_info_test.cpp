#include "daemon/host/system_info.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/host/test_support.hpp"

namespace yw::daemon::host {
namespace {

namespace fs = std::filesystem;

// A /proc of our own: the figures below are known, so the percentages are exact.
class FakeProc : public testing::TempHome {
 protected:
  fs::path proc() const { return root() / "proc"; }
  fs::path sys() const { return root() / "sys"; }
  void write(const fs::path& file, const std::string& text) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // utime and stime in ticks, start in ticks since boot, rss in pages.
  void process(std::uint32_t pid, std::string_view name, std::uint64_t utime, std::uint64_t stime,
               std::uint64_t start = 0, std::uint64_t rss = 10) const {
    std::string stat = std::to_string(pid) + " (" + std::string(name) + ") S 1 1 1 0 -1 0 0 0 0 0 " +
                       std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 1 0 " +
                       std::to_string(start) + " 1000 " + std::to_string(rss) + " 0 0 0\n";
    write(proc() / std::to_string(pid) / "stat", stat);
  }
  void machine(std::uint64_t busy, std::uint64_t idle, double uptime) const {
    write(proc() / "stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2\n");
    write(proc() / "uptime", std::to_string(uptime) + " 1.00\n");
  }
  long hz() const { return ::sysconf(_SC_CLK_TCK); }
};

TEST_F(FakeProc, MeasuresBetweenSnapshotsAndKeepsTheTwelveBusiest) {
  const std::uint64_t tick = static_cast<std::uint64_t>(hz());
  machine(100, 300, 100.0);
  write(proc() / "meminfo", "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    400 kB\n");
  write(proc() / "loadavg", "0.50 0.25 nan 1/100 42\n");
  write(proc() / "self/mounts", "/dev/sda1 " + root().string() + " ext4 rw 0 0\nproc /proc proc rw 0 0\n");
  write(sys() / "class/power_supply/AC/type", "Mains\n");
  for (std::uint32_t pid = 1; pid <= 20; ++pid) process(pid, "p" + std::to_string(pid), 0, 0);
  process(7, "name with (parens) and spaces", 0, 0, 0, 3);
  write(proc() / "not-a-pid/stat", "junk");

  SystemInfo info(proc(), sys());
  auto first = info.snapshot();
  EXPECT_FLOAT_EQ(first.cpu_percent, 25.0f);  // since boot: 100 busy of 400
  EXPECT_EQ(first.memory_total, 1024000u);
  EXPECT_EQ(first.memory_used, 614400u);
  EXPECT_EQ(first.uptime_secs, 100u);
  EXPECT_EQ(json::to_text(first.load_avg), "[0.5,0.25,null]");
  EXPECT_EQ(first.battery_percent, std::nullopt);
  ASSERT_EQ(first.disks.size(), 1u);
  EXPECT_EQ(first.disks[0].mount, root().string());
  EXPECT_GT(first.disks[0].total, 0u);
  EXPECT_EQ(first.top_processes.size(), kTopProcesses);

  // Two seconds later: pid 3 used one second, pid 15 half of one, pid 7 a quarter; the
  // machine was busy for 30 of 40 ticks.
  machine(130, 310, 102.0);
  process(3, "p3", tick, 0);
  process(15, "p15", tick / 4, tick / 4);
  process(7, "name with (parens) and spaces", 0, tick / 4, 0, 3);
  write(sys() / "class/power_supply/BAT0/type", "Battery\n");
  write(sys() / "class/power_supply/BAT0/capacity", "87\n");
  auto second = info.snapshot();
  EXPECT_FLOAT_EQ(second.cpu_percent, 75.0f);
  ASSERT_EQ(second.top_processes.size(), kTopProcesses);
  EXPECT_EQ(second.top_processes[0].pid, 3u);
  EXPECT_NEAR(second.top_processes[0].cpu_percent, 50.0f, 0.01);
  EXPECT_EQ(second.top_processes[1].pid, 15u);
  EXPECT_NEAR(second.top_processes[1].cpu_percent, 25.0f, 0.01);
  EXPECT_EQ(second.top_processes[2].pid, 7u);
  EXPECT_EQ(second.top_processes[2].name, "name with (parens) and spaces");
  EXPECT_EQ(second.top_processes[2].memory, 3u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  for (std::size_t i = 1; i < second.top_processes.size(); ++i)
    EXPECT_GE(second.top_processes[i - 1].cpu_percent, second.top_processes[i].cpu_percent);
  EXPECT_EQ(second.battery_percent, 87.0f);
}

TEST_F(FakeProc, AFewProcessesAreAllListed) {
  machine(1, 1, 10.0);
  for (std::uint32_t pid = 1; pid <= 5; ++pid) process(pid, "p", pid * 10, 0);
  auto snapshot = SystemInfo(proc(), sys()).snapshot();
  ASSERT_EQ(snapshot.top_processes.size(), 5u);
  EXPECT_EQ(snapshot.top_processes.front().pid, 5u);  // the most time since its start
}

TEST(SystemInfo, ReadsThisComputer) {
  SystemInfo info;
  auto snapshot = info.snapshot();
  EXPECT_GT(snapshot.memory_total, 0u);
  EXPECT_GE(snapshot.memory_total, snapshot.memory_used);
  EXPECT_GE(snapshot.cpu_count, 1u);
  EXPECT_FALSE(snapshot.top_processes.empty());
  EXPECT_LE(snapshot.top_processes.size(), kTopProcesses);
  EXPECT_FALSE(snapshot.disks.empty());
  EXPECT_GT(snapshot.taken_at, 1700000000000);
}

}  // namespace
}  // namespace yw::daemon::host

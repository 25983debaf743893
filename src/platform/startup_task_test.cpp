#include "platform/startup_task.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/test_support.hpp"

namespace yw::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "[Unit]\n";
}

TEST(StartupTask, FoundOnlyInTheUsersOwnUnitFolder) {
  testing::TempDir dir;
  const fs::path alice = dir.path() / "alice";
  const fs::path bob = dir.path() / "bob";
  const fs::path xdg = dir.path() / "xdg";
  write_file(alice / ".config/systemd/user/yarro-wells.service");
  write_file(xdg / "systemd/user/yarro-wells.service");
  fs::create_directories(bob / ".config/systemd/user/yarro-wells.service");  // a folder
  write_file(dir.path() / "elsewhere/unit");
  fs::create_directories(dir.path() / "carol/.config/systemd/user");
  fs::create_symlink(dir.path() / "elsewhere/unit",
                     dir.path() / "carol/.config/systemd/user/yarro-wells.service");
  fs::create_directories(dir.path() / "dave/.config/systemd/user");
  fs::create_symlink(dir.path() / "missing",
                     dir.path() / "dave/.config/systemd/user/yarro-wells.service");

  struct Case {
    std::string_view name;
    Environment env;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"home unit", {{"HOME", alice.string()}},
       alice / ".config/systemd/user/yarro-wells.service"},
      {"another user has none", {{"HOME", (dir.path() / "eve").string()}}, std::nullopt},
      {"a folder of that name", {{"HOME", bob.string()}}, std::nullopt},
      {"linked unit", {{"HOME", (dir.path() / "carol").string()}},
       dir.path() / "carol/.config/systemd/user/yarro-wells.service"},
      {"dangling link", {{"HOME", (dir.path() / "dave").string()}}, std::nullopt},
      {"XDG_CONFIG_HOME wins", {{"HOME", bob.string()}, {"XDG_CONFIG_HOME", xdg.string()}},
       xdg / "systemd/user/yarro-wells.service"},
      {"relative XDG_CONFIG_HOME ignored", {{"HOME", alice.string()}, {"XDG_CONFIG_HOME", "xdg"}},
       alice / ".config/systemd/user/yarro-wells.service"},
      {"no home", {}, std::nullopt},
      {"relative home", {{"HOME", "alice"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_startup_task(c.env);
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (found) {
      EXPECT_EQ(found->unit_file, *c.want);
    }
  }
}

}  // namespace
}  // namespace yw::platform

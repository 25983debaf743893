/*
 * Checks where the unit is looked for, the exact text written into it, and how registering and
 * removing drive systemctl. The lookup tests build several home folders under one temporary
 * directory and pass each environment in as a value, so the environment of the test process stays
 * untouched. The systemctl tests put a shell script of the same name first on the PATH; it logs
 * each call and can be told to refuse some. That log and the unit file on disk are what the later
 * tests compare.
 */
#include "platform/startup_task.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/test_support.hpp"

namespace yw::platform {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed before this returns. The content is
// a bare header because the lookup tests care about the kind of file, not its text.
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
  // A directory with the unit's exact name, so a lookup that only asked whether the path exists
  // would wrongly report a unit for bob.
  fs::create_directories(bob / ".config/systemd/user/yarro-wells.service");  // a folder
  write_file(dir.path() / "elsewhere/unit");
  fs::create_directories(dir.path() / "carol/.config/systemd/user");
  fs::create_symlink(dir.path() / "elsewhere/unit",
                     dir.path() / "carol/.config/systemd/user/yarro-wells.service");
  fs::create_directories(dir.path() / "dave/.config/systemd/user");
  // The target is never created. Making a link does not need one, so this leaves a link that leads
  // nowhere.
  fs::create_symlink(dir.path() / "missing",
                     dir.path() / "dave/.config/systemd/user/yarro-wells.service");

  struct Case {
    std::string_view name;
    Environment env;
    std::optional<fs::path> want;
  };
  // The pairs are picked so that a wrong rule shows. With XDG_CONFIG_HOME set, bob's home holds no
  // usable unit, so a hit can only come from xdg. With the relative value "xdg", the answer has to
  // fall back to alice's home instead of being resolved against the working directory.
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
    // Has to be fatal: past this line a found unit implies an expected path, so *c.want below is
    // never read while empty.
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (found) {
      EXPECT_EQ(found->unit_file, *c.want);
    }
  }
}

}  // namespace
}  // namespace yw::platform

namespace yw::platform {
namespace {

TEST(StartupUnit, TextIsExactAndPathsCannotAddDirectives) {
  EXPECT_EQ(startup_unit_text("/opt/yw/yarro-wells", "/home/ann/.yarro-wells"),
            "[Unit]\n"
            "Description=Yarro Wells\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "Environment=\"YARRO_WELLS_HOME=/home/ann/.yarro-wells\"\n"
            "ExecStart=\"/opt/yw/yarro-wells\" serve\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "Delegate=yes\n"
            "KillMode=process\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // The first path holds a space, a percent sign, a quote, a dollar, a backslash and a newline
  // followed by a directive; the second tries to open a new section.
  const std::string text = startup_unit_text("/my apps/50%\"$HOME\\x\nExecStartPre=/bin/evil", "/d\"ata\n[Install]");
  // Inside the quotes % becomes %%, $ becomes $$, a quote and a backslash each gain a backslash,
  // and the newline turns into the four characters \x0a. The space needs only the quotes.
  EXPECT_NE(text.find("ExecStart=\"/my apps/50%%\\\"$$HOME\\\\x\\x0aExecStartPre=/bin/evil\" serve\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Environment=\"YARRO_WELLS_HOME=/d\\\"ata\\x0a[Install]\"\n"), std::string::npos) << text;
  // The word itself survives inside the quoted path; what must not happen is that it starts a
  // line.
  EXPECT_EQ(text.find("\nExecStartPre"), std::string::npos);
}

// A systemctl of our own that records its arguments and fails when asked to.
class FakeSystemctl : public ::testing::Test {
 protected:
  FakeSystemctl() {
    fs::create_directories(bin());
    // The call is logged before the script decides, so refused calls are recorded too. With
    // FAKE_FAIL empty or unset the pattern matches every call, and the -n test is what keeps those
    // from failing.
    std::ofstream(bin() / "systemctl") << "#!/bin/sh\n"
                                          "echo \"$*\" >> \"$FAKE_LOG\"\n"
                                          "case \"$*\" in *\"$FAKE_FAIL\"*) [ -n \"$FAKE_FAIL\" ] && { echo 'Unit refused.' >&2; exit 1; };; esac\n"
                                          "exit 0\n";
    fs::permissions(bin() / "systemctl", fs::perms::owner_all);
    // The script's folder comes first, so it shadows an installed systemctl. The home folder is
    // not created here, which leaves making the unit folder to the registration.
    env_ = {{"PATH", bin().string() + ":/usr/bin:/bin"},
            {"HOME", (dir_.path() / "home").string()},
            {"FAKE_LOG", (dir_.path() / "log").string()}};
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  // Gives the whole log since the fixture was built, or an empty string when nothing was called
  // yet.
  std::string calls() const {
    std::ifstream in(dir_.path() / "log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir dir_;
  Environment env_;
};

TEST_F(FakeSystemctl, RegisterWritesTheUnitReloadsAndEnables) {
  auto registered = register_startup_task("/opt/yarro-wells", "/data", env_);
  ASSERT_TRUE(registered) << registered.error().full();
  auto task = find_startup_task(env_);
  ASSERT_TRUE(task);
  std::ifstream in(task->unit_file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), startup_unit_text("/opt/yarro-wells", "/data"));
  // The reload comes first so that the manager knows the new file by the time it is enabled.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable yarro-wells.service\n");

  ASSERT_TRUE(remove_startup_task(*task, env_));
  EXPECT_FALSE(find_startup_task(env_));
  // The log is never cleared, so the first two lines are those of the registration. Disabling
  // precedes the deletion, and the reload follows it.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable yarro-wells.service\n"
                     "--user disable yarro-wells.service\n--user daemon-reload\n");
}

TEST_F(FakeSystemctl, FailuresCarryWhatSystemctlSaid) {
  // Matches "--user enable …" but not "--user daemon-reload", so the registration gets past the
  // reload and fails at its last step.
  env_["FAKE_FAIL"] = "enable";
  auto registered = register_startup_task("/opt/yarro-wells", "/data", env_);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().full(), "systemctl --user enable yarro-wells.service failed: Unit refused.");
  EXPECT_FALSE(find_startup_task(env_)) << "a unit nothing runs is not left behind";
  // The PATH given here names a folder that does not exist, so a systemctl installed on the
  // machine must not be found either.
  auto missing = systemctl_user({"start", "x"}, {{"PATH", (dir_.path() / "nowhere").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "systemctl is not on the search path");
}


// The user's manager cannot be reached: install leaves what was there, uninstall still takes
// the unit out and succeeds.
TEST_F(FakeSystemctl, WithoutAReachableManagerEachCommandKeepsItsWord) {
  ASSERT_TRUE(register_startup_task("/opt/old", "/data", env_));
  const fs::path unit = find_startup_task(env_)->unit_file;
  const fs::path link = unit.parent_path() / "default.target.wants" / "yarro-wells.service";
  // Each call contains --user, so from here on every one is refused.
  env_["FAKE_FAIL"] = "--user";
  EXPECT_FALSE(register_startup_task("/opt/new", "/data", env_));
  std::ifstream in(unit);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), startup_unit_text("/opt/old", "/data"));

  fs::create_directories(link.parent_path());
  // The script creates no links, so the one that enabling would make for default.target is put
  // there by hand.
  fs::create_symlink(unit, link);
  auto removed = remove_startup_task(*find_startup_task(env_), env_);
  EXPECT_TRUE(removed) << removed.error().full();
  EXPECT_FALSE(find_startup_task(env_));
  // symlink_status looks at the link itself. Following it would report a leftover link as absent,
  // because its target is already deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

}  // namespace
}  // namespace yw::platform

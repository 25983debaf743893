/*
 * Checks PATH lookup and PATH completion, and with them the hashed labels and the agent catalog.
 * The lookup test works on real files in a temporary folder, while most completion cases use
 * made-up folders, since provider_path does not require the folders it adds to exist.
 */
#include "agent/env.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "agent/acp/catalog.hpp"
#include "agent/hashed_label.hpp"
#include "platform/test_support.hpp"

namespace yw::agent::env {
namespace {

namespace fs = std::filesystem;

// Permissions are set after writing, so the file's mode at creation does not matter.
void write_file(const fs::path& path, std::string_view text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// The execute bit is set for the owner alone, which is enough for the user who created the file.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

TEST(Which, FindsTheFirstExecutableFileOnPath) {
  platform::testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  write_file(a / "codex", "#!/bin/sh\n", kPlain);           // not executable
  fs::create_directories(b / "claude");                     // a folder, not a file
  write_file(c / "codex", "#!/bin/sh\n", kExecutable);
  write_file(c / "claude", "#!/bin/sh\n", kExecutable);
  fs::create_symlink(c / "codex", b / "gemini");

  // The doubled and the trailing colon produce empty pieces that which must step over.
  platform::Environment env{{"PATH", a.string() + "::" + b.string() + ":" + c.string() + ":"}};
  struct Case {
    std::string_view name;
    std::optional<fs::path> want;
  };
  // codex skips the plain file in a, and claude skips the folder in b, so both are found in c.
  // gemini is a link in b to an executable file and passes there.
  const Case cases[] = {
      {"codex", c / "codex"},
      {"claude", c / "claude"},
      {"gemini", b / "gemini"},  // as built, the link not resolved
      {"goose", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(which(k.name, env), k.want);
  }
  EXPECT_EQ(which("codex", {{"Path", c.string()}}), std::nullopt);  // names are case-sensitive
}

TEST(ProviderPath, AppendsMissingFoldersAndKeepsTheRest) {
  platform::testing::TempDir dir;
  const std::string home = dir.path().string();
  write_file(dir.path() / ".npmrc", "; comment\nprefix = ~/.npm-global\n", kPlain);
  // The system folders in the order they are appended; cases that already list one spell out the
  // result instead.
  const std::string tail = "/usr/local/bin:/usr/bin:/bin";
  struct Case {
    std::string_view name;
    platform::Environment env;
    std::string want;
  };
  // In the first case "/a::/b:" ends in an empty piece, so joining the next folder puts two colons
  // after /b.
  const Case cases[] = {
      {"empty pieces kept", {{"PATH", "/a::/b:"}, {"HOME", "/h"}}, "/a::/b::/h/.local/bin:" + tail},
      {"present folders not repeated", {{"PATH", "/usr/bin:/h/.local/bin"}, {"HOME", "/h"}},
       "/usr/bin:/h/.local/bin:/usr/local/bin:/bin"},
      {"a trailing slash is another folder", {{"PATH", "/usr/bin/"}}, "/usr/bin/:" + tail},
      {"no PATH and no HOME", {}, tail},
      {"relative HOME adds no user folder", {{"HOME", "h"}}, tail},
      {"npm prefix from the environment", {{"npm_config_prefix", "/opt/npm"}}, "/opt/npm/bin:" + tail},
      {"npm prefix in capitals", {{"NPM_CONFIG_PREFIX", "/opt/npm"}}, "/opt/npm/bin:" + tail},
      {"relative npm prefix left out", {{"npm_config_prefix", "npm"}}, tail},
      {"npm prefix from ~/.npmrc", {{"HOME", home}},
       home + "/.local/bin:" + home + "/.npm-global/bin:" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = provider_path(c.env);
    EXPECT_EQ(env["PATH"], c.want);
    for (const auto& [name, value] : c.env) {
      if (name != "PATH") {
        // Indexing adds a missing name with an empty value, so a lost variable shows up as a wrong
        // value here.
        EXPECT_EQ(env[name], value);
      }
    }
    // PATH is the one name that may be added, so the size grows by one when the input had none.
    EXPECT_EQ(env.size(), c.env.size() + (c.env.contains("PATH") ? 0 : 1));
  }
}

TEST(HashedLabel, AppendsTheLowBitsOfFnv1a) {
  // With no bytes to hash, 64-bit FNV-1a stays at its starting value cbf29ce484222325, whose low
  // 32 bits are the eight digits expected here.
  EXPECT_EQ(hashed_label("codex", ""), "codex-84222325");
  EXPECT_EQ(hashed_label("acp", "a"), "acp-8601ec8c");
  EXPECT_EQ(hashed_label("acp", "foobar"), "acp-f73967e8");
}

TEST(AcpCatalog, FindsAgentsByExactId) {
  // Pins the catalog's size and first entry, so adding or reordering agents means changing this
  // test.
  ASSERT_EQ(acp::catalog().size(), 11u);
  EXPECT_EQ(acp::catalog().front().id, "jcode");
  auto cursor = acp::known_agent("cursor");
  // Stops the test before an empty result is dereferenced below.
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->command, "cursor-agent");
  EXPECT_EQ(std::vector<std::string_view>(cursor->args.begin(), cursor->args.end()),
            std::vector<std::string_view>{"acp"});
  auto droid = acp::known_agent("droid");
  ASSERT_TRUE(droid);
  EXPECT_EQ(std::vector<std::string_view>(droid->args.begin(), droid->args.end()),
            (std::vector<std::string_view>{"exec", "--output-format", "acp-daemon"}));
  // The same id with a capital letter must not match.
  EXPECT_FALSE(acp::known_agent("Cursor"));
}

}  // namespace
}  // namespace yw::agent::env

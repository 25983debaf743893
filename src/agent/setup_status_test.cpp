/*
 * Tests sign-in detection, the capture cache and the full setup snapshot against temporary
 * folders. The sign-in cases pass an environment and a home folder straight in, and the cache test
 * drives a fake clock and a fake capture by hand. The snapshot tests share a fixture that
 * redirects HOME, then run real provider detection on fake programs before calling status(). One
 * of them pins the JSON text with its fallbacks, the other the values found when things are
 * present.
 */
#include "agent/setup_status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "agent/provider_test_support.hpp"
#include "agent/providers.hpp"
#include "json/record.hpp"
#include "platform/test_support.hpp"

namespace yw::agent::setup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ProviderId;
using protocol::ProviderInfo;

// Creates missing parent folders, which lets a case turn .credentials.json itself into a folder by
// writing a file below it.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Each case is asked twice: as installed it must give the wanted answer, as not installed nothing
// at all, whatever keys or files exist.
TEST(SignIn, DetectsKeysAndCredentialFilesWithoutReadingSecrets) {
  struct Case {
    std::string_view name, provider;
    platform::Environment env;
    std::vector<std::pair<std::string, std::string>> files;  // under the home folder
    bool want;
  };
  // The array row has the member one level too deep, and the "not JSON" row lacks its last brace;
  // both must read as signed out. Key names are matched in any letter case, but a key of one
  // program never signs in the other.
  const Case cases[] = {
      {"nothing", "claude", {}, {}, false},
      {"key of spaces only", "claude", {{"ANTHROPIC_API_KEY", " \t "}}, {}, false},
      {"key in lower case", "claude", {{"anthropic_api_key", "sk-1"}}, {}, true},
      {"OAuth token", "claude", {{"CLAUDE_CODE_OAUTH_TOKEN", "t"}}, {}, true},
      {"credentials file", "claude", {}, {{".claude/.credentials.json", ""}}, true},
      {"credentials folder counts too", "claude", {}, {{".claude/.credentials.json/x", ""}}, true},
      {"account object", "claude", {}, {{".claude.json", R"({"oauthAccount":{"email":"a"}})"}}, true},
      {"account null", "claude", {}, {{".claude.json", R"({"oauthAccount":null})"}}, false},
      {"no account member", "claude", {}, {{".claude.json", R"({"userID":"x"})"}}, false},
      {"an array", "claude", {}, {{".claude.json", R"([{"oauthAccount":{}}])"}}, false},
      {"not JSON", "claude", {}, {{".claude.json", R"({"oauthAccount":{})"}}, false},
      {"Codex key is not Claude's", "claude", {{"OPENAI_API_KEY", "k"}}, {}, false},
      {"Codex: nothing", "codex", {{"ANTHROPIC_API_KEY", "k"}}, {}, false},
      {"Codex: key", "codex", {{"Openai_Api_Key", "k"}}, {}, true},
      {"Codex: blank key", "codex", {{"OPENAI_API_KEY", ""}}, {}, false},
      {"Codex: auth file", "codex", {}, {{".codex/auth.json", "{}"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per case keeps the files of one row from signing in the next.
    platform::testing::TempDir home;
    for (const auto& [file, content] : c.files) write_file(home.path() / file, content);
    ProviderInfo info;
    info.provider = *ProviderId::parse(c.provider);
    info.installed = true;
    EXPECT_EQ(signed_in(info, c.env, home.path()), c.want);
    info.installed = false;
    EXPECT_EQ(signed_in(info, c.env, home.path()), std::nullopt);
  }
  ProviderInfo acp;
  acp.provider = *ProviderId::parse("gemini");
  acp.installed = true;
  // The key belongs to Claude, so an ACP agent must ignore it and stay unknown.
  EXPECT_EQ(signed_in(acp, {{"ANTHROPIC_API_KEY", "k"}}, "/"), std::nullopt);
}

// Both callbacks refer to the locals here, so changing now and jpeg_bytes between calls steers the
// check without waiting. The counter tells a new capture from a reused result, which the returned
// value alone cannot.
TEST(ScreenCaptureCheck, CapturesAtMostEveryFifteenSeconds) {
  auto now = std::chrono::steady_clock::now();
  std::optional<std::size_t> jpeg_bytes = 2000;
  int captures = 0;
  ScreenCaptureCheck check(
      [&](unsigned display, unsigned width) {
        EXPECT_EQ(display, 1u);
        EXPECT_EQ(width, 320u);
        ++captures;
        return jpeg_bytes;
      },
      [&] { return now; });
  struct Step {
    std::string_view name;
    std::chrono::seconds advance;
    std::optional<std::size_t> bytes;
    bool want;
    int captures;
  };
  // Each advance adds to the one before, so the clock reads 0, 5, 20, 10, 40, 55 and 70 seconds.
  // At 5 the 900 bytes go unseen because the result from 0 is reused. At 10 the stored time is 20,
  // the difference is -10, and the old false stays although 1025 bytes would pass. At 55 the last
  // test was at 40, exactly 15 seconds ago, so a capture runs.
  const Step steps[] = {
      {"first call captures", 0s, 2000, true, 1},
      {"5 s later: reused", 5s, 900, true, 1},
      {"20 s later: again", 15s, 900, false, 2},
      {"clock went back: reused", -10s, 1025, false, 2},
      {"exactly 1025 bytes", 30s, 1025, true, 3},
      {"exactly 1024 bytes", 15s, 1024, false, 4},
      {"failed capture", 15s, std::nullopt, false, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    now += step.advance;
    jpeg_bytes = step.bytes;
    EXPECT_EQ(check.works(), step.want);
    EXPECT_EQ(captures, step.captures);
  }
}

// Members are built in the order of their declaration, not of the initializer list: dir_ has to
// come first because the paths and the store start from it, and home_ before the variable that
// takes its text.
class SetupStatusTest : public ::testing::Test {
 protected:
  SetupStatusTest() : home_var_("HOME", home_.string()), profile_var_("USERPROFILE", std::nullopt),
                      xdg_var_("XDG_CONFIG_HOME", std::nullopt) {
    // The tests use bin_ as the whole PATH, so a program needed from there must be linked in. Git
    // is left out on purpose of this shared setup and linked by the test that expects it.
    fs::create_directories(bin_);
    fs::create_symlink("/usr/bin/python3", bin_ / "python3");
  }
  // Waits for the pool's threads while the store and the folders still exist; members are
  // destroyed after this body.
  ~SetupStatusTest() override { pool_.join(); }

  // Detection has finished when this returns, so status() can list the results at once. The
  // callback holds its own copy of env and stays valid after the call.
  std::unique_ptr<Providers> detected(ProviderTables tables, platform::Environment env) {
    auto providers = std::make_unique<Providers>(std::move(tables), store_, pool_.get_executor(),
                                                 [env] { return env; });
    providers->detect_blocking();
    return providers;
  }

  platform::testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path home_ = dir_.path() / "home";
  testing::ScopedVariable home_var_, profile_var_, xdg_var_;
  store::Store store_ = *store::Store::open(dir_.path() / "yarro-wells.db");
  asio::thread_pool pool_{2};
  ScreenCaptureCheck capture_{[](unsigned, unsigned) { return std::optional<std::size_t>(5000); }};
};

TEST_F(SetupStatusTest, WritesEveryKeyInOrderWithItsFallbacks) {
  // Paths that lead nowhere make both built-in programs count as not installed.
  ProviderTables none;
  none.claude.binary = "/nonexistent/claude";
  none.codex.binary = "/nonexistent/codex";
  auto providers = detected(none, {{"PATH", bin_.string()}});
  ScreenCaptureCheck no_capture([](unsigned, unsigned) { return std::optional<std::size_t>(); });
  // Every source here is blank or failing: the invite of spaces must become null, the failed count
  // 0 and the empty capture false.
  auto status = setup::status({.providers = *providers,
                               .ios_invite_url = "  \t ",
                               .paired_devices = [] { return Result<std::uint64_t>(fail("store is gone")); },
                               .capture = no_capture});
  const std::string text = json::to_text(status);
  // Every provider, the catalog's agents that are not installed too.
  const std::pair<std::string_view, std::string_view> agents[] = {
      {"jcode", "jcode"},   {"gemini", "Gemini CLI"},  {"opencode", "OpenCode"},       {"goose", "goose"},
      {"qwen", "Qwen Code"}, {"kimi", "Kimi CLI"},     {"copilot", "GitHub Copilot"}, {"cursor", "Cursor"},
      {"cline", "Cline"},   {"auggie", "Auggie"},      {"droid", "Factory Droid"}};
  // Each entry starts with a comma because it is appended after the Codex entry.
  std::string catalog;
  for (const auto& [id, name] : agents)
    catalog += R"(,{"provider":")" + std::string(id) + R"(","name":")" + std::string(name) +
               R"(","installed":false,"version":null,"signed_in":null})";
  // Stops at the opening quote of app_path, since the test program's own path differs between
  // machines. The text after the path is checked as a suffix and the path by itself below.
  const std::string want_prefix =
      R"({"accessibility":true,"screen_recording":true,"screen_capture_works":false,"full_disk_access":true,)"
      R"("automation":true,"providers":[{"provider":"claude","name":null,"installed":false,"version":null,)"
      R"("signed_in":null},{"provider":"codex","name":null,"installed":false,"version":null,"signed_in":null})" +
      catalog + R"(],"ios_invite_url":null,"paired_devices":0,"ready":false,"managed":false,"app_path":")";
  EXPECT_EQ(text.substr(0, want_prefix.size()), want_prefix);
  EXPECT_TRUE(text.ends_with(R"(","platform":"linux","git":false,"update":{"current":"","enabled":false,"status":"idle",)"
                            R"("latest":null,"checked_at":null,"message":null,"requested":false},)"
                             R"("restart_needed":false,"restarting":false,"restart_tried":false})"))
      << text;
  ASSERT_TRUE(status.app_path);
  EXPECT_EQ(fs::path(*status.app_path), fs::read_symlink("/proc/self/exe"));
}

TEST_F(SetupStatusTest, ReadinessSignInTaskAndGitComeFromTheSystem) {
  // The two built-in fakes are found through PATH, while the ACP agent lies outside it and is
  // reached by its full path. All stay on disk for the whole test; the tables of each case decide
  // which are detected.
  testing::install_fake(bin_, "claude");
  testing::install_fake(bin_, "codex");
  const fs::path acp = testing::install_fake(dir_.path() / "tools", "acp-agent");
  // Applies to all rows, so Codex is signed in wherever it is installed.
  write_file(home_ / ".codex/auth.json", "{}");
  // Its presence is what makes managed true here; the test above has no such file and expects
  // false.
  write_file(home_ / ".config/systemd/user/yarro-wells.service", "[Unit]\n");
  fs::create_symlink("/usr/bin/git", bin_ / "git");

  struct Case {
    std::string_view name;
    bool claude, codex, acp;
    platform::Environment extra;
    bool ready;
  };
  // The ACP row is ready with unknown sign-in, whereas Claude Code without a key is a definite no
  // and leaves the setup not ready.
  const Case cases[] = {
      {"only an ACP agent", false, false, true, {}, true},
      {"Claude Code signed out", true, false, false, {}, false},
      {"Claude Code with a key", true, false, false, {{"ANTHROPIC_API_KEY", "k"}}, true},
      {"Codex signed in", false, true, false, {}, true},
      {"nothing installed", false, false, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderTables tables;
    // A binary path that does not exist hides the fake lying in bin_.
    if (!c.claude) tables.claude.binary = "/nonexistent";
    if (!c.codex) tables.codex.binary = "/nonexistent";
    if (c.acp) tables.acp = {{.id = "mine", .command = acp.string()}};
    platform::Environment env{{"PATH", bin_.string()}};
    env.insert(c.extra.begin(), c.extra.end());
    auto providers = detected(tables, env);
    std::uint64_t phones = 3;
    auto status = setup::status({.providers = *providers,
                                 .ios_invite_url = " https://example.invalid/i ",
                                 .paired_devices = [&] { return Result<std::uint64_t>(phones); },
                                 .capture = capture_});
    EXPECT_EQ(status.ready, c.ready);
    // Claude, Codex and the 11 catalog agents make 13; the configured ACP agent is appended as
    // number 14, at index 13.
    ASSERT_EQ(status.providers.size(), c.acp ? 14u : 13u);
    // The one row with extra variables is the one that gives Claude a key, so "not empty" stands
    // for signed in.
    EXPECT_EQ(status.providers[0].signed_in, c.claude ? std::optional(!c.extra.empty()) : std::nullopt);
    EXPECT_EQ(status.providers[1].signed_in, c.codex ? std::optional(true) : std::nullopt);
    if (c.acp) {
      EXPECT_EQ(status.providers[13].provider, "mine");
      EXPECT_EQ(status.providers[13].version, "fake-acp 1.0.0");
      EXPECT_EQ(status.providers[13].signed_in, std::nullopt);
    }
    EXPECT_EQ(status.ios_invite_url, "https://example.invalid/i");
    EXPECT_EQ(status.paired_devices, 3u);
    EXPECT_TRUE(status.managed);
    EXPECT_EQ(status.git, true);
    EXPECT_EQ(status.screen_capture_works, true);
  }
}

}  // namespace
}  // namespace yw::agent::setup

/*
 * Checks the program search against throwaway home folders and the version probe against a fake
 * agent program. The search tests build files and links on disk, then compare the returned path
 * with the expected one. The probe tests steer the fake agent through environment variables, and
 * the hang test reads its log to learn which processes must be gone.
 */
#include "agent/detect.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent/env.hpp"
#include "platform/test_support.hpp"

namespace yw::agent::detect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Permissions come last because a file with just the read bit could not be opened for writing. The
// search tests look at the file without running it.
void make_program(const fs::path& path, bool executable = true) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is written before the
  // permissions change.
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
}

// A symlink can be made before its target exists, but the search resolves links, so the target
// must be there by the time find_cli runs.
void make_link(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// A temporary home with ~/.local/bin and two PATH folders.
struct Machine {
  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // it is destroyed after them.
  platform::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path local_bin = home / ".local" / "bin";
  fs::path path1 = dir.path() / "path1";
  fs::path path2 = dir.path() / "path2";
  // Holds just HOME and PATH, so programs installed on the real machine cannot affect a result.
  // The PATH folders do not exist until a case puts a program there.
  platform::Environment env{{"HOME", home.string()},
                            {"PATH", path1.string() + ":" + path2.string()}};
};

TEST(FindCli, SearchesTheUsualPlacesInOrder) {
  // The paths are functions of the Machine because they are known only once its temporary folder
  // exists.
  struct Case {
    std::string_view name;
    std::string_view provider;
    std::function<void(Machine&)> setup;
    std::function<std::optional<fs::path>(Machine&)> configured;
    std::function<std::optional<fs::path>(Machine&)> want;
  };
  // Serves both as "nothing configured" and as "nothing expected".
  auto none = [](Machine&) -> std::optional<fs::path> { return std::nullopt; };
  const Case cases[] = {
      {"configured path that is missing: no search", "claude",
       [](Machine& m) { make_program(m.path1 / "claude"); },
       [](Machine& m) { return m.dir.path() / "missing"; }, none},
      {"configured path that exists", "codex", [](Machine& m) { make_program(m.dir.path() / "mine", false); },
       [](Machine& m) { return m.dir.path() / "mine"; }, [](Machine& m) { return m.dir.path() / "mine"; }},
      {"a file in ~/.local/bin before PATH", "claude",
       [](Machine& m) {
         // The program is placed in both locations, so the result shows which one wins.
         make_program(m.local_bin / "claude");
         make_program(m.path1 / "claude");
       },
       none, [](Machine& m) { return m.local_bin / "claude"; }},
      {"a Claude Code link into its versions folder, as the link", "claude",
       [](Machine& m) {
         // The version entry is itself the program file, so its parent is the versions folder that
         // home_bin_candidate accepts.
         make_program(m.home / ".local/share/claude/versions/2.1.0");
         make_link(m.home / ".local/share/claude/versions/2.1.0", m.local_bin / "claude");
         make_program(m.path1 / "claude");
       },
       none, [](Machine& m) { return m.local_bin / "claude"; }},
      {"a Codex link out of ~/.local/bin counts only on PATH", "codex",
       [](Machine& m) {
         // The link goes into the very folder that is accepted for Claude Code, which proves the
         // exception does not extend to Codex. The search then falls to path2, whose link is
         // returned resolved.
         make_program(m.home / ".local/share/claude/versions/codex");
         make_link(m.home / ".local/share/claude/versions/codex", m.local_bin / "codex");
         make_program(m.dir.path() / "real" / "codex");
         make_link(m.dir.path() / "real" / "codex", m.path2 / "codex");
       },
       none, [](Machine& m) { return m.dir.path() / "real" / "codex"; }},
      {"not executable anywhere", "codex",
       [](Machine& m) {
         // Both files exist but lack the execute bit, so existence alone must not be enough when
         // no path is configured.
         make_program(m.local_bin / "codex", false);
         make_program(m.path1 / "codex", false);
       },
       none, none},
      {"editor extensions: lowest version that has the program, .vscode first", "claude",
       [](Machine& m) {
         // 2.0.0 has the folder but no program and is passed over. 2.1.0 then beats 2.2.0 by sort
         // order, and beats 1.0.0 because .cursor comes after .vscode. The last folder lacks the
         // expected prefix.
         fs::create_directories(m.home / ".vscode/extensions/anthropic.claude-code-2.0.0");
         make_program(m.home / ".vscode/extensions/anthropic.claude-code-2.1.0/resources/native-binary/claude");
         make_program(m.home / ".vscode/extensions/anthropic.claude-code-2.2.0/resources/native-binary/claude");
         make_program(m.home / ".cursor/extensions/anthropic.claude-code-1.0.0/resources/native-binary/claude");
         make_program(m.home / ".vscode/extensions/other.claude-code-0.1/resources/native-binary/claude");
       },
       none,
       [](Machine& m) {
         return m.home / ".vscode/extensions/anthropic.claude-code-2.1.0/resources/native-binary/claude";
       }},
      {"a catalog ACP agent by its program name", "cursor",
       [](Machine& m) { make_program(m.path2 / "cursor-agent"); }, none,
       [](Machine& m) { return m.path2 / "cursor-agent"; }},
      {"an unknown ACP agent", "nobody", [](Machine& m) { make_program(m.path1 / "nobody"); }, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Machine per case keeps files of one case from answering another.
    Machine m;
    c.setup(m);
    // Paths compare as text, so where find_cli resolves links the temporary folder's own path must
    // contain none.
    EXPECT_EQ(find_cli(c.provider, c.configured(m), m.env), c.want(m));
  }
}

// The bare PATH does not list npm's folder, so the first lookup fails. provider_path reads the
// prefix from .npmrc, expands ~/ with HOME and appends its bin folder, so the second succeeds.
TEST(FindCli, FindsNpmGlobalProgramsThroughTheProviderPath) {
  Machine m;
  make_program(m.home / ".npm-global/bin/codex");
  std::ofstream(m.home / ".npmrc") << "prefix=~/.npm-global\n";
  EXPECT_EQ(find_cli("codex", std::nullopt, m.env), std::nullopt);
  EXPECT_EQ(find_cli("codex", std::nullopt, env::provider_path(m.env)),
            m.home / ".npm-global/bin/codex");
}

class CliVersion : public ::testing::Test {
 protected:
  // merge keeps entries that already exist, so extra can add names but cannot replace PATH, the
  // log or the script. It is taken by value because merge moves entries out of it.
  platform::Environment fake(std::string script, platform::Environment extra = {}) {
    platform::Environment env{{"PATH", "/usr/bin:/bin"},
                              {"FAKE_AGENT_LOG", log_.string()},
                              {"FAKE_AGENT_SCRIPT", std::move(script)}};
    env.merge(extra);
    return env;
  }
  platform::testing::TempDir dir_;
  // Built from dir_, so it must be declared after it.
  fs::path log_ = dir_.path() / "agent.log";
};

TEST_F(CliVersion, TakesTheTrimmedFirstLineOfASuccessfulRun) {
  struct Case {
    std::string_view name;
    platform::Environment env;
    std::optional<std::string> want;
  };
  // Spaces alone give an empty string, while no output and a failed exit give nothing. The doubled
  // backslash passes the two characters backslash and n to the fake agent, not a line break.
  const Case cases[] = {
      {"claude mode", fake("", {{"FAKE_AGENT_MODE", "claude"}}), "2.1.0 (Claude Code)"},
      {"codex mode", fake("", {{"FAKE_AGENT_MODE", "codex"}}), "codex-cli 0.50.0"},
      {"carriage return and spaces", fake("", {{"FAKE_AGENT_VERSION", "  1.2.3 \r"}}), "1.2.3"},
      {"first line only", fake("", {{"FAKE_AGENT_VERSION", "1.0\\nbuilt today"}}), "1.0"},
      {"only spaces", fake("", {{"FAKE_AGENT_VERSION", "   "}}), ""},
      {"failed exit", fake("send 1.0\nexit 1"), std::nullopt},
      {"no output", fake("exit 0"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli_version(YW_FAKE_AGENT, c.env), c.want);
  }
  // A program that cannot be started ends the same way as a failed run: nothing, with no
  // exception.
  EXPECT_EQ(cli_version("/nonexistent/claude", fake("")), std::nullopt);
}

// The script starts a further process and sleeps for 60 seconds, so a return between 1 and 4
// seconds can only come from the limit.
TEST_F(CliVersion, KillsAProbeThatHangsAtItsLimit) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(cli_version(YW_FAKE_AGENT, fake("spawn group\nsleep 60"), 1s), std::nullopt);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  // The first log line carries the agent's own process id, the second that of the process it
  // spawned.
  std::ifstream log(log_);
  std::string first, second;
  std::getline(log, first);
  std::getline(log, second);
  auto pid_at = first.find("\"pid\": ");
  auto grandchild_at = second.find("\"grandchild\": ");
  // These must stop the test: adding an offset to npos would wrap round and read a number from the
  // wrong place.
  ASSERT_NE(pid_at, std::string::npos);
  ASSERT_NE(grandchild_at, std::string::npos);
  // 7 is the length of the searched key with its quotes, colon and space, as 14 is below. stoul
  // stops at the first character that is not a digit, so the rest of the line does no harm.
  EXPECT_TRUE(platform::testing::gone(std::stoul(first.substr(pid_at + 7))));
  // The agent itself must be gone when cli_version returns; its child is allowed up to 5 seconds
  // more.
  EXPECT_TRUE(platform::testing::gone_within(std::stoul(second.substr(grandchild_at + 14)), 5s));
}

}  // namespace
}  // namespace yw::agent::detect

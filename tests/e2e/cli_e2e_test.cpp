// The command line as a user meets it: exit statuses, what goes to which stream, and what
// the data folder holds afterwards.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "program.hpp"
#include "service.hpp"

namespace yw::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the program once per case in an environment of its own and compares its exit status, both
// output streams and the files it leaves with exact expectations. A test either calls `run_with`
// for a plain run, or takes a `Launch` from `launch`, changes its variables, working folder or
// terminal, and passes it to `run`. Both ways start from `env`, which keeps the home folder and
// the data folder inside the test's temporary folder. Configuration has to be written before the
// launch that should read it.
class Cli : public ::testing::Test {
 protected:
  // Only named here, not created: tests check whether the program made it, and `write_config`
  // creates it when a file must be there first.
  fs::path data() const { return temp_.path() / "data"; }
  Launch launch(std::vector<std::string> args) const {
    Launch l;
    l.args = std::move(args);
    l.env = env();
    return l;
  }
  Ran run_with(std::vector<std::string> args, std::string input = {}) {
    Launch l = launch(std::move(args));
    l.input = std::move(input);
    return run(l);
  }
  // The values are optional so that a test can put none in place of one, as the home folder
  // default case does. HOME is set as well, so that this fallback also lands in the temporary
  // folder.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", temp_.path().string()}, {"YARRO_WELLS_HOME", data().string()}};
  }
  void write_config(std::string_view text) {
    // An output stream creates the file but not its folder, so the folder comes first. The stream
    // is a temporary that closes at the end of its statement, so the text is on disk before a
    // program starts.
    fs::create_directories(data());
    std::ofstream(data() / "config.toml") << text;
  }

  // GoogleTest builds a new fixture for each test, so tests share no files; the cases looped over
  // within one test do.
  TempDir temp_;
};

TEST_F(Cli, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // A plain string converts to an equality matcher, so "yarro-wells 1.0.0\n" allows no text
    // before or after it, while `HasSubstr` leaves the rest open.
    int status;
    ::testing::Matcher<std::string> out, err;
  };
  const Case cases[] = {
      {{"--version"}, 0, "yarro-wells 1.0.0\n", ""},
      {{"-V"}, 0, "yarro-wells 1.0.0\n", ""},
      {{"--help"}, 0,
       AllOf(HasSubstr("Usage: yarro-wells [COMMAND]"), HasSubstr("  set-password  "), Not(HasSubstr("permissions")),
             Not(HasSubstr("mcp"))),
       ""},
      {{"help", "mcp"}, 0, AllOf(HasSubstr("--read-only"), Not(HasSubstr("approval"))), ""},
      {{"permissions", "--help"}, 0,
       "Linux needs no privacy grants for Yarro Wells: this command only says so\n\n"
       "Usage: yarro-wells permissions\n\nOptions:\n  -h, --help  Print help\n",
       ""},
      {{"nonsense"}, 2, "", AllOf(StartsWith("error: unrecognized subcommand 'nonsense'"), HasSubstr("Usage:"))},
      {{"serve", "--version"}, 2, "", StartsWith("error: unexpected argument '--version' found")},
      {{"mcp", "--approval-handle"}, 2, "", HasSubstr("a value is required for '--approval-handle")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran ran = run_with(c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_THAT(ran.out, c.out);
    EXPECT_THAT(ran.err, c.err);
  }
  // Help, version and usage errors run before the data folder is prepared.
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Cli, PermissionsRefusesOnStandardErrorOnly) {
  Ran ran = run_with({"permissions"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Error: Linux needs no privacy grants for Yarro Wells\n");
}

// A data folder that cannot be made ends the command with the system's own error.
TEST_F(Cli, DataFolderErrorsAreTheSystemsOwn) {
  std::ofstream(temp_.path() / "a-file") << "x";
  // `permissions` ends with status 1 even when the folder is fine, so the status proves little
  // here. The exact text shows that the folder is prepared before the command gives its own
  // refusal.
  const struct {
    fs::path folder;
    std::string err;
  } cases[] = {
      {"/proc/nope", "Error: No such file or directory\n"},
      {temp_.path() / "a-file", "Error: File exists\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Launch l = launch({"permissions"});
    l.env["YARRO_WELLS_HOME"] = c.folder.string();
    Ran ran = run(l);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
}

TEST_F(Cli, HiddenCommandAndOptionAreAccepted) {
  // The reply's keys come in alphabetical order, not in the order of the request, and the
  // comparison below is exact.
  Ran ran = run_with({"mcp", "--read-only", "--approval-handle", "h-1"}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_FALSE(fs::exists(data() / "config.toml")) << "mcp reads the configuration but never writes it";
}

// With a service manager that refuses to start the unit, the default action starts the
// service itself and opens the setup page; `uninstall` then ends that service again.
TEST_F(Cli, NoCommandRunsTheDefaultActionInsteadOfHelp) {
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "systemctl") << "#!/bin/sh\ncase \"$2\" in start) exit 1;; esac\nexit 0\n";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" > '" << (temp_.path() / "opened").string() << "'\n";
  // Files written through a stream are not executable, and a PATH search would pass them over.
  for (const char* name : {"systemctl", "xdg-open"}) fs::permissions(bin / name, fs::perms::owner_all);
  write_config("listen = \"127.0.0.1:" + std::to_string(free_port()) + "\"\n");
  Launch action = launch({});
  action.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  Ran ran = run(action);
  EXPECT_EQ(ran.out, "");
  EXPECT_THAT(ran.err, Not(HasSubstr("Usage:")));
  EXPECT_TRUE(fs::is_directory(data()));
  action.args = {"uninstall"};
  EXPECT_EQ(run(action).status, 0);
}

TEST_F(Cli, DataFolderIsCreatedPrivateWithItsParents) {
  struct Case {
    std::string_view name;
    std::optional<std::string> home;  // YARRO_WELLS_HOME
    fs::path want;                    // relative to the temporary folder
  };
  const Case cases[] = {
      {"nested YARRO_WELLS_HOME", (temp_.path() / "a" / "b" / "c").string(), "a/b/c"},
      {"home folder default", std::nullopt, ".yarro-wells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l = launch({"permissions"});
    l.env["YARRO_WELLS_HOME"] = c.home;
    Ran ran = run(l);
    EXPECT_EQ(ran.status, 1);
    fs::path made = temp_.path();
    // Iterating a path gives its components, so "a/b/c" checks a, then a/b, then a/b/c: parents
    // must be as private as the last folder.
    for (const fs::path& part : c.want) {
      made /= part;
      struct stat st {};
      ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
      // The mask drops the file type bits, leaving the permissions to compare with 0700.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
  }
}

TEST_F(Cli, AnEmptyDataFolderVariableKeepsTheFilesInTheWorkingFolder) {
  const fs::path work = temp_.path() / "work";
  fs::create_directories(work);
  Launch l = launch({"set-password", "--stdin"});
  l.env["YARRO_WELLS_HOME"] = "";
  l.cwd = work;
  l.input = "a long enough password\n";
  Ran ran = run(l);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(fs::exists(work / "yarro-wells.db"));
  // HOME still points at the temporary folder, so a fall back to the home default would show here.
  EXPECT_FALSE(fs::exists(temp_.path() / ".yarro-wells"));
}

TEST_F(Cli, InvalidConfigurationIsReportedWithItsCause) {
  write_config("listen = \"127.0.0.1:7878\"\nsession_days = -1\n");
  for (const char* command : {"mcp", "serve"}) {
    SCOPED_TRACE(command);
    Ran ran = run_with({command});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_THAT(ran.err, StartsWith("Error: invalid " + (data() / "config.toml").string() +
                                    "\n\nCaused by:\n    TOML parse error at line 2, column 16\n"));
    EXPECT_THAT(ran.err, HasSubstr("\n    invalid value: integer `-1`, expected u32\n"));
  }
}

TEST_F(Cli, ServeLogsToTheFileOnlyWithoutATerminal) {
  // An invalid file stops serve right after logging is set up.
  write_config("nope = 1\n");
  Ran piped = run_with({"serve"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_TRUE(fs::exists(data() / "daemon.log"));

  // The first run left this file, so it has to go before its absence can say anything about the
  // second run.
  fs::remove(data() / "daemon.log");
  Launch l = launch({"serve"});
  l.stderr_on_terminal = true;
  Ran in_terminal = run(l);
  EXPECT_EQ(in_terminal.status, 1);
  EXPECT_THAT(in_terminal.terminal, HasSubstr("Error: invalid "));
  EXPECT_FALSE(fs::exists(data() / "daemon.log"));
}

TEST_F(Cli, SetPasswordFromStandardInputMustBeUtf8) {
  // The byte e9 opens a three-byte sequence in UTF-8, and the newline after it cannot continue
  // one.
  Ran ran = run_with({"set-password", "--stdin"}, "caf\xe9\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Error: stream did not contain valid UTF-8\n");
}

TEST_F(Cli, SetPasswordPromptsWithoutEchoAndNeedsTheSameTextTwice) {
  Ran no_terminal = run_with({"set-password"});
  EXPECT_EQ(no_terminal.status, 1);
  EXPECT_EQ(no_terminal.err,
            "Error: no terminal to type the password into; run this in a terminal, or pipe it in with `--stdin`\n");

  Launch l = launch({"set-password"});
  l.terminal = true;
  l.steps = {{"New panel password: ", "first-secret-1\n"}, {"Repeat: ", "other-secret-2\n"}};
  Ran typed = run(l);
  EXPECT_EQ(typed.status, 1);
  EXPECT_EQ(typed.err, "Error: passwords do not match\n");
  // Shows that the terminal's text was captured, without which the absence of the passwords below
  // would prove nothing.
  EXPECT_THAT(typed.terminal, HasSubstr("Repeat: "));
  EXPECT_THAT(typed.terminal, AllOf(Not(HasSubstr("first-secret")), Not(HasSubstr("other-secret"))));
  EXPECT_EQ(typed.out, "");
  EXPECT_TRUE(typed.echo_after);
}

TEST_F(Cli, CtrlCAtThePasswordPromptLeavesTheTerminalEchoing) {
  struct Case {
    std::string_view name;
    std::vector<TerminalStep> steps;
  };
  const Case cases[] = {
      {"at the first prompt", {{"New panel password: ", "\x03"}}},
      {"at the second prompt", {{"New panel password: ", "first-secret-1\n"}, {"Repeat: ", "\x03"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l = launch({"set-password"});
    l.terminal = true;
    l.steps = c.steps;
    Ran ran = run(l);
    // Restoring the echo must not swallow the interrupt: the program has to end by the signal, not
    // by an ordinary exit.
    EXPECT_TRUE(ran.signalled);  // still ended by the interrupt
    EXPECT_TRUE(ran.echo_after);
  }
}

}  // namespace
}  // namespace yw::e2e

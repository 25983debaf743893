/*
 * Runs parse on literal argument lists and compares the outcome with a short form of the command
 * or with the printed text. Successful parses, usage errors and help or version output are tested
 * apart, since a result holds either a Cli or a Stop. Help texts are compared in full, so a change
 * to wording, order or column spacing in the command table must be matched here. Error cases look
 * for parts of the message, plus the closing hint.
 */
#include "daemon/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace yw::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The vector is held by value for the length of the call because parse takes only a span of it.
// The result owns its strings, so it can outlive the arguments.
std::variant<Cli, Stop> run(std::vector<std::string> args) { return parse(args); }

TEST(CliParse, GivesTheCommandAndItsOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // a short form of the parsed command
  };
  // Reduces a command and its options to one string, so that a single comparison covers both. A
  // new alternative in Command needs a branch in the visitor, which otherwise would reach its end
  // without returning a string.
  auto form = [](const Cli& cli) -> std::string {
    // An empty command is the default action, which both no arguments and a lone "--" produce.
    if (!cli.command) return "default";
    return std::visit(
        [](const auto& c) -> std::string {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Serve>) return "serve";
          if constexpr (std::is_same_v<T, Open>) return "open";
          if constexpr (std::is_same_v<T, SetPassword>) return c.from_stdin ? "set-password stdin" : "set-password";
          if constexpr (std::is_same_v<T, Install>) return "install";
          if constexpr (std::is_same_v<T, Uninstall>) return "uninstall";
          if constexpr (std::is_same_v<T, Permissions>) return "permissions";
          if constexpr (std::is_same_v<T, Mcp>)
            return std::string("mcp") + (c.read_only ? " ro" : "") +
                   (c.approval_handle ? " handle=" + *c.approval_handle : "");
        },
        *cli.command);
  };
  // The handle is given both as a separate argument and after "=", and the lone "-" shows that it
  // is taken as a value, not as an option.
  const Case cases[] = {
      {{}, "default"},
      {{"--"}, "default"},
      {{"serve"}, "serve"},
      {{"open"}, "open"},
      {{"set-password"}, "set-password"},
      {{"set-password", "--stdin"}, "set-password stdin"},
      {{"install"}, "install"},
      {{"uninstall"}, "uninstall"},
      {{"permissions"}, "permissions"},
      {{"mcp"}, "mcp"},
      {{"mcp", "--read-only", "--approval-handle", "h1"}, "mcp ro handle=h1"},
      {{"mcp", "--approval-handle=h2"}, "mcp handle=h2"},
      {{"mcp", "--approval-handle", "-"}, "mcp handle=-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = run(c.args);
    // The Stop is read only if the assertion fails, because the streamed message isn't evaluated
    // otherwise; on success std::get<Stop> would throw.
    ASSERT_TRUE(std::holds_alternative<Cli>(got)) << std::get<Stop>(got).err;
    EXPECT_EQ(form(std::get<Cli>(got)), c.want);
  }
}

TEST(CliParse, UsageErrorsEndWithStatusTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  };
  // The newline after "serve" in the expected usage proves that no "[OPTIONS]" follows for a
  // command without options. An empty usage matches any text, so those rows check the message
  // alone.
  const Case cases[] = {
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'", "Usage: yarro-wells [COMMAND]"},
      {{"--bogus"}, "error: unexpected argument '--bogus' found", "Usage: yarro-wells [COMMAND]"},
      {{"serve", "now"}, "error: unexpected argument 'now' found", "Usage: yarro-wells serve\n"},
      {{"serve", "-V"}, "error: unexpected argument '-V' found", "Usage: yarro-wells serve\n"},
      {{"set-password", "--stdin", "--stdin"}, "error: the argument '--stdin' cannot be used multiple times",
       "Usage: yarro-wells set-password [OPTIONS]"},
      {{"set-password", "--stdin=yes"}, "error: unexpected value 'yes' for '--stdin' found", ""},
      {{"mcp", "--approval-handle"},
       "error: a value is required for '--approval-handle <APPROVAL_HANDLE>' but none was supplied",
       "Usage: yarro-wells mcp [OPTIONS]"},
      {{"mcp", "--approval-handle", "--read-only"}, "error: a value is required for '--approval-handle", ""},
      {{"help", "nothing"}, "error: unrecognized subcommand 'nothing'", "Usage: yarro-wells help [COMMAND]..."},
      {{"open", "--", "--help"}, "error: unexpected argument '--help' found", ""},
      {{"\xff"}, "error: invalid UTF-8 was detected in one or more arguments", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = run(c.args);
    ASSERT_TRUE(std::holds_alternative<Stop>(got));
    const Stop& stop = std::get<Stop>(got);
    EXPECT_EQ(stop.status, 2);
    // Nothing may reach standard output on an error, so a caller that captures the output never
    // mistakes a usage message for a result.
    EXPECT_EQ(stop.out, "");
    EXPECT_THAT(stop.err, HasSubstr(c.message));
    EXPECT_THAT(stop.err, HasSubstr(c.usage));
    EXPECT_THAT(stop.err, HasSubstr("For more information, try '--help'."));
  }
}

TEST(CliParse, TopHelpListsVisibleCommandsOnly) {
  // The second column starts two spaces after "set-password", the longest visible name. The hidden
  // commands permissions and mcp must not appear, and "help" comes last.
  const std::string want =
      "Hand this computer to Claude Code and Codex, driven from a web panel\n"
      "\n"
      "Usage: yarro-wells [COMMAND]\n"
      "\n"
      "Commands:\n"
      "  serve         Run the daemon in the foreground (what the systemd user unit runs)\n"
      "  open          Open the panel in the default browser\n"
      "  set-password  Set the panel password (signs every device out)\n"
      "  install       Start at sign-in (Linux: systemd user unit) and start now\n"
      "  uninstall     No longer start at sign-in, and stop the daemon\n"
      "  help          Print this message or the help of the given subcommand(s)\n"
      "\n"
      "Options:\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n";
  // The last list has a command after "-h" and still expects the top help, because the first
  // argument alone decides.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"-h", "serve"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto got = run(args);
    ASSERT_TRUE(std::holds_alternative<Stop>(got));
    EXPECT_EQ(std::get<Stop>(got).status, 0);
    EXPECT_EQ(std::get<Stop>(got).out, want);
    EXPECT_EQ(std::get<Stop>(got).err, "");
  }
}

TEST(CliParse, CommandHelpHidesTheApprovalHandle) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The column width depends on the visible options: "    --stdin" has 11 characters and "-h,
  // --help" has 10, so the latter is followed by 11 - 10 + 2 = 3 spaces. With "    --read-only"
  // (15 characters) that becomes 7.
  const Case cases[] = {
      {{"set-password", "--help"},
       "Set the panel password (signs every device out)\n\nUsage: yarro-wells set-password [OPTIONS]\n\n"
       "Options:\n      --stdin  Read the password from stdin instead of prompting\n  -h, --help   Print help\n"},
      {{"help", "serve"},
       "Run the daemon in the foreground (what the systemd user unit runs)\n\nUsage: yarro-wells serve\n\nOptions:\n"
       "  -h, --help  Print help\n"},
      {{"mcp", "-h"},
       "Serve the computer tools (apps through the accessibility tree) to an agent over MCP on stdio. The "
       "daemon starts this for its agents\n\nUsage: yarro-wells mcp [OPTIONS]\n\nOptions:\n"
       "      --read-only  Offer only the tools that look (for an agent in read-only mode)\n"
       "  -h, --help       Print help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = run(c.args);
    ASSERT_TRUE(std::holds_alternative<Stop>(got));
    EXPECT_EQ(std::get<Stop>(got).status, 0);
    EXPECT_EQ(std::get<Stop>(got).out, c.want);
    // The expected texts already lack the handle; this check still fails if someone updates them
    // to match a help text that shows it.
    EXPECT_THAT(std::get<Stop>(got).out, Not(HasSubstr("approval")));
  }
}

TEST(CliParse, VersionOnlyAtTopLevel) {
  for (const char* flag : {"-V", "--version"}) {
    auto got = run({flag});
    ASSERT_TRUE(std::holds_alternative<Stop>(got));
    EXPECT_EQ(std::get<Stop>(got).status, 0);
    // The version is written out here instead of being taken from kVersion, so raising the
    // program's version means changing this line too.
    EXPECT_EQ(std::get<Stop>(got).out, "yarro-wells 1.0.0\n");
  }
  // After a command name the flag is looked up among that command's options, where it is unknown,
  // so it ends as a usage error with status 2.
  auto sub = run({"mcp", "--version"});
  ASSERT_TRUE(std::holds_alternative<Stop>(sub));
  EXPECT_EQ(std::get<Stop>(sub).status, 2);
}

}  // namespace
}  // namespace yw::cli

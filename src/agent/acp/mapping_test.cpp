/*
 * Checks the mapping functions with GoogleTest, mostly through tables that pair a JSON input with
 * the wanted result. J parses the input text, the loop at the end of a table test calls one
 * function per row, and SCOPED_TRACE adds the row to a failure message so that the other rows
 * still run and can be told apart. To cover a new case, add a row; the loops need no change.
 */
#include "agent/acp/mapping.hpp"

#include <gtest/gtest.h>

namespace yw::agent::acp {
namespace {

namespace tool = protocol::tool;
namespace decision = protocol::decision;
using protocol::AccessMode;
using protocol::ToolDetail;

// A parse failure is recorded without stopping the test, and a default value is returned so that
// the caller can go on; the streamed text shows which input was malformed.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *std::move(v) : json::Value();
}

// Covers the fallback order for each kind: the specific field first, then its alternatives, then
// the title. Several rows supply two candidates at once, since only then does the result show
// which of them has priority.
TEST(AcpToolCall, DetailByKind) {
  struct Case {
    std::string_view name, kind, call;
    ToolDetail want;
  };
  const Case cases[] = {
      {"execute joins an array command", "execute", R"({"title":"Run","rawInput":{"command":["ls",1,"-la"],"cwd":"/w"}})",
       tool::Shell{.command = "ls -la", .cwd = "/w"}},
      {"execute reads cmd", "execute", R"({"rawInput":{"cmd":"make"}})", tool::Shell{.command = "make"}},
      {"execute falls back to the title", "execute", R"({"title":"Run tests","rawInput":{}})",
       tool::Shell{.command = "Run tests"}},
      {"read from the first location", "read", R"({"locations":[{"path":"/l"}],"rawInput":{"path":"/r"}})",
       tool::Read{.path = "/l"}},
      {"read from the raw input", "read", R"({"locations":[],"rawInput":{"file_path":"/f"}})", tool::Read{.path = "/f"}},
      {"read abs_path last", "read", R"({"rawInput":{"abs_path":"/a","file":"/b"}})", tool::Read{.path = "/b"}},
      {"read without a path", "read", R"({"title":"Read it"})", tool::Read{.path = "Read it"}},
      {"edit with old text", "edit",
       R"({"content":[{"type":"content"},{"type":"diff","path":"f","oldText":"a\n","newText":"b\n"}]})",
       tool::Edit{.path = "f", .diff = "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n"}},
      {"edit without old text writes", "edit", R"({"content":[{"type":"diff","path":"f","newText":"new"}]})",
       tool::Write{.path = "f", .preview = "new"}},
      {"edit whose diff has no path", "edit", R"({"title":"T","content":[{"type":"diff","newText":"x"}]})",
       tool::Edit{.path = "T"}},
      {"fetch", "fetch", R"({"title":"T","rawInput":{"url":"https://u"}})", tool::Fetch{.url = "https://u"}},
      {"search without name", "search", R"({"rawInput":{"pattern":"p"}})", tool::Search{.query = "p", .tool = "search"}},
      {"search with name", "search", R"({"title":"T","name":"grep"})", tool::Search{.query = "T", .tool = "grep"}},
      {"other kind with title", "think", R"({"title":"Thinking"})", tool::Other{.input = "Thinking"}},
      {"other kind shows the raw input", "move", R"({"rawInput":{"to":"x"}})", tool::Other{.input = "{\n  \"to\": \"x\"\n}"}},
      {"other kind with nothing", "switch_mode", R"({"title":""})", tool::Other{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole variant, so the chosen alternative counts as well as its fields: a Write
    // does not equal an Edit with the same path, and an optional field left out of the wanted
    // value must be unset in the result.
    EXPECT_EQ(tool_call(c.kind, J(c.call)), c.want);
  }
}

// Covers which details an update may change and, in the last row, that a Read ignores both a title
// and an exit code.
TEST(AcpToolUpdate, ChangesTheDetail) {
  struct Case {
    std::string_view name;
    ToolDetail before;
    std::string_view update;
    ToolDetail want;
  };
  // Starts with exit code 0, so a row can tell a code that was kept from one that was replaced or
  // cleared.
  const tool::Shell shell{.command = "ls", .exit_code = 0};
  const Case cases[] = {
      {"exit code", shell, R"({"rawOutput":{"exitCode":1}})", tool::Shell{.command = "ls", .exit_code = 1}},
      {"snake case exit code", shell, R"({"rawOutput":{"exit_code":2}})", tool::Shell{.command = "ls", .exit_code = 2}},
      {"a text exit code hides the other", shell, R"({"rawOutput":{"exitCode":"1","exit_code":2}})", shell},
      {"new command", shell, R"({"rawInput":{"command":"pwd"}})", tool::Shell{.command = "pwd", .exit_code = 0}},
      {"a diff replaces any detail", shell, R"({"content":[{"type":"diff","path":"p","newText":"n"}]})",
       tool::Write{.path = "p", .preview = "n"}},
      {"other takes the title", tool::Other{.input = "old"}, R"({"title":"new"})", tool::Other{.input = "new"}},
      {"read stays", tool::Read{.path = "p"}, R"({"title":"new","rawOutput":{"exitCode":1}})", tool::Read{.path = "p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is const and the function takes its detail by value, so it works on a copy of
    // c.before.
    EXPECT_EQ(tool_detail_from_update(c.before, J(c.update)), c.want);
  }
}

// The first row mixes three readable blocks with a diff and an image; the two unreadable items
// must leave no blank lines in the joined text. The next row shows that whitespace alone falls
// through to "rawOutput", and the later ones walk down the choices within it.
TEST(AcpToolUpdate, OutputFromContentElseRawOutput) {
  struct Case {
    std::string_view update;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"content","content":{"type":"text","text":"a"}},{"type":"diff"},
                      {"type":"content","content":{"type":"resource","resource":{"text":"b"}}},
                      {"type":"content","content":{"type":"resource_link","uri":"file:///c"}},
                      {"type":"content","content":{"type":"image"}}]})",
       "a\nb\nfile:///c"},
      {R"({"content":[{"type":"content","content":{"type":"text","text":"  \n"}}],"rawOutput":"raw"})", "raw"},
      {R"({"rawOutput":{"output":"o","stdout":"s"}})", "o"},
      {R"({"rawOutput":{"stdout":"s"}})", "s"},
      {R"({"rawOutput":{"code":1}})", "{\n  \"code\": 1\n}"},
      {R"({"rawOutput":42})", "42"},
      {R"({"rawOutput":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    EXPECT_EQ(apply_tool_call_update(J(c.update)), c.want);
  }
}

// The expected table is spelled out here on its own, one row per kind, so that a change to the
// grouped table in auto_permission shows up as a failure. The rows "Read" and "" check that
// matching is case sensitive and that an empty kind does not hit the unused slots of that table.
TEST(AcpAutoPermission, TableByModeAndKind) {
  enum A { kAllow, kDeny, kAsk };
  struct Row {
    std::string_view kind;
    A read_only, ask, autom, full;
  };
  const Row rows[] = {
      {"read", kAllow, kAllow, kAllow, kAllow},  {"search", kAllow, kAllow, kAllow, kAllow},
      {"think", kAllow, kAllow, kAllow, kAllow}, {"fetch", kAllow, kAllow, kAllow, kAllow},
      {"edit", kDeny, kAsk, kAllow, kAllow},     {"move", kDeny, kAsk, kAsk, kAllow},
      {"delete", kDeny, kAsk, kAsk, kAllow},     {"execute", kAsk, kAsk, kAsk, kAllow},
      {"Read", kAsk, kAsk, kAsk, kAllow},        {"", kAsk, kAsk, kAsk, kAllow},
  };
  for (const Row& r : rows) {
    const std::pair<AccessMode, A> by_mode[] = {
        {AccessMode::kReadOnly, r.read_only}, {AccessMode::kAsk, r.ask}, {AccessMode::kAuto, r.autom},
        {AccessMode::kFull, r.full}};
    for (auto [mode, want] : by_mode) {
      SCOPED_TRACE(::testing::Message() << r.kind << " in mode " << static_cast<int>(mode));
      auto got = auto_permission(mode, r.kind);
      // Stays empty for kAsk, because auto_permission reports "ask the user" as no decision.
      std::optional<protocol::PermissionDecision> expected;
      if (want == kAllow) expected = decision::Allow{.remember = false};
      if (want == kDeny) expected = decision::Deny{};
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(AcpChoosePermissionOption, PrefersTheFirstKindThenTheSecond) {
  // Two options are of kind "allow_once", so the wanted "o1" also proves that the first listed one
  // is taken.
  const AcpPermissionOption all[] = {
      {"o1", "allow_once"}, {"a1", "allow_always"}, {"r1", "reject_once"}, {"o2", "allow_once"}};
  // Offers a single rejecting choice: a denial must fall back to it, while an approval must end as
  // cancelled and not select it.
  const AcpPermissionOption reject_always[] = {{"ra", "reject_always"}};
  struct Case {
    std::string_view name;
    std::span<const AcpPermissionOption> options;
    protocol::PermissionDecision decision;
    std::string_view want;
  };
  const Case cases[] = {
      {"allow once", all, decision::Allow{}, R"({"optionId":"o1","outcome":"selected"})"},
      {"allow and remember", all, decision::Allow{.remember = true}, R"({"optionId":"a1","outcome":"selected"})"},
      {"deny", all, decision::Deny{}, R"({"optionId":"r1","outcome":"selected"})"},
      {"answer allows once", all, decision::Answer{}, R"({"optionId":"o1","outcome":"selected"})"},
      {"deny falls back to reject always", reject_always, decision::Deny{}, R"({"optionId":"ra","outcome":"selected"})"},
      {"allow finds nothing", reject_always, decision::Allow{}, R"({"outcome":"cancelled"})"},
      {"no options", {}, decision::Allow{}, R"({"outcome":"cancelled"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, so the keys in the wanted string must stand in the order in which
    // json::to_text writes them.
    EXPECT_EQ(json::to_text(choose_permission_option(c.options, c.decision)), c.want);
  }
}

// Tests the two triggers apart: the code -32000 with a message that lacks "auth", then "auth" in
// mixed case under another code. The last check has neither and must return the message unchanged.
TEST(AcpRpcError, SignInAdviceForAuthErrors) {
  const std::string advice = "gemini needs you to sign in: run it once in a terminal on this computer, then try again (";
  EXPECT_EQ(rpc_error("gemini", {-32000, "no session"}), advice + "no session)");
  EXPECT_EQ(rpc_error("gemini", {-32603, "Not AUTHenticated"}), advice + "Not AUTHenticated)");
  EXPECT_EQ(rpc_error("gemini", {-32603, "internal error"}), "internal error");
}

// Empty lists must appear as [] and not be left out.
TEST(AcpMcpServers, OneObjectPerServerWithAnEmptyEnv) {
  const McpServerSpec servers[] = {{"computer", "/opt/yw", {"mcp"}, {"click"}}, {"b", "/b", {}, {}}};
  const auto got = mcp_servers_json(servers);
  // An ASSERT, because the checks below index both elements and must not run on a shorter vector.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::to_text(got[0]), R"({"args":["mcp"],"command":"/opt/yw","env":[],"name":"computer"})");
  EXPECT_EQ(json::to_text(got[1]), R"({"args":[],"command":"/b","env":[],"name":"b"})");
}

}  // namespace
}  // namespace yw::agent::acp

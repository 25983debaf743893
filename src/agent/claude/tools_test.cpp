/*
 * Runs the Claude tool summaries on small JSON inputs and compares the results with exact expected
 * values. J parses a literal, the function under test maps it, and the whole value is compared, so
 * a field that a row leaves out must still be at its default. Further tests cover the length
 * limit, the indented JSON text, the attaching of output, content blocks and to-do lists. The
 * tests share no state, so their order does not matter.
 */
#include "agent/claude/tools.hpp"

#include <gtest/gtest.h>

#include "agent/json_helpers.hpp"
#include "json/value.hpp"

namespace yw::agent {
namespace {

namespace tool = protocol::tool;
using protocol::ToolDetail;

// A literal that does not parse is reported and replaced by a default value, so the remaining rows
// still run. ASSERT_TRUE would not compile here, because it needs a function that returns void.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *std::move(v) : json::Value();
}

// Tool names are matched with their case: "bash" is not "Bash" and ends as Other, which carries
// the input as indented JSON with its keys sorted, "a" before "b".
TEST(ClaudeToolDetail, MapsEachToolByName) {
  struct Case {
    std::string_view name, tool, input;
    ToolDetail want;
  };
  // For "mcp__files__read__all" the server ends at the first "__" after the prefix, which leaves
  // "read__all" as the tool. In the MultiEdit row each diff ends in "\n" and the join adds
  // another, hence the blank line between the two. Input of the wrong shape, such as "[1]" for
  // Edit, gives blank fields and no failure.
  const Case cases[] = {
      {"bash without command", "Bash", R"({"description":7})", tool::Shell{}},
      {"bash", "Bash", R"({"command":"ls","description":"list"})", tool::Shell{.command = "ls", .description = "list"}},
      {"read by notebook path", "Read", R"({"notebook_path":"n.ipynb"})", tool::Read{.path = "n.ipynb"}},
      {"file path wins", "Read", R"({"file_path":"a","notebook_path":"b"})", tool::Read{.path = "a"}},
      {"a non-text file path is absent", "Read", R"({"file_path":1,"notebook_path":"b"})", tool::Read{.path = "b"}},
      {"edit of equal texts has an empty diff", "Edit", R"({"file_path":"f","old_string":"x","new_string":"x"})",
       tool::Edit{.path = "f", .diff = ""}},
      {"edit of a non-object", "Edit", "[1]", tool::Edit{.path = "", .diff = ""}},
      {"edit with a change", "Edit", R"({"file_path":"f","old_string":"a\n","new_string":"b\n"})",
       tool::Edit{.path = "f", .diff = "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n"}},
      {"multi edit joins one diff per edit", "MultiEdit",
       R"({"file_path":"f","edits":[{"old_string":"a\n","new_string":"b\n"},{"old_string":"c\n","new_string":"d\n"}]})",
       tool::Edit{.path = "f",
                  .diff = "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-c\n+d\n"}},
      {"multi edit without edits", "MultiEdit", R"({"file_path":"f"})", tool::Edit{.path = "f"}},
      {"notebook edit", "NotebookEdit", R"({"notebook_path":"n","new_source":"x=1"})",
       tool::Edit{.path = "n", .diff = "x=1"}},
      {"write without content", "Write", R"({"file_path":"w"})", tool::Write{.path = "w"}},
      {"grep", "Grep", R"({"pattern":"TODO"})", tool::Search{.query = "TODO", .tool = "grep"}},
      {"glob", "Glob", "{}", tool::Search{.query = "", .tool = "glob"}},
      {"web search", "WebSearch", R"({"query":"q"})", tool::Search{.query = "q", .tool = "web"}},
      {"web fetch", "WebFetch", R"({"url":"https://x"})", tool::Fetch{.url = "https://x"}},
      {"task falls back to prompt", "Task", R"({"prompt":"p"})", tool::SubAgent{.description = "p"}},
      {"agent prefers description", "Agent", R"({"prompt":"p","description":"d"})",
       tool::SubAgent{.description = "d"}},
      {"plan", "ExitPlanMode", R"({"plan":"1. x"})", tool::Plan{.text = "1. x"}},
      {"mcp name with a tool holding __", "mcp__files__read__all", "{}",
       tool::Mcp{.server = "files", .tool = "read__all", .input = "{}"}},
      {"mcp server only", "mcp__files", "null", tool::Mcp{.server = "files"}},
      {"bare mcp__", "mcp__", "null", tool::Mcp{}},
      {"one underscore is no mcp name", "mcp_files", "null", tool::Other{}},
      {"names compare exactly", "bash", R"({"b":1,"a":[]})", tool::Other{.input = "{\n  \"a\": [],\n  \"b\": 1\n}"}},
      {"todo write maps to other", "TodoWrite", "[]", tool::Other{.input = "[]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claude::tool_detail(c.tool, J(c.input)), c.want);
  }
}

// The truncation mark counts towards the limit: it takes 16 bytes ("\n", a three-byte ellipsis and
// 12 ASCII characters), and the preview with the mark is still exactly kToolTextLimit bytes long.
TEST(ClaudeToolDetail, WritePreviewIsCutAtTheLimit) {
  const std::string big(100000, 'x'), exact(kToolTextLimit, 'y');
  json::Value big_input = json::Object{{"file_path", "f"}, {"content", big}};
  auto preview = std::get<tool::Write>(claude::tool_detail("Write", big_input)).preview;
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->size(), kToolTextLimit);
  EXPECT_TRUE(preview->ends_with("\n\xE2\x80\xA6 [truncated]"));
  // Text of exactly the limit comes back whole and unmarked; the cut starts one byte later.
  json::Value exact_input = json::Object{{"file_path", "f"}, {"content", exact}};
  EXPECT_EQ(std::get<tool::Write>(claude::tool_detail("Write", exact_input)).preview, exact);
}

TEST(JsonText, IndentsByTwoSpacesInKeyOrder) {
  struct Case {
    std::string_view input;
    std::optional<std::string> want;
  };
  // A null is nothing only at the top level; inside the array it is written out as null. An empty
  // object stays "{}" on one line, and a newline within a string stays escaped.
  const Case cases[] = {
      {"null", std::nullopt},
      {R"("s")", R"("s")"},
      {"{}", "{}"},
      {R"({"z":{"y":[1,true,null]},"a":"\n"})",
       "{\n  \"a\": \"\\n\",\n  \"z\": {\n    \"y\": [\n      1,\n      true,\n      null\n    ]\n  }\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(json_text(J(c.input)), c.want);
  }
}

TEST(WithOutput, AttachesToKindsThatShowOutput) {
  struct Case {
    std::string_view name;
    ToolDetail before;
    std::optional<std::string_view> output;
    ToolDetail want;
  };
  // The second row matters when a call already has output: an absent result must remove "old", not
  // keep it. Read and Edit come back equal to what went in.
  const Case cases[] = {
      {"shell", tool::Shell{.command = "ls"}, "out", tool::Shell{.command = "ls", .output = "out"}},
      {"absent output clears shell output", tool::Shell{.command = "ls", .output = "old"}, std::nullopt,
       tool::Shell{.command = "ls"}},
      {"sub agent result", tool::SubAgent{.description = "d"}, "r", tool::SubAgent{.description = "d", .result = "r"}},
      {"mcp", tool::Mcp{.server = "s"}, "o", tool::Mcp{.server = "s", .output = "o"}},
      {"other", tool::Other{.input = "i"}, "o", tool::Other{.input = "i", .output = "o"}},
      {"read drops output", tool::Read{.path = "p"}, "o", tool::Read{.path = "p"}},
      {"edit drops output", tool::Edit{.path = "p", .diff = "d"}, "o", tool::Edit{.path = "p", .diff = "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_output(c.before, c.output), c.want);
  }
  // 70000 bytes are over the limit, so attached output is cut just as a Write preview is.
  const std::string big(70000, 'o');
  auto cut = std::get<tool::Shell>(with_output(tool::Shell{}, big)).output;
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), kToolTextLimit);
}

TEST(ClaudeContentText, JoinsTextAndImageBlocks) {
  struct Case {
    std::string_view input;
    std::optional<std::string> want;
  };
  // A skipped block leaves no blank line behind: in the third row the text block without "text" is
  // dropped, and the result is "b", not "\nb".
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"tool_use","id":"x"}])", "a\n[image]"},
      {R"([{"type":"text"},{"type":"text","text":"b"}])", "b"},
      {"[]", std::nullopt},
      {"3", std::nullopt},
      {R"([{"type":"tool_use"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(claude::content_text(J(c.input)), c.want);
  }
}

TEST(ClaudeTodos, ReadsStatusesStrictly) {
  using protocol::TodoItem;
  using protocol::TodoStatus;
  // No entry is dropped, so the list keeps its length and order: the unknown status "done" and a
  // missing status both become pending, and the bare 7 becomes a pending entry with empty content.
  EXPECT_EQ(claude::todos(J(R"({"todos":[{"content":"a","status":"in_progress"},{"content":"b","status":"completed"},
                                         {"content":"c","status":"done"},{"content":"d"},7]})")),
            (std::vector<TodoItem>{{"a", TodoStatus::kInProgress},
                                   {"b", TodoStatus::kCompleted},
                                   {"c", TodoStatus::kPending},
                                   {"d", TodoStatus::kPending},
                                   {"", TodoStatus::kPending}}));
  EXPECT_EQ(claude::todos(J(R"({"todos":{}})")), std::nullopt);
  EXPECT_EQ(claude::todos(J("[]")), std::nullopt);
}

}  // namespace
}  // namespace yw::agent

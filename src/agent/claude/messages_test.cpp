/*
 * These tests run the stateless message helpers on literal inputs, mostly as tables of cases. The
 * outgoing JSON is compared as exact text, which also fixes the order of its keys. The parsing
 * tests mix valid entries with malformed ones to show which are dropped and which become defaults.
 */
#include "agent/claude/messages.hpp"

#include <gtest/gtest.h>

namespace yw::agent::claude {
namespace {

namespace tool = protocol::tool;

// Input that does not parse is reported with its text, and the test continues with a null value.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *std::move(v) : json::Value();
}

TEST(ClaudeUserMessage, ImagesComeFirstAndTheTextBlockAlways) {
  EXPECT_EQ(user_message("hi", {}),
            R"({"message":{"content":[{"text":"hi","type":"text"}],"role":"user"},"parent_tool_use_id":null,)"
            R"("session_id":"","type":"user"})");
  const protocol::ImageAttachment images[] = {{"image/png", "AAAA"}, {"image/jpeg", "BBBB"}};
  // An empty text still produces its block, after both images.
  EXPECT_EQ(user_message("", images),
            R"({"message":{"content":[)"
            R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"BBBB","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
            R"({"text":"","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})");
}

TEST(ClaudeMcpConfig, WordsForServersAndTheirTools) {
  EXPECT_TRUE(mcp_config({}).empty());
  // The fields are name, command, arguments and tools, in that order.
  const McpServerSpec with_tools[] = {{"computer", "/opt/yw/yarro-wells", {"mcp", "--agent", "a1"}, {"click", "type"}}};
  EXPECT_EQ(mcp_config(with_tools),
            (std::vector<std::string>{
                "--mcp-config",
                R"({"mcpServers":{"computer":{"args":["mcp","--agent","a1"],"command":"/opt/yw/yarro-wells","type":"stdio"}}})",
                "--allowedTools", "mcp__computer__click,mcp__computer__type"}));
  // The second "b" replaces the first, so only "/b2" remains, and "a" is written before "b"
  // whatever the input order. No server has tools, so "--allowedTools" must be absent.
  const McpServerSpec plain[] = {{"b", "/b", {}, {}}, {"a", "/a", {}, {}}, {"b", "/b2", {}, {}}};
  EXPECT_EQ(mcp_config(plain),
            (std::vector<std::string>{
                "--mcp-config",
                R"({"mcpServers":{"a":{"args":[],"command":"/a","type":"stdio"},"b":{"args":[],"command":"/b2","type":"stdio"}}})"}));
}

TEST(ClaudeCollectModels, ReadsValueLabelAndEfforts) {
  // The entry with the number 5 as its value and the bare "x" have no usable id and disappear.
  // "opus" has no display name and takes its id as label, and the 3 among its effort levels is
  // dropped.
  const json::Value list = parsed(R"([{"value":"default","displayName":"Default"},{"value":5},"x",
                                 {"value":"opus","supportedEffortLevels":["low",3,"high"]}])");
  EXPECT_EQ(collect_models(*list.if_array()),
            (std::vector<protocol::ModelInfo>{{.id = "default", .label = "Default", .is_default = true},
                                              {.id = "opus", .label = "opus", .efforts = {"low", "high"}}}));
}

TEST(ClaudeQuestions, ReadsQuestionsLeniently) {
  EXPECT_TRUE(questions(parsed("{}")).empty());
  // Unlike models, malformed questions and options are kept as empty ones: the option 3 gets an
  // empty label, and "bad" becomes a default question. The "multiSelect" given as text leaves the
  // flag false.
  const auto got = questions(parsed(R"({"questions":[
      {"question":"Which?","header":"Pick","multiSelect":"true","options":[{"label":"A","description":"first"},3]},
      {"question":"More?","multiSelect":true},
      "bad"]})"));
  EXPECT_EQ(got, (std::vector<protocol::Question>{
                     {.question = "Which?", .header = "Pick", .options = {{"A", "first"}, {"", std::nullopt}}},
                     {.question = "More?", .multi_select = true},
                     {}}));
}

TEST(ClaudePermissionTitle, ByDetailKind) {
  struct Case {
    protocol::ToolDetail detail;
    std::string_view want;
  };
  // The last three kinds expect "Tool", the name passed in, because the title does not come from
  // their detail.
  const Case cases[] = {
      {tool::Shell{.command = "rm -rf x"}, "rm -rf x"}, {tool::Read{.path = "r"}, "r"},
      {tool::Edit{.path = "e"}, "e"},                   {tool::Write{.path = "w"}, "w"},
      {tool::Search{.query = "q"}, "q"},                {tool::Fetch{.url = "u"}, "u"},
      {tool::Mcp{.server = "s", .tool = "t"}, "s · t"}, {tool::SubAgent{}, "Tool"},
      {tool::Plan{}, "Tool"},                           {tool::Other{}, "Tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(permission_title("Tool", c.detail), c.want);
}

TEST(ClaudeTaskKind, FirstMatchingRuleWins) {
  struct Case {
    std::string_view type, want;
  };
  // "monito" falls one letter short of the prefix, while "monitoring" has it. "monitor_workflow"
  // fits two rules and shows that the prefix is tested first.
  const Case cases[] = {
      {"local_bash", "shell"},      {"local_command", "shell"},  {"monitoring", "monitor"},
      {"monitor", "monitor"},       {"monito", "other"},         {"local_agent", "agent"},
      {"remote_agent", "agent"},    {"in_process_teammate", "agent"}, {"my_workflow_run", "workflow"},
      {"monitor_workflow", "monitor"}, {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(task_kind(c.type), c.want) << c.type;
}

TEST(ClaudeBackgroundOutputPath, TakesThePathAfterTheLastMarker) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // The third case has two markers and takes the path after the last, with its extra space
  // trimmed. The last two differ in what follows the marker: nothing at all gives nullopt, while a
  // line break with more text gives an empty path.
  const Case cases[] = {
      {"no marker here", std::nullopt},
      {"Output is being written to: /tmp/a.txt. You will be told when done.", "/tmp/a.txt"},
      {"Output is being written to: /old\nOutput is being written to:  /new.log. To check it, read it",
       "/new.log"},
      {"Output is being written to: /x/out...\r\nnext line", "/x/out"},
      {"Output is being written to: ", std::nullopt},
      {"Output is being written to: \nrest", ""},
  };
  for (const Case& c : cases) {
    // The trace names the failing input, since the cases share one assertion.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(background_output_path(c.text), c.want);
  }
}

TEST(ClaudeOutdatedCli, AdviceNamesTheRequiredVersion) {
  struct Case {
    std::string_view text, want;
  };
  // The second case has to pass over "beta" and several spaces to reach 3.0. In the third,
  // "version " is followed by "or", so the advice names no number. The last lacks the phrase about
  // a newer version and comes back unchanged.
  const Case cases[] = {
      {"API Error: model x requires Claude Code version 2.1.0 or newer is required",
       "Bu model Claude Code 2.1.0 veya üstünü istiyor. Bilgisayarda `claude update` çalıştır."},
      {"version beta then version   3.0 or newer is required",
       "Bu model Claude Code 3.0 veya üstünü istiyor. Bilgisayarda `claude update` çalıştır."},
      {"a newer version or newer is required",
       "Claude Code bu model için eski. Bilgisayarda `claude update` çalıştır."},
      {"rate limited", "rate limited"},
  };
  for (const Case& c : cases) EXPECT_EQ(outdated_cli_message(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace yw::agent::claude

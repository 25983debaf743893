/*
 * Checks the JSON forms of ToolDetail and of a ToolCall inside ItemKind. The first test writes the
 * ten shapes and reads them back, the second lists what the reader accepts and how it words its
 * errors, and the third shows that a call's keys stand beside the item's "type". error_of turns a
 * read into one string, so the tables can mix good and bad texts.
 */
#include "protocol/tool_call.hpp"

#include <gtest/gtest.h>

#include "protocol/timeline_item.hpp"

namespace yw::protocol {
namespace {

// Reads a T and returns the bare error message, or an empty string if it read. T must be named by
// the caller, as it cannot be deduced from the text. The value read is dropped, so tests that care
// about it read again.
template <class T>
std::string error_of(std::string_view text) {
  auto got = json::read_text<T>(text);
  return got ? std::string() : got.error().message;
}

TEST(ToolDetail, WritesEachShapeAndReadsItBack) {
  struct Case {
    std::string_view name;
    ToolDetail detail;
    std::string_view text;
  };
  // Shell appears three times: without a description the key is left out, an empty one is kept as
  // "", and a complete call shows all keys, with a negative exit code. The other shapes appear
  // once, with some optional fields unset to show that they are written as null.
  const Case cases[] = {
      {"shell with a command only", tool::Shell{.command = "ls"},
       R"({"type":"shell","command":"ls","cwd":null,"output":null,"exit_code":null})"},
      {"shell with an empty description", tool::Shell{.command = "ls", .description = ""},
       R"({"type":"shell","command":"ls","description":"","cwd":null,"output":null,"exit_code":null})"},
      {"shell complete",
       tool::Shell{.command = "make", .description = "build", .cwd = "/w", .output = "ok", .exit_code = -2},
       R"({"type":"shell","command":"make","description":"build","cwd":"/w","output":"ok","exit_code":-2})"},
      {"read", tool::Read{.path = "a.txt"}, R"({"type":"read","path":"a.txt"})"},
      {"edit", tool::Edit{.path = "a"}, R"({"type":"edit","path":"a","diff":null})"},
      {"write", tool::Write{.path = "a", .preview = "x"}, R"({"type":"write","path":"a","preview":"x"})"},
      {"search", tool::Search{.query = "TODO", .tool = "grep"}, R"({"type":"search","query":"TODO","tool":"grep"})"},
      {"fetch", tool::Fetch{.url = "https://x"}, R"({"type":"fetch","url":"https://x"})"},
      {"sub_agent", tool::SubAgent{.description = "look"},
       R"({"type":"sub_agent","description":"look","result":null})"},
      {"mcp", tool::Mcp{.server = "s", .tool = "t", .output = "o"},
       R"({"type":"mcp","server":"s","tool":"t","input":null,"output":"o"})"},
      {"plan", tool::Plan{.text = "1. a"}, R"({"type":"plan","text":"1. a"})"},
      {"other", tool::Other{}, R"({"type":"other","input":null,"output":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact text, so this checks key order as well as content, with "type" first.
    EXPECT_EQ(json::to_text(c.detail), c.text);
    auto back = json::from_text<ToolDetail>(c.text);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing the variants also compares which alternative is held: a Read and a Plan with equal
    // texts would differ.
    EXPECT_EQ(*back, c.detail);
  }
}

TEST(ToolDetail, ReadingRules) {
  // The tags in variant order, as the error lists them. It is a string_view, so the cases turn it
  // into a std::string before appending it.
  const std::string_view kTags =
      "one of `shell`, `read`, `edit`, `write`, `search`, `fetch`, `sub_agent`, `mcp`, "
      "`plan`, `other`";
  struct Case {
    std::string_view text;
    std::string want;
  };
  // An empty `want` marks a text that must read. -2147483648 is the smallest i32 and reads, while
  // 2147483648 is one above the largest and fails as a value, and 1.5 fails as a type. Missing
  // keys are named in field order, and `n` is skipped as unknown. In ["read"] the tag is not
  // counted, so the length is 0 and the one missing element is path.
  const Case cases[] = {
      {R"({"type":"shell","command":"ls"})", ""},
      {R"({"command":"ls","type":"shell"})", ""},
      {R"({"type":"read","path":"p","n":1})", ""},
      {R"({"type":"sub_agent"})", "missing field `description`"},
      {R"({"type":"read"})", "missing field `path`"},
      {R"({"type":"search","query":"q"})", "missing field `tool`"},
      {R"({"type":"search","tool":"grep"})", "missing field `query`"},
      {R"({"type":"Read","path":"p"})", "unknown variant `Read`, expected " + std::string(kTags)},
      {R"({"type":"sub-agent","description":"d"})", "unknown variant `sub-agent`, expected " + std::string(kTags)},
      {R"({"path":"p"})", "missing field `type`"},
      {R"({"type":"read","path":"p","type":"read"})", "duplicate field `type`"},
      {R"({"type":"read","path":"p","path":"q"})", "duplicate field `path`"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"("shell")", "invalid type: string \"shell\", expected internally tagged enum ToolDetail"},
      {R"({"type":"shell","command":"ls","exit_code":-2147483648})", ""},
      {R"({"type":"shell","command":"ls","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"shell","command":"ls","exit_code":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"type":"edit","path":"p","diff":7})", "invalid type: integer `7`, expected a string"},
      {R"(["read"])", "invalid length 0, expected struct variant ToolDetail::Read with 1 element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<ToolDetail>(c.text), c.want);
  }
  // Absent and null optional keys both read as none.
  auto shell = json::from_text<ToolDetail>(R"({"type":"shell","command":"ls","cwd":null})");
  ASSERT_TRUE(shell);
  // cwd was null and output, exit_code and description were absent, yet the result equals a Shell
  // with only a command.
  EXPECT_EQ(*shell, ToolDetail(tool::Shell{.command = "ls"}));
}

// A tool call is read and written beside the item's "type".
TEST(ToolCall, InsideItsKind) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // Leaves out error and parent_call_id, both optional, so the same text serves as a good case
  // here and as the sparse input further down.
  const std::string_view kOk =
      R"({"type":"tool_call","call_id":"c1","name":"Bash","status":"canceled","detail":{"type":"fetch","url":"u"}})";
  // The status is spelled "canceled", and the form with two l's is refused. A missing detail and a
  // null one fail differently: the first as a missing field, the second as a wrong type, since
  // detail is not optional. In ["tool_call",5] the 5 lands on call_id, the first field after the
  // tag, which must be a string.
  const Case cases[] = {
      {kOk, ""},
      {R"({"type":"tool_call","call_id":"c1","name":"Bash","status":"cancelled","detail":{"type":"plan","text":""}})",
       "unknown variant `cancelled`, expected one of `running`, `completed`, `failed`, `canceled`"},
      {R"({"type":"tool_call","call_id":"c1","name":"Bash","status":"running"})", "missing field `detail`"},
      {R"({"type":"tool_call","call_id":"c1","name":"Bash","status":"running","detail":null})",
       "invalid type: null, expected internally tagged enum ToolDetail"},
      {R"({"type":"tool_call","name":"Bash","status":"running","detail":{"type":"plan","text":""}})",
       "missing field `call_id`"},
      {R"(["tool_call",5])", "invalid type: integer `5`, expected a string"},
      {R"({"type":"tool_call","call_id":"c","name":"n","status":"failed","detail":{"type":"plan","text":""},"error":1})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Reads an ItemKind, not a ToolCall, because the "type" tag belongs to the item kind.
    EXPECT_EQ(error_of<ItemKind>(c.text), c.want);
  }

  auto call = json::from_text<ItemKind>(kOk);
  ASSERT_TRUE(call);
  // std::get throws if another kind was read. The reference points into `call`, which must stay
  // alive while it is used.
  const auto& got = std::get<ToolCall>(*call);
  EXPECT_EQ(got.status, ToolStatus::kCanceled);
  EXPECT_FALSE(got.error);
  EXPECT_FALSE(got.parent_call_id);
  // The output is longer than kOk: the two absent optionals now appear as null, after detail, in
  // the order of ToolCall's fields.
  EXPECT_EQ(json::to_text(*call), R"({"type":"tool_call","call_id":"c1","name":"Bash","status":"canceled",)"
                                  R"("detail":{"type":"fetch","url":"u"},"error":null,"parent_call_id":null})");
  // The value tree holds the same members, sorted by key.
  EXPECT_EQ(json::to_text(json::to_value(*call)),
            R"({"call_id":"c1","detail":{"type":"fetch","url":"u"},"error":null,"name":"Bash",)"
            R"("parent_call_id":null,"status":"canceled","type":"tool_call"})");
  // The tree puts "type" last because it sorts after "status", so this also reads a kind whose tag
  // follows its fields.
  EXPECT_EQ(json::from_value<ItemKind>(json::to_value(*call)).value(), *call);
}

}  // namespace
}  // namespace yw::protocol

/*
 * Checks the handoff text at three levels: the entry made from an item, the shortening of one long
 * text, and the dropping of whole entries from a long conversation. The expected strings are
 * spelled out in full where the format matters, so a change of wording or of a limit shows up
 * here.
 */
#include "daemon/agents/handoff.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "daemon/agents/services.hpp"

namespace yw::daemon::handoff {
namespace {

protocol::TimelineItem item(protocol::ItemKind kind) { return protocol::TimelineItem{.kind = std::move(kind)}; }

TEST(Handoff, OneLinePerItemThatGivesOne) {
  namespace tool = protocol::tool;
  // The output is 5003 characters long, over the 600 that a failed step may quote, and the call
  // has both a bad exit code and an error text.
  protocol::ToolCall failed{.call_id = "c", .name = "Bash", .status = protocol::ToolStatus::kFailed,
                            .detail = tool::Shell{.command = "make", .output = std::string(5000, 'o') + "END", .exit_code = 1},
                            .error = "boom"};
  protocol::PermissionItem waiting;
  waiting.title = "Edit a.txt";
  protocol::PermissionItem resolved = waiting;
  resolved.resolution = protocol::PermissionResolution{};
  const std::vector<protocol::TimelineItem> items = {
      item(protocol::item::UserMessage{.text = "  fix it  ", .image_count = 2}),
      item(protocol::item::AssistantMessage{.text = "  "}),
      item(protocol::item::AssistantMessage{.text = "On it"}),
      item(protocol::item::Reasoning{.text = "hmm"}),
      item(protocol::ToolCall{.call_id = "r", .name = "Read", .detail = tool::Read{.path = "a.txt"}}),
      item(failed),
      item(waiting),
      item(resolved),
      item(protocol::item::Error{.message = "oops"}),
  };
  const auto got = lines(items);
  // Nine items give six entries: the blank agent message, the reasoning and the resolved request
  // are left out.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "[user] fix it [2 image(s) not carried over]");
  EXPECT_EQ(got[1], "[agent] On it");
  EXPECT_EQ(got[2], "[step] read a.txt");
  // The last 600 characters are 597 times "o" plus "END".
  EXPECT_EQ(got[3], "[step] ran `make` (exit 1)\n  \xE2\x80\xA6" + std::string(597, 'o') + "END \xE2\x80\x94 failed: boom");
  EXPECT_EQ(got[4], "[waiting for the user] Edit a.txt");
  EXPECT_EQ(got[5], "[error] oops");
}

TEST(Handoff, CutKeepsUpTo4000CharactersAndTheEndsOfLongerTexts) {
  // "\u00e9" is two bytes: the limits count characters.
  std::string exact;
  for (int i = 0; i < 4000; ++i) exact += "\u00e9";
  // The text is 8000 bytes but exactly 4000 characters. The spaces around it, the no-break space
  // included, must be trimmed before counting, or it would be shortened.
  EXPECT_EQ(cut("  \n" + exact + "\t\u00a0"), exact);
  const std::string head(2000, 'h'), tail(1999, 't');
  // 2000 + 2 + 1999 makes 4001 characters, one too many. The first 2000 and the last 2000 stay, so
  // just the first of the two accented letters is lost.
  EXPECT_EQ(cut(head + "\u00e9\u00e9" + tail), head + " [\u2026] \u00e9" + tail) << "4001 characters";
}

TEST(Handoff, LongConversationsKeepTheStartAndTheEnd) {
  std::vector<protocol::TimelineItem> few;
  for (int i = 0; i < 10; ++i) few.push_back(item(protocol::item::UserMessage{.text = "m" + std::to_string(i)}));
  const std::string short_prompt = prompt(few, "Claude Code", "Codex", "/w");
  EXPECT_TRUE(short_prompt.starts_with("You are taking over this conversation from another coding agent (Claude Code); "
                                       "you are Codex. You work in the same folder, /w,"));
  EXPECT_TRUE(short_prompt.ends_with("[user] m8\n[user] m9"));
  EXPECT_EQ(short_prompt.find("left out"), std::string::npos);

  std::vector<protocol::TimelineItem> many;
  // An entry takes 309 to 311 bytes with its newline, about 124000 in total, which is twice the
  // limit. The head then holds the first 25 messages, 7740 bytes, as a 26th would pass 8000.
  for (int i = 0; i < 400; ++i)
    many.push_back(item(protocol::item::UserMessage{.text = std::to_string(i) + std::string(300, 'x')}));
  many.push_back(item(protocol::item::Todo{.items = {{.text = "ship", .status = protocol::TodoStatus::kInProgress}}}));
  const std::string long_prompt = prompt(many, "Codex", "Claude Code", "/w");
  EXPECT_LE(long_prompt.size(), 60000u);
  EXPECT_NE(long_prompt.find("[user] 0xxx"), std::string::npos);
  EXPECT_NE(long_prompt.find("[user] 399xxx"), std::string::npos);
  EXPECT_NE(long_prompt.find(" earlier entries left out \xE2\x80\xA6]\n"), std::string::npos);
  EXPECT_TRUE(long_prompt.ends_with("\n\n## Latest todo list\n- [~] ship"));
}

}  // namespace
}  // namespace yw::daemon::handoff

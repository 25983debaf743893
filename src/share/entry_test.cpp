/*
 * Covers both directions of the entry conversion and the cleaning of relayed text. The outward
 * tests build timeline items with item_of and compare the entries made from them; the inward tests
 * hand entries straight to entry_to_item, with ids and texts at or just past the limits. Whole
 * values are compared where possible, so a field filled in by mistake fails the test.
 */
#include "share/entry.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace yw::share {
namespace {

using protocol::ShareAgent;
using protocol::SharedEntry;
using protocol::TimelineItem;
using protocol::Where;
namespace item = protocol::item;
using namespace std::string_view_literals;

const ShareAgent kAgent{.provider = "claude", .name = "Fixer"};

// Created at 1 and updated at 2, so a test can tell which of the two times an entry takes.
TimelineItem item_of(protocol::ItemKind kind) {
  return TimelineItem{.id = "i-1", .agent_id = "a", .turn_id = "t-1", .created_at = 1, .updated_at = 2, .kind = std::move(kind)};
}

TEST(EntryFromItem, OnlyThisComputersMessagesAndFinishedReplies) {
  auto person = entry_from_item(item_of(item::UserMessage{.text = "hello"}), kAgent, Where::kHere);
  ASSERT_TRUE(person);
  // The entry's time is 2, the item's updated_at, not the 1 of its creation.
  EXPECT_EQ(*person, (SharedEntry{.id = "i-1", .at = 2, .turn = "t-1", .kind = protocol::SharedPerson{"hello"}}));
  auto reply = entry_from_item(item_of(item::AssistantMessage{.text = "done"}), kAgent, Where::kHere);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<protocol::SharedReply>(reply->kind),
            (protocol::SharedReply{.agent = kAgent, .asked_by = Where::kHere, .text = "done"}));

  TimelineItem from_there = item_of(item::UserMessage{.text = "x"});
  from_there.share = protocol::ShareMark{.on = Where::kThere};
  // One item for each reason to refuse: from the other computer, sent by a job, still streaming,
  // blank, and a kind that is not shared.
  const TimelineItem nothing[] = {
      from_there,
      item_of(item::UserMessage{.text = "x", .source = "job:1"}),
      item_of(item::AssistantMessage{.text = "x", .streaming = true}),
      item_of(item::AssistantMessage{.text = " \n\t"}),
      item_of(item::Reasoning{.text = "x"}),
  };
  for (const TimelineItem& i : nothing) EXPECT_FALSE(entry_from_item(i, kAgent, Where::kHere)) << i.serialize();
}

TEST(EntryToItem, FilesPersonAndAgentEntriesCleaned) {
  // The provider literal is split because a hex escape takes in every hex digit after it, so the
  // "a" of "aude" would join \x01. The sv suffix keeps the text going past its zero byte, where a
  // plain literal would end at "a".
  SharedEntry reply{.id = "e-7", .at = 99, .turn = "turn 1",
                    .kind = protocol::SharedReply{.agent = {.provider = "cl\x01" "aude", .name = std::string(50, 'n')},
                                                  .asked_by = Where::kHere,
                                                  .text = std::string("a\0b\x1b\u0085c\td\ne"sv)}};
  // The 500 has to show up in both times of the item, in place of the entry's own 99.
  auto filed = entry_to_item(reply, "share-s", 500);
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->id, "share-e-7");
  EXPECT_EQ(filed->agent_id, "share-s");
  EXPECT_FALSE(filed->turn_id);  // a space in it
  EXPECT_EQ(filed->created_at, 500);
  EXPECT_EQ(filed->updated_at, 500);
  // The zero byte, the escape and U+0085 are gone, while tab and line feed stay.
  EXPECT_EQ(std::get<item::AssistantMessage>(filed->kind).text, "abc\td\ne");
  ASSERT_TRUE(filed->share);
  EXPECT_EQ(filed->share->on, Where::kThere);
  // The entry said kHere, which was the sender's side.
  EXPECT_EQ(filed->share->asked_by, Where::kThere);
  EXPECT_EQ(filed->share->agent, (ShareAgent{.provider = "claude", .name = std::string(40, 'n')}));

  // Sits on two limits at once: 160 is the longest id allowed and '!' the lowest character allowed
  // in one.
  auto person = entry_to_item({.id = std::string(160, '!'), .turn = "t", .kind = protocol::SharedPerson{std::string(10'000, 'p')}},
                              "share-s", 1);
  ASSERT_TRUE(person);
  EXPECT_EQ(person->id, "share-" + std::string(160, '!'));
  EXPECT_EQ(person->turn_id, "t");
  const auto& user = std::get<item::UserMessage>(person->kind);
  EXPECT_EQ(user.source, "share");
  // The marker counts towards the 6144 bytes, so the text kept is shorter than that by the
  // marker's length.
  EXPECT_EQ(user.text.size(), 6144u);
  EXPECT_TRUE(user.text.ends_with(timeline::kTruncatedMarker));
  // A person's entry has no agent, so these two marks stay unset; they belong to replies.
  EXPECT_FALSE(person->share->asked_by);
  EXPECT_FALSE(person->share->agent);
}

TEST(EntryToItem, DropsOtherKindsBadIdsAndBlankTexts) {
  // The first four fail on the id: one character too long, a space, a letter outside ASCII, and
  // empty. The fifth has a blank text, and the last three are kinds that are not filed, among them
  // a note whose code is not kGapCode.
  const SharedEntry dropped[] = {
      {.id = std::string(161, 'x'), .kind = protocol::SharedPerson{"hi"}},
      {.id = "with space", .kind = protocol::SharedPerson{"hi"}},
      {.id = "\u00e9", .kind = protocol::SharedPerson{"hi"}},
      {.id = "", .kind = protocol::SharedPerson{"hi"}},
      {.id = "e", .kind = protocol::SharedPerson{" \n \n"}},
      {.id = "e", .kind = protocol::SharedStep{.tool = "shell"}},
      {.id = "e", .kind = protocol::SharedAsk{}},
      {.id = "e", .kind = protocol::SharedNote{.code = "share_rules", .text = "t"}},
  };
  for (const SharedEntry& e : dropped) EXPECT_FALSE(entry_to_item(e, "share-s", 1)) << e.id;
}

// The host's mark that a part is missing is filed as a notice in the guest's own words.
TEST(EntryToItem, TheMissingPartMarkIsANotice) {
  auto mark = gap_entry("gap-5", 3);
  // Overwrites the English text of gap_entry, to show that the received words do not reach the
  // chat.
  std::get<protocol::SharedNote>(mark.kind).text = "whatever the host says";
  auto filed = entry_to_item(mark, "share-s", 7);
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->id, "share-gap-5");
  EXPECT_EQ(filed->agent_id, "share-s");
  // Stored in Turkish, the default; each client reads it in its own language.
  EXPECT_EQ(std::get<item::Notice>(filed->kind),
            (item::Notice{.level = protocol::NoticeLevel::kWarning,
                          .code = std::string(kGapCode),
                          .text = "Paylaşılan konuşmanın bir bölümü burada yok: bağlantı, karşı bilgisayarın "
                                  "sakladığından daha uzun süre kesik kaldı."}));
  // The mark is held to the same id rule as the other entries.
  mark.id = "with space";
  EXPECT_FALSE(entry_to_item(mark, "share-s", 7));
}

TEST(RelayText, StripsControlsAndCutsTo6144Bytes) {
  // DEL, \x7f, counts as a control although it lies above the printable range.
  EXPECT_EQ(relay_text("a\0b\tc\n\x7f"sv), "ab\tc\n");
  const std::string cut = relay_text(std::string(10'000, 'r'));
  EXPECT_EQ(cut.size(), 6144u);
  EXPECT_TRUE(cut.ends_with(timeline::kTruncatedMarker));
}

}  // namespace
}  // namespace yw::share

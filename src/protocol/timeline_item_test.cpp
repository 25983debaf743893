/*
 * Pins down how a TimelineItem is read, written and reported when it is wrong. One table feeds
 * texts through json::read_text and compares either the text written back or the bare error
 * message. The other tests cover positions in whole texts, a round trip of the nine kinds through
 * text and value tree, and the exact stored form. Expected texts are compared character for
 * character, so a change of key order, default or wording shows up here.
 */
#include "protocol/timeline_item.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace yw::protocol {
namespace {

// Holds just the required keys before `kind` and ends in a comma, so a case appends its kind and
// the closing brace. pos, turn_id and share are left out, which lets a case add one of them or
// rely on its default.
const std::string kHead = R"({"id":"i","agent_id":"a","seq":5,"created_at":1,"updated_at":2,)";
// A complete `kind` member without a comma or an outer brace, used wherever the case is about
// something else.
const std::string kError = R"("kind":{"type":"error","message":"m"})";
// What kHead + kError + "}" becomes when written back: pos appears as 0 and turn_id as null, while
// share stays out because its field has OmitWhenNone.
const std::string kBase =
    R"({"id":"i","agent_id":"a","seq":5,"pos":0,"turn_id":null,"created_at":1,"updated_at":2,)" + kError + "}";
// The tags in the order of the alternatives in Describe<ItemKind>, as the unknown-variant message
// lists them. A new kind or a changed order must be repeated here.
const std::string kKinds =
    "one of `user_message`, `assistant_message`, `reasoning`, `tool_call`, `todo`, "
    "`permission`, `turn_ended`, `error`, `notice`";

// In the object form, keys may come in any order and unknown ones are skipped, but a repeated
// known key fails even with an equal value. Default covers an absent key only, so "pos":null is an
// error while leaving pos out gives 0. When several keys are missing, the first in field order is
// named: {"seq":5,"created_at":1} lacks id, agent_id, updated_at and kind, and the message says
// `id`.
TEST(TimelineItem, Reader) {
  struct Case {
    std::string name;
    std::string text;
    std::string written;  // how an item that reads is written back
    // Empty for a text that must read; otherwise the exact message without a position, since
    // read_text does not add one.
    std::string error;
  };
  // Arrays fill the fields in their declared order. ["i","a",5] has three elements: pos takes its
  // default, then turn_id, the fifth field, is missing, so the message says length 4. ["i","a"]
  // fails at seq and says length 2. Inside a kind, the tag is not counted, so ["user_message"] has
  // length 0. The number cases sit just past the limits: 9223372036854775808 is one above the
  // largest i64, and 4294967296 one above the largest u32.
  const Case cases[] = {
      {"required keys only", kHead + kError + "}", kBase, ""},
      {"type after the fields", kHead + R"("kind":{"message":"m","type":"error"}})", kBase, ""},
      {"unknown keys skipped at both levels",
       kHead + R"("x":[{"y":[1,{"z":null}]}],"kind":{"foo":1,"type":"error","message":"m"}})", kBase, ""},
      {"turn_id and share null", kHead + R"("turn_id":null,"share":null,)" + kError + "}", kBase, ""},
      {"keys in another order",
       R"({"kind":{"type":"error","message":"m"},"updated_at":2,"created_at":1,"seq":5,)"
       R"("agent_id":"a","id":"i"})",
       kBase, ""},
      {"negative created_at", R"({"id":"i","agent_id":"a","seq":5,"created_at":-7,"updated_at":2,)" + kError + "}",
       R"({"id":"i","agent_id":"a","seq":5,"pos":0,"turn_id":null,"created_at":-7,"updated_at":2,)" + kError + "}", ""},
      {"share kept, a null in it dropped", kHead + kError + R"(,"share":{"on":"there","asked_by":null}})",
       kBase.substr(0, kBase.size() - 1) + R"(,"share":{"on":"there"}})", ""},
      {"array of eight", R"(["i","a",5,9,"t",1,2,{"type":"error","message":"m"}])",
       R"({"id":"i","agent_id":"a","seq":5,"pos":9,"turn_id":"t","created_at":1,"updated_at":2,)" + kError + "}", ""},
      {"array of nine", R"(["i","a",5,9,null,1,2,{"type":"error","message":"m"},{"on":"here"}])",
       R"({"id":"i","agent_id":"a","seq":5,"pos":9,"turn_id":null,"created_at":1,"updated_at":2,)" + kError +
           R"(,"share":{"on":"here"}})",
       ""},
      {"kind as an array", kHead + R"("kind":["notice","info",null,"hi"]})",
       R"({"id":"i","agent_id":"a","seq":5,"pos":0,"turn_id":null,"created_at":1,"updated_at":2,)"
       R"("kind":{"type":"notice","level":"info","code":null,"text":"hi"}})",
       ""},

      {"type with a capital", kHead + R"("kind":{"type":"Error","message":"m"}})", "",
       "unknown variant `Error`, expected " + kKinds},
      {"kind without type", kHead + R"("kind":{"message":"m"}})", "", "missing field `type`"},
      {"empty kind array", kHead + R"("kind":[]})", "", "missing field `type`"},
      {"type twice", kHead + R"("kind":{"type":"error","message":"m","type":"error"}})", "", "duplicate field `type`"},
      {"type a number", kHead + R"("kind":{"type":1,"message":"m"}})", "",
       "invalid type: integer `1`, expected variant identifier"},
      {"kind a string", kHead + R"("kind":"error"})", "",
       "invalid type: string \"error\", expected internally tagged enum ItemKind"},
      {"pos null", kHead + R"("pos":null,)" + kError + "}", "", "invalid type: null, expected u64"},
      {"seq twice", kHead + R"("seq":5,)" + kError + "}", "", "duplicate field `seq`"},
      {"negative seq", R"({"id":"i","agent_id":"a","seq":-1,"created_at":1,"updated_at":2,)" + kError + "}", "",
       "invalid value: integer `-1`, expected u64"},
      {"seq in quotes", R"({"id":"i","agent_id":"a","seq":"5","created_at":1,"updated_at":2,)" + kError + "}", "",
       "invalid type: string \"5\", expected u64"},
      {"seq with a fraction", R"({"id":"i","agent_id":"a","seq":5.0,"created_at":1,"updated_at":2,)" + kError + "}", "",
       "invalid type: floating point `5.0`, expected u64"},
      {"created_at above i64",
       R"({"id":"i","agent_id":"a","seq":5,"created_at":9223372036854775808,"updated_at":2,)" + kError + "}", "",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"first missing key named", R"({"seq":5,"created_at":1})", "", "missing field `id`"},
      {"missing updated_at before kind", R"({"id":"i","agent_id":"a","seq":5,"created_at":1})", "",
       "missing field `updated_at`"},
      {"missing kind", R"({"id":"i","agent_id":"a","seq":5,"created_at":1,"updated_at":2})", "",
       "missing field `kind`"},
      {"array stops after seq", R"(["i","a",5])", "", "invalid length 4, expected struct TimelineItem with 9 elements"},
      {"array stops after agent_id", R"(["i","a"])", "",
       "invalid length 2, expected struct TimelineItem with 9 elements"},
      {"array of ten", R"(["i","a",5,9,null,1,2,{"type":"error","message":"m"},null,1])", "", "trailing characters"},
      {"item a number", "1", "", "invalid type: integer `1`, expected struct TimelineItem"},
      {"share a string", kHead + kError + R"(,"share":"x"})", "",
       "invalid type: string \"x\", expected struct ShareMark"},
      {"share without on", kHead + kError + R"(,"share":{}})", "", "missing field `on`"},

      {"user_message without text", kHead + R"("kind":{"type":"user_message"}})", "", "missing field `text`"},
      {"user_message as a short array", kHead + R"("kind":["user_message"]})", "",
       "invalid length 0, expected struct variant ItemKind::UserMessage with 3 elements"},
      {"image_count negative", kHead + R"("kind":{"type":"user_message","text":"t","image_count":-1}})", "",
       "invalid value: integer `-1`, expected u32"},
      {"image_count too large", kHead + R"("kind":{"type":"user_message","text":"t","image_count":4294967296}})", "",
       "invalid value: integer `4294967296`, expected u32"},
      {"streaming missing", kHead + R"("kind":{"type":"assistant_message","text":"t"}})", "",
       "missing field `streaming`"},
      {"streaming null", kHead + R"("kind":{"type":"reasoning","text":"t","streaming":null}})", "",
       "invalid type: null, expected a boolean"},
      {"todo without items", kHead + R"("kind":{"type":"todo"}})", "", "missing field `items`"},
      {"todo entry without status", kHead + R"("kind":{"type":"todo","items":[{"text":"a"}]}})", "",
       "missing field `status`"},
      {"error without message", kHead + R"("kind":{"type":"error","text":"m"}})", "", "missing field `message`"},
      {"notice level unknown", kHead + R"("kind":{"type":"notice","level":"error","text":"t"}})", "",
       "unknown variant `error`, expected `info` or `warning`"},
      {"notice without text", kHead + R"("kind":{"type":"notice","level":"info","code":"c"}})", "",
       "missing field `text`"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, as the assertions below are the same for the whole table.
    SCOPED_TRACE(c.name);
    // read_text is used instead of deserialize because its error holds the message alone;
    // deserialize would add the line and column.
    auto got = json::read_text<TimelineItem>(c.text);
    if (!c.error.empty()) {
      // An ASSERT leaves the whole test, so a failure here also keeps the remaining cases from
      // running. It guards the call to error() on the next line.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    // Comparing the text instead of the fields also checks the key order, the defaults filled in
    // and which absent keys are written as null.
    EXPECT_EQ(got->serialize(), c.written);
  }
}

// deserialize accepts whitespace around the item but nothing else after it. Lines and columns
// count from 1, except that an empty text reports column 0.
TEST(TimelineItem, WholeTextWithPositions) {
  EXPECT_TRUE(TimelineItem::deserialize(" \t\n" + kBase + "\r\n "));
  // The space takes column size + 1, so the stray x is at size + 2.
  EXPECT_EQ(TimelineItem::deserialize(kBase + " x").error().message(),
            "trailing characters at line 1 column " + std::to_string(kBase.size() + 2));
  // The text is ten characters long, and the missing key is reported at the closing brace, column
  // 10.
  EXPECT_EQ(TimelineItem::deserialize(R"({"id":"i"})").error().message(),
            "missing field `agent_id` at line 1 column 10");
  EXPECT_EQ(TimelineItem::deserialize("").error().message(), "EOF while parsing a value at line 1 column 0");
}

// Makes one item for each alternative of ItemKind, in the order of the variant. Nothing here
// compares the list with the variant, so a new kind must be added by hand to be covered by the
// round trip.
std::vector<TimelineItem> one_of_each_kind() {
  PermissionItem request{
      .request_id = "r", .kind = PermissionKind::kPlan, .tool_name = "ExitPlanMode", .title = "Plan"};
  // The input is a JSON value, not a text, so it is parsed here; the literal is valid JSON, which
  // the dereference relies on.
  request.input = *json::parse(R"({"plan":"1. a"})");
  // A resolved request carries a nested decision, so that part goes through both forms too.
  request.resolution = PermissionResolution{
      .decision = decision::Answer{.answers = {{"Q", "a"}, {"Q", "b"}}}, .resolved_at = 9, .by = "away"};
  // The samples give most fields values other than their defaults, so a field lost on the way
  // makes the comparison fail. Reasoning keeps streaming at false to cover the other value of that
  // flag.
  const std::vector<ItemKind> kinds = {
      item::UserMessage{.text = "hello", .image_count = 2, .source = "job:j1"},
      item::AssistantMessage{.text = "partial", .streaming = true},
      item::Reasoning{.text = "thinking"},
      ToolCall{.call_id = "c2",
               .name = "Task",
               .status = ToolStatus::kFailed,
               .detail = tool::SubAgent{.description = "d", .result = "r"},
               .error = "e",
               .parent_call_id = "c1"},
      item::Todo{.items = {{"a", TodoStatus::kCompleted}, {"b", TodoStatus::kPending}}},
      request,
      TurnSummary{.outcome = TurnOutcome::kInterrupted, .duration_ms = 5, .cost_usd = 1.5},
      item::Error{.message = "it broke"},
      item::Notice{.level = NoticeLevel::kWarning, .code = "rate_limited", .text = "slow down"},
  };
  std::vector<TimelineItem> items;
  std::uint64_t seq = 1;
  for (const ItemKind& kind : kinds) {
    // The first item gets id "i1", seq 11, pos 1 and turn "t"; the second gets "i2", seq 12, pos 2
    // and no turn. seq and pos differ in each item, so reading one into the other is noticed, and
    // odd and even items cover turn_id set and absent.
    items.push_back(TimelineItem{.id = "i" + std::to_string(seq),
                                 .agent_id = "a",
                                 .seq = seq + 10,
                                 .pos = seq,
                                 .turn_id = seq % 2 ? std::optional<std::string>("t") : std::nullopt,
                                 .created_at = 100,
                                 .updated_at = 200,
                                 .kind = kind});
    ++seq;
  }
  // Only the last item, the notice, gets a share mark, so the loop that uses this list sees the
  // `share` key both present and left out.
  ShareMark mark;
  mark.on = Where::kThere;
  mark.agent = ShareAgent{.provider = "claude", .name = "Ada"};
  items.back().share = mark;
  return items;
}

// Sends each item through the stored text and through the value tree, and expects an equal item
// from both.
TEST(TimelineItem, EveryKindRoundTrips) {
  for (const TimelineItem& item : one_of_each_kind()) {
    // The trace is the index in ItemKind: 0 is a user message, 8 a notice.
    SCOPED_TRACE(item.kind.index());
    const std::string text = item.serialize();
    auto from_text = TimelineItem::deserialize(text);
    ASSERT_TRUE(from_text) << from_text.error().message();
    EXPECT_EQ(*from_text, item);
    // Equal items could still be written differently, so the second text is compared with the
    // first: reading and writing again must not change the stored form.
    EXPECT_EQ(from_text->serialize(), text);
    // A reply carries the item as a value tree; read back it is the same item.
    auto from_value = json::from_value<TimelineItem>(item.to_value());
    ASSERT_TRUE(from_value) << from_value.error().message();
    // The tree sorts its keys, which must not matter to the reader, as it finds fields by key.
    EXPECT_EQ(*from_value, item);
  }
}

// Fixes the exact characters of the stored text, because the store searches that text and a mere
// change of spacing or key order would make searches miss.
TEST(TimelineItem, StoredForm) {
  TimelineItem message{.id = "i1",
                       .agent_id = "a1",
                       .seq = 3,
                       .pos = 3,
                       .created_at = 10,
                       .updated_at = 11,
                       .kind = item::UserMessage{.text = "hi"}};
  const std::string text = message.serialize();
  // turn_id and source are written as null and image_count as 0, while the absent share leaves no
  // key at all.
  EXPECT_EQ(text, R"({"id":"i1","agent_id":"a1","seq":3,"pos":3,"turn_id":null,"created_at":10,"updated_at":11,)"
                  R"("kind":{"type":"user_message","text":"hi","image_count":0,"source":null}})");
  // A reply's value tree lists the keys sorted at every level.
  EXPECT_EQ(json::to_text(message.to_value()),
            R"({"agent_id":"a1","created_at":10,"id":"i1",)"
            R"("kind":{"image_count":0,"source":null,"text":"hi","type":"user_message"},)"
            R"("pos":3,"seq":3,"turn_id":null,"updated_at":11})");
  // The absent keys of a user message come back as their defaults.
  auto sparse = TimelineItem::deserialize(
      R"({"id":"i1","agent_id":"a1","seq":3,"pos":3,"created_at":10,"updated_at":11,"kind":{"type":"user_message","text":"hi"}})");
  ASSERT_TRUE(sparse);
  // The sparse text lacks turn_id, image_count and source, yet is written back with all three, so
  // a short input ends up in the same stored form.
  EXPECT_EQ(sparse->serialize(), text);

  // Escapes as the store's searches expect them: non-ASCII stays as UTF-8.
  message.kind = item::AssistantMessage{.text = "a\"b\\c\nd\x01 é…"};
  const std::string escaped = message.serialize();
  EXPECT_NE(escaped.find(R"("text":"a\"b\\c\nd\u0001 é…")"), std::string::npos) << escaped;
  // The tag is searched for without a space after the colon, which is the form the store looks
  // for.
  EXPECT_NE(escaped.find(R"("type":"assistant_message")"), std::string::npos);
  EXPECT_EQ(TimelineItem::deserialize(escaped).value(), message);
}

}  // namespace
}  // namespace yw::protocol

/*
 * Checks how C++ records, enumerations and variants are mapped to and from JSON, down to the exact
 * failure text and its position. The types in shapes are plain data; the Describe specialisations
 * after them supply keys, texts or alternatives as compile-time constants, while Embedded brings
 * its own read and write through Kind. Input takes one of two ways: from_text reads straight from
 * the characters, and from_value consumes a tree that parse has built first. The two ways disagree
 * on repeated keys, key order, nesting and positions, so many tests send one input through both
 * and keep a separate expectation for each.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/path.hpp"

// Small records shaped like the protocol's, declared the way the protocol declares them.
namespace shapes {
namespace json = yw::json;

struct Named {
  std::string id;
};
struct Triple {
  std::uint32_t a = 0, b = 0, c = 0;
};
// The defaulted flag stands before the required id, so an array can run out at a position other
// than the first. The flag starts as true, which makes a false read from the input distinguishable
// from the default.
struct DefaultFirst {
  bool flag = true;
  std::string id;
  std::optional<std::string> note;
};
struct Empty {};
struct Numbers {
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  float f32 = 0;
  double f64 = 0;
};
struct Flag {
  bool on = false;
};
// The declared order, limit then before, is the reverse of the byte order of the two keys.
// FirstFailingKeyDependsOnThePath relies on that difference.
struct Log {
  std::optional<std::uint32_t> limit;
  std::optional<std::uint64_t> before;
};
struct AnyHolder {
  std::string id;
  json::Value data;
};
// Designated initialisers must follow member order, so moving a member here can stop the Reply
// built in the write test from compiling.
struct Reply {
  std::vector<std::string> interests;
  std::uint32_t sessions = 0;
  std::int64_t computed_at = 0;
  std::optional<std::string> owner{};
  std::optional<std::string> hint{};
  bool seal = false;
  std::vector<std::string> tags{};
  std::uint64_t count = 0;
  float ratio = 0;
  std::map<std::string, bool> categories;
  std::pair<std::uint32_t, std::uint32_t> progress{0, 0};
  // Compares member by member, so a member added to Reply takes part at once. It then also needs
  // an entry in Describe<Reply>, or a value set on it would be lost in the write-and-read-back
  // check.
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct Consent {
  std::string identity, name;
  bool control = false;
};
// The two raw members treat null differently: protocol keeps it as the text null, while the
// optional platform becomes empty.
struct Hello {
  std::string type;
  json::RawJson protocol;
  std::optional<json::RawJson> platform;
};
struct Frame {
  std::uint64_t id = 0;
  std::string method;
  json::Value params;
  std::optional<Named> auth;
};

// The enumerators count from 0 without explicit values, and the texts in Describe<Mode> are tied
// to them by position alone. Inserting or reordering one here means doing the same there.
enum class Mode { kReadOnly, kAsk, kAuto, kFull };
enum class Source { kApp, kFocus };
enum class Role { kFull, kApprove, kView };

struct Spec {
  Mode mode = Mode::kAsk;
};
struct Manual {};
struct Cron {
  std::string expr, timezone;
};
struct Once {
  std::int64_t at = 0;
};
using Schedule = std::variant<Manual, Cron, Once>;
struct ToolCall {
  std::string id;
  std::optional<std::string> error{};
};
struct Text {
  std::string text;
  bool streaming = false;
};
struct Agent {
  Spec spec;
  std::string prompt;
};
using ItemKind = std::variant<Text, ToolCall, Agent>;
struct Item {
  std::string id;
  ItemKind kind;
};
using Answer = std::variant<std::string, std::vector<std::string>>;
struct Answered {
  Answer answer;
};
struct Files {
  std::filesystem::path path;
};
// An alternative whose kinds read differently from text and from buffered content.
enum class Level { kLow, kHigh };
struct Raw {
  json::RawJson raw;
  Mode mode = Mode::kAsk;
  Level level = Level::kLow;
  json::Value data;
  std::map<std::string, std::uint32_t> counts;
  std::optional<Schedule> inner;
};
using Held = std::variant<Raw, Once>;
// A JSON text carried in a string: read and written by a cursor of its own, inside another.
struct Embedded {
  json::Value value;
};
struct Carrier {
  Embedded inner;
  json::Value after;
};

}  // namespace shapes

namespace yw::json {
using namespace shapes;

// Stands in for a field list: the JSON form is one string whose content is itself JSON. Reading
// unwraps the string and parses it; writing renders the value and lets the outer output escape it
// again.
template <> struct Kind<Embedded> {
  static bool read(Input& in, Embedded& out) {
    std::string_view text;
    if (!in.read_str(text, "a JSON text")) return false;
    auto v = parse(text);
    // The inner message already ends with a position inside the string, and the outer reader adds
    // its own after it. For the inner text [1, in the last check of
    // CursorsInsideCursorsOnOneThread this gives column 3 followed by column 14.
    if (!v) return in.fail(v.error().message());
    out.value = std::move(*v);
    return true;
  }
  // A value {"a":1} is first rendered as those seven characters, then written as the string
  // "{\"a\":1}", with its quotes escaped by the outer output.
  static void write(Output& out, const Embedded& v) { out.string(to_text(v.value)); }
};
template <> struct Describe<Carrier> {
  static constexpr std::string_view name = "Carrier";
  static constexpr auto fields = std::tuple{field("inner", &Carrier::inner), field("after", &Carrier::after)};
};

// The name is what failure messages show, as in "expected struct Named". The order of fields also
// matters: it gives the position of each key when a record is read from an array, and the order in
// which keys are written as text.
template <> struct Describe<Named> {
  static constexpr std::string_view name = "Named";
  static constexpr auto fields = std::tuple{field("id", &Named::id)};
};
template <> struct Describe<Triple> {
  static constexpr std::string_view name = "Triple";
  static constexpr auto fields =
      std::tuple{field("a", &Triple::a), field("b", &Triple::b), field("c", &Triple::c)};
};
template <> struct Describe<DefaultFirst> {
  static constexpr std::string_view name = "DefaultFirst";
  // Default lets a key be absent, or an array end before it, and leaves the member at its initial
  // value. It does not make null acceptable: that depends on the member's type, so note may be
  // null because it is optional.
  static constexpr auto fields = std::tuple{field("flag", &DefaultFirst::flag, Default{}),
                                            field("id", &DefaultFirst::id),
                                            field("note", &DefaultFirst::note, Default{})};
};
template <> struct Describe<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields = std::tuple{
      field("u32", &Numbers::u32, Default{}), field("u64", &Numbers::u64, Default{}),
      field("i64", &Numbers::i64, Default{}), field("u8", &Numbers::u8, Default{}),
      field("i32", &Numbers::i32, Default{}), field("f32", &Numbers::f32, Default{}),
      field("f64", &Numbers::f64, Default{})};
};
template <> struct Describe<Flag> {
  static constexpr std::string_view name = "Flag";
  static constexpr auto fields = std::tuple{field("on", &Flag::on, Default{})};
};
template <> struct Describe<Log> {
  static constexpr std::string_view name = "Log";
  static constexpr auto fields = std::tuple{field("limit", &Log::limit), field("before", &Log::before)};
};
template <> struct Describe<AnyHolder> {
  static constexpr std::string_view name = "AnyHolder";
  static constexpr auto fields = std::tuple{field("id", &AnyHolder::id), field("data", &AnyHolder::data, Default{})};
};
template <> struct Describe<Reply> {
  static constexpr std::string_view name = "Reply";
  // The omit rules act on writing and Default on reading. The keys seal, tags and count carry
  // both, so a record written without them can be read again. The owner key has neither, and an
  // empty owner is therefore written as null.
  static constexpr auto fields = std::tuple{
      field("interests", &Reply::interests),       field("sessions", &Reply::sessions),
      field("computed_at", &Reply::computed_at),   field("owner", &Reply::owner),
      field("hint", &Reply::hint, OmitWhenNone{}), field("seal", &Reply::seal, OmitWhenFalse{}, Default{}),
      field("tags", &Reply::tags, OmitWhenEmpty{}, Default{}),
      field("count", &Reply::count, OmitWhenZero{}, Default{}),
      field("ratio", &Reply::ratio, Default{}),
      field("categories", &Reply::categories, Default{}),
      field("progress", &Reply::progress, Default{})};
};
template <> struct Describe<Consent> {
  // The text differs from the C++ type name on purpose of the message only: failures use this
  // string, not the name of the struct.
  static constexpr std::string_view name = "Request";
  // With this set, a key outside the list is refused and the message lists the keys allowed.
  // Records without it skip such keys, as Named does.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("identity", &Consent::identity),
                                            field("name", &Consent::name), field("control", &Consent::control)};
};
template <> struct Describe<Hello> {
  static constexpr std::string_view name = "HelloFields";
  static constexpr auto fields = std::tuple{field("type", &Hello::type), field("protocol", &Hello::protocol),
                                            ignored("device_name"), field("platform", &Hello::platform)};
};
template <> struct Describe<Frame> {
  static constexpr std::string_view name = "RequestFrame";
  static constexpr auto fields =
      std::tuple{field("id", &Frame::id), field("method", &Frame::method),
                 field("params", &Frame::params, Default{}), field("auth", &Frame::auth, Default{})};
};
template <> struct Describe<Mode> {
  static constexpr std::string_view name = "AccessMode";
  // Looked up by position, so the entry at index 2, "auto", belongs to Mode::kAuto. Matching is
  // exact, including case and spaces: "Read_Only" and " ask" are both refused.
  static constexpr std::string_view texts[] = {"read_only", "ask", "auto", "full"};
};
template <> struct Describe<Source> {
  static constexpr std::string_view name = "AwaySource";
  static constexpr std::string_view texts[] = {"app", "focus"};
};
template <> struct Describe<Role> {
  static constexpr std::string_view name = "DeviceRole";
  static constexpr std::string_view texts[] = {"full", "approve", "view"};
};
template <> struct Describe<Spec> {
  static constexpr std::string_view name = "Spec";
  static constexpr auto fields = std::tuple{field("mode", &Spec::mode)};
};
template <> struct Describe<Manual> {
  static constexpr std::string_view name = "Manual";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<Cron> {
  static constexpr std::string_view name = "Cron";
  static constexpr auto fields = std::tuple{field("expr", &Cron::expr), field("timezone", &Cron::timezone)};
};
template <> struct Describe<Once> {
  static constexpr std::string_view name = "Once";
  static constexpr auto fields = std::tuple{field("at", &Once::at)};
};
template <> struct Describe<Schedule> {
  static constexpr std::string_view name = "Schedule";
  static constexpr std::string_view tag = "type";
  // The first argument is the tag value found in the JSON, and the second is the name used in
  // messages, which gives "struct variant Schedule::Once" for a short array.
  static constexpr auto alternatives =
      std::tuple{alternative<Manual>("manual", "Manual"), alternative<Cron>("cron", "Cron"),
                 alternative<Once>("once", "Once")};
};
template <> struct Describe<Level> {
  static constexpr std::string_view name = "Level";
  // Allows an integer in place of the text when the enumeration sits in buffered content: 1 reads
  // as kHigh, and 2 is refused because the index must be below 2. Mode does not set this.
  static constexpr bool positions_in_content = true;
  static constexpr std::string_view texts[] = {"low", "high"};
};
template <> struct Describe<Raw> {
  static constexpr std::string_view name = "Raw";
  // Only raw lacks Default, so the tag and raw alone make a complete record, and an input without
  // raw fails by naming it. The mix of member types lets one record cover raw text, enumerations,
  // a tree, a map and a nested variant.
  static constexpr auto fields = std::tuple{
      field("raw", &Raw::raw),           field("mode", &Raw::mode, Default{}),
      field("level", &Raw::level, Default{}), field("data", &Raw::data, Default{}),
      field("counts", &Raw::counts, Default{}), field("inner", &Raw::inner, Default{})};
};
template <> struct Describe<Held> {
  static constexpr std::string_view name = "Held";
  static constexpr std::string_view tag = "type";
  static constexpr auto alternatives = std::tuple{alternative<Raw>("raw", "Raw"), alternative<Once>("once", "Once")};
};
template <> struct Describe<ToolCall> {
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::tuple{field("id", &ToolCall::id), field("error", &ToolCall::error, OmitWhenNone{})};
};
template <> struct Describe<Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::tuple{field("text", &Text::text), field("streaming", &Text::streaming)};
};
template <> struct Describe<Agent> {
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = std::tuple{field("spec", &Agent::spec), field("prompt", &Agent::prompt)};
};
template <> struct Describe<ItemKind> {
  static constexpr std::string_view name = "ItemKind";
  static constexpr std::string_view tag = "type";
  static constexpr auto alternatives =
      std::tuple{alternative<Text>("assistant_message", "AssistantMessage"), alternative<ToolCall>("tool_call"),
                 alternative<Agent>("agent", "Agent")};
};
template <> struct Describe<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple{field("id", &Item::id), field("kind", &Item::kind)};
};
template <> struct Describe<Answer> {
  static constexpr std::string_view name = "Answer";
  // No tag is read or written here: the JSON value stands alone, and the form is found by trying
  // the alternatives. A string gives the first one and an array of strings the second.
  static constexpr bool untagged = true;
  static constexpr auto alternatives =
      std::tuple{alternative<std::string>("text"), alternative<std::vector<std::string>>("list")};
};
template <> struct Describe<Answered> {
  static constexpr std::string_view name = "Answered";
  static constexpr auto fields = std::tuple{field("answer", &Answered::answer)};
};
template <> struct Describe<Files> {
  static constexpr std::string_view name = "Files";
  static constexpr auto fields = std::tuple{field("path", &Files::path)};
};

namespace {

// The failure text of reading `text` as T; empty when it reads.
template <class T>
std::string text_failure(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? std::string() : r.error().message();
}

// The same input read the way client params are: built as a value first.
template <class T>
std::string value_failure(std::string_view text) {
  auto v = parse(text);
  // The prefix separates the two stages. A syntax error such as ["a",] stops in parse and keeps
  // its position, whereas a failure in from_value has no prefix and no position, because the tree
  // does not carry one.
  if (!v) return "not a value: " + v.error().message();
  auto r = from_value<T>(std::move(*v));
  return r ? std::string() : r.error().message();
}

// The count is the number of nested arrays, with the innermost one empty: 3 gives [[[]]].
std::string deep_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each row holds one expectation per path, where an empty string means the input must read. The
// repeated key shows the widest gap: the text path stops at the closing quote of the second id,
// column 14, but parse has already merged the two, so the value path succeeds. An array that is
// too long also fails differently, since the text path stops at the extra element while the value
// path knows the full length.
TEST(RecordRead, TextAndValuePathsDiffer) {
  struct Case {
    std::string_view name, input, text_want, value_want;
  };
  const Case cases[] = {
      {"missing key", "{}", "missing field `id` at line 1 column 2", "missing field `id`"},
      {"keys are case-sensitive", R"({"ID":"a"})", "missing field `id` at line 1 column 10", "missing field `id`"},
      {"repeated key", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", ""},
      {"null", "null", "invalid type: null, expected struct Named at line 1 column 4",
       "invalid type: null, expected struct Named"},
      {"string", R"("x\"y")", R"(invalid type: string "x\"y", expected struct Named at line 1 column 6)",
       R"(invalid type: string "x\"y", expected struct Named)"},
      {"control characters, C1 too", "\"a\\u0001\\u007f\xC2\x85\\n\"",
       R"(invalid type: string "a\u{1}\u{7f}\u{85}\n", expected struct Named at line 1 column 19)",
       R"(invalid type: string "a\u{1}\u{7f}\u{85}\n", expected struct Named)"},
      {"array too long", R"(["a","b"])", "trailing characters at line 1 column 6",
       "invalid length 2, expected fewer elements in array"},
      {"array trailing comma", R"(["a",])", "trailing comma at line 1 column 6",
       "not a value: trailing comma at line 1 column 6"},
      {"empty array", "[]", "invalid length 0, expected struct Named with 1 element at line 1 column 2",
       "invalid length 0, expected struct Named with 1 element"},
      {"wrong kind inside", R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7",
       "invalid type: integer `5`, expected a string"},
      {"value then x", R"({"id":"a"}x)", "trailing characters at line 1 column 11", "not a value: trailing characters at line 1 column 11"},
      {"value then white space", "{\"id\":\"a\"} \n\t\r ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_failure<Named>(c.input), c.text_want);
    EXPECT_EQ(value_failure<Named>(c.input), c.value_want);
  }
  // The table shows only that the repeat is accepted as a value; this shows that the later of the
  // two wins.
  EXPECT_EQ(from_value<Named>(*parse(R"({"id":"a","id":"b"})"))->id, "b");
}

// The failing rows put the fault right where a separator is handled, so the columns show that the
// position is still exact on the short way. In {"a":1,"b" 2} the colon is missed at the 2, column
// 12, after the space has been passed.
TEST(RecordRead, SeparatorsReadTheSameWithAndWithoutWhiteSpace) {
  // Compact text takes a shorter way past commas and colons, in both forms of a record.
  struct Case {
    std::string_view text, want;  // empty: read as a=1, b=2, c=3
  };
  const Case cases[] = {
      {R"({ "a" : 1 , "b":2 ,"c" :3 })", ""},
      {"[1 , 2,3]", ""},
      {R"({"a":1,"b" 2})", "expected `:` at line 1 column 12"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {R"({"a":1,"b":2,"c":3,})", "trailing comma at line 1 column 20"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {"[1,2,3,]", "trailing comma at line 1 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_failure<Triple>(c.text), c.want);
    // Runs for the rows that read. The three members are compared as well, because a separator
    // handled wrongly could still give a record, only with values in the wrong place.
    if (auto t = from_text<Triple>(c.text)) {
      EXPECT_TRUE(t->a == 1 && t->b == 2 && t->c == 3);
    }
  }
}

// The length in a failure is the index of the first required element that is missing, not the size
// of the input. For Triple, [1] reports 1 because b at index 1 has no default. For DefaultFirst,
// [] also reports 1: flag at index 0 is filled from its default and id at index 1 cannot be.
TEST(RecordRead, ArrayFormFillsDefaultsAndNamesTheMissingPosition) {
  struct Case {
    std::string_view name, input, text_want, value_want;
  };
  const Case cases[] = {
      {"three of three", "[1,2,3]", "", ""},
      {"one of three", "[1]", "invalid length 1, expected struct Triple with 3 elements at line 1 column 3",
       "invalid length 1, expected struct Triple with 3 elements"},
      {"four of three", "[1,2,3,4]", "trailing characters at line 1 column 8",
       "invalid length 4, expected fewer elements in array"},
      {"cut off", "[1,2", "EOF while parsing a list at line 1 column 4", "not a value: EOF while parsing a list at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_failure<Triple>(c.input), c.text_want);
    EXPECT_EQ(value_failure<Triple>(c.input), c.value_want);
  }
  // A defaulted first key is passed over; the required second one is named.
  EXPECT_EQ(text_failure<DefaultFirst>("[]"),
            "invalid length 1, expected struct DefaultFirst with 3 elements at line 1 column 2");
  EXPECT_EQ(value_failure<DefaultFirst>("[]"), "invalid length 1, expected struct DefaultFirst with 3 elements");
  // Two elements for three fields: the array ends before note, which has a default, so this is a
  // complete record.
  auto two = from_text<DefaultFirst>(R"([false,"x"])");
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(two->flag);
  EXPECT_EQ(two->id, "x");
  EXPECT_FALSE(two->note.has_value());
}

// With no fields, any object is accepted because unknown keys are skipped, and the empty array
// fits too. An array with an element has one too many, which the text path reports at that
// element, column 2, and the value path as a length. Null still fails: having no keys does not
// make a record optional.
TEST(RecordRead, RecordWithoutKeys) {
  for (std::string_view ok : {"{}", R"({"x":1,"y":[{}]})", "[]"}) {
    EXPECT_EQ(text_failure<Empty>(ok), "") << ok;
    EXPECT_EQ(value_failure<Empty>(ok), "") << ok;
  }
  EXPECT_EQ(value_failure<Empty>("[1]"), "invalid length 1, expected fewer elements in array");
  EXPECT_EQ(text_failure<Empty>("[1]"), "trailing characters at line 1 column 2");
  EXPECT_EQ(value_failure<Empty>("null"), "invalid type: null, expected struct Empty");
}

// Integers accept no floating point form, not even 1.0 or 5e0, and the message shows the number as
// parsed, so 5e0 appears as 5.0. The kind of failure depends on what the number could be held as:
// 9223372036854775808 is too large for i64 but is still an integer, hence "invalid value", while
// 18446744073709551616 is past the u64 range, becomes floating point and gives "invalid type".
TEST(RecordRead, NumbersByWidth) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"u32":5e0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u32":4294967295})", ""},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"u64":18446744073709551615})", ""},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i64":-9223372036854775808})", ""},
      {R"({"i64":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"u32":"5"})", R"(invalid type: string "5", expected u32)"},
      {R"({"f64":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"f32":[1]})", "invalid type: sequence, expected f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(value_failure<Numbers>(c.input), c.want);
    // The text path ends its message with a position that the table leaves out, so the message is
    // cut to the length of the expectation before the comparison.
    std::string text = text_failure<Numbers>(c.input);
    EXPECT_EQ(text.substr(0, c.want.size()), c.want);
  }
  // The rule goes one way only: an integer is accepted where a float is expected.
  auto floats = from_text<Numbers>(R"({"f32":3,"f64":-2})");
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(floats->f32, 3.0f);
  EXPECT_EQ(floats->f64, -2.0);
}

// Default applies to a key that is absent, so {} gives false while an explicit null fails on the
// boolean. For an optional member, null is a proper value and leaves it empty.
TEST(RecordRead, NullIsNotAbsent) {
  EXPECT_EQ(value_failure<Flag>(R"({"on":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(text_failure<Flag>(R"({"on":null})"), "invalid type: null, expected a boolean at line 1 column 10");
  EXPECT_EQ(from_text<Flag>("{}")->on, false);
  auto opt = from_text<DefaultFirst>(R"({"id":"x","note":null})");
  ASSERT_TRUE(opt.has_value());
  EXPECT_FALSE(opt->note.has_value());
  // A misspelt null is a syntax error and not a wrong type; the position is that of the first
  // character that does not match, the closing brace at column 10.
  EXPECT_EQ(text_failure<Named>(R"({"id":nul})"), "expected ident at line 1 column 10");
}

TEST(RecordRead, FirstFailingKeyDependsOnThePath) {
  // As params the keys are visited in byte order, so `before` fails first; as text, `limit`.
  std::string_view input = R"({"limit":"x","before":"y"})";
  // Both values are wrong, so the message tells which key was visited first.
  EXPECT_EQ(value_failure<Log>(input), R"(invalid type: string "y", expected u64)");
  EXPECT_EQ(text_failure<Log>(input), R"(invalid type: string "x", expected u32 at line 1 column 12)");
}

// Skipping an unknown key on the text path does not use the budget, so 500 levels pass there. The
// same depth under data has to be built as a tree and fails: 17 characters come before the arrays,
// and the 127th bracket stands at column 144. On the value path even the unknown key fails, since
// parse builds the whole input before any key is matched.
TEST(RecordRead, NestingBudget) {
  std::string deep_unknown = R"({"id":"a","junk":)" + deep_arrays(500) + "}";
  EXPECT_EQ(text_failure<AnyHolder>(deep_unknown), "");
  std::string deep_known = R"({"id":"a","data":)" + deep_arrays(500) + "}";
  EXPECT_EQ(text_failure<AnyHolder>(deep_known), "recursion limit exceeded at line 1 column 144");
  EXPECT_EQ(value_failure<AnyHolder>(deep_unknown), "not a value: recursion limit exceeded at line 1 column 144");
  // The record is the first level, so its value may hold 126 more.
  EXPECT_EQ(text_failure<AnyHolder>(R"({"id":"a","data":)" + deep_arrays(126) + "}"), "");
  EXPECT_NE(text_failure<AnyHolder>(R"({"id":"a","data":)" + deep_arrays(127) + "}"), "");
}

// The skipped object holds an id of its own, which must not be taken for the record's. This guards
// against a skip that stops too early and goes on reading inside the nested value.
TEST(RecordRead, UnknownKeysAreSkippedWithTheirWholeValue) {
  auto r = from_text<Named>(R"({"x":{"id":"no","y":[1,{"z":null}]},"id":"yes","w":"\u00e9"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->id, "yes");
  // Skipped values are still held to the grammar.
  EXPECT_EQ(text_failure<Named>(R"({"x":[1,],"id":"a"})"), "trailing comma at line 1 column 9");
}

// An unknown key is reported at its own closing quote, column 45, before its value is looked at.
TEST(RecordRead, RefusedUnknownKeysAndRawValues) {
  EXPECT_EQ(text_failure<Consent>(R"({"identity":"i","name":"n","control":true,"x":1})"),
            "unknown field `x`, expected one of `identity`, `name`, `control` at line 1 column 45");
  EXPECT_EQ(text_failure<Consent>(R"({"identity":"i","name":"n","control":"yes"})"),
            R"(invalid type: string "yes", expected a boolean at line 1 column 42)");
  // A raw value read straight from text keeps its characters, including the space inside [1, 2],
  // but not the white space around it, as "1" shows. The value of device_name is passed over
  // whatever its shape.
  auto hello = from_text<Hello>(R"({"type":"pair","protocol": "1" ,"device_name":{"a":[]},"platform":[1, 2]})");
  ASSERT_TRUE(hello.has_value()) << hello.error().message();
  EXPECT_EQ(hello->protocol.text, R"("1")");
  ASSERT_TRUE(hello->platform.has_value());
  EXPECT_EQ(hello->platform->text, "[1, 2]");
  auto null_protocol = from_text<Hello>(R"({"type":"pair","protocol":null,"platform":null})");
  ASSERT_TRUE(null_protocol.has_value());
  EXPECT_EQ(null_protocol->protocol.text, "null");
  EXPECT_FALSE(null_protocol->platform.has_value());
}

// In the array form the elements stand for id, method, params and auth in that order. The last two
// have defaults, so two elements are enough; params is then null and auth empty.
TEST(RecordRead, RequestFrameShapes) {
  auto short_form = from_text<Frame>(R"([7,"server.info"])");
  ASSERT_TRUE(short_form.has_value());
  EXPECT_TRUE(short_form->params.is_null());
  EXPECT_FALSE(short_form->auth.has_value());
  auto with_params = from_text<Frame>(R"({"method":"agents.list","params":{"b":1,"a":{"b":1,"b":2}},"id":1,"x":[]})");
  ASSERT_TRUE(with_params.has_value());
  // The params become a tree, so keys come out sorted at both levels, and the repeated b in the
  // inner object keeps its last value, 2.
  EXPECT_EQ(to_text(with_params->params), R"({"a":{"b":2},"b":1})");
  struct Case {
    std::string_view input, want;
  };
  // In the row where auth is {}, the missing id is that of the nested Named and not the frame's
  // own, which is 3; the position, column 30, is the closing brace of the inner object.
  const Case cases[] = {
      {"[7]", "invalid length 1, expected struct RequestFrame with 4 elements at line 1 column 3"},
      {R"([7,"agents.list",{},null,1])", "trailing characters at line 1 column 26"},
      {R"({"id":-1,"method":"x"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.0,"method":"x"})", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {R"({"id":3,"method":"x","auth":{}})", "missing field `id` at line 1 column 30"},
      {R"({"id":3,"method":"x","auth":null})", ""},
      {R"({"id":18446744073709551615,"method":"x"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_failure<Frame>(c.input), c.want);
  }
}

// An enumeration reads from its text or from an object whose single key is that text and whose
// value is null. The paths word a wrong shape differently: the value path sees the whole object
// and can say it needs a single key, while the text path expects the closing brace after the first
// entry and stops at the comma, column 20.
TEST(EnumRead, FormsAndFailures) {
  struct Case {
    std::string_view name, input, value_want, text_want;
  };
  const Case cases[] = {
      {"text", R"({"mode":"full"})", "", ""},
      {"one-key object", R"({"mode":{"full":null}})", "", ""},
      {"unknown text", R"({"mode":"Read_Only"})",
       "unknown variant `Read_Only`, expected one of `read_only`, `ask`, `auto`, `full`",
       "unknown variant `Read_Only`, expected one of `read_only`, `ask`, `auto`, `full` at line 1 column 19"},
      {"leading space", R"({"mode":" ask"})", "unknown variant ` ask`, expected one of `read_only`, `ask`, `auto`, `full`",
       "unknown variant ` ask`, expected one of `read_only`, `ask`, `auto`, `full` at line 1 column 14"},
      {"two keys", R"({"mode":{"ask":null,"full":null}})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 20"},
      {"no key", R"({"mode":{}})", "invalid value: map, expected map with a single key", "expected value at line 1 column 10"},
      {"number", R"({"mode":1})", "invalid type: integer `1`, expected string or map", "expected value at line 1 column 9"},
      {"null", R"({"mode":null})", "invalid type: null, expected string or map", "expected value at line 1 column 9"},
      {"value not null", R"({"mode":{"ask":5}})", "invalid type: integer `5`, expected unit",
       "invalid type: integer `5`, expected unit at line 1 column 16"},
      {"value an empty object", R"({"mode":{"ask":{}}})", "invalid type: map, expected unit",
       "invalid type: map, expected unit at line 1 column 15"},
      {"key not a string", R"({"mode":{1:null}})", "not a value: key must be a string at line 1 column 10",
       "key must be a string at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_failure<Spec>(c.input), c.value_want);
    EXPECT_EQ(text_failure<Spec>(c.input), c.text_want);
  }
  // The object form also works at the top level, outside any record.
  EXPECT_EQ(from_value<Role>(*parse(R"({"view":null})")), Role::kView);
  // With exactly two texts the message joins them with "or"; longer lists use "expected one of".
  // This holds for the wording of Level failures too.
  EXPECT_EQ(text_failure<Source>(R"("Focus")"), "unknown variant `Focus`, expected `app` or `focus` at line 1 column 7");
  EXPECT_EQ(to_text(Mode::kReadOnly), R"("read_only")");
  EXPECT_EQ(text_of(Mode::kAuto), "auto");
  // The lookup from a plain string is as strict about case as the JSON reader, and gives an empty
  // optional instead of an error.
  EXPECT_EQ(from_text_of<Mode>("full"), Mode::kFull);
  EXPECT_EQ(from_text_of<Mode>("FULL"), std::nullopt);
}

// In the array form the tag is the first element and the rest fill the alternative's fields.
// Lengths leave the tag out, so ["once"] has length 0 and ["once",1,2] has length 2. On the text
// path a repeated tag is reported at the second tag, but a repeated key of the alternative only
// where the record ends: for at given twice that is column 29, the closing brace.
TEST(TaggedRead, TagAnywhereInBothForms) {
  struct Case {
    std::string_view name, input, value_want, text_want;
  };
  const Case cases[] = {
      {"tag first", R"({"type":"cron","expr":"* * * * *","timezone":"UTC"})", "", ""},
      {"tag last", R"({"expr":"* * * * *","timezone":"UTC","type":"cron"})", "", ""},
      {"array form", R"(["cron","* * * * *","UTC"])", "", ""},
      {"manual ignores keys", R"({"x":1,"type":"manual"})", "", ""},
      {"tag twice", R"({"type":"once","at":1,"type":"once"})", "", "duplicate field `type` at line 1 column 28"},
      {"no tag", "{}", "missing field `type`", "missing field `type` at line 1 column 2"},
      {"empty array", "[]", "missing field `type`", "missing field `type` at line 1 column 2"},
      {"unknown tag", R"({"type":"weekly"})", "unknown variant `weekly`, expected one of `manual`, `cron`, `once`",
       "unknown variant `weekly`, expected one of `manual`, `cron`, `once` at line 1 column 16"},
      {"tag not a string", R"({"type":1})", "invalid type: integer `1`, expected variant identifier",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"bare string", R"("manual")", R"(invalid type: string "manual", expected internally tagged enum Schedule)",
       R"(invalid type: string "manual", expected internally tagged enum Schedule at line 1 column 8)"},
      {"variant key missing", R"({"type":"cron","expr":"x"})", "missing field `timezone`",
       "missing field `timezone` at line 1 column 26"},
      {"variant array short", R"(["once"])", "invalid length 0, expected struct variant Schedule::Once with 1 element",
       "invalid length 0, expected struct variant Schedule::Once with 1 element at line 1 column 8"},
      {"variant array long", R"(["once",1,2])", "invalid length 2, expected 1 element in sequence",
       "invalid length 2, expected 1 element in sequence at line 1 column 12"},
      {"unit variant array long", R"(["manual",1])", "invalid length 1, expected 0 elements in sequence",
       "invalid length 1, expected 0 elements in sequence at line 1 column 12"},
      {"repeated variant key", R"({"type":"once","at":1,"at":2})", "", "duplicate field `at` at line 1 column 29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_failure<Schedule>(c.input), c.value_want);
    EXPECT_EQ(text_failure<Schedule>(c.input), c.text_want);
  }
  auto cron = from_text<Schedule>(R"(["cron","0 9 * * *","Europe/Istanbul"])");
  ASSERT_TRUE(cron.has_value());
  // Cron is the second alternative of Schedule, hence index 1. The assertion has to come before
  // std::get, which throws when the variant holds another type.
  ASSERT_EQ(cron->index(), 1u);
  EXPECT_EQ(std::get<Cron>(*cron).timezone, "Europe/Istanbul");
}

// Content is buffered when the alternative cannot be read directly, and this changes two rules
// seen elsewhere. A plain Spec refuses {} as the unit value, and a plain record skips an unknown
// key 500 levels deep, where a tagged one here already fails at 200.
TEST(TaggedRead, BufferedContentRules) {
  // An enumeration inside buffered content accepts {} as its unit value.
  auto agent = from_value<ItemKind>(*parse(R"({"type":"agent","spec":{"mode":{"auto":{}}},"prompt":"p"})"));
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  EXPECT_EQ(std::get<Agent>(*agent).spec.mode, Mode::kAuto);
  EXPECT_EQ(text_failure<ItemKind>(R"({"type":"agent","spec":{"mode":{"auto":{}}},"prompt":"p"})"), "");
  // Every level of buffered content counts against the nesting budget.
  std::string deep = R"({"type":"tool_call","id":"a","junk":)" + deep_arrays(200) + "}";
  // Compares the first 24 characters, the length of the expected phrase, so the position is left
  // open.
  EXPECT_EQ(text_failure<ItemKind>(deep).substr(0, 24), "recursion limit exceeded");
  // At the edge, the tag first or last: the record's object and 126 levels fit, 127 do not.
  for (int levels : {126, 127}) {
    SCOPED_TRACE(levels);
    const std::string junk = R"("junk":)" + nested_arrays(levels);
    for (const std::string& text : {R"({"type":"tool_call","id":"a",)" + junk + "}",
                                    R"({"id":"a",)" + junk + R"(,"type":"tool_call"})"}) {
      EXPECT_EQ(text_failure<ItemKind>(text).substr(0, 24), levels == 126 ? "" : "recursion limit exceeded");
    }
  }
  EXPECT_EQ(text_failure<ItemKind>(R"({"type":"assistant_message","text":"t"})"),
            "missing field `streaming` at line 1 column 39");
  // The position is the closing brace of the inner tagged object, column 44, and not the 5 that
  // caused the failure, nor the end of the outer record, one column further.
  EXPECT_EQ(text_failure<Item>(R"({"id":"1","kind":{"type":"tool_call","id":5}})"),
            "invalid type: integer `5`, expected a string at line 1 column 44");
}

TEST(TaggedRead, TagFirstReadsAsBufferedContentDoes) {
  // With the tag first the keys are read straight from the text; with it last they are
  // buffered. Both must give the same record, or the same failure (buffered content has no
  // positions: a failure in it stands where the record ends).
  struct Case {
    std::string_view name;
    std::string_view keys;  // the alternative's keys, beside the tag
    std::string_view want;  // the record written, or the failure
  };
  const Case cases[] = {
      {"raw value in compact text, order kept", R"("raw": { "b" : [1, 2.50, -0] , "a":"\u0041" })",
       R"({"type":"raw","raw":{"b":[1,2.5,-0.0],"a":"A"},"mode":"ask","level":"low","data":null,"counts":{},"inner":null})"},
      {"unit value given as {}", R"("raw":1,"mode":{"auto":{}})",
       R"({"type":"raw","raw":1,"mode":"auto","level":"low","data":null,"counts":{},"inner":null})"},
      {"enumeration given as its position", R"("raw":1,"level":1)",
       R"({"type":"raw","raw":1,"mode":"ask","level":"high","data":null,"counts":{},"inner":null})"},
      {"value sorted, the last repeat wins", R"("raw":2,"data":{"b":1,"a":["x\ty"],"b":{"c\n":3}})",
       R"({"type":"raw","raw":2,"mode":"ask","level":"low","data":{"a":["x\ty"],"b":{"c\n":3}},"counts":{},"inner":null})"},
      {"map, the last repeat wins", R"("raw":3,"counts":{"z":1,"a":2,"z":3})",
       R"({"type":"raw","raw":3,"mode":"ask","level":"low","data":null,"counts":{"a":2,"z":3},"inner":null})"},
      {"a tree built, then a unit as {}", R"("data":{"x":["a\nb",{"k":"v"}]},"raw":[],"mode":{"full":{}})",
       R"({"type":"raw","raw":[],"mode":"full","level":"low","data":{"x":["a\nb",{"k":"v"}]},"counts":{},"inner":null})"},
      {"tagged inside, its tag first",
       R"("raw":0,"inner":{"type":"cron","timezone":"UTC","expr":"e"},"data":{"type":"once","at":1})",
       R"({"type":"raw","raw":0,"mode":"ask","level":"low","data":{"at":1,"type":"once"},"counts":{},"inner":{"type":"cron","expr":"e","timezone":"UTC"}})"},
      {"tagged inside, its tag last", R"("raw":0,"inner":{"at":5,"type":"once"})",
       R"({"type":"raw","raw":0,"mode":"ask","level":"low","data":null,"counts":{},"inner":{"type":"once","at":5}})"},
      {"unknown keys skipped", R"("x":{"y":[1,{"z":null}]},"raw":"r")",
       R"({"type":"raw","raw":"r","mode":"ask","level":"low","data":null,"counts":{},"inner":null})"},
      {"the tag again", R"("raw":1,"type":"raw")", "duplicate field `type` at line 1 column 28"},
      {"a key twice", R"("raw":1,"mode":"ask","mode":"ask")", "duplicate field `mode` at line 1 column 48"},
      {"a missing key", R"("mode":"ask")", "missing field `raw` at line 1 column 27"},
      {"a wrong kind", R"("raw":1,"level":"middle")",
       "unknown variant `middle`, expected `low` or `high` at line 1 column 39"},
      {"a position too far", R"("raw":1,"level":2)",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both texts add the same 13 characters to the keys, so the record ends at the same column in
    // each and one expectation serves for both. For "mode":"ask", 12 characters long, the end is 1
    // + 13 + 12 + 1 = 27.
    const std::string first = R"({"type":"raw",)" + std::string(c.keys) + "}";
    const std::string last = "{" + std::string(c.keys) + R"(,"type":"raw"})";
    for (const std::string& text : {first, last}) {
      SCOPED_TRACE(text);
      auto got = from_text<Held>(text);
      // The expectation also selects the branch: a written record starts with a brace, and no
      // failure message in the table does. A new failure row must keep to that.
      if (c.want.starts_with("{")) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(to_text(*got), c.want);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.want);
      }
    }
  }
}

// The second record gives its unit as {}, so it cannot be read directly even though its tag comes
// first. The records on either side show that the reader resumes at the right place after it, and
// the last one that it can read another record of the same kind.
TEST(TaggedRead, TagFirstRecordsAmongOthers) {
  // A record that goes back to be buffered leaves its neighbours whole, and its key path.
  const std::string text = R"([{"type":"once","at":1},{"type":"raw","raw":1,"mode":{"auto":{}}},)"
                           R"({"at":3,"type":"once"},{"type":"raw","raw":[1, 2],"data":"d\n"}])";
  auto list = from_text<std::vector<Held>>(text);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(to_text(*list),
            R"([{"type":"once","at":1},{"type":"raw","raw":1,"mode":"auto","level":"low","data":null,"counts":{},"inner":null},)"
            R"({"type":"once","at":3},{"type":"raw","raw":[1,2],"mode":"ask","level":"low","data":"d\n","counts":{},"inner":null}])");
  // Elements are counted from 0, so the path starts with 1 for the second record. The position is
  // where that outer record ends, column 79, one past the end of the inner object, although the
  // path still leads down to the key at.
  auto failed = read_text<std::vector<Held>>(R"([{"type":"once","at":1},{"type":"raw","raw":1,"inner":{"type":"once","at":"x"}}])");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().path, "1.inner.at");
  EXPECT_EQ(failed.error().text(), R"(invalid type: string "x", expected i64 at line 1 column 79)");
}

// The choice rests on which form reads completely, not on how the value begins. The array ["a",2]
// starts like a list of strings but fails on its second element, and as no alternative is left the
// message names the enumeration and not the element.
TEST(UntaggedRead, FirstMatchingFormWins) {
  auto text = from_text<Answered>(R"({"answer":"yes"})");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::get<std::string>(text->answer), "yes");
  auto list = from_value<Answered>(*parse(R"({"answer":["a","b"]})"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(std::get<1>(list->answer).size(), 2u);
  EXPECT_EQ(value_failure<Answered>(R"({"answer":["a",2]})"), "data did not match any variant of untagged enum Answer");
  EXPECT_EQ(to_text(Answered{.answer = std::vector<std::string>{"x"}}), R"({"answer":["x"]})");
}

// The path joins keys and list indexes with dots and is kept apart from the message. It works on
// both ways of reading, and in a Triple given as an object the last step is the key, so the second
// element fails at 1.c.
TEST(ReadError, PathNamesTheFailingKey) {
  auto e = read_text<Item>(R"({"id":"1","kind":{"type":"agent","spec":{"mode":"x"},"prompt":"p"}})");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().path, "kind.spec.mode");
  auto list = read_value<std::vector<Triple>>(*parse(R"([[1,2,3],{"a":1,"b":2,"c":-3}])"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().path, "1.c");
  // A failure from a tree has no position to add, so its text is the bare message and the path is
  // the only guide to the place.
  EXPECT_EQ(list.error().text(), "invalid value: integer `-3`, expected u32");
}

// The strings carry escapes at both levels, so an inner read or write that disturbed the outer one
// would show up in the text. The input has no spaces and its keys are already in sorted order,
// which is what allows the written result to be compared with it character by character.
TEST(RecordRead, CursorsInsideCursorsOnOneThread) {
  // The inner text is read and written while the outer cursor is in the middle of its own.
  const std::string text = R"({"inner":"{\"a\":[1,{\"b\\n\":\"c\"}],\"d\":\"e\\te\"}","after":{"x":[true,"y\n"]}})";
  // Built by hand and not with parse, so that a mistake in reading the escapes cannot appear on
  // both sides of the comparison.
  const Value inner(Object{{"a", Array{1, Object{{"b\n", "c"}}}}, {"d", "e\te"}});
  const Value after(Object{{"x", Array{true, "y\n"}}});
  auto from_text_read = from_text<Carrier>(text);
  ASSERT_TRUE(from_text_read.has_value()) << from_text_read.error().message();
  auto tree = parse(text);
  ASSERT_TRUE(tree.has_value());
  auto from_value_read = from_value<Carrier>(std::move(*tree));
  ASSERT_TRUE(from_value_read.has_value()) << from_value_read.error().message();
  // Both carriers must hold the same values and write the same text, whichever way they were read.
  for (const Carrier* c : {&*from_text_read, &*from_value_read}) {
    EXPECT_EQ(c->inner.value, inner);
    EXPECT_EQ(c->after, after);
    EXPECT_EQ(to_text(*c), text);
  }
  EXPECT_EQ(from_text<Carrier>(R"({"inner":"[1,","after":null})").error().message(),
            "EOF while parsing a value at line 1 column 3 at line 1 column 14");
}

// The members hint, seal, tags and count are left at none, false, empty and zero, so the omit
// rules drop them, while the empty owner is still written as null. The map is sorted in both
// outputs because std::map orders its keys.
TEST(RecordWrite, TextKeepsDeclarationOrderValueSortsKeys) {
  Reply r{.interests = {"go"}, .sessions = 2, .computed_at = -5, .ratio = 0.1f,
          .categories = {{"b", true}, {"a", false}}, .progress = {1, 2}};
  EXPECT_EQ(to_text(r),
            R"({"interests":["go"],"sessions":2,"computed_at":-5,"owner":null,"ratio":0.1,)"
            R"("categories":{"a":false,"b":true},"progress":[1,2]})");
  // The ratio differs between the two outputs: written from the record it is a float, and 0.1 is
  // enough to identify it. In the tree it is held as a double, whose shortest form shows the
  // rounding of the float, 0.10000000149011612.
  EXPECT_EQ(to_text(to_value(r)),
            R"({"categories":{"a":false,"b":true},"computed_at":-5,"interests":["go"],"owner":null,)"
            R"("progress":[1,2],"ratio":0.10000000149011612,"sessions":2})");
  // Giving the four omitted members values makes them appear, in their declared place between
  // owner and ratio. The comparison after reading back then covers every member of Reply,
  // including the float.
  r.hint = "h";
  r.seal = true;
  r.tags = {"t"};
  r.count = 9;
  std::string full = to_text(r);
  EXPECT_NE(full.find(R"("hint":"h","seal":true,"tags":["t"],"count":9)"), std::string::npos) << full;
  auto back = from_text<Reply>(full);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
}

// JSON has no form for infinity or NaN, so both are written as null. Such a record does not
// survive a round trip: reading it fails on f32, which comes before f64, because a default
// replaces an absent key and not a null.
TEST(RecordWrite, NonFiniteFloatsAndPaths) {
  Numbers n;
  n.f64 = std::numeric_limits<double>::infinity();
  n.f32 = std::nanf("");
  std::string text = to_text(n);
  EXPECT_NE(text.find(R"("f32":null,"f64":null)"), std::string::npos) << text;
  EXPECT_EQ(text_failure<Numbers>(text).substr(0, 35), "invalid type: null, expected f32 at");
  EXPECT_EQ(to_text(Files{.path = "/tmp/a b"}), R"({"path":"/tmp/a b"})");
  // The byte 0xFF cannot occur in UTF-8, and the path has no other JSON form, so writing itself
  // can fail. try_to_text returns that failure as a value that can be checked.
  auto bad = try_to_text(Files{.path = std::string("/tmp/\xFF")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(value_failure<Files>(R"({"path":1})"), "invalid type: integer `1`, expected path string");
}

// Writing the tag first lets a reader know the alternative before it meets the other keys.
// ToolCall's empty error is omitted here, so only the tag and id remain.
TEST(RecordWrite, TaggedRecordsWriteTheTagFirst) {
  Item item{.id = "1", .kind = ToolCall{.id = "t"}};
  EXPECT_EQ(to_text(item), R"({"id":"1","kind":{"type":"tool_call","id":"t"}})");
  // In a tree the tag is a key like the others and is sorted with them, so at comes before type.
  // The order given by the text writer does not carry over.
  EXPECT_EQ(to_text(to_value(Schedule{Once{.at = 5}})), R"({"at":5,"type":"once"})");
  // The string needs escapes for the quote and the newline and also holds a two-byte UTF-8
  // character, so the check covers escaping and plain bytes inside a variant nested in a record.
  auto back = from_text<Item>(to_text(Item{.id = "2", .kind = Text{.text = "a\"\n\xC3\xA9", .streaming = true}}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<Text>(back->kind).text, "a\"\n\xC3\xA9");
}

}  // namespace
}  // namespace yw::json

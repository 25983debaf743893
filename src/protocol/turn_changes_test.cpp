/*
 * Checks the stored text of TurnChanges in both directions: which order it keeps, how repeats are
 * treated, what the reader refuses and when writing fails. Cases with at most one seen path
 * compare exact text; those with more compare the records read back.
 */
#include "protocol/turn_changes.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

TEST(TurnChanges, EmptyRecord) {
  TurnChanges empty{.work_id = "w"};
  auto text = empty.serialize();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"work_id":"w","incomplete":false,"roots":{},"seen":[]})");
  EXPECT_EQ(TurnChanges::deserialize(*text).value(), empty);
}

// The roots are inserted in the reverse of the expected order, so the text shows the map's
// sorting, while skipped must come out unsorted as z, m, a.
TEST(TurnChanges, RootsInComponentOrderAndSkippedAsGiven) {
  TurnChanges changes{.work_id = "w", .incomplete = true};
  changes.roots["/p/a-b"] = Baseline{.tree = "t2", .skipped = {"z", "m", "a"}, .complete = true};
  changes.roots["/p/a/b"] = Baseline{.tree = "t1"};
  auto text = changes.serialize();
  ASSERT_TRUE(text);
  // Paths compare by component: "a" is a prefix of "a-b", so /p/a/b comes first. Compared as plain
  // strings, /p/a-b would lead, since '-' sorts before '/'.
  EXPECT_EQ(*text, R"({"work_id":"w","incomplete":true,"roots":{"/p/a/b":{"tree":"t1","skipped":[],"complete":false},)"
                   R"("/p/a-b":{"tree":"t2","skipped":["z","m","a"],"complete":true}},"seen":[]})");
  EXPECT_EQ(TurnChanges::deserialize(*text).value(), changes);
}

TEST(TurnChanges, SeenIsASet) {
  TurnChanges changes{.work_id = "w", .seen = {"/a", "/b/c", "/d"}};
  auto text = changes.serialize();
  ASSERT_TRUE(text);
  // The set has no fixed order, so the text can't be compared; equality of the sets ignores order.
  EXPECT_EQ(TurnChanges::deserialize(*text).value(), changes);

  auto read = TurnChanges::deserialize(
      R"({"work_id":"w","incomplete":false,"roots":{"/r":{"tree":"a","skipped":["x","x"],"complete":true},)"
      R"("/r":{"tree":"b","skipped":[],"complete":false}},"seen":["/a","/a","/b"]})");
  ASSERT_TRUE(read) << read.error().message();
  // Three entries with /a given twice leave two.
  EXPECT_EQ(read->seen.size(), 2u);
  ASSERT_EQ(read->roots.size(), 1u);
  EXPECT_EQ(read->roots.begin()->second.tree, "b");  // a repeated root keeps the later value

  auto repeats = TurnChanges::deserialize(
      R"({"work_id":"w","incomplete":false,"roots":{"/r":{"tree":"a","skipped":["x","b","x"],"complete":true}},"seen":[]})");
  ASSERT_TRUE(repeats) << repeats.error().message();
  // Unlike seen, skipped is a list, so the second "x" stays and the order isn't changed.
  EXPECT_EQ(repeats->roots.begin()->second.skipped, (std::vector<std::string>{"x", "b", "x"}));
}

// An empty want means the text must be read without error; otherwise the message must match
// exactly.
TEST(TurnChanges, ReadingRules) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // The first case gives the records as arrays, with values in field order, and the second has an
  // unknown key; both are accepted. A repeated key of the record is an error, unlike a repeated
  // root, which is a map key. The array form isn't open to roots, which must be a map.
  const Case cases[] = {
      {R"(["w",false,{"/r":["t",["s"],true]},["/a"]])", ""},
      {R"({"work_id":"w","incomplete":false,"roots":{},"seen":[],"other":{}})", ""},
      {R"({"work_id":"w","incomplete":false,"roots":{}})", "missing field `seen`"},
      {R"({"incomplete":false,"roots":{},"seen":[]})", "missing field `work_id`"},
      {R"({"work_id":"w","incomplete":false,"roots":{"/r":{"tree":"t","skipped":[]}},"seen":[]})",
       "missing field `complete`"},
      {R"({"work_id":"w","incomplete":false,"roots":{"/r":{"skipped":[],"complete":true}},"seen":[]})",
       "missing field `tree`"},
      {R"({"work_id":"w","work_id":"v","incomplete":false,"roots":{},"seen":[]})", "duplicate field `work_id`"},
      {R"({"work_id":"w","incomplete":false,"roots":[],"seen":[]})", "invalid type: sequence, expected a map"},
      {R"({"work_id":"w","incomplete":false,"roots":{"/r":1},"seen":[]})",
       "invalid type: integer `1`, expected struct Baseline"},
      {R"({"work_id":"w","incomplete":false,"roots":{},"seen":[1]})",
       "invalid type: integer `1`, expected path string"},
      {R"(5)", "invalid type: integer `5`, expected struct TurnChanges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = json::read_text<TurnChanges>(c.text);
    EXPECT_EQ(got ? std::string() : got.error().message, c.want);
  }
}

TEST(TurnChanges, PathThatIsNotUtf8IsNotWritten) {
  // The byte 0xff never occurs in valid UTF-8, though a POSIX file name may contain it.
  const std::string bad = "/r/\xff";
  TurnChanges with_root{.work_id = "w"};
  with_root.roots[bad] = Baseline{.tree = "t"};
  TurnChanges with_seen{.work_id = "w", .seen = {bad}};
  // The bad path is tried once as a map key and once as a set element, since the two are written
  // by different code and must fail with the same message.
  for (const TurnChanges* changes : {&with_root, &with_seen}) {
    auto text = changes->serialize();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace yw::protocol

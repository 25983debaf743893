/*
 * These tests drive the store's timeline calls against a real SQLite database and compare both the
 * returned items and the rows left in the table. Most write through the store and read back
 * through its paging, search and single-item calls. Raw SQL steps in where the store itself would
 * not produce the state, such as damaged JSON or a trigger that refuses deletes. Two numbers run
 * through the tests: seq, which orders by last write, and pos, which fixes an item's place in the
 * conversation.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include "store/test_records.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;
using protocol::TimelineItem;

class TimelineTest : public ::testing::Test {
 protected:
  // Declared before the store because members are destroyed in reverse order: the store goes
  // first, then the directory holding its database.
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  // A failed ASSERT here leaves only this helper. The failure is recorded, but the calling test
  // goes on with the item missing.
  void upsert(const TimelineItem& item) {
    auto stored = store_.upsert_timeline_item(item);
    ASSERT_TRUE(stored) << stored.error().full();
  }
  // Items at pos = seq = 1..count, ids "i<n>".
  void fill(std::string_view agent, int count) {
    for (int n = 1; n <= count; ++n)
      upsert(make_item(agent, "i" + std::to_string(n), n, user_text("text " + std::to_string(n))));
  }
  // Cuts the JSON short but leaves seq and pos intact, so queries still select the row and only
  // decoding it fails. Both arguments are pasted into the SQL and must not contain a single quote.
  void break_item(std::string_view agent, std::string_view id) {
    sql(store_, "UPDATE timeline_items SET item_json = '{\"broken\":' WHERE agent_id = '" +
                    std::string(agent) + "' AND id = '" + std::string(id) + "'");
  }

  static std::vector<std::string> ids(const std::vector<TimelineItem>& items) {
    std::vector<std::string> out;
    for (const TimelineItem& item : items) out.push_back(item.id);
    return out;
  }
};

TEST_F(TimelineTest, AnUpdateKeepsTheStoredPosition) {
  TimelineItem first = make_item("a", "x", 5, assistant_text("partial", true));
  upsert(first);
  TimelineItem second = make_item("a", "x", 9, assistant_text("complete"));
  // Differs from the stored 5 on purpose, to show that an update takes the new seq and text but
  // not the new pos.
  second.pos = 7;
  upsert(second);

  EXPECT_EQ(text_of(store_, "SELECT seq || ' ' || pos FROM timeline_items"), "9 5");
  TimelineItem want = second;
  // The paging and single-item reads answer with pos 5 from the column, although the item was last
  // written with 7.
  want.pos = 5;
  auto forward = store_.timeline_after("a", 0, 10);
  ASSERT_TRUE(forward) << forward.error().full();
  EXPECT_EQ(forward->items, std::vector<TimelineItem>{want});
  auto backward = store_.timeline_before("a", std::nullopt, 10);
  ASSERT_TRUE(backward) << backward.error().full();
  EXPECT_EQ(backward->items, std::vector<TimelineItem>{want});
  EXPECT_EQ(store_.get_timeline_item("a", "x").value(), want);
  // The whole history is read as written, pos included.
  EXPECT_EQ(store_.all_timeline_items("a").value(), std::vector<TimelineItem>{second});
  EXPECT_EQ(store_.max_timeline_seq("a").value(), 9);
  // An agent without items has a highest seq of 0, not an error, and an unknown id is likewise an
  // empty result.
  EXPECT_EQ(store_.max_timeline_seq("none").value(), 0);
  EXPECT_EQ(store_.get_timeline_item("a", "absent").value(), std::nullopt);
}

TEST_F(TimelineTest, PagesForwardBySeqAndBackwardByPos) {
  fill("a", 3);
  // The second agent shares ids and positions with the first and has more of them, so a query that
  // forgot the agent would return wrong pages or a wrong `more`.
  fill("b", 5);
  struct Case {
    std::string_view name;
    bool forward;
    // Exclusive in both directions. Only backward cases may leave it empty, meaning start at the
    // newest, since the loop dereferences it for forward ones.
    std::optional<std::uint64_t> from;
    std::uint32_t limit;
    std::vector<std::string> want;
    bool more;
    std::uint64_t cursor;
  };
  // The cursor is what the next call passes as its start: the highest seq of a forward page, the
  // lowest pos of a backward one, or the given start if the page took no rows. Backward from the
  // newest with limit 2 takes i3 and i2, lists them oldest first and returns 2; going on from 2
  // gives i1. The value 18446744073709551615 is the largest unsigned 64-bit number, above SQLite's
  // signed maximum, and must act as a bound beyond every row instead of failing.
  const Case cases[] = {
      {"forward, more left", true, 0, 2, {"i1", "i2"}, true, 2},
      {"forward, the rest", true, 2, 2, {"i3"}, false, 3},
      {"forward, all of it", true, 0, 3, {"i1", "i2", "i3"}, false, 3},
      {"forward, nothing newer", true, 3, 2, {}, false, 3},
      {"forward, limit 0 still tells", true, 0, 0, {}, true, 0},
      {"forward, beyond SQLite's integers",
       true,
       18446744073709551615u,
       2,
       {},
       false,
       18446744073709551615u},
      {"backward, newest", false, std::nullopt, 2, {"i2", "i3"}, true, 2},
      {"backward, older", false, 2, 2, {"i1"}, false, 1},
      {"backward, limit 0 still tells", false, 2, 0, {}, true, 2},
      {"backward, from the very top",
       false,
       18446744073709551615u,
       5,
       {"i1", "i2", "i3"},
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = c.forward ? store_.timeline_after("a", *c.from, c.limit)
                          : store_.timeline_before("a", c.from, c.limit);
    ASSERT_TRUE(page) << page.error().full();
    EXPECT_EQ(ids(page->items), c.want);
    EXPECT_EQ(page->more, c.more);
    EXPECT_EQ(page->cursor, c.cursor);
  }
}

TEST_F(TimelineTest, UnreadableRowsAreSkippedAndPagingStillMovesOn) {
  fill("three", 3);
  break_item("three", "i2");
  // Exactly three items, one unreadable: two come back, and nothing says more.
  auto three = store_.timeline_before("three", std::nullopt, 3);
  ASSERT_TRUE(three) << three.error().full();
  EXPECT_EQ(ids(three->items), (std::vector<std::string>{"i1", "i3"}));
  EXPECT_FALSE(three->more);

  fill("a", 6);
  break_item("a", "i5");
  break_item("a", "i4");
  // A page of nothing but unreadable rows still hands back a cursor past them.
  auto broken = store_.timeline_before("a", 6, 2);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->items.empty());
  EXPECT_TRUE(broken->more);
  ASSERT_EQ(broken->cursor, 4u);
  EXPECT_EQ(ids(store_.timeline_before("a", broken->cursor, 10)->items),
            (std::vector<std::string>{"i1", "i2", "i3"}));
  // The same going forward: after seq 3 the page takes i4 and i5, returns neither, and moves the
  // cursor to 5 so that i6 comes next.
  auto forward = store_.timeline_after("a", 3, 2);
  ASSERT_TRUE(forward);
  EXPECT_TRUE(forward->items.empty());
  EXPECT_EQ(forward->cursor, 5u);
  EXPECT_EQ(ids(store_.timeline_after("a", forward->cursor, 10)->items),
            std::vector<std::string>{"i6"});

  // Readers differ on broken JSON: the single read treats the item as absent, while reading the
  // whole history fails rather than leave a gap.
  EXPECT_EQ(store_.get_timeline_item("a", "i4").value(), std::nullopt);
  EXPECT_FALSE(store_.all_timeline_items("a"));

  // A pos that is not a number is an error even for the single read, unlike broken JSON.
  sql(store_, "UPDATE timeline_items SET pos = 'x' WHERE id = 'i6'");
  EXPECT_FALSE(store_.get_timeline_item("a", "i6"));
}

TEST_F(TimelineTest, TheCappedAppendKeepsTheNewest1024Positions) {
  for (int n = 1; n <= 1024; ++n) {
    // Passed with seq 0, because the append picks the number itself and writes it back into the
    // item.
    TimelineItem item = make_item("s", "i" + std::to_string(n), 0, user_text("x"));
    auto stored = store_.append_capped_timeline_item(item);
    ASSERT_TRUE(stored) << stored.error().full();
    ASSERT_TRUE(*stored);
    ASSERT_EQ(item.seq, static_cast<std::uint64_t>(n));
  }
  EXPECT_EQ(
      text_of(store_, "SELECT count(*) || ' ' || min(pos) || ' ' || max(pos) FROM timeline_items"),
      "1024 1 1024");

  struct Case {
    std::string_view name, id;
    bool want_stored;
    std::uint64_t want_seq;
    std::string_view want_rows;  // count, lowest and highest pos
  };
  // The cases build on one another and must stay in this order. Item i1025 takes 1025 and pushes
  // out pos 1, leaving 2 to 1025. Appending it again stores nothing, yet the item still comes back
  // numbered 1026. As no row used that number, i1026 gets it and pushes out pos 2.
  const Case cases[] = {
      {"the 1025th drops pos 1", "i1025", true, 1025, "1024 2 1025"},
      {"an id already there changes nothing", "i1025", false, 1026, "1024 2 1025"},
      {"and its number is taken again", "i1026", true, 1026, "1024 3 1026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineItem item = make_item("s", c.id, 0, user_text("x"));
    auto stored = store_.append_capped_timeline_item(item);
    ASSERT_TRUE(stored) << stored.error().full();
    EXPECT_EQ(*stored, c.want_stored);
    EXPECT_EQ(item.seq, c.want_seq);
    EXPECT_EQ(item.pos, c.want_seq);
    EXPECT_EQ(text_of(store_,
                      "SELECT count(*) || ' ' || min(pos) || ' ' || max(pos) FROM timeline_items"),
              c.want_rows);
  }
  // Read back to show that the stored item carries the assigned number, not the 0 it was passed
  // with.
  auto stored = store_.get_timeline_item("s", "i1026").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->seq, 1026u);

  // A failure inside the append leaves the table as it was.
  sql(store_,
      "CREATE TRIGGER refuse BEFORE DELETE ON timeline_items BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The agent is at its cap, so this append must also delete the oldest row, which the trigger
  // aborts. The new row has to be undone with it.
  TimelineItem item = make_item("s", "i1027", 0, user_text("x"));
  EXPECT_FALSE(store_.append_capped_timeline_item(item));
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM timeline_items WHERE id = 'i1027'"), 0);

  // Succeeds with the trigger still in place because this agent has nothing to trim. Its numbering
  // starts at 1, so both cap and numbers are kept per agent.
  TimelineItem other = make_item("t", "first", 0, user_text("x"));
  EXPECT_TRUE(store_.append_capped_timeline_item(other).value());
  EXPECT_EQ(other.seq, 1u);
}

TEST_F(TimelineTest, RefusesNumbersSQLiteCannotKeep) {
  TimelineItem item = make_item("a", "x", 1, user_text("x"));
  // One above the largest signed 64-bit integer. It must be refused before anything is written,
  // not wrapped to a negative seq.
  item.seq = 9223372036854775808u;
  auto stored = store_.upsert_timeline_item(item);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().full(), "cannot store timeline item for agent a: out of range integral type conversion attempted");
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM timeline_items"), 0);
}

TEST_F(TimelineTest, FindsTheLastAssistantTextAmongThe50Newest) {
  upsert(make_item("a", "done", 1, assistant_text("done")));
  // Newer than "done" but only whitespace, including a multi-byte space, so the search has to pass
  // over it.
  upsert(make_item("a", "blank", 2, assistant_text("  \n\xE2\x80\x83")));
  upsert(make_item("a", "user", 3, user_text("thanks")));
  EXPECT_EQ(store_.last_assistant_text("a").value(), "done");

  // Blankness is only a test for skipping: text that passes it is returned with its padding.
  upsert(make_item("a", "spaced", 4, assistant_text(" padded ")));
  EXPECT_EQ(store_.last_assistant_text("a").value(), " padded ");

  // Adds 50 user items, seq 5 to 54, which makes the assistant text at seq 4 the 51st newest and
  // puts it out of reach.
  for (int n = 5; n <= 54; ++n) upsert(make_item("a", "u" + std::to_string(n), n, user_text("x")));
  EXPECT_EQ(store_.last_assistant_text("a").value(), std::nullopt);
  EXPECT_EQ(store_.last_assistant_text("empty").value(), std::nullopt);
}

TEST_F(TimelineTest, SearchesEachKindNewestWrittenFirst) {
  upsert(make_item("a", "u1", 1, user_text("one")));
  upsert(
      make_item("a", "t1", 2, read_call("a")));
  upsert(make_item("a", "u2", 3, user_text("two")));
  upsert(
      make_item("a", "t2", 4, read_call("b")));
  // Rewriting u1 raises its seq from 1 to 5, ahead of u2 at 3, although its pos stays the lowest.
  TimelineItem rewritten = make_item("a", "u1", 5, user_text("one, edited"));
  upsert(rewritten);
  upsert(make_item("b", "u9", 6, user_text("other agent")));

  struct Case {
    std::string_view name;
    std::vector<std::string_view> kinds;
    std::uint32_t limit;
    std::vector<std::string> want;
  };
  // The limit applies to each kind separately and results follow the order of the kinds asked for.
  // With limit 1, two kinds give two items: u1 as the latest user message, then t2 as the latest
  // tool call.
  const Case cases[] = {
      {"no kinds", {}, 5, {}},
      {"latest written, not latest created", {"user_message", "tool_call"}, 1, {"u1", "t2"}},
      {"all of one kind", {"user_message"}, 10, {"u1", "u2"}},
      {"a kind twice lists twice", {"tool_call", "tool_call"}, 1, {"t2", "t2"}},
      {"case matters", {"User_message"}, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = store_.search_timeline("a", c.kinds, c.limit);
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(ids(*found), c.want);
  }
}

TEST_F(TimelineTest, FindsItemsHoldingAPathAsAWholeValue) {
  // Backslashes and quotes are escaped inside JSON, so comparing the raw path with the stored text
  // would miss it.
  const std::string path = "C:\\Users\\me\\shot \"1\".png";
  upsert(make_item("a", "read", 1, read_call(path)));
  upsert(make_item("a", "said", 2, user_text("look at " + path)));
  upsert(make_item("b", "other", 3, read_call(path)));
  auto found = store_.timeline_items_mentioning("a", path);
  ASSERT_TRUE(found) << found.error().full();
  // Only the call whose value equals the path is found. The message merely contains it, and the
  // third item belongs to another agent.
  EXPECT_EQ(ids(*found), std::vector<std::string>{"read"});
  // A leading part of the path is not a whole value, so it matches nothing.
  EXPECT_TRUE(store_.timeline_items_mentioning("a", "C:\\Users").value().empty());
}

}  // namespace
}  // namespace yw::store

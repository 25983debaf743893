/*
 * Runs the store's sharing calls against a real database that each test opens in its own temporary
 * directory. Most rows go in as raw SQL, so that a test can plant values of the wrong type or
 * words no service would write, and come back through the store's typed reads. The last two tests
 * write through the store itself and check which rows stay. Throughout, a missing row is a
 * successful result holding nothing, while an unreadable row is an error.
 */
#include "store/share.hpp"

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;

class ShareTest : public ::testing::Test {
 protected:
  // Declared before the store, whose initializer asks it for the path; members are destroyed in
  // reverse, so the store goes before its directory.
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  // The arguments are spliced in as SQL text, not bound, which is why last_session can be "NULL"
  // and remembered can be "2". The values are positional and follow the table's column order;
  // sessions is fixed at 3 and blocked at 0.
  void add_peer(std::string_view key, std::string_view last_session, std::int64_t first_seen,
                std::string_view remembered = "1") {
    sql(store_, "INSERT INTO share_peers VALUES ('" + std::string(key) + "', 'nick " +
                    std::string(key) + "', 'claimed', " + std::to_string(first_seen) + ", " +
                    std::string(last_session) + ", 3, " + std::string(remembered) + ", 0)");
  }

  // Lines 1 to 20 of session s1: odd lines by the host, every fifth one denied, the rest asked;
  // one line of another session.
  void add_log() {
    for (int seq = 1; seq <= 20; ++seq) {
      std::string n = std::to_string(seq);
      sql(store_, "INSERT INTO share_log VALUES ('s1', " + n + ", " + n + "00, 'host', " + n +
                      ", '" + (seq % 2 ? "host" : "guest") + "', '" +
                      (seq % 5 == 0 ? "denied" : "asked") + "', 'd', 'p', 'h', 's')");
    }
    // Shares seq 1 with session s1, so a read that ignored the session id would pick it up.
    sql(store_,
        "INSERT INTO share_log VALUES ('s2', 1, 1, 'guest', 1, 'guest', 'no_such_word', '', '', "
        "'', '')");
  }

  // Reduces a page of s1 to its line numbers in the order the store gave them. An empty optional
  // leaves that filter off.
  std::vector<std::int64_t> page(std::optional<std::int64_t> before,
                                 std::optional<std::string_view> side,
                                 std::optional<std::string_view> events, std::uint32_t limit) {
    std::vector<std::int64_t> out;
    auto lines = store_.share_log_page("s1", before, side, events, limit);
    // EXPECT, since ASSERT returns without a value and cannot stand in a function that returns
    // one. A failed read is still reported here, so it cannot pass for an empty page.
    EXPECT_TRUE(lines) << lines.error().full();
    if (lines)
      for (const ShareLogRow& line : *lines) out.push_back(line.seq);
    return out;
  }
};

TEST_F(ShareTest, PeersWithASessionComeFirstThenByFirstSeenThenKey) {
  // Inserted out of order on purpose: F goes in before E and H before G, so insertion order cannot
  // give the expected result.
  add_peer("C", "NULL", 50);
  add_peer("A", "300", 10);
  add_peer("D", "NULL", 70);
  add_peer("B", "100", 10);
  // Ties: same last_session, the later first_seen first; same both, by key.
  add_peer("F", "200", 5);
  add_peer("E", "200", 9);
  add_peer("H", "NULL", 60);
  add_peer("G", "NULL", 60);

  auto peers = store_.list_share_peers();
  ASSERT_TRUE(peers) << peers.error().full();
  std::string order;
  for (const SharePeerRow& peer : *peers) order += peer.key;
  // A (300), then E and F (both 200, first seen 9 and 5), then B (100). The peers without a
  // session follow: D (70), G and H (both 60, by key), C (50).
  EXPECT_EQ(order, "AEFBDGHC");
}

TEST_F(ShareTest, ReadsAPeerByKey) {
  // A stored 2 must read back as true, so the flag is not limited to 0 and 1.
  add_peer("A", "300", 10, "2");
  add_peer("B", "NULL", 20, "0");

  EXPECT_EQ(store_.get_share_peer("A").value(), (SharePeerRow{.key = "A",
                                                              .nickname = "nick A",
                                                              .claimed_name = "claimed",
                                                              .first_seen = 10,
                                                              .last_session = 300,
                                                              .sessions = 3,
                                                              .remembered = true,
                                                              .blocked = false}));
  auto b = store_.get_share_peer("B").value();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->last_session, std::nullopt);
  EXPECT_FALSE(b->remembered);
  // Keys match by exact case, and an unknown key is a success with no peer, not an error.
  EXPECT_EQ(store_.get_share_peer("a").value(), std::nullopt);
}

TEST_F(ShareTest, AnUnreadableRowFailsTheWholeList) {
  add_peer("A", "300", 10);
  add_peer("B", "100", 10);
  // One fault per column read: a blob where text belongs, text that is not UTF-8 (C3 opens a
  // two-byte sequence that 28 cannot continue), a word in place of a time, and a fraction in place
  // of a flag.
  const std::string_view breaks[] = {
      "UPDATE share_peers SET nickname = X'00' WHERE key = 'B'",
      "UPDATE share_peers SET claimed_name = CAST(X'C328' AS TEXT) WHERE key = 'B'",
      "UPDATE share_peers SET last_session = 'soon' WHERE key = 'B'",
      "UPDATE share_peers SET remembered = 0.5 WHERE key = 'B'",
  };
  for (std::string_view broken : breaks) {
    SCOPED_TRACE(broken);
    // A fresh B for each round, so that only the current statement can cause the failure.
    sql(store_, "DELETE FROM share_peers WHERE key = 'B'");
    add_peer("B", "100", 10);
    sql(store_, broken);
    // One bad row fails the list instead of being left out of it, yet A on its own still reads.
    EXPECT_FALSE(store_.list_share_peers());
    EXPECT_FALSE(store_.get_share_peer("B"));
    EXPECT_TRUE(store_.get_share_peer("A"));
  }
}

TEST_F(ShareTest, LogPagesFilterAndCountDown) {
  add_log();
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> before;
    std::optional<std::string_view> side, events;
    std::uint32_t limit;
    std::vector<std::int64_t> want;
  };
  // The bound is exclusive and the limit counts lines after filtering: below 10 with limit 3, the
  // host's lines are 9, 7 and 5. Event words arrive as a JSON array in text. With all filters, the
  // guest's denied lines are 10 and 20, and the bound of 20 leaves 10.
  const Case cases[] = {
      {"below a line", 10, {}, {}, 3, {9, 8, 7}},
      {"newest without a bound", {}, {}, {}, 2, {20, 19}},
      {"host side only", 10, "host", {}, 3, {9, 7, 5}},
      {"side matched exactly", {}, "Host", {}, 5, {}},
      {"one event word", {}, {}, R"(["denied"])", 10, {20, 15, 10, 5}},
      {"either word", 4, {}, R"(["asked","denied"])", 10, {3, 2, 1}},
      {"no word matches", {}, {}, R"(["ended"])", 10, {}},
      {"all filters", 20, "guest", R"(["denied"])", 10, {10}},
      {"past the start", 1, {}, {}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page(c.before, c.side, c.events, c.limit), c.want);
  }
}

TEST_F(ShareTest, WholeLogAndLineByOriginKeepTheWordsAsStored) {
  add_log();
  auto all = store_.share_log_entries("s1");
  ASSERT_TRUE(all) << all.error().full();
  ASSERT_EQ(all->size(), 20u);
  EXPECT_EQ(all->front().seq, 1);
  EXPECT_EQ(all->back().seq, 20);

  auto odd = store_.share_log_by_origin("s2", "guest", 1).value();
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, (ShareLogRow{.session_id = "s2",
                               .seq = 1,
                               .at = 1,
                               .origin = "guest",
                               .origin_seq = 1,
                               .side = "guest",
                               .event = "no_such_word",
                               .detail = "",
                               .prev = "",
                               .hash = "",
                               .sig = ""}));
  // Origin and its own number must both match: s2 has only a guest line, and the host's numbers in
  // s1 end at 20.
  EXPECT_EQ(store_.share_log_by_origin("s2", "host", 1).value(), std::nullopt);
  EXPECT_EQ(store_.share_log_by_origin("s1", "host", 21).value(), std::nullopt);
  EXPECT_EQ(store_.share_log_entries("s3").value(), std::vector<ShareLogRow>{});

  sql(store_, "UPDATE share_log SET hash = X'07' WHERE session_id = 's1' AND seq = 12");
  EXPECT_FALSE(store_.share_log_entries("s1"));
  EXPECT_FALSE(store_.share_log_page("s1", std::nullopt, std::nullopt, std::nullopt, 50));
  EXPECT_TRUE(store_.share_log_page("s1", 12, std::nullopt, std::nullopt, 50));
}

TEST_F(ShareTest, SessionsByLatestUpdateThenId) {
  // a and b tie at 5 and go in as b, a, so only the order by id puts a first. The state 'x' is not
  // JSON and must come back untouched.
  sql(store_,
      "INSERT INTO share_session VALUES ('b', '{\"side\":\"guest\"}', 5), ('a', 'x', 5),"
      " ('c', 'y', 9)");
  auto sessions = store_.list_share_sessions();
  ASSERT_TRUE(sessions) << sessions.error().full();
  EXPECT_EQ(*sessions, (std::vector<ShareSessionRow>{
                           {.id = "c", .state = "y"},
                           {.id = "a", .state = "x"},
                           {.id = "b", .state = "{\"side\":\"guest\"}"},
                       }));
  EXPECT_EQ(store_.get_share_session_state("b").value(), "{\"side\":\"guest\"}");
  EXPECT_EQ(store_.get_share_session_state("d").value(), std::nullopt);
}

TEST_F(ShareTest, FirstSessionRowForAnIdStays) {
  EXPECT_TRUE(*store_.insert_share_session("s1", "first", 1));
  // A repeated id is a success holding false, not an error, and leaves the first text in place.
  EXPECT_FALSE(*store_.insert_share_session("s1", "second", 2));
  EXPECT_EQ(store_.get_share_session_state("s1")->value_or(""), "first");
}

TEST_F(ShareTest, LogAppendHandsTheBuilderTheLastLines) {
  add_log();
  std::optional<ShareLogRow> seen;
  // Starts at -1 so that the 0 expected below can only come from the builder's call.
  std::int64_t top = -1;
  auto stored = store_.append_share_log("s1", "guest", [&](const std::optional<ShareLogRow>& last, std::int64_t n)
                                                           -> Result<std::optional<ShareLogRow>> {
    seen = last;
    top = n;
    // Copying keeps the session id and the other texts; add_log guarantees that there is a last
    // line to copy.
    ShareLogRow row = *last;
    row.seq = last->seq + 1;
    row.origin = "guest";
    row.origin_seq = 1;
    return row;
  });
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().full());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->seq, 20);
  EXPECT_EQ(top, 0);  // the host wrote all twenty
  EXPECT_EQ(integer(store_, "SELECT COUNT(*) FROM share_log WHERE session_id = 's1'"), 21);

  // A row that cannot be inserted, or a refusal by the builder, stores nothing; the store names
  // its own failure only.
  auto clash = store_.append_share_log("s1", "host", [](const std::optional<ShareLogRow>& last, std::int64_t)
                                                         -> Result<std::optional<ShareLogRow>> { return *last; });
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().full().starts_with("cannot append to log of shared session s1: UNIQUE")) << clash.error().full();
  auto refused = store_.append_share_log(
      "s1", "host", [](const std::optional<ShareLogRow>&, std::int64_t n) -> Result<std::optional<ShareLogRow>> {
        // Still 20 after the guest's append: the number passed in is the highest for the named
        // origin, not for the session.
        EXPECT_EQ(n, 20);
        return fail("no");
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "no") << "the builder's refusal passes as it is";
  // Twenty lines and the one good append; neither failed call added a row.
  EXPECT_EQ(integer(store_, "SELECT COUNT(*) FROM share_log WHERE session_id = 's1'"), 21);
}

}  // namespace
}  // namespace yw::store

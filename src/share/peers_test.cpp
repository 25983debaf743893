// The known computers on a real SQLite file.
#include "share/peers.hpp"

#include <gtest/gtest.h>

#include "store/test_support.hpp"

namespace yw::share {
namespace {

// Two well-formed keys of one repeated digit each, so their fingerprints are easy to tell apart in
// the checks.
const std::string kKnown(64, 'a');
const std::string kNew(64, 'b');

class KnownComputers : public ::testing::Test {
 protected:
  KnownComputers() : store_(*store::Store::open(dir_.db())) {}
  // A computer with a nickname and one session, as the owner would know it.
  void know(const std::string& key, std::string_view name, std::string_view nickname) {
    // record_peer has to come first, since counting and naming both fail for a key without a row.
    // The times differ so that first_seen (100) and last_session (200) cannot be mixed up
    // unnoticed.
    ASSERT_TRUE(record_peer(store_, key, name, 100));
    ASSERT_TRUE(count_session(store_, key, 200));
    ASSERT_TRUE(set_nickname(store_, key, nickname));
  }
  // An error from the check fails the test and is then returned as no warning, so callers only
  // have to ask whether a warning came.
  std::optional<protocol::KeyChange> warning(const std::string& key, std::string_view name) {
    auto change = check_peer_identity(store_, key, name);
    EXPECT_TRUE(change) << change.error().full();
    return change ? *change : std::nullopt;
  }
  // Declared before store_ because the store opens a file inside it: members are built in this
  // order and destroyed in reverse, so the store goes before its directory.
  store::testing::TempDir dir_;
  store::Store store_;
};

TEST_F(KnownComputers, RecordsAComputerAndCountsItsSessions) {
  auto peer = record_peer(store_, std::string(64, 'A'), "  Desk\u200b one ", 100);
  ASSERT_TRUE(peer) << peer.error().full();
  EXPECT_EQ(peer->key, kKnown);  // stored in lower case
  EXPECT_EQ(peer->claimed_name, "Desk one");
  EXPECT_FALSE(peer->known);
  EXPECT_EQ(peer->first_seen, 100);
  // The lower-case key reaches the row made with upper-case letters. The second recording replaces
  // the claimed name, but first_seen stays at 100.
  ASSERT_TRUE(record_peer(store_, kKnown, "Renamed", 150));
  auto counted = count_session(store_, kKnown, 200);
  ASSERT_TRUE(counted && *counted);
  EXPECT_EQ((*counted)->claimed_name, "Renamed");
  EXPECT_EQ((*counted)->first_seen, 100);
  EXPECT_EQ((*counted)->sessions, 1u);
  EXPECT_EQ((*counted)->last_session, 200);
  EXPECT_TRUE((*counted)->known);
  EXPECT_EQ(count_session(store_, kNew, 1).error().message(), "unknown computer");
  EXPECT_EQ(record_peer(store_, "abc", "x", 1).error().message(), "not a computer key");
}

TEST_F(KnownComputers, WarnsWhenANewKeyClaimsAKnownName) {
  know(kKnown, "Ay\u015fe's Laptop", "Ay\u015fe");
  auto change = warning(kNew, "  AY\u015eE'S LAPTOP ");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->nickname, "Ay\u015fe");
  EXPECT_EQ(change->known_fingerprint, "AAAA AAAA \u2026 AAAA");
  EXPECT_EQ(change->new_fingerprint, "BBBB BBBB \u2026 BBBB");
  EXPECT_EQ(change->last_session, 200);
  EXPECT_FALSE(warning(kKnown, "Ay\u015fe's Laptop"));  // its own key
  EXPECT_FALSE(warning(kNew, "Other"));
  EXPECT_FALSE(warning(kNew, " "));

  // A key that has had a session is trusted whatever name it claims.
  ASSERT_TRUE(record_peer(store_, kNew, "x", 300));
  // The count is what ends the warning; recording alone leaves the sessions at zero.
  ASSERT_TRUE(count_session(store_, kNew, 300));
  EXPECT_FALSE(warning(kNew, "Ay\u015fe's Laptop"));
}

TEST_F(KnownComputers, OnlyNamedUnblockedComputersWithSessionsAreClaimed) {
  // Each computer misses one condition for a warning: the first is blocked after it became known,
  // the second has no nickname, the third has no session.
  const std::string blocked(64, 'c'), nameless(64, 'd'), unseen(64, 'e');
  know(blocked, "Blocked box", "B");
  ASSERT_TRUE(block_peer(store_, blocked, 5));
  ASSERT_TRUE(record_peer(store_, nameless, "Nameless box", 5));
  ASSERT_TRUE(count_session(store_, nameless, 5));
  ASSERT_TRUE(record_peer(store_, unseen, "Unseen box", 5));
  ASSERT_TRUE(set_nickname(store_, unseen, "U"));
  // The claims differ from the recorded names only in case, so they would match if the rows were
  // not passed over.
  for (std::string_view name : {"blocked box", "nameless box", "unseen box"}) EXPECT_FALSE(warning(kNew, name)) << name;
}

TEST_F(KnownComputers, OwnersChoices) {
  EXPECT_EQ(set_nickname(store_, kNew, "n").error().message(), "unknown computer");
  EXPECT_EQ(set_remembered(store_, kNew, true).error().message(), "unknown computer");
  ASSERT_TRUE(record_peer(store_, kKnown, "Desk", 1));
  // The tab is dropped, not turned into a space, so the two words join.
  EXPECT_EQ(*set_nickname(store_, kKnown, " My\tdesk "), "Mydesk");
  ASSERT_TRUE(set_remembered(store_, kKnown, true));
  EXPECT_TRUE((*find_peer(store_, kKnown))->remembered);

  // Blocking takes back the remember choice but leaves the nickname.
  ASSERT_TRUE(block_peer(store_, kKnown, 2));
  auto row = *find_peer(store_, kKnown);
  EXPECT_TRUE(row->blocked);
  EXPECT_FALSE(row->remembered);
  EXPECT_EQ(row->nickname, "Mydesk");
  EXPECT_EQ(set_remembered(store_, kKnown, true).error().message(), "a blocked computer cannot be remembered");
  // Only turning remember on is refused for a blocked computer; turning it off succeeds.
  EXPECT_TRUE(set_remembered(store_, kKnown, false));

  // Forgetting a blocked computer keeps the block.
  ASSERT_TRUE(forget_peer(store_, kKnown));
  ASSERT_TRUE(*find_peer(store_, kKnown));
  EXPECT_TRUE((*find_peer(store_, kKnown))->blocked);
  ASSERT_TRUE(unblock_peer(store_, kKnown));
  ASSERT_TRUE(unblock_peer(store_, kNew));  // no row: no error
  EXPECT_FALSE((*find_peer(store_, kKnown))->blocked);
  // With the block lifted, the same call now removes the row.
  ASSERT_TRUE(forget_peer(store_, kKnown));
  EXPECT_FALSE(*find_peer(store_, kKnown));

  // Blocking a key never seen makes its row.
  ASSERT_TRUE(block_peer(store_, kNew, 77));
  auto blocked = *find_peer(store_, kNew);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->sessions, 0u);
  EXPECT_EQ(blocked->first_seen, 77);
  EXPECT_EQ(blocked->claimed_name, "");
  // The row of kKnown was forgotten above, so the blocked key is the only one left.
  EXPECT_EQ(list_peers(store_)->size(), 1u);
}

}  // namespace
}  // namespace yw::share

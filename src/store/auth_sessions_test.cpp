/*
 * Checks the login session calls of the store on a temporary database: which sessions a touch
 * extends, and what repeated inserts and deletes do. Results are confirmed by reading the table
 * with SQL.
 */
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;

class AuthSessionsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  // Only the hash and expiry matter to these tests, so the other fields are fixed.
  void add(std::string hash, std::int64_t expires_at) {
    auto added = store_.insert_auth_session({.token_hash = std::move(hash), .created_at = 1, .last_seen_at = 1,
                                             .expires_at = expires_at, .user_agent = std::nullopt, .ip = "::1"});
    ASSERT_TRUE(added) << added.error().full();
  }
};

TEST_F(AuthSessionsTest, TouchExtendsOnlyLiveSessionsAndNeverShortens) {
  add("live", 1000);
  add("dead", 100);
  struct Case {
    const char* hash;
    std::int64_t now, candidate;
    bool valid;
    // Here -1 marks a hash without a row, for which there is no expiry to look up.
    std::int64_t expiry_after;
  } cases[] = {
      {"live", 500, 2000, true, 2000},
      {"live", 600, 1500, true, 2000},  // an earlier candidate keeps the later expiry
      {"dead", 100, 5000, false, 100},  // expiry equal to now is no longer valid
      {"gone", 1, 5000, false, -1},
  };
  // The order matters: the second "live" case starts from the expiry of 2000 that the first one
  // left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    auto touched = store_.touch_auth_session(c.hash, c.now, c.candidate);
    ASSERT_TRUE(touched);
    EXPECT_EQ(*touched, c.valid);
    if (c.expiry_after >= 0) {
      EXPECT_EQ(integer(store_, "SELECT expires_at FROM auth_sessions WHERE token_hash = '" + std::string(c.hash) + "'"),
                c.expiry_after);
    }
  }
  // The time comes from the second touch, which moved last_seen_at although it left the expiry
  // alone.
  EXPECT_EQ(integer(store_, "SELECT last_seen_at FROM auth_sessions WHERE token_hash = 'live'"), 600);
}

TEST_F(AuthSessionsTest, DeletesOneOrAllAndRefusesATokenTwice) {
  add("a", 10);
  add("b", 10);
  // A known hash must be refused, not overwritten with the new values.
  EXPECT_FALSE(store_.insert_auth_session({.token_hash = "a", .created_at = 1, .last_seen_at = 1, .expires_at = 1,
                                           .user_agent = "ua", .ip = "127.0.0.1"}));
  ASSERT_TRUE(store_.delete_auth_session("a"));
  // The second delete finds nothing and still succeeds, leaving only "b".
  ASSERT_TRUE(store_.delete_auth_session("a"));
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM auth_sessions"), 1);
  ASSERT_TRUE(store_.delete_all_auth_sessions());
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM auth_sessions"), 0);
}

}  // namespace
}  // namespace yw::store

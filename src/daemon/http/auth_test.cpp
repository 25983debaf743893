/*
 * Tests Auth on a real store in a temporary directory, with both clocks replaced by fields that a
 * test moves by hand, so windows of minutes and sessions of weeks pass at once. Limiter and ticket
 * tests advance now_, session tests advance wall_. Failures are mostly made through fail_times,
 * which takes the same reserve-then-fail path as a login.
 */
#include "daemon/http/auth.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/paths.hpp"
#include "core/temp_dir.hpp"
#include "core/test_log.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::auth {
namespace {

using namespace std::chrono_literals;

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    store_.emplace(*store::Store::open(dir_ / "yarro-wells.db"));
    // The clocks read the fields at each call, so changing now_ or wall_ takes effect at once,
    // without rebuilding Auth.
    auth_.emplace(*store_, 30, Clocks{.monotonic = [this] { return now_; }, .wall_ms = [this] { return wall_; }});
  }
  ~AuthTest() override {
    // Auth goes before the store, and both before dir_, which holds the database file.
    auth_.reset();
    store_.reset();
  }
  http::Request with_cookie(std::string_view token) {
    http::Request r;
    r.headers = {{"Cookie", "yw_session=" + std::string(token)}};
    return r;
  }
  void fail_times(std::string_view address, int n) {
    for (int i = 0; i < n; ++i) {
      // Each attempt must be admitted, so `n` has to stay within the limits. A failed ASSERT
      // leaves only this helper; the test goes on.
      ASSERT_FALSE(auth_->reserve_attempt(address));
      auth_->attempt_failed(address);
    }
  }

  yw::testing::TempDir dir_;
  std::chrono::steady_clock::time_point now_{1000s};
  std::int64_t wall_ = 1'000'000;
  std::optional<store::Store> store_;
  std::optional<Auth> auth_;
};

TEST_F(AuthTest, AnAddressIsLockedOutAfterFiveFailuresUntil900SecondsAfterTheFirst) {
  fail_times("1.1.1.1", 4);
  now_ += 100s;
  // The fifth failure comes at 1100 s, but the window began with the first at 1000 s and ends at
  // 1900 s, hence a wait of 800 s.
  fail_times("1.1.1.1", 1);
  auto wait = auth_->reserve_attempt("1.1.1.1");
  ASSERT_TRUE(wait);
  EXPECT_DOUBLE_EQ(wait->count(), 800.0);
  EXPECT_FALSE(auth_->retry_after("2.2.2.2")) << "other addresses may still try";
  now_ += 800s;
  EXPECT_TRUE(auth_->retry_after("1.1.1.1")) << "exactly 900 s is still inside the window";
  now_ += 1ms;
  EXPECT_FALSE(auth_->retry_after("1.1.1.1"));
}

TEST_F(AuthTest, ARightLoginAfterFourFailuresClearsTheCount) {
  fail_times("1.1.1.1", 4);
  ASSERT_FALSE(auth_->reserve_attempt("1.1.1.1"));
  auth_->attempt_succeeded("1.1.1.1");
  // Had the four earlier failures stayed, the first of these would reach the limit and the second
  // would be refused inside fail_times.
  fail_times("1.1.1.1", 5);
  EXPECT_TRUE(auth_->retry_after("1.1.1.1"));
}

TEST_F(AuthTest, TwentyFailuresAcrossAddressesInAMinuteLockEveryoneOut) {
  // One failure per address keeps each far below its own limit of 5, so only the global limit can
  // refuse the newcomer.
  for (int i = 0; i < 20; ++i) fail_times("10.0.0." + std::to_string(i), 1);
  auto wait = auth_->retry_after("192.0.2.1");
  ASSERT_TRUE(wait);
  EXPECT_DOUBLE_EQ(wait->count(), 60.0);
  now_ += 60s + 1ms;
  EXPECT_FALSE(auth_->retry_after("192.0.2.1"));
}

// The window opens with the first wrong password: a right login before it opens none.
TEST_F(AuthTest, TheGlobalLockOutLastsSixtySecondsFromTheFirstFailure) {
  ASSERT_FALSE(auth_->reserve_attempt("192.0.2.7"));
  auth_->attempt_succeeded("192.0.2.7");
  now_ += 30s;
  for (int i = 0; i < 20; ++i) auth_->record_failure("10.0.0." + std::to_string(i));
  now_ += 31s;
  auto wait = auth_->retry_after("192.0.2.1");
  ASSERT_TRUE(wait) << "61 s after the right login, 31 s after the first failure";
  // The failures fall at 1030 s and the check at 1061 s: 1030 + 60 - 1061 = 29.
  EXPECT_DOUBLE_EQ(wait->count(), 29.0);
  now_ += 29s + 1ms;
  EXPECT_FALSE(auth_->retry_after("192.0.2.1"));
}

TEST_F(AuthTest, ParallelGuessesFromOneAddressAreCountedBeforeAnyIsChecked) {
  std::atomic<int> admitted = 0;
  {
    // The jthreads join at the end of this block, so `admitted` is final when it is read. No
    // reservation is ended, so the five places stay taken and the other 15 guesses are turned
    // away.
    std::vector<std::jthread> guesses;
    for (int i = 0; i < 20; ++i)
      guesses.emplace_back([&] {
        if (!auth_->reserve_attempt("6.6.6.6")) ++admitted;
      });
  }
  EXPECT_EQ(admitted, 5);
}

TEST_F(AuthTest, AnUncheckedAttemptIsGivenBack) {
  fail_times("1.1.1.1", 4);
  // Four failures leave room for one attempt. If an unchecked one kept its place or counted as a
  // failure, the second round would be refused.
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(auth_->reserve_attempt("1.1.1.1"));
    auth_->attempt_unchecked("1.1.1.1");
  }
}

TEST_F(AuthTest, TicketsAreUsableOnceWithinSixtySeconds) {
  const std::string first = auth_->mint_ticket();
  EXPECT_EQ(first.size(), 43u);
  auto redeemed = auth_->redeem_ticket(first, "127.0.0.1", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(redeemed));
  EXPECT_TRUE(std::holds_alternative<Auth::Refused>(auth_->redeem_ticket(first, "127.0.0.1", std::nullopt)));
  const std::string late = auth_->mint_ticket();
  now_ += 61s;
  EXPECT_TRUE(std::holds_alternative<Auth::Refused>(auth_->redeem_ticket(late, "127.0.0.1", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<Auth::Refused>(auth_->redeem_ticket(late.substr(1), "127.0.0.1", std::nullopt)));
}

TEST_F(AuthTest, SessionsAreStoredByHashSlideForwardAndEndWithTheirSockets) {
  auto token = auth_->create_session("127.0.0.1", "agent");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);
  EXPECT_TRUE(auth_->touch_session(with_cookie(*token)));
  EXPECT_FALSE(auth_->touch_session(with_cookie("nope")));
  // Day 29 of 30: the touch moves the expiry to day 59, so the session is still live on day 58,
  // which the first expiry would not allow.
  wall_ += 29LL * 86'400'000;
  EXPECT_TRUE(auth_->touch_session(with_cookie(*token))) << "each check extends the session";
  wall_ += 29LL * 86'400'000;
  EXPECT_TRUE(auth_->session_live(*token));
  int closed = 0;
  auth_->sockets().add(token_hash(*token), [&] { ++closed; });
  // Adds 100 so that closing another session's socket by mistake would show in the count.
  auth_->sockets().add(token_hash("other"), [&] { closed += 100; });
  auth_->delete_session(*token);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(auth_->touch_session(with_cookie(*token)));
  // The well-known SHA-256 test value for "abc", which pins both the hash and its lower-case hex
  // form.
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A logout whose delete fails still ends the session's sockets, and the log says that the
// session stays valid.
TEST_F(AuthTest, ALogoutTheStoreRefusesIsLoggedAndStillEndsTheSockets) {
  auto token = auth_->create_session("127.0.0.1", "agent");
  ASSERT_TRUE(token);
  // The trigger makes the delete fail inside SQLite, and its text has to reach the log line
  // checked below.
  store::testing::sql(*store_, "CREATE TRIGGER refuse BEFORE DELETE ON auth_sessions BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  int closed = 0;
  auth_->sockets().add(token_hash(*token), [&] { ++closed; });
  yw::testing::CapturedLog log;
  auth_->delete_session(*token);
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(auth_->session_live(*token)) << "the row is left";
  EXPECT_TRUE(log.has(" ERROR yarro_wells::http: logout: the session stays valid until it expires: "
                      "cannot delete login session: disk full"))
      << log.text();
}

}  // namespace
}  // namespace yw::daemon::auth

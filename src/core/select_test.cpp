/*
 * Checks the biased and fair passes against made-up readiness, and the wake-ups against two plain
 * watchables. The generators have fixed seeds, so the win counts do not vary from run to run. The
 * last test counts every wake-up in one counter, which outlives both objects that add to it.
 */
#include "core/select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace yw {
namespace {

enum class Source { kStop, kInbox, kTimer, kCount };

TEST(Select, APassWinsWithAReadySourceOrNone) {
  struct Case {
    std::set<Source> ready;
    std::optional<Source> biased;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{Source::kTimer}, Source::kTimer},
      {{Source::kInbox, Source::kTimer}, Source::kInbox},
      {{Source::kStop, Source::kInbox, Source::kTimer}, Source::kStop},
  };
  std::mt19937_64 random(7);
  for (const auto& c : cases) {
    auto is_ready = [&c](Source s) { return c.ready.contains(s); };
    EXPECT_EQ(select_biased<Source>(is_ready), c.biased);
    for (int pass = 0; pass < 50; ++pass) {
      auto won = select_fair<Source>(random, is_ready);
      // Any ready source may win a fair pass, so only membership is checked here, not which one.
      if (c.ready.empty()) EXPECT_FALSE(won);
      else EXPECT_TRUE(won && c.ready.contains(*won));
    }
  }
}

TEST(Select, AFairPassLetsEveryReadySourceWinInTurn) {
  std::mt19937_64 random(11);
  std::array<int, 3> wins{};
  std::array<int, 3> asked_first{};
  for (int pass = 0; pass < 300; ++pass) {
    bool first = true;
    auto won = select_fair<Source>(random, [&](Source s) {
      if (first) ++asked_first[static_cast<int>(s)];
      first = false;
      return s != Source::kStop;
    });
    ASSERT_TRUE(won);
    ++wins[static_cast<int>(*won)];
  }
  // Each source is asked first now and then, and an always ready one does not take every pass.
  for (int n : asked_first) EXPECT_GT(n, 50);
  EXPECT_EQ(wins[0], 0);
  // kStop is never ready, so a pass starting there falls through to kInbox: of 300 passes about
  // 200 go to kInbox and 100 to kTimer.
  EXPECT_GT(wins[1], 50);
  EXPECT_GT(wins[2], 50);
}

TEST(ChangeWakeups, WakesOnceOnAChangeAndForgetsWhenGone) {
  Watchable<int> a(0), b(0);
  int woken = 0;
  {
    ChangeWakeups wakeups([&woken] { ++woken; });
    wakeups.watch(a, a.epoch());
    wakeups.watch(b, b.epoch());
    EXPECT_FALSE(wakeups.changed());
    a.set(1);
    // The first set used up the wake-up, so this one calls nothing.
    a.set(2);
    EXPECT_EQ(woken, 1);
  }
  // Gone: b's wake-up was dropped with it.
  b.set(1);
  EXPECT_EQ(woken, 1);

  ChangeWakeups late([&woken] { ++woken; });
  // Nothing is armed for an epoch already passed, so the later set leaves the count alone.
  late.watch(a, 0);  // a moved on already
  EXPECT_TRUE(late.changed());
  a.set(3);
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace yw

#include "daemon/notify/zones.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/time_zone.hpp"
#include "daemon/notify/test_support.hpp"

namespace yw::daemon::zones {
namespace {

using namespace std::chrono;

using notify::testing::utc;

TEST(Zones, NextLocalEight) {
  struct Case {
    const char* zone;
    std::int64_t now;
    std::int64_t expected;
  } cases[] = {
      // Berlin in winter is UTC+1: 07:59 local gives 08:00 of the same day, 08:00 itself the next day.
      {"Europe/Berlin", utc(2026, 1, 15, 6, 59), utc(2026, 1, 15, 7, 0)},
      {"Europe/Berlin", utc(2026, 1, 15, 7, 0), utc(2026, 1, 16, 7, 0)},
      {"Europe/Berlin", utc(2026, 1, 15, 7, 0) - 1, utc(2026, 1, 15, 7, 0)},
      // The night the clocks move forward: 08:00 on the 29th is already summer time (UTC+2).
      {"Europe/Berlin", utc(2026, 3, 28, 22, 0), utc(2026, 3, 29, 6, 0)},
      // São Paulo (UTC-3, no summer time): late evening is already the next UTC day.
      {"America/Sao_Paulo", utc(2026, 6, 2, 1, 30), utc(2026, 6, 2, 11, 0)},
      {"America/Sao_Paulo", utc(2026, 6, 2, 11, 0), utc(2026, 6, 3, 11, 0)},
      // A link names its zone.
      {"Asia/Calcutta", utc(2026, 6, 2, 0, 0), utc(2026, 6, 2, 2, 30)},
  };
  for (const Case& c : cases) {
    auto got = next_local_eight(c.zone, c.now);
    ASSERT_TRUE(got) << c.zone << " " << c.now << ": " << got.error().full();
    EXPECT_EQ(*got, c.expected) << c.zone << " " << c.now;
  }
}

TEST(Zones, UnknownNamesAreRefused) {
  for (const char* name : {"", "europe/berlin", "Europe/Berlin ", "../../etc/passwd", "/usr/share/zoneinfo/UTC",
                           "Mars/Olympus"}) {
    auto got = next_local_eight(name, utc(2026, 1, 1, 0, 0));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "invalid phone timezone") << name;
    EXPECT_EQ(time_zone::find(name), nullptr) << name;
  }
  EXPECT_NE(time_zone::find("Europe/Istanbul"), nullptr);
  EXPECT_NE(time_zone::find("Asia/Istanbul"), nullptr);  // a link
}

TEST(Zones, LocalClockAroundTheEvening) {
  struct Case {
    const char* zone;
    std::int64_t at;
    const char* date;
    std::uint32_t minute;
  } cases[] = {
      {"Europe/Istanbul", utc(2026, 12, 17, 14, 59), "2026-12-17", 17 * 60 + 59},
      {"Europe/Istanbul", utc(2026, 12, 17, 15, 0), "2026-12-17", 18 * 60},
      // Berlin's 18:00 on the day the clocks go back (UTC+2 until 01:00 UTC, then UTC+1).
      {"Europe/Berlin", utc(2026, 10, 25, 17, 0), "2026-10-25", 18 * 60},
      // São Paulo's 18:00 is 21:00 UTC; its 23:30 is already the next UTC day.
      {"America/Sao_Paulo", utc(2026, 12, 17, 21, 0), "2026-12-17", 18 * 60},
      {"America/Sao_Paulo", utc(2026, 12, 18, 2, 30), "2026-12-17", 23 * 60 + 30},
  };
  for (const Case& c : cases) {
    auto got = local_clock(c.zone, c.at);
    ASSERT_TRUE(got) << c.zone;
    EXPECT_EQ(got->date, c.date) << c.zone << " " << c.at;
    EXPECT_EQ(got->minute, c.minute) << c.zone << " " << c.at;
  }
}

}  // namespace
}  // namespace yw::daemon::zones

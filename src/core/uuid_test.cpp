#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

namespace yw::uuid {
namespace {

std::uint64_t ms_of(const Uuid& id) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
  return ms;
}

TEST(Uuid, TextCarriesVersionAndVariant) {
  const std::regex v4_form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex v7_form("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string a = v4(), b = v7();
    EXPECT_TRUE(std::regex_match(a, v4_form)) << a;
    EXPECT_TRUE(std::regex_match(b, v7_form)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_EQ(make_v4().version(), 4u);
  EXPECT_EQ(make_v7().version(), 7u);
}

TEST(Uuid, TextOfKnownBytes) {
  Uuid id;
  for (std::uint8_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(id.text(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Uuid, V7CarriesTheTimeAndSortsInOrderMade) {
  V7Generator gen;
  // Same millisecond many times, then a clock that steps back, then one that moves on.
  std::vector<std::uint64_t> times(2000, 1'700'000'000'000);
  times.insert(times.end(), 50, 1'600'000'000'000);
  times.push_back(1'700'000'000'005);
  std::vector<Uuid> ids;
  for (std::uint64_t t : times) ids.push_back(gen.next(t));
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
    ASSERT_LT(ids[i - 1].text(), ids[i].text()) << "at " << i;
    EXPECT_EQ(ids[i].version(), 7u);
    EXPECT_EQ(ids[i].bytes[8] & 0xC0, 0x80);
  }
  EXPECT_EQ(ms_of(ids.front()), 1'700'000'000'000u);
  EXPECT_EQ(ms_of(ids[2030]), 1'700'000'000'000u);  // the step back keeps the last time
  EXPECT_EQ(ms_of(ids.back()), 1'700'000'000'005u);
}

TEST(Uuid, V7FromClockIsNearNowAndIncreasing) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    std::string id = v7();
    ASSERT_LT(last, id);
    last = id;
  }
  const std::uint64_t ms = ms_of(make_v7());
  EXPECT_GE(ms, static_cast<std::uint64_t>(before));
  EXPECT_LT(ms, static_cast<std::uint64_t>(before) + 60'000);
}

}  // namespace
}  // namespace yw::uuid

/*
 * Pins which texts count as versions and how two of them order. Parsed values are compared as
 * whole triples, so a wrongly filled missing part fails too.
 */
#include "protocol/version.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

TEST(Version, ParseAndCompare) {
  EXPECT_EQ(version::parse(" vv1.2.3-beta+5 "), (version::Triple{1, 2, 3}));
  EXPECT_EQ(version::parse("7"), (version::Triple{7, 0, 0}));
  // "-1" is cut at its "-" and leaves an empty text; the last value is 2 to the 64th, one more
  // than a part can hold.
  for (std::string_view bad : {"", "abc", "1..2", "1.2.3.4", "1.x", "1.", "-1", "18446744073709551616"}) {
    EXPECT_FALSE(version::parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(version::compare("v1.2.10", "1.2.9"), std::strong_ordering::greater);
  EXPECT_EQ(version::compare("1.2.3", "1.2.3"), std::strong_ordering::equal);
  EXPECT_EQ(version::compare("1.2", "1.2.0"), std::strong_ordering::equal);
  EXPECT_EQ(version::compare("0.9", "1.0"), std::strong_ordering::less);
  EXPECT_EQ(version::compare("1.2.3", "abc"), std::nullopt);
}

TEST(Version, TheReleaseRulesOfUpdates) {
  for (std::string_view same : {"v1.2.3", " 1.2.3 ", "vv1.2.3", "1.2.3-beta.1", "1.2.3+build.7", "01.002.3"})
    EXPECT_EQ(version::parse(same), (version::Triple{1, 2, 3})) << same;
  for (std::string_view bad : {"V1.2.3", "-1.0.0", "1.2.", "18446744073709551616.0.0"})
    EXPECT_FALSE(version::parse(bad).has_value()) << bad;
  EXPECT_TRUE(version::is_newer("1.10.0", "1.9.9"));
  // The cut at "-" leaves 1.2.3 on both sides, so a release is not newer than its own beta.
  EXPECT_FALSE(version::is_newer("1.2.3", "1.2.3-beta.1"));
  EXPECT_FALSE(version::is_newer("2.0.0", "x"));
  EXPECT_FALSE(version::is_newer("x", "1.0.0"));
}

}  // namespace
}  // namespace yw::protocol

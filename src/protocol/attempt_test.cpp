/*
 * Pins the exact JSON text of the update records, in both directions, together with the error
 * messages a damaged text gives.
 */
#include "protocol/attempt.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

TEST(UpdateRecords, TextFormsRoundTrip) {
  Attempt a{.from = "1.0.0", .to = "1.1.0", .at = -5};
  EXPECT_EQ(json::to_text(a), R"({"from":"1.0.0","to":"1.1.0","at":-5})");
  EXPECT_EQ(json::from_text<Attempt>(json::to_text(a)), a);
  // Column 29 is the closing quote of "1": a number held in a string is refused, not converted.
  EXPECT_EQ(json::from_text<Attempt>(R"({"from":"a","to":"b","at":"1"})").error().message(),
            R"(invalid type: string "1", expected i64 at line 1 column 29)");
  ReleaseHistory h{.highest = std::nullopt, .since = 3};
  EXPECT_EQ(json::to_text(h), R"({"highest":null,"since":3})");
  EXPECT_EQ(json::from_text<ReleaseHistory>(R"({"highest":null,"since":3})"), h);
  // `highest` may be none, but `since` has no default, so its absence is an error.
  EXPECT_EQ(json::from_text<ReleaseHistory>(R"({"highest":"1.0"})").error().message(),
            "missing field `since` at line 1 column 17");
  EXPECT_EQ(json::from_text<ReleaseHistory>(R"(["1.0"])").error().message(),
            "invalid length 1, expected struct ReleaseHistory with 2 elements at line 1 column 7");
}

}  // namespace
}  // namespace yw::protocol

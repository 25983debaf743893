/*
 * Tests the JSON form of Identity: the round trip, the error for a bad key, and missing or unknown
 * fields.
 */
#include "protocol/share_identity.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

// Counts up from 0 and puts `last` in the final place: key_text(3) is "[0,1,7]" and key_text(0) is
// "[]".
std::string key_text(std::size_t count, int last = 7) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += std::to_string(i + 1 == count ? last : static_cast<int>(i));
  }
  return text + "]";
}

// The host goes in unquoted, so a case can pass any JSON value; the guest is a valid key, so an
// error comes from the host.
std::string identity_text(const std::string& host) {
  return R"({"side":"guest","host":)" + host + R"(,"guest":)" + key_text(32) + "}";
}

TEST(Identity, KeysAreArraysOfThirtyTwoBytes) {
  auto read = json::from_text<Identity>(identity_text(key_text(32, 255)));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->side, ShareSide::kGuest);
  EXPECT_EQ(read->host.bytes[31], 255);
  EXPECT_EQ(read->guest.bytes[30], 30);
  // Written back as numbers, never as text, and read back the same.
  EXPECT_EQ(json::to_text(*read), identity_text(key_text(32, 255)));

  struct Case {
    std::string host, want;
  };
  const Case cases[] = {
      {key_text(31), "invalid length 31, expected an array of length 32"},
      {key_text(32, 256), "invalid value: integer `256`, expected u8"},
      {key_text(32, -1), "invalid value: integer `-1`, expected u8"},
      {key_text(33), "trailing characters"},
      {R"("AAAA")", R"(invalid type: string "AAAA", expected an array of length 32)"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // read_text gives message and path apart, without the line and column that from_text's
    // message() ends with.
    auto got = json::read_text<Identity>(identity_text(c.host));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
  auto bad = json::read_text<Identity>(identity_text(key_text(32, 300)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().path, "host.31");
}

TEST(Identity, MissingKeysInOrderAndUnknownKeysPassed) {
  // Column 115 is the closing brace: 28 characters come before the key and its text takes 86.
  EXPECT_EQ(json::from_text<Identity>(R"({"x":1,"side":"host","host":)" + key_text(32) + "}").error().message(),
            "missing field `guest` at line 1 column 115");
  // The empty array fails at once, before the missing side and host are noticed.
  EXPECT_EQ(json::from_text<Identity>(R"({"guest":[]})").error().message(),
            "invalid length 0, expected an array of length 32 at line 1 column 11");
  EXPECT_EQ(json::from_text<Identity>("[\"host\"]").error().message(),
            "invalid length 1, expected struct Identity with 3 elements at line 1 column 8");
}

}  // namespace
}  // namespace yw::protocol

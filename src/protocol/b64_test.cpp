/*
 * Runs the fixed-length decoders over good and damaged texts and compares the full error message.
 */
#include "protocol/b64.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace yw::protocol {
namespace {

std::string encoded(std::size_t n) { return encoding::base64_encode(std::string(n, '\x7f')); }

TEST(B64, FixedLengthKeys) {
  std::string key32 = encoded(32);
  // 32 bytes are ten groups of three and two left over, so eleven groups of four characters, the
  // last padded with one '='.
  ASSERT_EQ(key32.size(), 44u);
  ASSERT_EQ(key32.back(), '=');
  struct Case {
    std::string name, text, want;  // want empty: decodes
  };
  // The url-safe and 31 byte rows are also 44 characters long, so the alphabet and the decoded
  // size refuse them, not the text length.
  const Case cases[] = {
      {"exact", key32, ""},
      {"spaces around", "  " + key32 + "\n", ""},
      {"unicode space around", "\xE2\x80\x83" + key32, ""},
      {"padding missing", key32.substr(0, 43), "invalid base64 in phone_key"},
      {"space inside", key32.substr(0, 10) + " " + key32.substr(10), "invalid base64 in phone_key"},
      {"url-safe alphabet", std::string(43, '_') + "=", "invalid base64 in phone_key"},
      {"31 bytes", encoded(31), "phone_key must be 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = b64::decode_array32("phone_key", c.text);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want);
  }
  std::string key65 = encoded(65);
  ASSERT_EQ(key65.size(), 88u);
  EXPECT_TRUE(b64::decode_array65("approval key", key65).has_value());
  // 64 and 65 bytes both encode to 88 characters, so the text length cannot tell them apart.
  auto short_key = b64::decode_array65("approval key", encoded(64));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().message(), "approval key must be 65 bytes");
  EXPECT_EQ(short_key.error().length, 65u);
  EXPECT_TRUE(b64::decode_array64("sig", encoded(64)).has_value());
}

}  // namespace
}  // namespace yw::protocol

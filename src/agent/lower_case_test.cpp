#include "agent/lower_case.hpp"

#include <gtest/gtest.h>

namespace yw::agent {
namespace {

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LowerCase, FullMappingInEveryLocaleWithBadBytesKept) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Readme.MD", "readme.md"},
      {"ÄÖÜ ΣΑΣ", "äöü σας"},  // a sigma at a word's end is the final form
      {"\xC4\xB0", "i\xCC\x87"},  // "İ" grows from two bytes to three
      // "Ⱥ" (2 bytes) lowers to "ⱥ" (3 bytes): twenty outgrow the first buffer's spare room.
      {repeated("\xC8\xBA", 20), repeated("\xE2\xB1\xA5", 20)},
      {"A\xFF" "B", "a\xFF" "b"},  // bytes that are no UTF-8 pass through as they are
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace yw::agent

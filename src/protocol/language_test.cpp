/*
 * Checks the tag rule directly and then through the JSON reader, where a number fails instead of
 * counting as English.
 */
#include "protocol/language.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

TEST(Language, OnlyTheFirstTwoLettersCount) {
  for (std::string_view turkish : {"tr", "Tr", "tR-tr", "TR", "tr_TR", "trk"}) {
    EXPECT_FALSE(Language::is_english(turkish)) << turkish;
  }
  // One letter is too short, a leading space shifts the letters, and a region `TR` is ignored.
  for (std::string_view english : {"en-US", "t", " tr", "", "de-TR"}) {
    EXPECT_TRUE(Language::is_english(english)) << english;
  }
  EXPECT_FALSE(json::from_value<Language>(json::Value("tr-TR"))->english());
  EXPECT_EQ(json::from_value<Language>(json::Value(1)).error().message(),
            "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace yw::protocol

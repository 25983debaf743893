// records_test_support.hpp: the round trip every record test runs: written as text and as a
// value, each reads back as the same record, and both forms hold the same keys.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"

namespace yw::protocol::test {

template <class T>
void expect_round_trip(const T& record) {
  std::string text = json::to_text(record);
  auto from_text = json::from_text<T>(text);
  ASSERT_TRUE(from_text.has_value()) << text << ": " << from_text.error().message();
  EXPECT_TRUE(*from_text == record) << text;
  auto from_value = json::from_value<T>(json::to_value(record));
  ASSERT_TRUE(from_value.has_value()) << text << ": " << from_value.error().message();
  EXPECT_TRUE(*from_value == record) << text;
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(json::to_text(*parsed), json::to_text(json::to_value(record)));
}

}  // namespace yw::protocol::test

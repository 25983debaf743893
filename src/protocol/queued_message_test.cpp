#include "protocol/queued_message.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

// Every copy of an agent's record holds the same text: taking it for the agent's prompt
// must leave the others whole, and moves it only out of its last holder.
TEST(SharedText, TakeLeavesOtherHoldersWholeAndMovesOnlyFromTheLast) {
  SharedText record(std::string(1000, 'q'));
  SharedText event = record;
  const char* storage = record.str().data();
  EXPECT_EQ(event.str().data(), storage) << "a copy shares the text";

  std::string copied = std::move(event).take();
  EXPECT_EQ(copied, std::string(1000, 'q'));
  EXPECT_NE(copied.data(), storage);
  EXPECT_EQ(record, std::string(1000, 'q'));
  EXPECT_TRUE(event.empty());

  std::string moved = std::move(record).take();
  EXPECT_EQ(moved.data(), storage) << "the last holder's text is moved, not copied";
  EXPECT_TRUE(record.empty());
}

}  // namespace
}  // namespace yw::protocol

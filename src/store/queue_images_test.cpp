/*
 * Checks that messages queued with images come back whole, in order and for the right agent only.
 * Tests queue through one helper and read through another, both working on a fresh database for
 * each test. Where a test needs stored values that enqueue_message would not write, it changes the
 * table by SQL and reads again.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;
using protocol::ImageAttachment;

class QueueImagesTest : public ::testing::Test {
 protected:
  // Must stay above store_: members are built in this order and destroyed in reverse, so the path
  // exists before the store opens and the store goes first.
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  // The count is passed apart from the images so that a test can make them disagree. A failed
  // assertion here leaves only this helper, and the test goes on.
  void enqueue(std::string_view agent, std::string_view id, std::string_view text, std::int64_t at,
               std::vector<ImageAttachment> images = {}, std::uint32_t image_count = 0,
               std::optional<std::string_view> source = {}) {
    QueuedMessage message{.id = std::string(id),
                          .text = std::string(text),
                          .image_count = image_count,
                          .created_at = at};
    auto queued = store_.enqueue_message(agent, message, images, source);
    ASSERT_TRUE(queued) << queued.error().full();
  }

  // Throws because a fatal assertion cannot be used in a function that returns a value. GoogleTest
  // reports the exception as a failure.
  std::vector<QueuedMessageRow> rows(std::string_view agent) {
    auto listed = store_.queued_messages_with_images(agent);
    if (!listed) throw std::runtime_error(listed.error().full());
    return *listed;
  }
};

const ImageAttachment kPng{.media_type = "image/png", .data_base64 = "iVBORw0KGgo="};
const ImageAttachment kJpeg{.media_type = "image/jpeg", .data_base64 = "/9j/4AAQ"};

TEST_F(QueueImagesTest, ReadsMessagesBackWithTheirImagesAndSource) {
  // Queued out of time order on purpose: m1 at 10 must come first, while m2 and m3 share time 20
  // and must keep their order of arrival.
  enqueue("a", "m2", "second", 20, {kJpeg}, 1);
  enqueue("a", "m1", "first", 10, {kPng, kJpeg}, 2, "job:nightly");
  enqueue("a", "m3", "same time, queued later", 20);
  enqueue("b", "m1", "another agent", 5);
  EXPECT_EQ(
      rows("a"),
      (std::vector<QueuedMessageRow>{
          {.message = {.id = "m1", .text = "first", .image_count = 2, .created_at = 10},
           .images = {kPng, kJpeg},
           .source = "job:nightly"},
          {.message = {.id = "m2", .text = "second", .image_count = 1, .created_at = 20},
           .images = {kJpeg},
           .source = std::nullopt},
          {.message =
               {.id = "m3", .text = "same time, queued later", .image_count = 0, .created_at = 20},
           .images = {},
           .source = std::nullopt},
      }));
  // Pins the stored JSON exactly, including field names and their order.
  EXPECT_EQ(text_of(store_, "SELECT images_json FROM agent_queue WHERE id = 'm2'"),
            R"([{"media_type":"image/jpeg","data_base64":"/9j/4AAQ"}])");
  EXPECT_EQ(rows("c"), std::vector<QueuedMessageRow>{});
}

// An id is unique within one agent, so m1 of agent b is queued beside m1 of agent a.
TEST_F(QueueImagesTest, QueuingAnIdAgainKeepsTheFirstMessage) {
  enqueue("a", "m1", "first text", 10, {kPng}, 1);
  enqueue("a", "m1", "second text", 11);
  enqueue("b", "m1", "other agent", 12);
  auto a = rows("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].message.text, "first text");
  EXPECT_EQ(a[0].images, std::vector<ImageAttachment>{kPng});
  EXPECT_EQ(rows("b").size(), 1u);
}

TEST_F(QueueImagesTest, ImagesThatDoNotReadLeaveTheMessageWhole) {
  enqueue("a", "m1", "counted, not sent", 10, {}, 2, "phone");
  // Besides a valid empty list, these cover text that is not JSON, a wrong outer type, a missing
  // field, trailing text and a field of the wrong type.
  for (std::string_view stored : {"[]", "", "not json", "{}", "[{\"media_type\":\"x\"}]",
                                  "[] trailing", "[{\"media_type\":\"x\",\"data_base64\":1}]"}) {
    SCOPED_TRACE(stored);
    sql(store_, "UPDATE agent_queue SET images_json = '" + std::string(stored) + "'");
    auto a = rows("a");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].message,
              (QueuedMessage{
                  .id = "m1", .text = "counted, not sent", .image_count = 2, .created_at = 10}));
    EXPECT_TRUE(a[0].images.empty());
    EXPECT_EQ(a[0].source, "phone");
  }
  // A count out of range is a broken row, not a broken image list.
  sql(store_, "UPDATE agent_queue SET image_count = -1");
  EXPECT_FALSE(store_.queued_messages_with_images("a"));
}

}  // namespace
}  // namespace yw::store

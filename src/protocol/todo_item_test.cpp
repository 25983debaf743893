/*
 * Checks how one to-do step and a list of steps are read and written. The table compares error
 * messages without positions, and the second test compares exact texts.
 */
#include "protocol/todo_item.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace yw::protocol {
namespace {

TEST(TodoItem, ReadingRules) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // An empty `want` means the text must read. {} lacks both keys and names `text`, the first
  // field. States match exactly, so neither "in-progress" nor "Pending" is taken for a known one.
  const Case cases[] = {
      {R"({"status":"in_progress","text":"a","id":3,"priority":"high"})", ""},
      {R"({"text":"","status":"pending"})", ""},
      {R"({"text":"a"})", "missing field `status`"},
      {R"({})", "missing field `text`"},
      {R"({"text":"a","status":"in-progress"})",
       "unknown variant `in-progress`, expected one of `pending`, `in_progress`, `completed`"},
      {R"({"text":"a","status":"Pending"})",
       "unknown variant `Pending`, expected one of `pending`, `in_progress`, `completed`"},
      {R"({"text":1,"status":"pending"})", "invalid type: integer `1`, expected a string"},
      {R"({"text":"a","text":"b","status":"pending"})", "duplicate field `text`"},
      {R"("a")", "invalid type: string \"a\", expected struct TodoItem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = json::read_text<TodoItem>(c.text);
    // Success becomes an empty string, so one comparison serves both outcomes and an unexpected
    // error shows its message.
    EXPECT_EQ(got ? std::string() : got.error().message, c.want);
  }
}

// The list keeps its order and its empty text, and no list at all is written as [].
TEST(TodoItem, ListWrittenInOrderWithTextFirst) {
  std::vector<TodoItem> list = {{"b", TodoStatus::kInProgress}, {"", TodoStatus::kCompleted}};
  const std::string_view text = R"([{"text":"b","status":"in_progress"},{"text":"","status":"completed"}])";
  EXPECT_EQ(json::to_text(list), text);
  EXPECT_EQ(json::from_text<std::vector<TodoItem>>(text).value(), list);
  EXPECT_EQ(json::to_text(std::vector<TodoItem>{}), "[]");
  // Extra keys are dropped on the way back.
  auto extra = json::from_text<TodoItem>(R"({"status":"pending","id":"x","text":"a"})");
  ASSERT_TRUE(extra);
  // The input had status first and an extra id; the output has text first and no id.
  EXPECT_EQ(json::to_text(*extra), R"({"text":"a","status":"pending"})");
}

}  // namespace
}  // namespace yw::protocol

/*
 * Tests how a share mark and the records inside it are read and written: which parts may be
 * missing, what comes out for a none, and the exact error texts.
 */
#include "protocol/share_mark.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

// A null reads as none and is then left out, so the text written is shorter than the text read.
TEST(ShareMark, OptionalPartsAreLeftOutWhenWritten) {
  auto mark = json::from_text<ShareMark>(R"({"on":"there","asked_by":null})");
  ASSERT_TRUE(mark.has_value()) << mark.error().message();
  EXPECT_EQ(mark->on, Where::kThere);
  EXPECT_FALSE(mark->asked_by.has_value());
  EXPECT_EQ(json::to_text(*mark), R"({"on":"there"})");

  // The mark leaves out a none, but ShareRequest writes it as null, so `description` has to stand
  // here for the texts to match.
  const std::string full =
      R"({"on":"here","asked_by":"there","agent":{"provider":"claude","name":"Ada"},"ask_text":"may I?",)"
      R"("request":{"request_id":"q1","capability":"git","command":"git push","description":null,)"
      R"("state":"waiting","deadline":1700000000000}})";
  auto read = json::from_text<ShareMark>(full);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(json::to_text(*read), full);
  // The array form needs only `on`.
  EXPECT_EQ(json::from_text<ShareMark>(R"(["here"])")->on, Where::kHere);
}

TEST(ShareMark, RequestsAndAgentsReadByTheirRules) {
  struct Case {
    std::string_view text, want;
  };
  // A field missing from a nested record is reported at that record's closing brace: column 74 is
  // the inner brace, 75 the outer. The array form of a request needs all six elements, though
  // `deadline` may be none.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct ShareMark with 5 elements at line 1 column 2"},
      {R"({"on":"there","request":{"request_id":"r","command":"ls","state":"queued"}})",
       "missing field `capability` at line 1 column 74"},
      {R"({"on":"there","request":{"request_id":"r","capability":"read","command":"ls"}})",
       "missing field `state` at line 1 column 77"},
      {R"({"on":"there","request":["r","read","ls",null,"queued"]})",
       "invalid length 5, expected struct ShareRequest with 6 elements at line 1 column 55"},
      {R"({"on":"there","request":{"request_id":"r","capability":"Git","command":"ls","state":"queued"}})",
       "unknown variant `Git`, expected one of `read`, `edit`, `command`, `git`, `delete`, `network`, `screen` "
       "at line 1 column 60"},
      {R"({"on":"Here"})", "unknown variant `Here`, expected `here` or `there` at line 1 column 12"},
      {R"({"on":"here","agent":{"name":"Ada"}})", "missing field `provider` at line 1 column 35"},
      {R"({"on":"here","on":"there"})", "duplicate field `on` at line 1 column 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = json::from_text<ShareMark>(c.text);
    // A successful read gives an empty string, which no case wants.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want);
  }

  // A capability also reads from an object with one key and a null, and is written back as the
  // plain word.
  auto request = json::from_text<ShareRequest>(
      R"({"request_id":"r","capability":{"git":null},"command":"git push","state":"blocked"})");
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->capability, Capability::kGit);
  EXPECT_EQ(request->state, RequestState::kBlocked);
  EXPECT_EQ(json::to_text(*request),
            R"({"request_id":"r","capability":"git","command":"git push","description":null,"state":"blocked",)"
            R"("deadline":null})");
}

}  // namespace
}  // namespace yw::protocol

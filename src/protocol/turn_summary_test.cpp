/*
 * Checks how TurnSummary is written and read as JSON, alone and inside a timeline item. The tests
 * pin the key order, which absent values are written as null and which are left out, and the
 * messages for refused input. Several cases rest on the difference between an absent value and one
 * that is zero or false.
 */
#include "protocol/turn_summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/timeline_item.hpp"

namespace yw::protocol {
namespace {

TEST(TurnSummary, PlainCompletedTurn) {
  // The absent counts, cost and error appear as null, while the empty files list and the absent
  // files and cache keys are missing altogether.
  const std::string_view text = R"({"type":"turn_ended","outcome":"completed","duration_ms":null,"input_tokens":null,)"
                                R"("output_tokens":null,"cost_usd":null,"error":null,"continues":false})";
  // Held as an ItemKind, the summary gains a leading "type" key, which selects the same
  // alternative again on reading.
  ItemKind kind = TurnSummary{};
  EXPECT_EQ(json::to_text(kind), text);
  EXPECT_EQ(json::from_text<ItemKind>(text).value(), kind);
}

TEST(TurnSummary, WritesWhatIsPresentInOrder) {
  // The zeros and the false are deliberate: omission depends on whether a value is present, so
  // files_unknown 0 and files_complete false must still be written.
  TurnSummary full{
      .outcome = TurnOutcome::kFailed,
      .duration_ms = 1200,
      .input_tokens = 10,
      .output_tokens = 0,
      .files = {{"/repo", "src/a.cpp", 3, 1, FileChangeKind::kRenamed}},
      .files_work_id = "w1",
      .files_complete = false,
      .files_unknown = 0,
      .cache_read_tokens = 0,
      .cache_write_tokens = 5,
      .cost_usd = 0.25,
      .error = "boom",
      .continues = true,
  };
  const std::string text = json::to_text(full);
  EXPECT_EQ(text, R"({"outcome":"failed","duration_ms":1200,"input_tokens":10,"output_tokens":0,)"
                  R"("files":[{"root":"/repo","path":"src/a.cpp","added":3,"removed":1,"change":"renamed"}],)"
                  R"("files_work_id":"w1","files_complete":false,"files_unknown":0,"cache_read_tokens":0,)"
                  R"("cache_write_tokens":5,"cost_usd":0.25,"error":"boom","continues":true})");
  EXPECT_EQ(json::from_text<TurnSummary>(text).value(), full);
  // The same record also has to survive the route through a json value, without any text.
  EXPECT_EQ(json::from_value<TurnSummary>(json::to_value(full)).value(), full);

  // A cost that is not finite is written as null and comes back absent.
  for (double cost : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    TurnSummary s{.cost_usd = cost};
    const std::string written = json::to_text(s);
    EXPECT_NE(written.find(R"("cost_usd":null)"), std::string::npos) << written;
    // Such a record doesn't equal what is read back, so only the absence of the cost is checked; a
    // NaN wouldn't even equal itself.
    EXPECT_FALSE(json::from_text<TurnSummary>(written).value().cost_usd);
  }
}

TEST(TurnSummary, ReadingRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  // This leaves the files array and the outer object open; each case that uses it adds one element
  // and closes both with ]}.
  const std::string_view kFile = R"({"outcome":"completed","files":[)";
  // An empty want means success. Only outcome is required at the top level, and the unknown key
  // "x" is ignored. An absent files key is fine but a null one is refused, since files is a list
  // and not an optional. The value 4294967296 is 2^32, one more than a u32 can hold. Inside a
  // changed file, root and change must be given, even though the struct has a default for change.
  const Case cases[] = {
      {R"({"outcome":"failed"})", ""},
      {R"({"outcome":"completed","files":[],"cost_usd":null,"files_complete":null,"x":[1]})", ""},
      {R"({})", "missing field `outcome`"},
      {R"({"outcome":"canceled"})", "unknown variant `canceled`, expected one of `completed`, `failed`, `interrupted`"},
      {R"({"outcome":"Completed"})",
       "unknown variant `Completed`, expected one of `completed`, `failed`, `interrupted`"},
      {R"({"outcome":"completed","files":null})", "invalid type: null, expected a sequence"},
      {R"({"outcome":"completed","continues":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"outcome":"completed","input_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"outcome":"completed","output_tokens":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"outcome":"completed","files_unknown":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"outcome":"completed","outcome":"failed"})", "duplicate field `outcome`"},
      {R"("completed")", "invalid type: string \"completed\", expected struct TurnSummary"},
      {std::string(kFile) + R"({"path":"a","added":1,"removed":0,"change":"added"}]})", "missing field `root`"},
      {std::string(kFile) + R"({"root":"r","path":"a","added":1,"removed":0}]})", "missing field `change`"},
      {std::string(kFile) + R"({"root":"r","path":"a","added":1,"removed":0,"change":"copied"}]})",
       "unknown variant `copied`, expected one of `added`, `modified`, `deleted`, `renamed`"},
      {std::string(kFile) + R"({"root":"r","path":"a","added":-1,"removed":0,"change":"added"}]})",
       "invalid value: integer `-1`, expected u32"},
      {std::string(kFile) + R"({"root":"r","path":"a","added":4294967296,"removed":0,"change":"added"}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {std::string(kFile) + R"(7]})", "invalid type: integer `7`, expected struct ChangedFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = json::read_text<TurnSummary>(c.text);
    // A successful read gives an empty string here, so one comparison covers both accepted and
    // refused texts.
    EXPECT_EQ(got ? std::string() : got.error().message, c.want);
  }

  auto failed = json::from_text<TurnSummary>(R"({"outcome":"failed"})").value();
  // Keys missing from the text leave the record as a fresh one would be, apart from the outcome.
  EXPECT_EQ(failed, TurnSummary{.outcome = TurnOutcome::kFailed});
  // The short text isn't reproduced: writing adds the null keys and continues.
  EXPECT_EQ(json::to_text(failed), R"({"outcome":"failed","duration_ms":null,"input_tokens":null,)"
                                   R"("output_tokens":null,"cost_usd":null,"error":null,"continues":false})");
}

}  // namespace
}  // namespace yw::protocol

/*
 * Runs a table of model and effort choices through the full check and compares the exact refusal
 * text, then tests the command-line rule alone. The model lists are small and differ in what they
 * declare, so that each way of picking candidates is reached.
 */
#include "agent/model_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yw::agent {
namespace {

using protocol::ModelInfo;
using std::nullopt;

// The messages are spelled out again here, so a changed wording in the checks fails these tests.
constexpr std::string_view kBadModel = "invalid provider model";
constexpr std::string_view kBadEffort = "invalid reasoning effort";
constexpr std::string_view kNoModel = "model is unavailable for this provider";
constexpr std::string_view kNoEffort = "reasoning effort is unavailable for this model";

TEST(CheckModelChoice, AcceptsOfferedChoicesAndNamesTheRefusal) {
  const std::vector<ModelInfo> none;
  // One entry has a default effort outside its own efforts, one has efforts but no default, and
  // one declares neither.
  const std::vector<ModelInfo> listed = {
      {.id = "gpt-5", .label = "GPT-5", .efforts = {"low", "high"}, .default_effort = "medium", .is_default = true},
      {.id = "mini", .label = "Mini", .efforts = {"minimal"}},
      {.id = "plain", .label = "Plain"},
  };
  // The id is listed and still refused, which shows that the argument rule runs before the lookup.
  const std::vector<ModelInfo> hyphen = {{.id = "-x"}};
  // Neither entry is marked default, so without a model the efforts of both count: "y" is accepted
  // through the second entry, and "z" matches neither.
  const std::vector<ModelInfo> no_default = {{.id = "a", .efforts = {"x"}}, {.id = "b", .efforts = {"y"}}};
  // The two sides of the 64-byte limit on names.
  const std::string letters64(64, 'm'), letters65(65, 'm');
  struct Case {
    std::string_view name;
    // A reference, so the lists above must outlive the table.
    const std::vector<ModelInfo>& models;
    std::optional<std::string_view> model, effort;
    std::string_view want;  // empty: accepted
  };
  // One row traced: no model with the effort "minimal" leaves only the default entry "gpt-5",
  // whose low, high and medium do not match, so it is refused although "mini" offers it.
  const Case cases[] = {
      {"nothing chosen", none, nullopt, nullopt, ""},
      {"leading hyphen even when listed", hyphen, "-x", nullopt, kBadModel},
      {"empty model", listed, "", nullopt, kBadModel},
      {"control character in the model", none, "a\x7f", nullopt, kBadModel},
      {"C1 control character", none, "a\xc2\x85", nullopt, kBadModel},
      {"line feed in the effort", listed, "gpt-5", "lo\nw", kBadEffort},
      {"the model is checked before the effort", listed, "-m", "-e", kBadModel},
      {"a space passes the command line but not the name rule", none, "my model", nullopt, kNoModel},
      {"non-ASCII passes the command line but not the name rule", none, "modèl", nullopt, kNoModel},
      {"64 letters with an empty list", none, letters64, nullopt, ""},
      {"65 letters with an empty list", none, letters65, nullopt, kNoModel},
      {"name rule punctuation", none, "claude-3.5:latest[1m]_x", nullopt, ""},
      {"name must start with a letter or digit", none, ".x", nullopt, kNoModel},
      {"unlisted model", listed, "gpt-4", nullopt, kNoModel},
      {"ids compare exactly", listed, "GPT-5", nullopt, kNoModel},
      {"four letters of effort with an empty list", none, nullopt, "high", ""},
      {"effort failing the name rule", none, nullopt, "high!", kNoEffort},
      {"listed effort of the chosen model", listed, "gpt-5", "high", ""},
      {"default effort not among the efforts", listed, "gpt-5", "medium", ""},
      {"effort of another model", listed, "gpt-5", "minimal", kNoEffort},
      {"model without efforts takes any named effort", listed, "plain", "turbo", ""},
      {"model without efforts still applies the name rule", listed, "plain", "tur bo", kNoEffort},
      {"no model: only the default entry counts", listed, nullopt, "minimal", kNoEffort},
      {"no model: the default entry's effort", listed, nullopt, "low", ""},
      {"no model and no default: any entry's effort", no_default, nullopt, "y", ""},
      {"no model and no default: unknown effort", no_default, nullopt, "z", kNoEffort},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure's output, since the rows share the same expectations.
    SCOPED_TRACE(c.name);
    auto got = check_model_choice(c.models, c.model, c.effort);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // Has to stop the test on failure, because the next line reads an error that an accepted
      // choice does not have.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Spaces and non-ASCII letters pass here, though the name rule of the full check would refuse
// them. The tab is refused as a control character, not as white space.
TEST(CheckModelArgs, OnlyTheCommandLineRule) {
  EXPECT_TRUE(check_model_args("any model at all", "très haut").has_value());
  EXPECT_EQ(check_model_args("ok", "-x").error().message(), kBadEffort);
  EXPECT_EQ(check_model_args("\t", nullopt).error().message(), kBadModel);
}

}  // namespace
}  // namespace yw::agent

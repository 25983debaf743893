/*
 * Runs agents against a scripted program in the place of Claude Code and checks which short name
 * their records end up with. One script serves the login query, the naming run and the session,
 * and the arguments of a run pick its part. Names arrive while the agent is already working, so
 * the tests poll the record. Naming by model is off unless a test sets name_by_model_ before
 * start().
 */
#include "daemon/agents/short_name_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "daemon/agents/test_support.hpp"

namespace yw::daemon::agents {
namespace {

// Answers the run whose whole argument list is the login query, reporting a signed-in user.
constexpr std::string_view kSignedIn = "only-args ^auth status --json$\nsend {\"loggedIn\": true, \"authMethod\": \"api_key\"}\n";

// A Claude Code session that takes one turn and stays open, and the two naming runs.
std::string session_and_naming(std::string_view model_answer) {
  // The model's answer goes out as plain text, while the session part below it speaks one JSON
  // message per line.
  return std::string(kSignedIn) + "only-args --output-format text\nsend " + std::string(model_answer) + "\n" +
         "only-args --input-format stream-json\n"
         "expect \"subtype\":\"initialize\"\n"
         "send {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"yw-1\",\"response\":{\"models\":[]}}}\n"
         "expect \"type\":\"user\"\n"
         "send {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s-1\"}\n"
         "send {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"uuid\":\"r1\",\"session_id\":\"s-1\",\"duration_ms\":5}\n"
         "expect-eof\n";
}

class AgentNamingTest : public testing::AgentsTest {};

TEST_F(AgentNamingTest, TheFirstMessageNamesTheAgentByRule) {
  start(session_and_naming("Giriş formu onarımı"));
  auto made = create(create_request("giriş formundaki hatayı düzelt lütfen"));
  ASSERT_TRUE(made) << made.error().full();
  ASSERT_TRUE(eventually([&] { return record(made->id).short_name.has_value(); }));
  // Of the five words the rule keeps the first three and capitalises the first letter.
  EXPECT_EQ(record(made->id).short_name, "Giriş formundaki hatayı");
  // Without naming by model the program ran for the session alone.
  for (const auto& start : testing::starts(claude_log_))
    EXPECT_EQ(std::find(start.argv.begin(), start.argv.end(), "haiku"), start.argv.end());
}

TEST_F(AgentNamingTest, TheModelsNameReplacesTheRulesName) {
  name_by_model_ = true;
  // The answer comes in quotation marks; the name expected below has none.
  start(session_and_naming("\"Giriş formu onarımı\""));
  auto made = create(create_request("giriş formundaki hatayı düzelt lütfen"));
  ASSERT_TRUE(made) << made.error().full();
  // Waits for the exact name, since the rule's name is stored first and a check for just any name
  // would pass too early.
  ASSERT_TRUE(eventually([&] { return record(made->id).short_name == "Giriş formu onarımı"; }))
      << record(made->id).short_name.value_or("(none)");
  // A second agent whose model answer is the same name is told apart by its folder.
  auto second = create(create_request("giriş formundaki hatayı yine düzelt", "c2"));
  ASSERT_TRUE(second) << second.error().full();
  // The bytes C2 B7 are a middle dot in UTF-8. The folder name "project" follows it, and the third
  // word of the answer gives way.
  EXPECT_TRUE(eventually([&] { return record(second->id).short_name == "Giriş formu \xC2\xB7 project"; }))
      << record(second->id).short_name.value_or("(none)");
}

TEST_F(AgentNamingTest, ANameTheOwnerGaveStays) {
  name_by_model_ = true;
  start(session_and_naming("Giriş formu onarımı"));
  auto titled = create_request("giriş formundaki hatayı düzelt", "t1");
  // A title given at creation counts as the owner's name and shows up as the short name.
  titled.spec.title = "Benim adım";
  auto made = create(titled);
  ASSERT_TRUE(made) << made.error().full();
  ASSERT_TRUE(eventually([&] { return record(made->id).status != protocol::AgentStatus::kStarting; }));
  // A negative check: it watches for the full 1.5 seconds, in which the scripted answer must not
  // replace the name.
  EXPECT_FALSE(eventually([&] { return record(made->id).short_name != "Benim adım"; }, 1500ms));
}

}  // namespace
}  // namespace yw::daemon::agents

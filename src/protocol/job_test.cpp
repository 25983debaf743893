#include "protocol/job.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

TEST(JobSpec, StoredTextReadsWithDefaultsAndIsWrittenWhole) {
  auto spec = json::from_text<JobSpec>(
      R"({"name":"n","enabled":true,"schedule":{"expr":"x","type":"manual"},"action":{"type":"shell","command":"ls"}})");
  ASSERT_TRUE(spec.has_value()) << spec.error().message();
  EXPECT_EQ(spec->missed, MissedRunPolicy::kSkip);
  EXPECT_EQ(spec->notify, NotifyPolicy::kOnFailure);
  EXPECT_FALSE(spec->timeout_secs.has_value());
  EXPECT_EQ(json::to_text(*spec),
            R"({"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"ls",)"
            R"("cwd":null},"timeout_secs":null,"missed":"skip","notify":"on_failure","priority":false})");

  // An agent action keeps its two keys only; its AgentSpec is written with all seven.
  auto agent = json::from_text<JobSpec>(
      R"({"name":"a","enabled":false,"timeout_secs":60,"missed":{"run_once":null},"notify":{"always":null},)"
      R"("schedule":{"timezone":"UTC","type":"cron","expr":"0 9 * * *"},)"
      R"("action":{"images":[],"type":"agent","prompt":"p","spec":{"provider":"codex","cwd":"/w","mode":"ask"}}})");
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  EXPECT_EQ(agent->missed, MissedRunPolicy::kRunOnce);
  EXPECT_EQ(agent->notify, NotifyPolicy::kAlways);
  EXPECT_EQ(json::to_text(*agent),
            R"({"name":"a","enabled":false,"schedule":{"type":"cron","expr":"0 9 * * *","timezone":"UTC"},)"
            R"("action":{"type":"agent","spec":{"provider":"codex","cwd":"/w","mode":"ask","model":null,)"
            R"("effort":null,"title":null,"instructions":null},"prompt":"p"},"timeout_secs":60,"missed":"run_once",)"
            R"("notify":"always","priority":false})");
  auto again = json::from_text<JobSpec>(json::to_text(*agent));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *agent);

  auto array = json::from_text<JobSpec>(R"(["n",true,["once",-5],["shell","ls",null],null])");
  ASSERT_TRUE(array.has_value()) << array.error().message();
  EXPECT_EQ(std::get<OnceSchedule>(array->schedule).at, -5);
  EXPECT_FALSE(array->priority);
}

TEST(JobSpec, StoredTextFailures) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {R"(["n",true,["manual"],["shell","ls",null]])", "invalid length 4, expected struct JobSpec with 8 elements"},
      {R"({"name":"n","schedule":{"type":"manual"},"action":{"type":"shell","command":"ls"}})",
       "missing field `enabled`"},
      {R"({"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"ls"},"priority":null})",
       "invalid type: null, expected a boolean"},
      {R"({"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"ls"},"missed":null})",
       "expected value"},
      {R"({"name":"n","enabled":true,"schedule":{"type":"manual","type":"once"},"action":{"type":"shell","command":"ls"}})",
       "duplicate field `type`"},
      {R"({"name":"n","enabled":true,"schedule":{"type":"Cron"},"action":{"type":"shell","command":"ls"}})",
       "unknown variant `Cron`, expected one of `manual`, `cron`, `once`"},
      {R"({"name":"n","enabled":true,"schedule":{"type":2},"action":{"type":"shell","command":"ls"}})",
       "invalid type: integer `2`, expected variant identifier"},
      {R"({"name":"n","enabled":true,"schedule":{"type":"cron","expr":"x"},"action":{"type":"shell","command":"ls"}})",
       "missing field `timezone`"},
      {R"({"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"agent","spec":["claude","/w","ask",null,null,null,null]}})",
       "missing field `prompt`"},
      {R"({"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"ls"}} x)",
       "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = json::read_text<JobSpec>(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_GT(got.error().line, 0u);
  }
}

TEST(Job, WrittenWithEveryKeyInOrder) {
  JobRun run{.id = "r", .job_id = "j", .trigger = RunTrigger::kCatchUp, .status = RunStatus::kCanceled,
             .started_at = 5, .finished_at = 9, .exit_code = -1, .error = "cancelled"};
  EXPECT_EQ(json::to_text(run),
            R"({"id":"r","job_id":"j","trigger":"catch_up","status":"canceled","started_at":5,"finished_at":9,)"
            R"("agent_id":null,"exit_code":-1,"output":null,"error":"cancelled"})");
  Job job{.id = "j", .created_at = 1, .updated_at = 2, .last_run = run};
  std::string text = json::to_text(job);
  EXPECT_TRUE(text.starts_with(R"({"id":"j","spec":{"name":"","enabled":false,"schedule":{"type":"manual"},)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("created_at":1,"updated_at":2,"next_run_at":null,"last_run":)" + json::to_text(run) +
                             "}"))
      << text;
}

}  // namespace
}  // namespace yw::protocol

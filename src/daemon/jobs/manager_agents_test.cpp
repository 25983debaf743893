#include "daemon/jobs/manager_agents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/agents/test_support.hpp"
#include "daemon/jobs/scheduler.hpp"
#include "protocol/event.hpp"

namespace yw::daemon::jobs {
namespace {

namespace fs = std::filesystem;
using agents::testing::AgentsTest;
using namespace std::chrono_literals;

// The agent program is gone when a routine's prompt comes: the run fails, and the prompt does
// not stay queued (nobody sends it again, and queued work holds updates back); the owner's own
// stays for a retry. Through the routine service, so its label meets the manager's test.
TEST_F(AgentsTest, AFailedStartLeavesNoRoutinePromptQueued) {
  start("");
  auto routines = jobs::JobScheduler::create(
      io_.get_executor(), jobs::JobSchedulerDeps{.store = store_,
                                                 .hub = state_->hub,
                                                 .routine_max_mode = std::nullopt,
                                                 .system_env = {},
                                                 .agents = jobs::manager_agents(state_),
                                                 .is_too_broad_folder = {}});
  protocol::JobSpec spec{.name = "nightly",
                         .enabled = false,
                         .schedule = protocol::ManualSchedule{},
                         .action = protocol::AgentAction{.spec = create_request("").spec, .prompt = "run the routine"},
                         .timeout_secs = 60};
  auto job = routines->save_job(protocol::SaveJob{.id = std::nullopt, .spec = spec});
  ASSERT_TRUE(job) << job.error().full();
  fs::remove(bin_ / "claude");
  auto started = routines->start_run(*job, protocol::RunTrigger::kManual);
  ASSERT_TRUE(started) << started.error().full();
  ASSERT_TRUE(eventually([&] { return routines->active_runs().empty(); }, 30s));
  auto runs = store_.list_job_runs(job->id, 10);
  ASSERT_TRUE(runs && runs->size() == 1u);
  const protocol::JobRun& run = runs->front();
  EXPECT_EQ(run.status, protocol::RunStatus::kFailed);
  ASSERT_TRUE(run.agent_id) << "the agent was made before its program failed to start";
  const std::string id = *run.agent_id;
  EXPECT_TRUE(record(id).queued.empty());
  ASSERT_TRUE(store_.queued_messages(id).has_value());
  EXPECT_TRUE(store_.queued_messages(id)->empty());

  auto own = send(id, "by hand", "m1");
  ASSERT_FALSE(own);
  ASSERT_EQ(record(id).queued.size(), 1u);
  EXPECT_EQ(record(id).queued[0].id, "m1");
}


// A routine still at work when the manager has gone (the service stopping) is refused; the
// program goes on.
TEST_F(AgentsTest, ARoutineAfterTheManagerIsGoneIsRefused) {
  start("");
  std::weak_ptr<agents::AgentManager> gone = manager_;
  auto routine = manager_agents(state_);
  manager_.reset();
  ASSERT_TRUE(gone.expired());
  const std::string refusal = "the agent manager has stopped";
  auto record = run(routine->get_record("a1"));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), refusal);
  auto made = run(routine->create(create_request("").spec, "j1", "c1"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), refusal);
  auto sent = run(routine->send("a1", "hi", "m1", "routine"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), refusal);
}

}  // namespace
}  // namespace yw::daemon::jobs

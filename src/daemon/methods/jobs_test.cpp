#include "daemon/methods/jobs.hpp"

#include <gtest/gtest.h>

#include "daemon/jobs/test_support.hpp"

namespace yw::daemon::methods {
namespace {

using jobs::testing::FakeAgents;
using jobs::testing::TempDir;
using protocol::Job;
using protocol::JobSpec;

class JobMethodsTest : public ::testing::Test {
 protected:
  Job save(JobSpec spec) { return scheduler_->save_job(protocol::SaveJob{.id = std::nullopt, .spec = spec}).value(); }

  JobSpec shell(std::string command) {
    return JobSpec{.name = "r",
                   .enabled = false,
                   .schedule = protocol::ManualSchedule{},
                   .action = protocol::ShellAction{.command = std::move(command), .cwd = std::nullopt}};
  }
  JobSpec agent(protocol::ProviderId provider) {
    protocol::AgentSpec spec;
    spec.provider = provider;
    spec.cwd = dir_.path().string();
    return JobSpec{.name = "a",
                   .enabled = false,
                   .schedule = protocol::ManualSchedule{},
                   .action = protocol::AgentAction{.spec = spec, .prompt = "go"}};
  }

  TempDir dir_;
  store::Store store_ = store::Store::open(dir_.path() / "yarro-wells.db").value();
  Hub hub_;
  boost::asio::io_context io_;
  std::shared_ptr<FakeAgents> agents_ = std::make_shared<FakeAgents>(io_, store_, hub_);
  std::shared_ptr<jobs::JobScheduler> scheduler_ = jobs::JobScheduler::create(
      io_.get_executor(), jobs::JobSchedulerDeps{.store = store_,
                                                 .hub = hub_,
                                                 .routine_max_mode = std::nullopt,
                                                 .system_env = [] { return platform::Environment{}; },
                                                 .agents = agents_,
                                                 .is_too_broad_folder = {}});

};

TEST_F(JobMethodsTest, RunsAreListedNewestFirstUpToTheLimit) {
  Job job = save(shell("true"));
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(store_.upsert_job_run(protocol::JobRun{.id = "run-" + std::to_string(i),
                                                       .job_id = job.id,
                                                       .status = protocol::RunStatus::kSucceeded,
                                                       .started_at = i})
                    .value());
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t want;
  };
  for (const Case& c : {Case{std::nullopt, 50}, Case{0, 0}, Case{10000, 500}, Case{7, 7}}) {
    SCOPED_TRACE(c.limit.value_or(99999));
    auto listed = jobs_runs(*scheduler_, protocol::ListJobRuns{.job_id = job.id, .limit = c.limit});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->if_array()->size(), c.want);
    if (c.want > 0) {
      EXPECT_EQ(json::to_text(*(*listed->if_array())[0].find("id")), "\"run-599\"");
    }
  }
  EXPECT_EQ(jobs_runs(*scheduler_, protocol::ListJobRuns{.job_id = "other", .limit = 5})->if_array()->size(), 0u);
}

TEST_F(JobMethodsTest, RunNowAndCancelAnswerAsTheServiceDecides) {
  auto unknown = jobs_run_now(*scheduler_, protocol::RunJobNow{.id = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no job nope");

  Job job = save(shell("sleep 300"));  // disabled routines run by hand too
  auto run = jobs_run_now(*scheduler_, protocol::RunJobNow{.id = job.id});
  ASSERT_TRUE(run) << run.error().full();
  EXPECT_EQ(*run->find_string("trigger"), "manual");
  EXPECT_EQ(*run->find_string("status"), "running");
  const std::string run_id = *run->find_string("id");

  auto cancelled = jobs_cancel_run(*scheduler_, protocol::CancelJobRun{.run_id = run_id});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(json::to_text(*cancelled), "{}");
  auto again = jobs_cancel_run(*scheduler_, protocol::CancelJobRun{.run_id = run_id});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "run is not active");
  EXPECT_TRUE(jobs::testing::run_until(io_, [&] { return scheduler_->active_runs().empty(); }));

  EXPECT_EQ(json::to_text(jobs_delete(*scheduler_, protocol::DeleteJob{.id = job.id}).value()), "{}");
}

TEST_F(JobMethodsTest, AcpRoutinesAreListedOnlyForClientsThatAnnouncedAcp) {
  save(shell("true"));
  save(agent(protocol::ProviderId::claude()));
  save(agent(protocol::ProviderId::codex()));
  save(agent(*protocol::ProviderId::parse("gemini")));
  EXPECT_EQ(jobs_list(*scheduler_, {}, false)->if_array()->size(), 3u);
  auto all = jobs_list(*scheduler_, {}, true);
  ASSERT_EQ(all->if_array()->size(), 4u);
  // Replies keep their keys sorted.
  EXPECT_TRUE(json::to_text((*all->if_array())[0]).starts_with("{\"created_at\":"));
}

TEST_F(JobMethodsTest, PreviewListsFiveTimesOrTheScheduleError) {
  auto times = jobs_preview_schedule(
      protocol::PreviewSchedule{.schedule = protocol::CronSchedule{.expr = "@hourly", .timezone = "UTC"}});
  ASSERT_TRUE(times);
  EXPECT_EQ(times->if_array()->size(), 5u);
  auto bad = jobs_preview_schedule(
      protocol::PreviewSchedule{.schedule = protocol::CronSchedule{.expr = "@hourly", .timezone = "utc"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown timezone: utc");
  EXPECT_EQ(json::to_text(jobs_preview_schedule(protocol::PreviewSchedule{.schedule = protocol::ManualSchedule{}}).value()),
            "[]");
}

}  // namespace
}  // namespace yw::daemon::methods

// The routine methods as the request road serves them: each call goes through the handler
// that add_job_methods registers.
#include "daemon/methods/jobs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "daemon/jobs/test_support.hpp"
#include "daemon/state.hpp"
#include "daemon/test_support.hpp"
#include "protocol/job_params.hpp"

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

  JobMethodsTest() {
    auto daemon = std::make_shared<DaemonState>(DaemonState{.config = {}, .providers = nullptr, .store = store_, .hub = hub_});
    context_.app = std::make_shared<AppState>();
    context_.app->daemon = daemon;
    context_.app->jobs = scheduler_;
    context_.features = std::make_shared<session::ClientFeatures>(false);
    add_job_methods(handlers_);
  }
  Result<json::Value> call(std::string_view method, protocol::Params params) {
    const session::ErasedHandler* handler = handlers_.find(method);
    if (handler == nullptr) return fail("no handler for " + std::string(method));
    auto got = daemon::testing::run_within(io_, std::chrono::seconds(10), (*handler)(context_, std::move(params)));
    if (!got) return fail("timed out");
    return std::move(*got);
  }

  session::Handlers handlers_;
  session::RequestContext context_;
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
    auto listed = call("jobs.runs", protocol::ListJobRuns{.job_id = job.id, .limit = c.limit});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->if_array()->size(), c.want);
    if (c.want > 0) {
      EXPECT_EQ(json::to_text(*(*listed->if_array())[0].find("id")), "\"run-599\"");
    }
  }
  EXPECT_EQ(call("jobs.runs", protocol::ListJobRuns{.job_id = "other", .limit = 5})->if_array()->size(), 0u);
}

TEST_F(JobMethodsTest, RunNowAndCancelAnswerAsTheServiceDecides) {
  auto unknown = call("jobs.run_now", protocol::RunJobNow{.id = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no job nope");

  Job job = save(shell("sleep 300"));  // disabled routines run by hand too
  auto run = call("jobs.run_now", protocol::RunJobNow{.id = job.id});
  ASSERT_TRUE(run) << run.error().full();
  EXPECT_EQ(*run->find_string("trigger"), "manual");
  EXPECT_EQ(*run->find_string("status"), "running");
  const std::string run_id = *run->find_string("id");

  auto cancelled = call("jobs.cancel_run", protocol::CancelJobRun{.run_id = run_id});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(json::to_text(*cancelled), "{}");
  auto again = call("jobs.cancel_run", protocol::CancelJobRun{.run_id = run_id});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "run is not active");
  EXPECT_TRUE(jobs::testing::run_until(io_, [&] { return scheduler_->active_runs().empty(); }));

  EXPECT_EQ(json::to_text(call("jobs.delete", protocol::DeleteJob{.id = job.id}).value()), "{}");
}

TEST_F(JobMethodsTest, AcpRoutinesAreListedOnlyForClientsThatAnnouncedAcp) {
  save(shell("true"));
  save(agent(protocol::ProviderId::claude()));
  save(agent(protocol::ProviderId::codex()));
  save(agent(*protocol::ProviderId::parse("gemini")));
  EXPECT_EQ(call("jobs.list", protocol::ListJobs{})->if_array()->size(), 3u) << "a client that did not announce acp";
  context_.features->set(session::ClientFeatures::kAcp, true);
  auto all = call("jobs.list", protocol::ListJobs{});
  ASSERT_EQ(all->if_array()->size(), 4u);
  // Replies keep their keys sorted.
  EXPECT_TRUE(json::to_text((*all->if_array())[0]).starts_with("{\"created_at\":"));
}

TEST_F(JobMethodsTest, PreviewListsFiveTimesOrTheScheduleError) {
  auto times = call("jobs.preview_schedule",
      protocol::PreviewSchedule{.schedule = protocol::CronSchedule{.expr = "@hourly", .timezone = "UTC"}});
  ASSERT_TRUE(times);
  EXPECT_EQ(times->if_array()->size(), 5u);
  auto bad = call("jobs.preview_schedule",
      protocol::PreviewSchedule{.schedule = protocol::CronSchedule{.expr = "@hourly", .timezone = "utc"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown timezone: utc");
  EXPECT_EQ(json::to_text(call("jobs.preview_schedule", protocol::PreviewSchedule{.schedule = protocol::ManualSchedule{}}).value()),
            "[]");
}

}  // namespace
}  // namespace yw::daemon::methods

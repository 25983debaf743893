// jobs_bench.cpp: one pass of the routine scheduler over 1,000 routines, beside its yardstick.
//
//   pass      JobScheduler::run_pass over 1,000 enabled cron routines, none of them due, against
//   list      Store::list_jobs of the same routines alone (goal: the pass costs at most 1.2x the
//             listing, that is, the scheduler adds next to nothing to reading the store).
//   next_run  Schedule::next_run_after for the 1,000 routines' schedules, what a pass pays on
//             top for the routines that are due.
//
// The ratio of the medians (or of the single runs) is printed after the table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "daemon/hub.hpp"
#include "daemon/jobs/schedule.hpp"
#include "daemon/jobs/scheduler.hpp"
#include "daemon/jobs/job_agents.hpp"
#include "store/store.hpp"

namespace {

using namespace yw;
constexpr int kRoutines = 1000;

// No routine is due in the pass measured, so no agent is ever asked for.
class NoAgents final : public daemon::jobs::JobAgents {
 public:
  std::optional<daemon::jobs::AdmissionPermit> try_admit() override { return std::nullopt; }
  Task<Result<protocol::AgentSummary>> create(protocol::AgentSpec, std::string, std::string) override {
    std::abort();
  }
  Task<Result<void>> send(std::string, std::string, std::string, std::string) override { std::abort(); }
  Task<Result<void>> interrupt(std::string) override { std::abort(); }
  Task<Result<protocol::AgentSummary>> get_record(std::string) override { std::abort(); }
};

std::filesystem::path scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "yw-jobs-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

protocol::Schedule schedule_of(int i) {
  static const char* const zones[] = {"UTC", "Europe/Istanbul", "America/New_York", "Asia/Tokyo"};
  static const char* const exprs[] = {"0 9 * * *", "*/15 * * * mon-fri", "30 2 1 * *", "0 0 * * 5L"};
  return protocol::CronSchedule{.expr = exprs[i % 4], .timezone = zones[(i / 4) % 4]};
}

struct Fixture {
  Fixture() : store(open()) {
    const std::int64_t far = store::now_ms() + std::int64_t{3600} * 1000 * 24 * 365;
    for (int i = 0; i < kRoutines; ++i) {
      protocol::JobSpec spec{.name = "routine " + std::to_string(i),
                             .enabled = true,
                             .schedule = schedule_of(i),
                             .action = protocol::ShellAction{.command = "make test", .cwd = std::nullopt}};
      if (!store.upsert_job("job-" + std::to_string(i), spec, i, i, far)) std::abort();
    }
    scheduler = daemon::jobs::JobScheduler::create(
        io.get_executor(), daemon::jobs::JobSchedulerDeps{.store = store,
                                                          .hub = daemon::Hub(),
                                                          .routine_max_mode = std::nullopt,
                                                          .system_env = {},
                                                          .agents = std::make_shared<NoAgents>(),
                                                          .is_too_broad_folder = {}});
  }
  static store::Store open() {
    auto opened = store::Store::open(scratch_dir() / "yarro-wells.db");
    if (!opened) std::abort();
    return std::move(*opened);
  }

  boost::asio::io_context io;
  store::Store store;
  std::shared_ptr<daemon::jobs::JobScheduler> scheduler;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Pass(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.scheduler->run_pass(store::now_ms()));
}
BENCHMARK(BM_Pass)->Name("pass")->Unit(benchmark::kMillisecond);

void BM_List(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.store.list_jobs());
}
BENCHMARK(BM_List)->Name("list")->Unit(benchmark::kMillisecond);

void BM_NextRun(benchmark::State& state) {
  std::vector<protocol::Schedule> schedules;
  for (int i = 0; i < kRoutines; ++i) schedules.push_back(schedule_of(i));
  const std::int64_t now = store::now_ms();
  for (auto _ : state)
    for (const auto& s : schedules) benchmark::DoNotOptimize(daemon::jobs::schedule::next_run_after(s, now));
}
BENCHMARK(BM_NextRun)->Name("next_run")->Unit(benchmark::kMillisecond);

// Keeps each benchmark's median (or only) real time, for the ratio line.
class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (run.run_type == Run::RT_Iteration && times.contains(name)) continue;
      times[name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.times.contains("pass") && reporter.times.contains("list"))
    std::printf("pass / list: %.2fx (goal: at most 1.2x)\n", reporter.times["pass"] / reporter.times["list"]);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
}

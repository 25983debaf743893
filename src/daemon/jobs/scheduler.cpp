/*
 * Runs saved routines when they are due, on request, or once after a missed time. start() clears
 * up after an earlier process and then spawns a loop, which makes a pass over the stored routines
 * and sleeps until the nearest time or a wake-up from a save or delete. Every start goes through
 * start_run, which enters the run in a map and spawns run_task on its own strand; run_task or
 * run_failed takes the entry out and records the end. The store holds the lasting state; the map,
 * under its mutex, tells what is running now.
 */
#include "daemon/jobs/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/exception_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "daemon/jobs/execution.hpp"
#include "daemon/jobs/internal/cancel.hpp"
#include "daemon/jobs/schedule.hpp"
#include "protocol/event.hpp"

namespace yw::daemon::jobs {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using protocol::Event;
using protocol::Job;
using protocol::JobRun;
using protocol::RunStatus;
using protocol::RunTrigger;

namespace {

constexpr std::string_view kActor = "user";
constexpr auto kLeftEndWait = std::chrono::seconds(10);

// `cancel` is empty once a cancel was sent, but the entry stays until the run has ended, so the
// routine still counts as busy.
struct ActiveRun {
  std::optional<CancelSender> cancel;
  std::string job_id;
};

bool is_blank(std::string_view text) { return yw::text::trim(text).empty(); }

// The shells of the runs a crash interrupted died with the service; what they left running is
// still in their sessions, also what cleared its environment and so its marker. It ends before
// the runs are failed, so that a failed run runs nothing any more.
void end_interrupted_sessions(const store::Store& store) {
  auto sessions = store.interrupted_job_run_sessions();
  if (!sessions) {
    log::error(kLogTarget, "cannot read the sessions of interrupted job runs: " + sessions.error().full());
    return;
  }
  std::vector<std::uint32_t> signalled;
  for (const std::string& text : *sessions)
    if (auto mark = platform::SessionMark::parse(text)) {
      // Text that does not parse as a mark is passed over. The ids from all sessions are gathered
      // first, so one wait covers them together.
      const auto killed = platform::kill_session(*mark);
      signalled.insert(signalled.end(), killed.begin(), killed.end());
    }
  if (signalled.empty()) return;
  log::warn(kLogTarget, fmt::format("ended {} process(es) that interrupted job runs left", signalled.size()));
  // start() waits here. What is left afterwards is logged and does not hold the service back.
  if (auto left = platform::wait_ended(std::move(signalled), kLeftEndWait); !left.empty())
    log::warn(kLogTarget, fmt::format("{} process(es) that interrupted job runs left did not end", left.size()));
}

}  // namespace

// `wake` is built on loop_strand, and members are initialised in the order they are declared, so
// loop_strand must stay above it. `mutex` guards `running` alone and is let go before any store
// call or event.
struct JobScheduler::Impl {
  Impl(const asio::any_io_executor& ex, JobSchedulerDeps d)
      : executor(ex), loop_strand(asio::make_strand(ex)), deps(std::move(d)), wake(loop_strand, 1) {}

  void publish(Event event) const { deps.hub.publish(std::move(event)); }

  // At most one wake-up waits; more are dropped.
  void give_wake() {
    // Posted so that the channel is touched on loop_strand only, whatever thread a save or delete
    // comes from. try_send does not wait: with one signal buffered it fails, and that one is
    // enough for a new pass.
    asio::post(loop_strand, [this] { wake.try_send(boost::system::error_code()); });
  }

  asio::any_io_executor executor;
  asio::any_io_executor loop_strand;
  JobSchedulerDeps deps;
  asio::experimental::channel<void(boost::system::error_code)> wake;
  mutable std::mutex mutex;
  std::map<std::string, ActiveRun> running;
};

std::uint64_t run_timeout_secs(const protocol::JobSpec& spec) {
  // Only the upper end is bounded: a missing value takes the default, and 0 stays 0.
  return std::min(spec.timeout_secs.value_or(kDefaultTimeoutSecs), kMaxTimeoutSecs);
}

JobScheduler::JobScheduler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JobScheduler::~JobScheduler() = default;

// The object must be owned by a shared_ptr: start_run and run_loop call shared_from_this, which
// throws otherwise.
std::shared_ptr<JobScheduler> JobScheduler::create(const asio::any_io_executor& executor, JobSchedulerDeps deps) {
  check(deps.agents != nullptr, "the routine service needs the agent manager");
  return std::shared_ptr<JobScheduler>(new JobScheduler(std::make_unique<Impl>(executor, std::move(deps))));
}

const JobSchedulerDeps& JobScheduler::deps() const { return impl_->deps; }

// The order matters: leftovers are ended, their runs failed, missed times caught up, and the loop
// starts last so that its first pass sees the moved times. Call it once, as a second call would
// spawn a second loop.
void JobScheduler::start() {
  const store::Store& store = impl_->deps.store;
  end_interrupted_sessions(store);
  auto changed = store.fail_interrupted_job_runs();
  if (!changed)
    log::error(kLogTarget, "cannot reconcile job runs: " + changed.error().full());
  else if (*changed > 0)
    log::warn(kLogTarget, fmt::format("{} job run(s) were interrupted by a daemon restart", *changed));

  if (auto jobs = store.list_jobs()) {
    const std::int64_t now = store::now_ms();
    for (const Job& job : *jobs) {
      // A time overdue by no more than kMissedAfterMs does not count as missed; the loop starts it
      // as an ordinary scheduled run.
      if (!job.spec.enabled || !job.next_run_at || *job.next_run_at >= now - kMissedAfterMs) continue;
      auto next = schedule::next_run_after(job.spec.schedule, now);
      // An error counts as no next time: the routine is then not scheduled again until it is
      // saved.
      std::optional<std::int64_t> next_at = next ? *next : std::nullopt;
      // The next run is stored before the catch-up starts: a missed time left behind has the
      // loop's first pass start the routine, which must then be its only run.
      if (auto moved = store.set_job_next_run(job.id, next_at); !moved) {
        log::error(kLogTarget, "cannot advance a missed routine's schedule; the loop's first pass finds it due: " +
                                   moved.error().full(), {{"job", job.id}});
        continue;
      }
      if (job.spec.missed != protocol::MissedRunPolicy::kRunOnce) continue;
      log::info(kLogTarget, "running a missed job once", {{"job", job.id}});
      // Refused: the missed time goes back, so the loop starts the routine on its first pass.
      if (start_run(job, RunTrigger::kCatchUp)) continue;
      // `job` is the copy read before the move, so it still holds the missed time.
      if (auto back = store.set_job_next_run(job.id, job.next_run_at); !back)
        log::error(kLogTarget, "cannot keep a refused catch-up due; the missed run is lost: " + back.error().full(),
                   {{"job", job.id}});
    }
  }
  auto ended = [](std::exception_ptr failure) {
    if (failure) log::error(kLogTarget, "the scheduler loop failed: " + exception_text(failure));
  };
  asio::co_spawn(impl_->loop_strand, run_loop(), std::move(ended));
}

// Nothing is written until the checks have passed. Without an id a routine is created; with one it
// must exist, and it keeps its creation time.
Result<Job> JobScheduler::save_job(protocol::SaveJob request) {
  const protocol::JobSpec& spec = request.spec;
  if (is_blank(spec.name)) return fail("job name is empty");
  if (const auto* shell = std::get_if<protocol::ShellAction>(&spec.action)) {
    if (is_blank(shell->command)) return fail("command is empty");
  } else {
    const auto& agent = std::get<protocol::AgentAction>(spec.action);
    if (is_blank(agent.prompt)) return fail("prompt is empty");
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined counts as missing.
    if (!std::filesystem::is_directory(agent.spec.cwd, ec)) return fail("folder does not exist: " + agent.spec.cwd);
    if (impl_->deps.is_too_broad_folder && impl_->deps.is_too_broad_folder(agent.spec.cwd))
      return fail("choose a project folder: " + agent.spec.cwd + " is too broad for an agent");
  }
  if (auto checked = schedule::check(spec.schedule); !checked) return std::unexpected(std::move(checked.error()));

  const store::Store& store = impl_->deps.store;
  const std::int64_t now = store::now_ms();
  std::string id;
  std::int64_t created_at = now;
  if (!request.id) {
    id = uuid::v7();
  } else {
    auto existing = store.get_job(*request.id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (!*existing) return fail("no job " + *request.id);
    id = *request.id;
    created_at = (*existing)->created_at;
  }
  std::optional<std::int64_t> next_run_at;
  if (spec.enabled) {
    auto next = schedule::next_run_after(spec.schedule, now);
    // An expression that parses but has no match, such as 30 February, is refused here. A disabled
    // routine skips this step and is saved with no next time.
    if (!next) return std::unexpected(std::move(next.error()));
    next_run_at = *next;
  }
  if (auto saved = store.upsert_job(id, spec, created_at, now, next_run_at); !saved)
    return std::unexpected(std::move(saved.error()));
  store.audit(kActor, "job.save", id + " " + spec.name);
  // Read back so that the event and the caller get the stored state. A delete can come in between,
  // hence the test for an empty result.
  auto reloaded = store.get_job(id);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded) return fail("job vanished");
  impl_->publish(Event::JobUpsert{.job = **reloaded});
  // The loop may be asleep until a later time; without the wake-up a nearer one could be up to
  // kLongestWait late.
  impl_->give_wake();
  return std::move(**reloaded);
}

// A run in progress is not cancelled: it goes on, and record_run drops its result because the
// routine is gone.
Result<void> JobScheduler::delete_job(const std::string& id) {
  if (auto deleted = impl_->deps.store.delete_job(id); !deleted) return deleted;
  impl_->deps.store.audit(kActor, "job.delete", id);
  impl_->publish(Event::JobRemoved{.job_id = id});
  impl_->give_wake();
  return {};
}

// An error means that no run was started, and the loop then leaves the time due. A busy routine,
// or a shell routine without full access, gives a value instead: a run already over and recorded,
// so the schedule moves on. The permit is held until this function returns, past the spawn.
Result<JobRun> JobScheduler::start_run(const Job& job, RunTrigger trigger) {
  std::optional<AdmissionPermit> permit = impl_->deps.agents->try_admit();
  if (!permit) return fail("update installation is draining work");

  const bool refused = std::holds_alternative<protocol::ShellAction>(job.spec.action) &&
                       impl_->deps.routine_max_mode && *impl_->deps.routine_max_mode != protocol::AccessMode::kFull;
  const std::int64_t now = store::now_ms();
  JobRun run{.id = uuid::v7(), .job_id = job.id, .trigger = trigger, .started_at = now};

  // The busy test and the entry of the new run are one step, so two starts of one routine
  // (a request and the loop) can never both pass.
  bool busy = false;
  asio::any_io_executor strand;
  std::shared_ptr<CancelSignal> cancel;
  {
    std::lock_guard lock(impl_->mutex);
    busy = std::any_of(impl_->running.begin(), impl_->running.end(),
                       [&](const auto& entry) { return entry.second.job_id == job.id; });
    if (!busy && !refused) {
      // Runs go side by side on strands of their own, while a run and its cancel signal share one.
      strand = asio::make_strand(impl_->executor);
      cancel = make_cancel_signal(strand);
      impl_->running.emplace(run.id, ActiveRun{.cancel = CancelSender(cancel), .job_id = job.id});
    }
  }
  if (busy || refused) {
    run.status = busy ? RunStatus::kSkipped : RunStatus::kFailed;
    run.finished_at = now;
    run.error = busy ? "the previous run was still in progress" : "shell routines require full access";
    record_run(run);
    return run;
  }

  // An early return below must call this first; an entry left behind would make the routine look
  // busy for as long as the service runs.
  auto forget = [&] {
    std::lock_guard lock(impl_->mutex);
    impl_->running.erase(run.id);
  };
  // Stored before the spawn, so the row is there when run_task attaches the shell's session to it.
  auto stored = impl_->deps.store.upsert_job_run(run);
  if (!stored) {
    forget();
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {  // deleted since it was read
    forget();
    return fail("no job " + job.id);
  }
  impl_->publish(Event::JobRunUpsert{.run = run});
  // A run that breaks fails alone; the service and the other runs go on.
  auto ended = [self = shared_from_this(), run](std::exception_ptr failure) mutable {
    if (failure) self->run_failed(std::move(run), exception_text(failure));
  };
  // The coroutine gets its own copies of run and job, as the caller's may be gone before it
  // resumes. The copy in `ended` dates from now and lacks an agent id set later, which run_failed
  // looks up.
  asio::co_spawn(strand, run_task(run, job, std::move(cancel)), std::move(ended));
  return run;
}

// Sends the signal and returns; the run ends later. The sender is taken out under the lock, so one
// caller wins and a second gets "run is not active" even if the run is still ending.
Result<void> JobScheduler::cancel_run(const std::string& run_id) {
  std::optional<CancelSender> cancel;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->running.find(run_id);
    if (it == impl_->running.end() || !it->second.cancel) return fail("run is not active");
    cancel = std::move(it->second.cancel);
    it->second.cancel.reset();
  }
  // Fired with the mutex released, so nothing it sets off can block on a lock held here.
  cancel->fire();
  cancel.reset();
  impl_->deps.store.audit(kActor, "job.cancel", run_id);
  return {};
}

// Ends a run whose coroutine threw, at whatever point. The entry may be gone already; erasing by
// key then does nothing.
void JobScheduler::run_failed(JobRun run, const std::string& what) {
  log::error(kLogTarget, "job run failed: " + what, {{"run", run.id}});
  {
    std::lock_guard lock(impl_->mutex);
    impl_->running.erase(run.id);
  }
  // The agent the run had started, as far as it was recorded.
  if (auto stored = impl_->deps.store.list_job_runs(run.job_id, kRunsKept + 1)) {
    // start_run adds its run to a history trimmed to kRunsKept, so there can be one row more, and
    // this run must be among those read.
    for (const JobRun& earlier : *stored)
      if (earlier.id == run.id) run.agent_id = earlier.agent_id;
  }
  run.status = RunStatus::kFailed;
  run.error = "internal error: " + what;
  run.finished_at = store::now_ms();
  record_run(run);
}

void JobScheduler::record_run(const JobRun& run) {
  const store::Store& store = impl_->deps.store;
  auto written = store.upsert_job_run(run);
  if (!written) {
    log::error(kLogTarget, "cannot save job run: " + written.error().full(), {{"run", run.id}});
    return;
  }
  // The routine was deleted: its runs went with it, and this one does not come back.
  if (!*written) return;
  impl_->publish(Event::JobRunUpsert{.run = run});
  if (auto job = store.get_job(run.job_id); job && *job) impl_->publish(Event::JobUpsert{.job = **job});
}

// Walks the last 20 timeline items from the back and takes the first summary it meets. One further
// back counts as none, and so does a failed read.
std::optional<TurnEnd> JobScheduler::last_turn_summary(const std::string& agent_id) const {
  auto page = impl_->deps.store.timeline_before(agent_id, std::nullopt, 20);
  if (!page) return std::nullopt;
  for (auto it = page->items.rbegin(); it != page->items.rend(); ++it)
    if (const auto* summary = std::get_if<protocol::TurnSummary>(&it->kind))
      return TurnEnd{.outcome = summary->outcome, .error = summary->error};
  return std::nullopt;
}

std::vector<std::string> JobScheduler::active_runs() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : impl_->running) ids.push_back(id);
  return ids;
}

// Starts what is due and returns the nearest time ahead that it knows of. It gives none also when
// the store cannot be read; the loop then takes its longest wait.
std::optional<std::int64_t> JobScheduler::run_pass(std::int64_t now) {
  const store::Store& store = impl_->deps.store;
  auto jobs = store.list_jobs();
  if (!jobs) {
    log::error(kLogTarget, "cannot read jobs: " + jobs.error().full());
    return std::nullopt;
  }
  std::optional<std::int64_t> earliest;
  auto consider = [&](std::int64_t at) {
    if (!earliest || at < *earliest) earliest = at;
  };
  for (const Job& job : *jobs) {
    if (!job.spec.enabled || !job.next_run_at) continue;
    if (*job.next_run_at > now) {
      consider(*job.next_run_at);
      continue;
    }
    auto next = schedule::next_run_after(job.spec.schedule, now);
    std::optional<std::int64_t> next_at = next ? *next : std::nullopt;
    // Refused (an update drains work): due again next pass.
    if (!start_run(job, RunTrigger::kSchedule)) continue;
    // Moved after the start, so a refused run keeps its time. If the move fails, the time stays
    // due and the next pass starts the routine again.
    if (auto moved = store.set_job_next_run(job.id, next_at); !moved) {
      log::error(kLogTarget, "cannot advance schedule: " + moved.error().full(), {{"job", job.id}});
      continue;
    }
    if (next_at) consider(*next_at);
  }
  return earliest;
}

Task<void> JobScheduler::run_loop() {
  auto self = shared_from_this();
  for (;;) {
    std::optional<std::int64_t> earliest;
    // A throwing pass leaves `earliest` empty, so the loop goes on after the longest wait instead
    // of ending.
    try {
      earliest = run_pass(store::now_ms());
    } catch (const std::exception& e) {
      log::error(kLogTarget, std::string("scheduler pass failed: ") + e.what());
    }
    // The steady timer does not follow changes of the wall clock, so the cap bounds how long one
    // goes unnoticed. A time already past gives 0 and a pass at once.
    std::chrono::milliseconds wait = kLongestWait;
    if (earliest)
      wait = std::chrono::milliseconds(std::clamp<std::int64_t>(
          *earliest - store::now_ms(), 0, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait).count()));
    asio::steady_timer timer(impl_->loop_strand, wait);
    auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The channel holds one signal, so a save made during the pass is not lost: the receive
    // completes at once. as_tuple turns the cancelling of the slower wait into a value instead of
    // an exception.
    auto woken = impl_->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)co_await (std::move(timed) || std::move(woken));
  }
}

Task<void> JobScheduler::run_task(JobRun run, Job job, std::shared_ptr<CancelSignal> cancel) {
  auto self = shared_from_this();
  const std::uint64_t timeout = run_timeout_secs(job.spec);
  RunOutcome outcome;
  if (const auto* shell = std::get_if<protocol::ShellAction>(&job.spec.action)) {
    platform::Environment env = impl_->deps.system_env ? impl_->deps.system_env() : platform::Environment{};
    // Keeping the session lets end_interrupted_sessions find the shell's processes after a crash.
    // A failed write is logged and the run goes on.
    auto started = [store = impl_->deps.store, id = run.id](const platform::SessionMark& session) {
      if (auto kept = store.set_job_run_session(id, session.text()); !kept)
        log::warn(kLogTarget, "cannot keep the run's session: " + kept.error().full(), {{"run", id}});
    };
    outcome = co_await run_shell(*shell, std::move(env), timeout, cancel, std::move(started));
  } else {
    outcome = co_await run_agent(self, job, run, timeout, cancel);
  }
  run.status = outcome.status;
  run.exit_code = outcome.exit_code;
  run.error = outcome.error;
  run.output = outcome.output ? std::optional(timeline::truncate_text(*outcome.output, kOutputLimit)) : std::nullopt;
  run.finished_at = store::now_ms();
  {
    std::lock_guard lock(impl_->mutex);
    // Taken out before the end is published, so a client that starts the routine on seeing the
    // event does not find it busy.
    impl_->running.erase(run.id);
  }
  record_run(run);
  // Comes after record_run, so that the trimming already sees the finished run.
  if (auto pruned = impl_->deps.store.prune_job_runs(job.id, kRunsKept); !pruned)
    log::warn(kLogTarget, "cannot trim the routine's run history: " + pruned.error().full(), {{"job", job.id}});
}

}  // namespace yw::daemon::jobs

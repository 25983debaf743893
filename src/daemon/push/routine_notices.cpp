/*
 * Turns a finished routine run into a phone notice in two steps: routine_outcome decides whether
 * and how to tell it, then routine_notice words that decision without touching the store or the
 * memory. The first step changes RoutineMemory, under its lock, so asking twice about the same run
 * and status gives nothing the second time. task_done_notice is separate and builds its notice
 * straight from a finished task.
 */
#include "daemon/push/routine_notices.hpp"

#include "daemon/notify/format.hpp"
#include "daemon/notify/texts.hpp"
#include "json/record.hpp"

namespace yw::daemon::notify {

namespace {

constexpr std::uint64_t kDefaultTimeoutSecs = 21'600;
using Kind = RoutineOutcome::Kind;
using texts::pick;

}  // namespace

std::optional<RoutineOutcome> routine_outcome(RoutineMemory& memory, const store::Store& store,
                                              const protocol::JobRun& run) {
  if (run.status == protocol::RunStatus::kRunning) return std::nullopt;
  {
    std::lock_guard lock(memory.lock);
    // Bounds the memory by dropping everything once it holds more than the limit; a run handled
    // before the clear then counts as new.
    if (memory.seen.size() > kRoutineSeenLimit) memory.seen.clear();
    // Insert and test are one step under the lock, so of two threads bringing the same run and
    // status only one goes on. The lock is released before the store is read.
    if (!memory.seen.insert(run.id + ":" + std::string(json::text_of(run.status))).second) return std::nullopt;
  }
  auto job = store.get_job(run.job_id);
  if (!job || !*job) return std::nullopt;
  RoutineOutcome outcome{.kind = Kind::kFailed, .run = run, .job = std::move(**job), .skips = 0};
  if (run.status == protocol::RunStatus::kSkipped) {
    std::lock_guard lock(memory.lock);
    // A new entry starts at 0, so the first skip reports 1. Skips return before the policy is
    // read, so even kNever does not silence them.
    outcome.skips = ++memory.skips[run.job_id];
    outcome.kind = Kind::kSkipped;
    return outcome;
  }
  {
    std::lock_guard lock(memory.lock);
    // Any other ending breaks the streak, even one that is not told: skip, skip, success, skip
    // counts 1, 2, then 1 again.
    memory.skips.erase(run.job_id);
  }
  const protocol::NotifyPolicy policy = outcome.job.spec.notify;
  if (run.status == protocol::RunStatus::kSucceeded) {
    // Tested before the policy, so a successful catch-up run is told under every policy; one that
    // failed goes on to the failure path.
    if (run.trigger == protocol::RunTrigger::kCatchUp) {
      outcome.kind = Kind::kMissed;
      return outcome;
    }
    if (policy != protocol::NotifyPolicy::kAlways) return std::nullopt;
    outcome.kind = Kind::kOutput;
    return outcome;
  }
  // Whatever is neither running, skipped nor succeeded gets here, cancellations included, and is
  // told as kFailed.
  if (policy == protocol::NotifyPolicy::kNever) return std::nullopt;
  outcome.kind = Kind::kFailed;
  return outcome;
}

Notice routine_notice(protocol::Language language, const Computer& computer, const RoutineOutcome& outcome) {
  const std::string name = format::clip_at_word(outcome.job.spec.name, 60);
  const std::string& job_id = outcome.run.job_id;
  Notice notice;
  auto& c = notice.content;
  c.thread = "routine:" + job_id;
  c.computer_id = computer.id;
  c.agent_id = outcome.run.agent_id;
  c.job_id = job_id;
  // These values serve skipped and missed runs as they stand. The output and failure cases
  // override lifetime and category but stay passive and silent.
  notice.options = {.collapse_key = "routine:" + job_id, .ttl_s = 0, .sound = false,
                    .level = push::InterruptionLevel::kPassive, .category = push::NotifyCategory::kJobMissed,
                    .priority = 5};
  switch (outcome.kind) {
    case Kind::kSkipped:
      c.kind = "job_skipped";
      c.title = pick(language, "Routine skipped", "Rutin atlandı");
      c.subtitle = name;
      c.body = texts::routine_skipped(language, outcome.skips, clock::local_hhmm(outcome.run.started_at));
      // A key of its own keeps the skip count from replacing the routine's last result on the
      // phone.
      notice.options.collapse_key = "routine-skip:" + job_id;
      break;
    case Kind::kMissed:
      c.kind = "job_missed";
      c.title = pick(language, "Missed routine ran", "Kaçırılan rutin çalıştırıldı");
      c.subtitle = name;
      c.body = pick(language, "The computer ran the missed routine once when it came back online.",
                    "Bilgisayar kapalıyken kaçan çalışma, açılınca bir kez yapıldı.");
      break;
    case Kind::kOutput:
      c.kind = "job_output";
      c.title = name;
      c.subtitle = pick(language, "Ready", "Hazır");
      c.body = texts::routine_finished(language, outcome.run.output);
      c.category = "YW_ROUTINE_OUTPUT";
      notice.options.ttl_s = 43'200;
      notice.options.category = push::NotifyCategory::kJobOutput;
      break;
    case Kind::kFailed: {
      c.kind = "job_failed";
      c.title = name;
      c.subtitle = pick(language, "Run failed", "Çalışmadı");
      const bool canceled = outcome.run.status == protocol::RunStatus::kCanceled;
      // Recognized by the start of the error text, so this depends on that wording; a cancellation
      // takes precedence.
      const bool timed_out = !canceled && outcome.run.error && outcome.run.error->starts_with("timed out after");
      // A job without its own timeout is described with the default of 21,600 seconds, six hours.
      c.body = texts::routine_failed(language, outcome.run.error, canceled, timed_out,
                                     outcome.job.spec.timeout_secs.value_or(kDefaultTimeoutSecs),
                                     outcome.job.next_run_at);
      c.category = "YW_ROUTINE_FAILED";
      notice.options.ttl_s = 86'400;
      notice.options.category = push::NotifyCategory::kJobFailed;
      break;
    }
  }
  return notice;
}

Notice task_done_notice(protocol::Language language, const Computer& computer, const FinishedTask& task) {
  Notice notice;
  auto& c = notice.content;
  c.kind = "turn_done";
  c.title = task.short_name;
  c.subtitle = texts::done_title(language, task.duration_ms);
  c.body = task.sentence;
  c.thread = "chat:" + task.agent_id;
  c.category = "YW_DONE";
  c.agent_id = task.agent_id;
  c.computer_id = computer.id;
  // Keyed by task, not by agent, so two tasks of one agent do not replace each other, though they
  // share a thread.
  notice.options = {.collapse_key = "task:" + task.task_id + ":done", .ttl_s = 3600, .sound = false,
                    .level = push::InterruptionLevel::kActive, .category = push::NotifyCategory::kTurnDone,
                    .priority = 10};
  return notice;
}

}  // namespace yw::daemon::notify

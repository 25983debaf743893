// job.hpp: a routine's definition (stored as JSON text and sent with jobs.save), when it
// runs, what one run does, and the routine and run records sent to clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/record.hpp"
#include "protocol/agent_spec.hpp"
#include "protocol/enums.hpp"

namespace yw::protocol {

struct ManualSchedule {
  friend bool operator==(const ManualSchedule&, const ManualSchedule&) = default;
};
// A five-field cron expression in a named IANA time zone.
struct CronSchedule {
  std::string expr{};
  std::string timezone{};
  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;
};
struct OnceSchedule {
  std::int64_t at = 0;  // Unix ms
  friend bool operator==(const OnceSchedule&, const OnceSchedule&) = default;
};
using Schedule = std::variant<ManualSchedule, CronSchedule, OnceSchedule>;

struct AgentAction {
  AgentSpec spec{};
  std::string prompt{};
  friend bool operator==(const AgentAction&, const AgentAction&) = default;
};
// Without `cwd` the command runs in the user's home folder.
struct ShellAction {
  std::string command{};
  std::optional<std::string> cwd{};
  friend bool operator==(const ShellAction&, const ShellAction&) = default;
};
using JobAction = std::variant<AgentAction, ShellAction>;

struct JobSpec {
  std::string name{};
  bool enabled = false;
  Schedule schedule{};
  JobAction action{};
  std::optional<std::uint64_t> timeout_secs{};  // none: the scheduler's own limit
  MissedRunPolicy missed = MissedRunPolicy::kSkip;
  NotifyPolicy notify = NotifyPolicy::kOnFailure;
  bool priority = false;
  friend bool operator==(const JobSpec&, const JobSpec&) = default;
};

enum class RunTrigger { kManual, kSchedule, kCatchUp };
enum class RunStatus { kRunning, kSucceeded, kFailed, kCanceled, kSkipped };

struct JobRun {
  std::string id{};
  std::string job_id{};
  RunTrigger trigger = RunTrigger::kManual;
  RunStatus status = RunStatus::kRunning;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at{};
  std::optional<std::string> agent_id{};
  std::optional<std::int32_t> exit_code{};
  std::optional<std::string> output{};
  std::optional<std::string> error{};
  friend bool operator==(const JobRun&, const JobRun&) = default;
};

struct Job {
  std::string id{};
  JobSpec spec{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> next_run_at{};
  std::optional<JobRun> last_run{};
  friend bool operator==(const Job&, const Job&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::ManualSchedule> {
  static constexpr std::string_view name = "Manual";
  static constexpr auto fields = std::tuple{};
};
template <> struct Describe<protocol::CronSchedule> {
  using T = protocol::CronSchedule;
  static constexpr std::string_view name = "Cron";
  static constexpr auto fields = std::tuple{field("expr", &T::expr), field("timezone", &T::timezone)};
};
template <> struct Describe<protocol::OnceSchedule> {
  using T = protocol::OnceSchedule;
  static constexpr std::string_view name = "Once";
  static constexpr auto fields = std::tuple{field("at", &T::at)};
};
template <> struct Describe<protocol::Schedule> {
  static constexpr std::string_view name = "Schedule";
  static constexpr std::string_view tag = "type";
  static constexpr auto alternatives = std::tuple{alternative<protocol::ManualSchedule>("manual", "Manual"),
                                                  alternative<protocol::CronSchedule>("cron", "Cron"),
                                                  alternative<protocol::OnceSchedule>("once", "Once")};
};

template <> struct Describe<protocol::AgentAction> {
  using T = protocol::AgentAction;
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = std::tuple{field("spec", &T::spec), field("prompt", &T::prompt)};
};
template <> struct Describe<protocol::ShellAction> {
  using T = protocol::ShellAction;
  static constexpr std::string_view name = "Shell";
  static constexpr auto fields = std::tuple{field("command", &T::command), field("cwd", &T::cwd)};
};
template <> struct Describe<protocol::JobAction> {
  static constexpr std::string_view name = "JobAction";
  static constexpr std::string_view tag = "type";
  static constexpr auto alternatives = std::tuple{alternative<protocol::AgentAction>("agent", "Agent"),
                                                  alternative<protocol::ShellAction>("shell", "Shell")};
};

template <> struct Describe<protocol::JobSpec> {
  using T = protocol::JobSpec;
  static constexpr std::string_view name = "JobSpec";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("enabled", &T::enabled),
      field("schedule", &T::schedule),
      field("action", &T::action),
      field("timeout_secs", &T::timeout_secs),
      field("missed", &T::missed, Default{}),
      field("notify", &T::notify, Default{}),
      field("priority", &T::priority, Default{}),
  };
};

template <> struct Describe<protocol::RunTrigger> {
  static constexpr std::string_view name = "RunTrigger";
  static constexpr std::string_view texts[] = {"manual", "schedule", "catch_up"};
};
template <> struct Describe<protocol::RunStatus> {
  static constexpr std::string_view name = "RunStatus";
  static constexpr std::string_view texts[] = {"running", "succeeded", "failed", "canceled", "skipped"};
};

template <> struct Describe<protocol::JobRun> {
  using T = protocol::JobRun;
  static constexpr std::string_view name = "JobRun";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("job_id", &T::job_id),
      field("trigger", &T::trigger),
      field("status", &T::status),
      field("started_at", &T::started_at),
      field("finished_at", &T::finished_at),
      field("agent_id", &T::agent_id),
      field("exit_code", &T::exit_code),
      field("output", &T::output),
      field("error", &T::error),
  };
};

template <> struct Describe<protocol::Job> {
  using T = protocol::Job;
  static constexpr std::string_view name = "Job";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("spec", &T::spec),
      field("created_at", &T::created_at),
      field("updated_at", &T::updated_at),
      field("next_run_at", &T::next_run_at),
      field("last_run", &T::last_run),
  };
};

}  // namespace yw::json

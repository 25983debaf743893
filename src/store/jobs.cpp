// jobs.cpp: routines and their run history. The scheduler owns what the rows mean; the store
// reads them back, tolerating words it does not know.
#include "store/store.hpp"

#include <string>

#include "core/log.hpp"
#include "json/record.hpp"
#include "protocol/job.hpp"
#include "store/internal/job_run_row.hpp"
#include "store/internal/rows.hpp"
#include "store/internal/state.hpp"

namespace yw::store {
namespace {

using internal::Columns;
using internal::Connection;
using internal::Statement;
using protocol::Job;
using protocol::JobRun;
using protocol::RunStatus;
using protocol::RunTrigger;

// A row of the jobs table with its spec still as JSON text, so parsing can wait until the lock is
// released.
struct JobRow {
  std::string id;
  std::string spec_json;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> next_run_at;
};

// The column numbers follow the SELECT in list_jobs; changing one means changing the other.
Result<JobRow> decode_job_row(const Statement& row) {
  Columns c(row);
  JobRow job{
      .id = c.text(0),
      .spec_json = c.text(1),
      .created_at = c.integer(2),
      .updated_at = c.integer(3),
      .next_run_at = c.optional_integer(4),
  };
  return c.finish(std::move(job));
}

}  // namespace

namespace internal {

// None for a word that names no known status; the caller chooses the fallback.
std::optional<RunStatus> parse_run_status(std::string_view text) {
  return json::from_text_of<RunStatus>(text);
}

// The column numbers follow both SELECT lists in list_job_runs and must change together with them.
Result<JobRun> decode_job_run_row(const Statement& row) {
  Columns c(row);
  JobRun run;
  run.id = c.text(0);
  run.job_id = c.text(1);
  // An unknown word falls back to a default so that the run can still be listed. A column that
  // cannot be read also lands on the default here, but its error is kept and finish() fails the
  // row.
  run.trigger = json::from_text_of<RunTrigger>(c.text(2)).value_or(RunTrigger::kManual);
  run.status = parse_run_status(c.text(3)).value_or(RunStatus::kFailed);
  run.started_at = c.integer(4);
  run.finished_at = c.optional_integer(5);
  run.agent_id = c.optional_text(6);
  if (auto exit_code = c.optional_integer(7)) {
    // SQLite holds 64 bits and the field 32. An exit code of 2147483648 fails the row rather than
    // turning negative; an earlier column's failure still takes precedence.
    if (*exit_code < INT32_MIN || *exit_code > INT32_MAX)
      c.fail_with(Error("integer " + std::to_string(*exit_code) + " out of range at index 7"));
    else
      run.exit_code = static_cast<std::int32_t>(*exit_code);
  }
  run.output = c.optional_text(8);
  run.error = c.optional_text(9);
  return c.finish(std::move(run));
}

}  // namespace internal

// Reads the rows in one locked step and the latest runs in later ones, so the result is not a
// single snapshot: a run may be saved or a routine deleted in between. Costs one more query for
// each routine with a readable spec.
Result<std::vector<Job>> Store::list_jobs() const {
  auto rows = internal::locked(*this, {"list routines"}, [&](Connection& connection) {
    return internal::query_all(
        connection,
        "SELECT id, spec_json, created_at, updated_at, next_run_at FROM jobs ORDER BY created_at "
        "ASC",
        decode_job_row);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Definitions are read outside the lock; each latest run takes it again.
  std::vector<Job> jobs;
  for (JobRow& row : *rows) {
    auto spec = json::from_text<protocol::JobSpec>(row.spec_json);
    // One bad definition must not hide the other routines, so it is logged and left out. A failed
    // database read, by contrast, fails the whole list.
    if (!spec) {
      log::warn(internal::kLogTarget, "job " + row.id + " has an unreadable spec; skipped");
      continue;
    }
    // list_job_runs locks the store's mutex, which is not recursive, so this call cannot move into
    // the locked block above. It also has to come before row.id is moved into the job.
    auto latest = list_job_runs(row.id, 1);
    if (!latest) return std::unexpected(std::move(latest.error()));
    Job job{
        .id = std::move(row.id),
        .spec = std::move(*spec),
        .created_at = row.created_at,
        .updated_at = row.updated_at,
        .next_run_at = row.next_run_at,
        .last_run = std::nullopt,
    };
    // Stays empty for a routine that has never run.
    if (!latest->empty()) job.last_run = std::move(latest->front());
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Searches the full list, so it costs as much as list_jobs and shares its rules: a routine whose
// spec cannot be read comes back as none, just like an unknown id.
Result<std::optional<Job>> Store::get_job(std::string_view job_id) const {
  auto jobs = list_jobs();
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  for (Job& job : *jobs)
    if (job.id == job_id) return std::optional<Job>(std::move(job));
  return std::optional<Job>();
}

// Newest runs first, of one routine or, without an id, of all routines mixed together. A limit of
// 0 gives an empty list.
Result<std::vector<JobRun>> Store::list_job_runs(std::optional<std::string_view> job_id,
                                                 std::uint32_t limit) const {
  // The limit goes in as its digits; SQLite reads such a text as the integer for LIMIT.
  const std::string limit_text = std::to_string(limit);
  return internal::locked(*this, {"list routine runs"}, [&](Connection& connection) {
    if (job_id)
      return internal::query_all(
          connection,
          "SELECT id, job_id, trigger, status, started_at, finished_at, agent_id, exit_code, "
          "output, error\n"
          "             FROM job_runs WHERE job_id = ?1 ORDER BY started_at DESC LIMIT ?2",
          internal::decode_job_run_row, *job_id, limit_text);
    return internal::query_all(
        connection,
        "SELECT id, job_id, trigger, status, started_at, finished_at, agent_id, exit_code, "
        "output, error\n"
        "             FROM job_runs ORDER BY started_at DESC LIMIT ?1",
        internal::decode_job_run_row, limit_text);
  });
}

Result<bool> Store::any_job_running() const {
  return internal::locked(*this, {"check for running routines"}, [](Connection& connection) -> Result<bool> {
    // EXISTS yields one row holding 0 or 1 even when the table is empty, so query_integer does not
    // meet its "no rows" failure here.
    auto running =
        connection.query_integer("SELECT EXISTS(SELECT 1 FROM job_runs WHERE status = 'running')");
    if (!running) return std::unexpected(std::move(running.error()));
    return *running != 0;
  });
}

Result<void> Store::set_job_next_run(std::string_view job_id,
                                     std::optional<std::int64_t> next_run_at) const {
  return internal::locked(*this, {"set next run of routine", job_id}, [&](Connection& connection) -> Result<void> {
    // An empty next_run_at is stored as NULL. An unknown id changes no row and still counts as
    // success, because the row count is not looked at.
    auto ran = internal::execute(connection, "UPDATE jobs SET next_run_at = ?2 WHERE id = ?1",
                                 job_id, next_run_at);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

Result<void> Store::delete_job(std::string_view job_id) const {
  // One transaction, so a failure never leaves a routine without its history or runs without
  // their routine.
  return internal::locked(*this, {"delete routine", job_id}, [&](Connection& connection) {
    // A failure returned from either delete makes in_transaction drop the transaction uncommitted,
    // which restores the runs already deleted. Deleting an id that does not exist succeeds.
    return internal::in_transaction(connection, [&]() -> Result<void> {
      auto runs = internal::execute(connection, "DELETE FROM job_runs WHERE job_id = ?1", job_id);
      if (!runs) return std::unexpected(std::move(runs.error()));
      auto job = internal::execute(connection, "DELETE FROM jobs WHERE id = ?1", job_id);
      if (!job) return std::unexpected(std::move(job.error()));
      return {};
    });
  });
}

Result<void> Store::upsert_job(std::string_view job_id, const protocol::JobSpec& spec,
                               std::int64_t created_at, std::int64_t updated_at,
                               std::optional<std::int64_t> next_run_at) const {
  // Done before taking the lock, so a spec that cannot be written as JSON leaves the database
  // untouched and holds nobody up.
  auto spec_json = json::try_to_text(spec);
  if (!spec_json) return std::unexpected(std::move(spec_json.error()));
  return internal::locked(*this, {"save routine", job_id}, [&](Connection& connection) -> Result<void> {
    // created_at is missing from the update list on purpose of the conflict rule: a routine first
    // saved with created_at 100 and saved again with 200 keeps 100, while its spec, updated_at and
    // next_run_at take the new values, including a NULL next run.
    auto ran = internal::execute(
        connection,
        "INSERT INTO jobs(id, spec_json, created_at, updated_at, next_run_at) VALUES (?1, ?2, ?3, "
        "?4, ?5)\n"
        "             ON CONFLICT(id) DO UPDATE SET spec_json = excluded.spec_json, updated_at = "
        "excluded.updated_at,\n"
        "             next_run_at = excluded.next_run_at",
        job_id, *spec_json, created_at, updated_at, next_run_at);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

// Inserts a run or updates the one with the same id. True when a row was written; false, which is
// not an error, when neither the routine nor the run exists.
Result<bool> Store::upsert_job_run(const JobRun& run) const {
  // A new row needs its routine: a run that ends after its routine was deleted must not come
  // back as an orphan. One statement, so a delete cannot slip between the test and the insert.
  return internal::locked(*this, {"save run of routine", run.job_id}, [&](Connection& connection) -> Result<bool> {
    // The SELECT yields its single row only if the routine or the run is there; otherwise nothing
    // is inserted. On an update job_id, trigger and started_at keep their first values. The CASE
    // has no ELSE, so session becomes NULL as soon as the status is anything but running.
    auto ran = internal::execute(
        connection,
        "INSERT INTO job_runs(id, job_id, trigger, status, started_at, finished_at, agent_id, "
        "exit_code, output, error)\n"
        "             SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10\n"
        "             WHERE EXISTS (SELECT 1 FROM jobs WHERE id = ?2) OR EXISTS (SELECT 1 FROM job_runs "
        "WHERE id = ?1)\n"
        "             ON CONFLICT(id) DO UPDATE SET status = excluded.status, finished_at = "
        "excluded.finished_at,\n"
        "             agent_id = excluded.agent_id, exit_code = excluded.exit_code, output = "
        "excluded.output,\n"
        "             error = excluded.error,\n"
        "             session = CASE WHEN excluded.status = 'running' THEN job_runs.session END",
        run.id, run.job_id, json::text_of(run.trigger), json::text_of(run.status), run.started_at,
        run.finished_at, run.agent_id, run.exit_code, run.output, run.error);
    if (!ran) return std::unexpected(std::move(ran.error()));
    // One row changed for an insert or an update, 0 when the WHERE let nothing through.
    return *ran > 0;
  });
}

Result<void> Store::prune_job_runs(std::string_view job_id, std::uint32_t keep) const {
  // Running rows are never deleted, and they count towards the newest kept.
  return internal::locked(*this, {"prune runs of routine", job_id}, [&](Connection& connection) -> Result<void> {
    // With keep 2 and runs started at 50 (running), 40, 30, 20 (running) and 10, the newest two
    // are 50 and 40, so 30 and 10 are deleted and 20 stays because it is running. With keep 0 the
    // inner list is empty and every finished run of the routine goes.
    auto ran = internal::execute(
        connection,
        "DELETE FROM job_runs WHERE job_id = ?1 AND status != 'running' AND id NOT IN\n"
        "             (SELECT id FROM job_runs WHERE job_id = ?1 ORDER BY started_at DESC LIMIT "
        "?2)",
        job_id, keep);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

Result<void> Store::set_job_run_session(std::string_view run_id, std::string_view session) const {
  return internal::locked(*this, {"keep session of routine run", run_id}, [&](Connection& connection) -> Result<void> {
    // The status test stops a late call from putting a session back on a run that has ended, after
    // upsert_job_run cleared it. Such a call changes nothing and succeeds.
    auto ran = internal::execute(connection, "UPDATE job_runs SET session = ?2 WHERE id = ?1 AND status = 'running'",
                                 run_id, session);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

// Has to be called before fail_interrupted_job_runs, which clears the sessions and the running
// status this query looks for.
Result<std::vector<std::string>> Store::interrupted_job_run_sessions() const {
  return internal::locked(*this, {"read sessions of interrupted routine runs"}, [&](Connection& connection) {
    // The NULL test is needed for more than tidiness: text(0) fails on NULL, and one failed row
    // would lose the whole list.
    return internal::query_all(
        connection, "SELECT session FROM job_runs WHERE status = 'running' AND session IS NOT NULL",
        [](const Statement& row) { return row.text(0); });
  });
}

// Matches every row marked running, whoever started it, so it belongs before any new run is
// recorded. Returns how many rows it changed; a second call straight after finds none.
Result<std::uint64_t> Store::fail_interrupted_job_runs() const {
  return internal::locked(*this, {"fail interrupted routine runs"}, [&](Connection& connection) -> Result<std::uint64_t> {
    // Read once, so all the runs closed by this call share the same finish time.
    std::int64_t now = internal::Access::state(*this).clock();
    auto changed = internal::execute(
        connection,
        "UPDATE job_runs SET status = 'failed', finished_at = ?1, error = 'daemon restarted "
        "during the run', session = NULL\n"
        "             WHERE status = 'running'",
        now);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return static_cast<std::uint64_t>(*changed);
  });
}

}  // namespace yw::store

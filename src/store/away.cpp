// away.cpp: away periods of phones. A period is the pair (device, started_at inside its
// state), and every write meant for an open period matches both, so a late write for an
// earlier period never lands on a later one.
#include "store/away.hpp"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

#include "json/record.hpp"
#include "protocol/agent_summary.hpp"
#include "store/internal/rows.hpp"
#include "store/internal/state.hpp"
#include "store/store.hpp"
#include "store/write_marker.hpp"

namespace yw::store {
namespace {

using internal::Columns;
using internal::Connection;
using internal::Statement;
using protocol::AgentStatus;

// An outbox entry lives this long after its period ended.
constexpr std::int64_t kOutboxLifeMs = 86'400'000;

// A row as stored, with its JSON still as text, so that get_away_session can copy it out under the
// lock and parse it afterwards.
struct StoredAway {
  std::string state_json;
  std::optional<std::int64_t> ended_at;
  std::uint32_t edits = 0;
  std::uint32_t tests = 0;
  std::optional<std::string> summary_json;
  std::string active_json;
};

// The column numbers follow the SELECT in get_away_session; change both together.
Result<StoredAway> decode_away(const Statement& row) {
  Columns c(row);
  StoredAway away{
      .state_json = c.text(0),
      .ended_at = c.optional_integer(1),
      .edits = c.unsigned32(2),
      .tests = c.unsigned32(3),
      .summary_json = c.optional_text(4),
      .active_json = c.text(5),
  };
  return c.finish(std::move(away));
}

// The column numbers follow the SELECT in take_away_outbox.
Result<AwayOutboxEntry> decode_outbox(const Statement& row) {
  Columns c(row);
  AwayOutboxEntry entry{
      .device_id = c.text(0), .started_at = c.integer(1), .summary_json = c.text(2)};
  return c.finish(std::move(entry));
}

// Decides which agents are written down as active when a period starts. An agent waiting for input
// counts as active.
bool is_active(AgentStatus status) {
  return status == AgentStatus::kStarting || status == AgentStatus::kRunning ||
         status == AgentStatus::kNeedsInput;
}

}  // namespace

// Opens a period for a phone and replaces whatever its row held before, whether that period had
// ended or not. No summary is filed for a period replaced while still open.
Result<void> Store::start_away_session(std::string_view device_id,
                                       const protocol::AwayState& state) const {
  // Done before any write, so a state that cannot be turned into text leaves the database as it
  // was.
  auto state_json = json::try_to_text(state);
  if (!state_json) return std::unexpected(std::move(state_json.error()));
  // Leaves out archived agents. The read comes before the locked section, so the ids are a
  // snapshot taken just ahead of the insert.
  auto agents = list_agents(false);
  if (!agents) return std::unexpected(std::move(agents.error()));
  std::vector<std::string> active;
  for (const protocol::AgentSummary& agent : *agents)
    if (is_active(agent.status)) active.push_back(agent.id);
  const std::string active_json = json::to_text(active);

  return internal::locked(*this, {"start away period of phone", device_id}, [&](Connection& connection) {
    return internal::in_transaction(connection, [&]() -> Result<void> {
      // There is one row per phone, so the update branch has to reset every field of the earlier
      // period. Without that, old counts would carry over, and an old ended_at would make the new
      // period look closed and refuse its counts and its end.
      auto started = internal::execute(
          connection,
          "INSERT INTO away_sessions(device_id, state_json, active_json) VALUES (?1, ?2, ?3)\n"
          "             ON CONFLICT(device_id) DO UPDATE SET state_json = excluded.state_json, "
          "ended_at = NULL,\n"
          "             edits = 0, tests = 0, summary_json = NULL, active_json = "
          "excluded.active_json",
          device_id, *state_json, active_json);
      if (!started) return std::unexpected(std::move(started.error()));
      // These rows name the phone and task but no period. Left in place, they would make
      // mark_away_done report a task as already done when it finishes for the first time in the
      // new period.
      auto cleared =
          internal::execute(connection, "DELETE FROM away_done WHERE device_id = ?1", device_id);
      if (!cleared) return std::unexpected(std::move(cleared.error()));
      return {};
    });
  });
}

// Returns false, not an error, when the phone has no open period with this start: it has already
// ended, or a later one has replaced it. Otherwise the end and the outbox entry are written in one
// transaction, so a period cannot end with its entry lost. An end at 1'000'000 gives an entry that
// expires at 87'400'000.
Result<bool> Store::end_away_session(std::string_view device_id, std::int64_t started_at,
                                     const protocol::AwaySummary& summary) const {
  auto summary_json = json::try_to_text(summary);
  if (!summary_json) return std::unexpected(std::move(summary_json.error()));
  return internal::locked(*this, {"end away period of phone", device_id}, [&](Connection& connection) {
    return internal::in_transaction(connection, [&]() -> Result<bool> {
      // A summary without an end time still ends the period: left NULL, the row would read
      // as open, take more counts and end a second time.
      const std::int64_t ended_at =
          summary.ended_at.value_or(internal::Access::state(*this).clock());
      // Requiring a NULL ended_at makes a repeated call change no rows, so the first end time and
      // summary stand. A clock time used as a fallback goes into the column only; the summary text
      // stays as the caller gave it.
      auto ended = internal::execute(
          connection,
          "UPDATE away_sessions SET ended_at = ?2, summary_json = ?3\n"
          "             WHERE device_id = ?1 AND ended_at IS NULL AND json_extract(state_json, "
          "'$.started_at') = ?4",
          device_id, ended_at, *summary_json, started_at);
      if (!ended) return std::unexpected(std::move(ended.error()));
      // Stops before the outbox insert, which looks up the row by phone alone and would otherwise
      // file this summary against a different period.
      if (*ended == 0) return false;
      // Only a short break files no summary; IS NOT keeps a state without a mode from
      // comparing as NULL and losing its summary.
      auto filed = internal::execute(
          connection,
          "INSERT OR IGNORE INTO away_outbox(device_id, started_at, summary_json, expires_at)\n"
          "             SELECT device_id, ?2, ?3, ?4 FROM away_sessions WHERE device_id = ?1 AND "
          "json_extract(state_json, '$.mode') IS NOT 'short_break'",
          device_id, started_at, *summary_json, ended_at + kOutboxLifeMs);
      if (!filed) return std::unexpected(std::move(filed.error()));
      return true;
    });
  });
}

// Adds to the counts rather than setting them, at most 255 of each per call. Counts for a period
// that has ended or been replaced change no row, and the call still succeeds.
Result<void> Store::add_away_counts(std::string_view device_id, std::int64_t started_at,
                                    std::uint8_t edits, std::uint8_t tests) const {
  return internal::locked(*this, {"count into away period of phone", device_id}, [&](Connection& connection) -> Result<void> {
    // The addition happens inside the statement, so no count has to be read first and written
    // back.
    auto added = internal::execute(
        connection,
        "UPDATE away_sessions SET edits = edits + ?2, tests = tests + ?3\n"
        "             WHERE device_id = ?1 AND ended_at IS NULL AND json_extract(state_json, "
        "'$.started_at') = ?4",
        device_id, edits, tests, started_at);
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
  });
}

// An empty optional means the phone has no row. An ended period is still returned, with its end
// time and summary, until the next start overwrites it.
Result<std::optional<AwaySessionRow>> Store::get_away_session(std::string_view device_id) const {
  auto stored = internal::locked(*this, {"read away period of phone", device_id}, [&](Connection& connection) {
    return internal::query_one(connection,
                               "SELECT state_json, ended_at, edits, tests, summary_json, "
                               "active_json FROM away_sessions WHERE device_id = ?1",
                               decode_away, device_id);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<AwaySessionRow>();
  // Parsed after the lock is released.
  StoredAway& away = **stored;
  // Text that cannot be parsed fails the whole read; no default takes its place, and the same
  // holds for the active list and the summary below.
  auto state = json::from_text<protocol::AwayState>(away.state_json);
  if (!state) return std::unexpected(std::move(state.error()));
  auto active = json::from_text<std::vector<std::string>>(away.active_json);
  if (!active) return std::unexpected(std::move(active.error()));
  AwaySessionRow row{
      .state = std::move(*state),
      .ended_at = away.ended_at,
      .edits = away.edits,
      .tests = away.tests,
      .summary = std::nullopt,
      .active = std::move(*active),
  };
  // Starting a period sets this column to NULL and ending it fills it, so an open period has no
  // summary.
  if (away.summary_json) {
    auto summary = json::from_text<protocol::AwaySummary>(*away.summary_json);
    if (!summary) return std::unexpected(std::move(summary.error()));
    row.summary = std::move(*summary);
  }
  return std::optional<AwaySessionRow>(std::move(row));
}

// Returns true only the first time a task is recorded for the phone since its last start, which
// lets a caller act once per task. It relies on start_away_session to clear the earlier rows.
Result<bool> Store::mark_away_done(std::string_view device_id, std::string_view task_id) const {
  return internal::locked(*this, {"mark task done in away period of phone", device_id}, [&](Connection& connection) -> Result<bool> {
    auto inserted = internal::execute(
        connection, "INSERT OR IGNORE INTO away_done(device_id, task_id) VALUES (?1, ?2)",
        device_id, task_id);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // An ignored duplicate changes no rows, so 0 means the task was already marked.
    return *inserted != 0;
  });
}

// Despite its name this removes only expired entries. The others come back on every call until
// delete_away_outbox_entry removes them.
Result<std::vector<AwayOutboxEntry>> Store::take_away_outbox() const {
  // Entries stay until delivered; an undelivered one goes at the first take after it expires.
  return internal::locked(
      *this, {"read away summaries"}, [&](Connection& connection) -> Result<std::vector<AwayOutboxEntry>> {
        // One reading of the clock decides what has expired. An entry whose expires_at equals now
        // is already gone.
        std::int64_t now = internal::Access::state(*this).clock();
        auto expired =
            internal::execute(connection, "DELETE FROM away_outbox WHERE expires_at <= ?1", now);
        if (!expired) return std::unexpected(std::move(expired.error()));
        // Runs after the purge and under the same lock, so no expired entry is returned. The
        // period that started first comes first, across all phones.
        return internal::query_all(
            connection,
            "SELECT device_id, started_at, summary_json FROM away_outbox ORDER BY started_at",
            decode_outbox);
      });
}

// Needs both values, because a phone can have entries from several periods waiting. Removing an
// entry that is already gone succeeds.
Result<void> Store::delete_away_outbox_entry(std::string_view device_id,
                                             std::int64_t started_at) const {
  return internal::locked(*this, {"delete away summary of phone", device_id}, [&](Connection& connection) -> Result<void> {
    auto deleted = internal::execute(
        connection, "DELETE FROM away_outbox WHERE device_id = ?1 AND started_at = ?2", device_id,
        started_at);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
  });
}

// Gives a pair to compare with an earlier one from the same store: if either number differs,
// something may have been written in between. Both are needed, since SQLite does not move
// data_version for this connection's own commits. The numbers belong to this connection, so pairs
// from different stores cannot be compared.
Result<std::pair<std::int64_t, std::int64_t>> write_marker(const Store& store) {
  return internal::locked(store, {"read write marker"}, [&](Connection& connection) -> Result<std::pair<std::int64_t, std::int64_t>> {
    // data_version moves with other connections' commits, the change count with this one's.
    auto others = connection.query_integer("PRAGMA data_version");
    if (!others) return std::unexpected(std::move(others.error()));
    return std::pair{*others, static_cast<std::int64_t>(sqlite3_total_changes64(connection.handle()))};
  });
}

// Reads a few columns of every agent, archived ones included, without decoding any JSON. The rows
// come in no promised order, and the status stays the stored text, so an unknown word is passed on
// unchanged.
Result<std::vector<AgentHead>> Store::agent_heads() const {
  return internal::locked(*this, {"read agent heads"}, [&](Connection& connection) {
    return internal::query_all(
        connection,
        "SELECT a.id, a.updated_at, a.status, a.short_name, "
        "(SELECT MAX(t.seq) FROM timeline_items t WHERE t.agent_id = a.id) FROM agents a",
        [](const Statement& row) -> Result<AgentHead> {
          Columns c(row);
          // An agent without timeline items has a NULL maximum, which becomes 0. The clamp has to
          // come before the cast, because a stored -1 would otherwise turn into the largest 64-bit
          // value.
          AgentHead head{.agent_id = c.text(0),
                         .updated_at = c.integer(1),
                         .status = c.text(2),
                         .short_name = c.optional_text(3),
                         .timeline_seq = static_cast<std::uint64_t>(std::max<std::int64_t>(
                             c.optional_integer(4).value_or(0), 0))};
          return c.finish(std::move(head));
        });
  });
}

}  // namespace yw::store

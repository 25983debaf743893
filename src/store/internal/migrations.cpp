/*
 * Brings a database up to a newer schema version by running numbered SQL steps in order, and
 * shrinks the file when much of it lies free. migrate picks the steps by number and hands each to
 * run_step, which runs the SQL, the column repairs tied to steps 16 and 21, and the version write
 * in one transaction. A failure therefore stops at the last finished version, and a later call
 * starting from that version continues there. compact_if_needed is separate from this path and has
 * to run outside a transaction, because SQLite refuses VACUUM inside one.
 */
#include "store/internal/migrations.hpp"

#include <array>
#include <string>

namespace yw::store::internal {
namespace {

// The position in this array is the version: element 0 takes a file from 0 to 1. A file runs only
// the steps after its own version, so an edit to an old entry never reaches files already past it,
// and inserting or moving one renumbers the rest. New steps go at the end together with a higher
// kSchemaVersion: surplus entries do not compile, but a missing one leaves an empty last step
// without a compile error.
constexpr std::array<std::string_view, kSchemaVersion> kSteps = {
    // 1
    R"sql(
    CREATE TABLE agents (
        id TEXT PRIMARY KEY,
        provider TEXT NOT NULL,
        title TEXT NOT NULL,
        cwd TEXT NOT NULL,
        model TEXT,
        effort TEXT,
        mode TEXT NOT NULL,
        status TEXT NOT NULL,
        session_ref TEXT,
        preview TEXT,
        last_error TEXT,
        job_id TEXT,
        instructions TEXT,
        usage_json TEXT NOT NULL DEFAULT '{}',
        client_request_id TEXT UNIQUE,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        archived_at INTEGER
    );
    CREATE TABLE timeline_items (
        agent_id TEXT NOT NULL,
        id TEXT NOT NULL,
        seq INTEGER NOT NULL,
        item_json TEXT NOT NULL,
        PRIMARY KEY (agent_id, id)
    );
    CREATE INDEX timeline_items_seq ON timeline_items(agent_id, seq);
    CREATE TABLE jobs (
        id TEXT PRIMARY KEY,
        spec_json TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        next_run_at INTEGER
    );
    CREATE TABLE job_runs (
        id TEXT PRIMARY KEY,
        job_id TEXT NOT NULL,
        trigger TEXT NOT NULL,
        status TEXT NOT NULL,
        started_at INTEGER NOT NULL,
        finished_at INTEGER,
        agent_id TEXT,
        exit_code INTEGER,
        output TEXT,
        error TEXT
    );
    CREATE INDEX job_runs_job ON job_runs(job_id, started_at DESC);
    CREATE TABLE auth_sessions (
        token_hash TEXT PRIMARY KEY,
        created_at INTEGER NOT NULL,
        last_seen_at INTEGER NOT NULL,
        expires_at INTEGER NOT NULL,
        user_agent TEXT,
        ip TEXT
    );
    CREATE TABLE settings (
        key TEXT PRIMARY KEY,
        value TEXT NOT NULL
    );
    CREATE TABLE audit_log (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        at INTEGER NOT NULL,
        actor TEXT NOT NULL,
        action TEXT NOT NULL,
        detail TEXT
    );
    )sql",
    // 2: existing items take their position from their sequence number.
    R"sql(
    ALTER TABLE timeline_items ADD COLUMN pos INTEGER NOT NULL DEFAULT 0;
    UPDATE timeline_items SET pos = seq;
    CREATE INDEX timeline_items_pos ON timeline_items(agent_id, pos);
    )sql",
    // 3
    R"sql(
    CREATE TABLE devices (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        platform TEXT NOT NULL,
        paired_at INTEGER NOT NULL,
        last_seen_at INTEGER,
        revoked_at INTEGER
    );
    )sql",
    // 4
    R"sql(
    ALTER TABLE agents ADD COLUMN live_json TEXT NOT NULL DEFAULT '{}';
    CREATE TABLE usage_daily (
        day TEXT PRIMARY KEY,
        turns INTEGER NOT NULL DEFAULT 0,
        input_tokens INTEGER NOT NULL DEFAULT 0,
        output_tokens INTEGER NOT NULL DEFAULT 0,
        cost_usd REAL NOT NULL DEFAULT 0
    );
    )sql",
    // 5
    R"sql(
    CREATE TABLE device_notify (
        device_id TEXT PRIMARY KEY,
        prefs_json TEXT NOT NULL,
        updated_at INTEGER NOT NULL
    );
    CREATE TABLE device_push (
        device_id TEXT PRIMARY KEY,
        apns_token TEXT NOT NULL,
        env TEXT NOT NULL,
        topic TEXT NOT NULL,
        phone_key TEXT NOT NULL,
        content_key TEXT NOT NULL,
        handle TEXT,
        updated_at INTEGER NOT NULL
    );
    CREATE TABLE trust_rules (
        id TEXT PRIMARY KEY,
        cwd TEXT NOT NULL,
        command TEXT NOT NULL,
        source TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        last_used_at INTEGER,
        uses INTEGER NOT NULL DEFAULT 0,
        UNIQUE (cwd, command)
    );
    CREATE TABLE trust_approvals (
        cwd TEXT NOT NULL,
        command TEXT NOT NULL,
        at INTEGER NOT NULL
    );
    CREATE TABLE trust_dismissed (
        cwd TEXT NOT NULL,
        command TEXT NOT NULL,
        at INTEGER NOT NULL,
        PRIMARY KEY (cwd, command)
    );
    CREATE INDEX trust_approvals_at ON trust_approvals(at);
    )sql",
    // 6
    R"sql(
    CREATE TABLE agent_queue (
        agent_id TEXT NOT NULL,
        id TEXT NOT NULL,
        text TEXT NOT NULL,
        images_json TEXT NOT NULL DEFAULT '[]',
        image_count INTEGER NOT NULL DEFAULT 0,
        source TEXT,
        created_at INTEGER NOT NULL,
        PRIMARY KEY (agent_id, id)
    );
    )sql",
    // 7
    R"sql(
    CREATE TABLE live_start (
        device_id TEXT PRIMARY KEY,
        token TEXT NOT NULL,
        updated_at INTEGER NOT NULL
    );
    CREATE TABLE live_activity (
        device_id TEXT NOT NULL,
        agent_id TEXT NOT NULL,
        token TEXT NOT NULL,
        updated_at INTEGER NOT NULL,
        PRIMARY KEY (device_id, agent_id)
    );
    )sql",
    // 8
    R"sql(
    ALTER TABLE agents ADD COLUMN short_name TEXT;
    ALTER TABLE agents ADD COLUMN short_name_locked INTEGER NOT NULL DEFAULT 0;
    )sql",
    // 9
    R"sql(
    CREATE TABLE away_sessions (
        device_id TEXT PRIMARY KEY,
        state_json TEXT NOT NULL,
        ended_at INTEGER,
        edits INTEGER NOT NULL DEFAULT 0,
        tests INTEGER NOT NULL DEFAULT 0,
        summary_json TEXT,
        active_json TEXT NOT NULL DEFAULT '[]'
    );
    CREATE TABLE away_done (
        device_id TEXT NOT NULL,
        task_id TEXT NOT NULL,
        PRIMARY KEY (device_id, task_id)
    );
    )sql",
    // 10: also trims the audit log and shortens over-long details, without a marker.
    R"sql(
    CREATE TABLE away_outbox (device_id TEXT NOT NULL, started_at INTEGER NOT NULL, summary_json TEXT NOT NULL, expires_at INTEGER NOT NULL, PRIMARY KEY(device_id, started_at));
    DELETE FROM audit_log WHERE rowid NOT IN (SELECT rowid FROM audit_log ORDER BY rowid DESC LIMIT 10000);
    UPDATE audit_log SET detail = substr(detail, 1, 512) WHERE length(CAST(detail AS BLOB)) > 2048;
    )sql",
    // 11
    R"sql(
    CREATE TABLE pending_decisions (
        agent_id TEXT NOT NULL,
        request_id TEXT NOT NULL,
        decision_json TEXT NOT NULL,
        PRIMARY KEY (agent_id, request_id)
    );
    )sql",
    // 12: stored change baselines of older releases cannot be read any more.
    R"sql(
    DELETE FROM settings WHERE key LIKE 'work_baseline:%';
    )sql",
    // 13
    R"sql(
    ALTER TABLE device_push ADD COLUMN language TEXT NOT NULL DEFAULT 'tr';
    )sql",
    // 14
    R"sql(
    ALTER TABLE devices ADD COLUMN collapse_hmac INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE devices ADD COLUMN live_sealed INTEGER NOT NULL DEFAULT 0;
    )sql",
    // 15
    R"sql(
    CREATE TABLE security_log (at INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL);
    )sql",
    // 16: a no-op after 15; the runner repairs device columns after it.
    R"sql(
    CREATE TABLE IF NOT EXISTS security_log (at INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL);
    )sql",
    // 17
    R"sql(
    CREATE TABLE pending_devices (
        id TEXT PRIMARY KEY,
        device_id TEXT NOT NULL,
        name TEXT NOT NULL,
        platform TEXT NOT NULL,
        at INTEGER NOT NULL,
        number TEXT,
        expires_at INTEGER NOT NULL
    );
    )sql",
    // 18
    R"sql(
    ALTER TABLE devices ADD COLUMN seal_v2 INTEGER NOT NULL DEFAULT 0;
    ALTER TABLE devices ADD COLUMN push_counter INTEGER NOT NULL DEFAULT 0;
    )sql",
    // 19
    R"sql(
    ALTER TABLE devices ADD COLUMN proof_required INTEGER NOT NULL DEFAULT 0;
    )sql",
    // 20
    R"sql(
    ALTER TABLE devices ADD COLUMN role TEXT NOT NULL DEFAULT 'full';
    ALTER TABLE devices ADD COLUMN approval_key TEXT;
    ALTER TABLE devices ADD COLUMN approval_key_weak INTEGER;
    )sql",
    // 21: the runner repairs the columns of step 20 after it.
    R"sql(
    CREATE TABLE IF NOT EXISTS share_peers (
        key TEXT PRIMARY KEY,
        nickname TEXT NOT NULL,
        claimed_name TEXT NOT NULL,
        first_seen INTEGER NOT NULL,
        last_session INTEGER,
        sessions INTEGER NOT NULL,
        remembered INTEGER NOT NULL,
        blocked INTEGER NOT NULL
    );
    CREATE TABLE IF NOT EXISTS share_log (
        session_id TEXT NOT NULL,
        seq INTEGER NOT NULL,
        at INTEGER NOT NULL,
        origin TEXT NOT NULL,
        origin_seq INTEGER NOT NULL,
        side TEXT NOT NULL,
        event TEXT NOT NULL,
        detail TEXT NOT NULL,
        prev TEXT NOT NULL,
        hash TEXT NOT NULL,
        sig TEXT NOT NULL,
        PRIMARY KEY (session_id, seq)
    );
    CREATE UNIQUE INDEX IF NOT EXISTS share_log_origin ON share_log(session_id, origin, origin_seq);
    CREATE TABLE IF NOT EXISTS share_session (
        id TEXT PRIMARY KEY,
        state TEXT NOT NULL,
        updated_at INTEGER NOT NULL
    );
    )sql",
    // 22: the session a running shell routine leads, for the start after a crash.
    R"sql(
    ALTER TABLE job_runs ADD COLUMN session TEXT;
    )sql",
    // 23: an agent's queue read in its order without sorting rows that may be megabytes each.
    R"sql(
    CREATE INDEX agent_queue_order ON agent_queue(agent_id, created_at);
    )sql",
};

// Both fields are pasted into an ALTER TABLE, since SQLite cannot bind a column name or type, so
// they come from the constant lists below. A NOT NULL column needs a default other than NULL,
// because rows that already exist have to be filled.
struct ColumnRepair {
  std::string_view name;
  std::string_view declaration;
};

// Some released files reached these versions without the columns (or, for command_len, no
// step ever adds it), so the runner adds what `devices` lacks.
constexpr ColumnRepair kRepairAfter16[] = {
    {"collapse_hmac", "INTEGER NOT NULL DEFAULT 0"},
    {"live_sealed", "INTEGER NOT NULL DEFAULT 0"},
    {"command_len", "INTEGER NOT NULL DEFAULT 0"},
};
// The same names and declarations as in step 20, so a repaired table ends up with the columns that
// step makes. Phones already paired get the role full and no approval key.
constexpr ColumnRepair kRepairAfter21[] = {
    {"role", "TEXT NOT NULL DEFAULT 'full'"},
    {"approval_key", "TEXT"},
    {"approval_key_weak", "INTEGER"},
};

// Each column is looked up first and added only when absent, so a table with some of them gets
// just the rest. No transaction is opened here: after an error, columns already added are undone
// only because run_step wraps the call in one.
Result<void> repair_device_columns(Connection& connection, std::span<const ColumnRepair> repairs) {
  for (const ColumnRepair& repair : repairs) {
    bool exists = false;
    {
      // The inner block ends the life of the statement handle before the ALTER below changes the
      // table it asks about.
      auto statement = connection.statement(
          "SELECT EXISTS(SELECT 1 FROM pragma_table_info('devices') WHERE name = ?1)");
      if (!statement) return std::unexpected(std::move(statement.error()));
      auto row = (*statement)->bind(1, repair.name).step();
      if (!row) return std::unexpected(std::move(row.error()));
      // SELECT EXISTS gives one row, 0 or 1, whether or not the column is there, so no row at all
      // is an error and must not pass for a missing column.
      if (!*row) return fail("column check returned no row");
      auto found = (*statement)->flag(0);
      if (!found) return std::unexpected(std::move(found.error()));
      exists = *found;
    }
    // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a name twice is an error that would
    // fail the migration.
    if (exists) continue;
    std::string alter = "ALTER TABLE devices ADD COLUMN ";
    alter += repair.name;
    alter += ' ';
    alter += repair.declaration;
    alter += ';';
    if (auto added = connection.exec(alter); !added) return added;
  }
  return {};
}

// `n` counts from 1 and must lie within 1 to kSchemaVersion; the loop in migrate keeps it there,
// as the array index is not checked here.
Result<void> run_step(Connection& connection, std::int64_t n) {
  return in_transaction(connection, [&]() -> Result<void> {
    if (auto ran = connection.exec(kSteps[static_cast<std::size_t>(n - 1)]); !ran)
      return fail("migration " + std::to_string(n) + " failed", std::move(ran.error()));
    // Runs after the step's own SQL, and only when step 16 itself is applied. A file that went
    // through step 14 as listed already has the first two columns and gains just command_len.
    if (n == 16)
      if (auto repaired = repair_device_columns(connection, kRepairAfter16); !repaired)
        return repaired;
    // On a file that ran step 20 as listed this adds nothing; it matters for one that carries
    // version 20 without those columns.
    if (n == 21)
      if (auto repaired = repair_device_columns(connection, kRepairAfter21); !repaired)
        return repaired;
    return connection.exec("PRAGMA user_version=" + std::to_string(n));
  });
}

}  // namespace

std::span<const std::string_view> migration_steps() { return kSteps; }

Result<void> migrate(Connection& connection, std::int64_t from_version, std::int64_t through) {
  // Without this, -1 would start the loop at step 0, whose index of -1 becomes a huge unsigned
  // number far beyond the array.
  if (from_version < 0) return {};
  // From 20 through 22 runs steps 21 and 22; from 23 runs nothing, and a `through` above
  // kSchemaVersion is capped by the second condition. Steps finished before a failure stay
  // committed.
  for (std::int64_t n = from_version + 1; n <= through && n <= kSchemaVersion; ++n)
    if (auto stepped = run_step(connection, n); !stepped) return stepped;
  return {};
}

// Both limits are strict. With 4096-byte pages, 16 MiB are 4096 pages, so 4096 free pages are not
// enough; 4097 free of 16387 pass, as 16388 > 16387, but 4097 of 16388 do not. Multiplying by 4
// instead of dividing the page count avoids rounding.
bool should_compact(std::int64_t free_pages, std::int64_t page_count, std::int64_t page_size) {
  return 4 * free_pages > page_count && free_pages * page_size > 16 * 1024 * 1024;
}

Result<void> compact_if_needed(Connection& connection) {
  auto free_pages = connection.query_integer("PRAGMA freelist_count");
  if (!free_pages) return std::unexpected(std::move(free_pages.error()));
  auto page_count = connection.query_integer("PRAGMA page_count");
  if (!page_count) return std::unexpected(std::move(page_count.error()));
  auto page_size = connection.query_integer("PRAGMA page_size");
  if (!page_size) return std::unexpected(std::move(page_size.error()));
  if (!should_compact(*free_pages, *page_count, *page_size)) return {};
  // VACUUM rebuilds the whole database, which costs time and disk space in proportion to its size,
  // so it waits for the test above. In WAL mode the rebuilt pages land in the write-ahead log
  // first; the truncating checkpoint then moves them into the main file and cuts the log to zero
  // length.
  return connection.exec("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
}

}  // namespace yw::store::internal

/*
 * Builds database files at a chosen schema version with at_version, alters them with plain SQL,
 * then opens them through Store and checks what the migration steps made of them. kSchema and
 * kIndexes hold the expected end state at version 23, and two helpers turn SQLite's own catalogue
 * into strings to compare with them. Whatever prepares a file lives in an inner scope, so it is
 * closed before the file is opened again. Results are then read through the store or through a
 * second, raw connection. The last two tests cover compaction, first the decision alone, then its
 * effect on a real file.
 */
#include "store/internal/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;

// Every column as "name TYPE [NOT NULL] [DEFAULT x] [PKn]", in table order.
std::vector<std::string> columns(internal::Connection& c, std::string_view table) {
  // pk is the column's 1-based place in the primary key and 0 outside it, so a two-column key
  // shows as PK1 and PK2. SQLite does not imply NOT NULL for a TEXT primary key, which is why "id
  // TEXT PK1" differs from "agent_id TEXT NOT NULL PK1". dflt_value is the SQL text of the
  // default, so a string default keeps its quotes. The table name is spliced in unescaped and must
  // be a plain name; an unknown table gives an empty list.
  return strings(c,
                 "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END"
                 " || CASE WHEN dflt_value IS NOT NULL THEN ' DEFAULT ' || dflt_value ELSE '' END"
                 " || CASE WHEN pk > 0 THEN ' PK' || pk ELSE '' END"
                 " FROM pragma_table_info('" +
                     std::string(table) + "') ORDER BY cid");
}

// The resulting schema at version 23 for a file that went through every step.
const std::map<std::string, std::vector<std::string>> kSchema = {
    {"agents",
     {"id TEXT PK1",
      "provider TEXT NOT NULL",
      "title TEXT NOT NULL",
      "cwd TEXT NOT NULL",
      "model TEXT",
      "effort TEXT",
      "mode TEXT NOT NULL",
      "status TEXT NOT NULL",
      "session_ref TEXT",
      "preview TEXT",
      "last_error TEXT",
      "job_id TEXT",
      "instructions TEXT",
      "usage_json TEXT NOT NULL DEFAULT '{}'",
      "client_request_id TEXT",
      "created_at INTEGER NOT NULL",
      "updated_at INTEGER NOT NULL",
      "archived_at INTEGER",
      "live_json TEXT NOT NULL DEFAULT '{}'",
      "short_name TEXT",
      "short_name_locked INTEGER NOT NULL DEFAULT 0"}},
    {"timeline_items",
     {"agent_id TEXT NOT NULL PK1", "id TEXT NOT NULL PK2", "seq INTEGER NOT NULL",
      "item_json TEXT NOT NULL", "pos INTEGER NOT NULL DEFAULT 0"}},
    {"jobs",
     {"id TEXT PK1", "spec_json TEXT NOT NULL", "created_at INTEGER NOT NULL",
      "updated_at INTEGER NOT NULL", "next_run_at INTEGER"}},
    {"job_runs",
     {"id TEXT PK1", "job_id TEXT NOT NULL", "trigger TEXT NOT NULL", "status TEXT NOT NULL",
      "started_at INTEGER NOT NULL", "finished_at INTEGER", "agent_id TEXT", "exit_code INTEGER",
      "output TEXT", "error TEXT", "session TEXT"}},
    {"auth_sessions",
     {"token_hash TEXT PK1", "created_at INTEGER NOT NULL", "last_seen_at INTEGER NOT NULL",
      "expires_at INTEGER NOT NULL", "user_agent TEXT", "ip TEXT"}},
    {"settings", {"key TEXT PK1", "value TEXT NOT NULL"}},
    {"audit_log",
     {"id INTEGER PK1", "at INTEGER NOT NULL", "actor TEXT NOT NULL", "action TEXT NOT NULL",
      "detail TEXT"}},
    {"devices",
     {"id TEXT PK1", "name TEXT NOT NULL", "platform TEXT NOT NULL", "paired_at INTEGER NOT NULL",
      "last_seen_at INTEGER", "revoked_at INTEGER", "collapse_hmac INTEGER NOT NULL DEFAULT 0",
      "live_sealed INTEGER NOT NULL DEFAULT 0", "command_len INTEGER NOT NULL DEFAULT 0",
      "seal_v2 INTEGER NOT NULL DEFAULT 0", "push_counter INTEGER NOT NULL DEFAULT 0",
      "proof_required INTEGER NOT NULL DEFAULT 0", "role TEXT NOT NULL DEFAULT 'full'",
      "approval_key TEXT", "approval_key_weak INTEGER"}},
    {"usage_daily",
     {"day TEXT PK1", "turns INTEGER NOT NULL DEFAULT 0", "input_tokens INTEGER NOT NULL DEFAULT 0",
      "output_tokens INTEGER NOT NULL DEFAULT 0", "cost_usd REAL NOT NULL DEFAULT 0"}},
    {"device_notify",
     {"device_id TEXT PK1", "prefs_json TEXT NOT NULL", "updated_at INTEGER NOT NULL"}},
    {"device_push",
     {"device_id TEXT PK1", "apns_token TEXT NOT NULL", "env TEXT NOT NULL", "topic TEXT NOT NULL",
      "phone_key TEXT NOT NULL", "content_key TEXT NOT NULL", "handle TEXT",
      "updated_at INTEGER NOT NULL", "language TEXT NOT NULL DEFAULT 'tr'"}},
    {"trust_rules",
     {"id TEXT PK1", "cwd TEXT NOT NULL", "command TEXT NOT NULL", "source TEXT NOT NULL",
      "created_at INTEGER NOT NULL", "last_used_at INTEGER", "uses INTEGER NOT NULL DEFAULT 0"}},
    {"trust_approvals", {"cwd TEXT NOT NULL", "command TEXT NOT NULL", "at INTEGER NOT NULL"}},
    {"trust_dismissed",
     {"cwd TEXT NOT NULL PK1", "command TEXT NOT NULL PK2", "at INTEGER NOT NULL"}},
    {"agent_queue",
     {"agent_id TEXT NOT NULL PK1", "id TEXT NOT NULL PK2", "text TEXT NOT NULL",
      "images_json TEXT NOT NULL DEFAULT '[]'", "image_count INTEGER NOT NULL DEFAULT 0",
      "source TEXT", "created_at INTEGER NOT NULL"}},
    {"live_start", {"device_id TEXT PK1", "token TEXT NOT NULL", "updated_at INTEGER NOT NULL"}},
    {"live_activity",
     {"device_id TEXT NOT NULL PK1", "agent_id TEXT NOT NULL PK2", "token TEXT NOT NULL",
      "updated_at INTEGER NOT NULL"}},
    {"away_sessions",
     {"device_id TEXT PK1", "state_json TEXT NOT NULL", "ended_at INTEGER",
      "edits INTEGER NOT NULL DEFAULT 0", "tests INTEGER NOT NULL DEFAULT 0", "summary_json TEXT",
      "active_json TEXT NOT NULL DEFAULT '[]'"}},
    {"away_done", {"device_id TEXT NOT NULL PK1", "task_id TEXT NOT NULL PK2"}},
    {"away_outbox",
     {"device_id TEXT NOT NULL PK1", "started_at INTEGER NOT NULL PK2",
      "summary_json TEXT NOT NULL", "expires_at INTEGER NOT NULL"}},
    {"pending_decisions",
     {"agent_id TEXT NOT NULL PK1", "request_id TEXT NOT NULL PK2", "decision_json TEXT NOT NULL"}},
    {"security_log", {"at INTEGER NOT NULL", "actor TEXT NOT NULL", "action TEXT NOT NULL"}},
    {"pending_devices",
     {"id TEXT PK1", "device_id TEXT NOT NULL", "name TEXT NOT NULL", "platform TEXT NOT NULL",
      "at INTEGER NOT NULL", "number TEXT", "expires_at INTEGER NOT NULL"}},
    {"share_peers",
     {"key TEXT PK1", "nickname TEXT NOT NULL", "claimed_name TEXT NOT NULL",
      "first_seen INTEGER NOT NULL", "last_session INTEGER", "sessions INTEGER NOT NULL",
      "remembered INTEGER NOT NULL", "blocked INTEGER NOT NULL"}},
    {"share_log",
     {"session_id TEXT NOT NULL PK1", "seq INTEGER NOT NULL PK2", "at INTEGER NOT NULL",
      "origin TEXT NOT NULL", "origin_seq INTEGER NOT NULL", "side TEXT NOT NULL",
      "event TEXT NOT NULL", "detail TEXT NOT NULL", "prev TEXT NOT NULL", "hash TEXT NOT NULL",
      "sig TEXT NOT NULL"}},
    {"share_session", {"id TEXT PK1", "state TEXT NOT NULL", "updated_at INTEGER NOT NULL"}},
};

// "table name unique(columns)", with SQLite's automatic indexes named "auto".
const std::vector<std::string> kIndexes = {
    "agent_queue agent_queue_order (agent_id,created_at)",
    "agent_queue auto unique(agent_id,id)",
    "agents auto unique(client_request_id)",
    "agents auto unique(id)",
    "auth_sessions auto unique(token_hash)",
    "away_done auto unique(device_id,task_id)",
    "away_outbox auto unique(device_id,started_at)",
    "away_sessions auto unique(device_id)",
    "device_notify auto unique(device_id)",
    "device_push auto unique(device_id)",
    "devices auto unique(id)",
    "job_runs auto unique(id)",
    "job_runs job_runs_job (job_id,started_at)",
    "jobs auto unique(id)",
    "live_activity auto unique(device_id,agent_id)",
    "live_start auto unique(device_id)",
    "pending_decisions auto unique(agent_id,request_id)",
    "pending_devices auto unique(id)",
    "settings auto unique(key)",
    "share_log auto unique(session_id,seq)",
    "share_log share_log_origin unique(session_id,origin,origin_seq)",
    "share_peers auto unique(key)",
    "share_session auto unique(id)",
    "timeline_items auto unique(agent_id,id)",
    "timeline_items timeline_items_pos (agent_id,pos)",
    "timeline_items timeline_items_seq (agent_id,seq)",
    "trust_approvals trust_approvals_at (at)",
    "trust_dismissed auto unique(cwd,command)",
    "trust_rules auto unique(cwd,command)",
    "trust_rules auto unique(id)",
    "usage_daily auto unique(day)",
};

// Pairs every table with its index list. Origin 'c' marks an index made by CREATE INDEX and keeps
// its name; those behind PRIMARY KEY and UNIQUE constraints become "auto", since their generated
// names carry no meaning. job_runs_job thus reads "job_runs job_runs_job (job_id,started_at)". The
// inner query sorts by seqno so that group_concat joins the columns in index order, which matters
// for what an index can serve. A table keyed by INTEGER PRIMARY KEY uses its rowid, so audit_log
// has no line here.
std::vector<std::string> indexes(internal::Connection& c) {
  auto found = strings(
      c,
      "SELECT m.name || ' ' || CASE WHEN il.origin = 'c' THEN il.name ELSE 'auto' END || ' ' ||"
      " CASE WHEN il.\"unique\" THEN 'unique' ELSE '' END || '(' ||"
      " (SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(il.name)"
      " ORDER BY seqno)) || ')'"
      " FROM sqlite_master m, pragma_index_list(m.name) il WHERE m.type = 'table'");
  // The query has no ORDER BY; sorting here by byte order gives the order in which kIndexes is
  // written, and a new entry there must keep to it.
  std::sort(found.begin(), found.end());
  return found;
}

// Takes a file that does not exist yet through all steps. The store is a temporary in its own
// block, so it is closed again before the raw connection looks at the result.
TEST(Migrations, NewFileReachesTheCurrentSchema) {
  TempDir dir;
  { Store store = open_or_die(dir.db()); }
  internal::Connection c = raw(dir.db());
  EXPECT_EQ(integer(c, "PRAGMA user_version"), 23);

  std::vector<std::string> tables =
      strings(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> want;
  // The expected names come from kSchema, so a table added by a new step has to be entered there
  // before this passes. sqlite_sequence is SQLite's own bookkeeping table for AUTOINCREMENT and is
  // therefore added by hand.
  for (const auto& [name, _] : kSchema) want.push_back(name);
  want.push_back("sqlite_sequence");
  // sqlite_sequence was appended last but belongs between share_session and timeline_items in the
  // query's order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tables, want);
  // The 26 tables of kSchema plus sqlite_sequence. The fixed number also catches a table dropped
  // from both the schema and the map.
  EXPECT_EQ(tables.size(), 27u);

  // Compares whole lists, so the order of the columns counts as well as their types, defaults and
  // keys.
  for (const auto& [table, cols] : kSchema) {
    SCOPED_TRACE(table);
    EXPECT_EQ(columns(c, table), cols);
  }

  EXPECT_EQ(indexes(c), kIndexes);
  // Automatic indexes have a NULL sql in sqlite_master, so this leaves the ones made by CREATE
  // INDEX and checks their names directly.
  EXPECT_EQ(strings(c,
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
                    " ORDER BY name"),
            (std::vector<std::string>{"agent_queue_order", "job_runs_job", "share_log_origin", "timeline_items_pos",
                                      "timeline_items_seq", "trust_approvals_at"}));
}

// Rows written before the pos column existed must get their seq as pos. With the column's default
// alone, item y of agent a would read "ay:7/0" instead of "ay:7/7". Id x occurs under both agents
// with different sequences, 3 and 1, so filling by id without the agent would show too.
TEST(Migrations, StepTwoGivesExistingItemsTheirSequenceAsPosition) {
  TempDir dir;
  {
    internal::Connection c = at_version(dir.db(), 1);
    exec(c,
         "INSERT INTO timeline_items(agent_id, id, seq, item_json) VALUES"
         " ('a', 'x', 3, '{}'), ('a', 'y', 7, '{}'), ('b', 'x', 1, '{}')");
  }
  Store store = open_or_die(dir.db());
  EXPECT_EQ(strings(store,
                    "SELECT agent_id || id || ':' || seq || '/' || pos FROM timeline_items"
                    " ORDER BY agent_id, id"),
            (std::vector<std::string>{"ax:3/3", "ay:7/7", "bx:1/1"}));
}

// The step keeps the newest 10000 rows and cuts details that are too long to 512 characters. The
// rows at ids 11001 to 11004 lie in the part that is kept, one for each way a detail can be
// treated.
TEST(Migrations, StepTenTrimsTheAuditLogAndShortensLongDetails) {
  TempDir dir;
  {
    internal::Connection c = at_version(dir.db(), 9);
    // The recursion starts at 1 and adds i + 1 while i is below 12000, so it yields exactly 1 to
    // 12000. The ids are handed out in the same order, which lets the statements below address
    // rows by id.
    exec(c,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)"
         " INSERT INTO audit_log(at, actor, action, detail) SELECT i, 'user', 'job.save', ''"
         " FROM n");
    // hex(zeroblob(n)) is 2n ASCII digits.
    exec(c,
         "UPDATE audit_log SET detail = hex(zeroblob(1500)) WHERE id = 11001;"
         "UPDATE audit_log SET detail = hex(zeroblob(1024)) WHERE id = 11002;"
         "UPDATE audit_log SET detail = replace(hex(zeroblob(750)), '0', 'é') WHERE id = 11003;"
         "UPDATE audit_log SET detail = NULL WHERE id = 11004;"
         "UPDATE audit_log SET detail = hex(zeroblob(1500)) WHERE id = 1;");
  }
  Store store = open_or_die(dir.db());
  EXPECT_EQ(integer(store, "SELECT count(*) FROM audit_log"), 10000);
  // 12000 rows less the 10000 kept removes ids 1 to 2000. Row 1, with its long detail, goes with
  // them.
  EXPECT_EQ(integer(store, "SELECT min(id) FROM audit_log"), 2001);
  // length counts characters of a text but bytes of a blob, so each row shows both. Row 11001 had
  // 3000 ASCII characters and is cut to 512. Row 11002 has exactly 2048 and stays whole. Row 11003
  // had 1500 characters, fewer than 11002, but 3000 bytes, and is cut: the limit counts bytes, the
  // cut counts characters, and 512 two-byte letters leave 1024 bytes.
  EXPECT_EQ(strings(store,
                    "SELECT id || ':' || length(detail) || '/' ||"
                    " length(CAST(detail AS BLOB)) FROM audit_log WHERE id BETWEEN 11001"
                    " AND 11003 ORDER BY id"),
            (std::vector<std::string>{"11001:512/512", "11002:2048/2048", "11003:512/1024"}));
  // A missing detail must stay NULL and not turn into an empty text.
  EXPECT_EQ(integer(store, "SELECT detail IS NULL FROM audit_log WHERE id = 11004"), 1);
}

// The step deletes by the prefix "work_baseline:" with its colon. The bare key "work_baseline" and
// a key that holds the prefix further in must both survive, as must an unrelated setting.
TEST(Migrations, StepTwelveDropsOnlyChangeBaselines) {
  TempDir dir;
  {
    internal::Connection c = at_version(dir.db(), 11);
    exec(c,
         "INSERT INTO settings(key, value) VALUES ('work_baseline:a', '{}'),"
         " ('work_baseline:b', '{}'), ('work_baseline', 'x'), ('old_work_baseline:c', 'x'),"
         " ('auth.password_hash', 'h')");
  }
  Store store = open_or_die(dir.db());
  EXPECT_EQ(
      strings(store, "SELECT key FROM settings ORDER BY key"),
      (std::vector<std::string>{"auth.password_hash", "old_work_baseline:c", "work_baseline"}));
}

// Columns of devices can already be there, or be absent, whatever the version says. SQLite refuses
// to add a column twice, so steps 16 and 21 must add just what is absent. Once a file's version is
// past such a step, the gap stays.
TEST(Migrations, RepairsDeviceColumnsOnlyAsPartOfStepsSixteenAndTwentyOne) {
  const std::vector<std::string> full = kSchema.at("devices");
  // Gives the full column list less the named ones, in the original order, as the expectation for
  // files that are left with a gap.
  auto without = [&](std::initializer_list<std::string_view> names) {
    std::vector<std::string> cols;
    for (const std::string& col : full) {
      bool dropped = std::any_of(names.begin(), names.end(), [&](std::string_view n) {
        // The space ends the name: without it, dropping "approval_key" would also drop
        // "approval_key_weak".
        return col.starts_with(std::string(n) + " ");
      });
      if (!dropped) cols.push_back(col);
    }
    return cols;
  };
  struct Case {
    std::string_view name;
    // The version at_version builds the file to. The SQL in then may stamp another version on top
    // without running that version's step.
    std::int64_t built_to;
    std::string_view then;  // SQL run on the file before it is opened
    std::vector<std::string> want;
  };
  // Stamping is what makes the gaps. Built to 15 and stamped 16, a file starts at step 17 and
  // never gets command_len; built to 19 and stamped 21, it starts at step 22 and lacks all three
  // later columns. In the fourth case role and approval_key are added by hand, so step 21 has just
  // approval_key_weak left to add, and the order still matches kSchema.
  const Case cases[] = {
      {"version 15 gets command_len in step 16", 15, "", full},
      {"version 15 with every repaired column gets no ALTER", 15,
       "ALTER TABLE devices ADD COLUMN command_len INTEGER NOT NULL DEFAULT 0", full},
      {"version 16 without command_len is not repaired again", 15, "PRAGMA user_version=16",
       without({"command_len"})},
      {"version 20 without approval_key_weak gets it after step 21", 19,
       "ALTER TABLE devices ADD COLUMN role TEXT NOT NULL DEFAULT 'full';"
       "ALTER TABLE devices ADD COLUMN approval_key TEXT; PRAGMA user_version=20",
       full},
      {"version 20 with all three columns gets no ALTER", 20, "", full},
      {"version 21 without the columns is left alone", 19, "PRAGMA user_version=21",
       without({"role", "approval_key", "approval_key_weak"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      internal::Connection raw_c = at_version(dir.db(), c.built_to);
      if (!c.then.empty()) exec(raw_c, c.then);
    }
    // Store::open is called directly so that a failure, such as a duplicate column, is printed
    // with its whole chain of causes under the case's name.
    auto store = Store::open(dir.db());
    ASSERT_TRUE(store) << store.error().full();
    internal::Connection check_c = raw(dir.db());
    EXPECT_EQ(columns(check_c, "devices"), c.want);
    // No case is built beyond 20, so the version expected is 23, also for the file that was
    // stamped 21 and left with its gap.
    EXPECT_EQ(integer(check_c, "PRAGMA user_version"), std::max<std::int64_t>(c.built_to, 23));
  }
}

// A table planted in the file makes the first step that runs fail. The error must carry the step's
// number, with SQLite's own message as its cause, and the file must look as it did before that
// step.
TEST(Migrations, FailingStepNamesItselfAndKeepsEarlierSteps) {
  struct Case {
    std::string_view name;
    std::int64_t built_to;
    std::string_view clash;
    std::string_view message;
    std::string_view cause;
    std::string_view rolled_back;  // made by the failing step before its clash
  };
  // The order of statements inside a step decides what there is to roll back. Step 1 creates
  // agents first, so a clash there leaves nothing behind. A clash on audit_log comes after agents
  // was made, and one on trust_dismissed after device_push was made, so those tables must be gone
  // again.
  const Case cases[] = {
      {"step 1 on a file that has agents", 0, "CREATE TABLE agents (id TEXT)", "migration 1 failed",
       "table agents already exists", ""},
      {"step 1 on a file that has audit_log", 0, "CREATE TABLE audit_log (id)",
       "migration 1 failed", "table audit_log already exists", "agents"},
      {"step 5 on a file that has trust_dismissed", 4, "CREATE TABLE trust_dismissed (x)",
       "migration 5 failed", "table trust_dismissed already exists", "device_push"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      internal::Connection raw_c = at_version(dir.db(), c.built_to);
      exec(raw_c, c.clash);
    }
    auto store = Store::open(dir.db());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.message);
    // Stops the test here when there is no cause, because the next line reads through the pointer.
    ASSERT_NE(store.error().cause(), nullptr);
    EXPECT_EQ(store.error().cause()->message(), c.cause);
    internal::Connection check_c = raw(dir.db());
    // The version is still the one the file was built to, so it never claims a step whose tables
    // were rolled back.
    EXPECT_EQ(integer(check_c, "PRAGMA user_version"), c.built_to);
    // A file built to version 4 has usage_daily, and the failure of step 5 must not take it away.
    // A file built to 0 failed in step 1 and must not have it.
    EXPECT_EQ(integer(check_c, "SELECT count(*) FROM sqlite_master WHERE name = 'usage_daily'"),
              c.built_to >= 4 ? 1 : 0);
    // Skipped for the first case, where the planted table is agents itself and rightly remains.
    if (!c.rolled_back.empty()) {
      EXPECT_EQ(integer(check_c, "SELECT count(*) FROM sqlite_master WHERE name = '" +
                                     std::string(c.rolled_back) + "'"),
                0);
    }
  }
}

// Three files whose version is not the usual older one. A negative version is refused without
// touching the file, a version above 23 opens with a warning and no steps, and a version 21 file
// gets just the steps after 21.
TEST(Migrations, RefusesNegativeVersionsAndKeepsNewerOnesUnchanged) {
  // Reads the file in binary mode so that no byte is translated and two readings can be compared
  // exactly.
  auto bytes = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    SCOPED_TRACE("version -1");
    TempDir dir;
    {
      internal::Connection c = at_version(dir.db(), 21);
      exec(c, "PRAGMA user_version=-1");
    }
    // Read once the preparing connection is closed, so all of its writes are in the main file.
    std::string before = bytes(dir.db());
    auto store = Store::open(dir.db());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "cannot open " + dir.db().string());
    // The top message names just the path; the version that caused the refusal stands further down
    // the chain, which full() includes.
    EXPECT_NE(store.error().full().find("version -1"), std::string::npos) << store.error().full();
    EXPECT_EQ(bytes(dir.db()), before);
    // Switching a file to WAL mode would change its header and create this side file. Equal bytes
    // and no side file show that the refusal comes before any write.
    EXPECT_FALSE(std::filesystem::exists(dir.db().string() + "-wal"));
  }
  {
    SCOPED_TRACE("version 30");
    TempDir dir;
    {
      // The tables are those of version 19 while the file says 30, so a step that ran by mistake
      // would show in the devices table.
      internal::Connection c = at_version(dir.db(), 19);
      exec(c, "PRAGMA user_version=30");
    }
    ::testing::internal::CaptureStderr();
    auto store = Store::open(dir.db());
    // Fetched before the assertion below, which returns on failure and would otherwise leave
    // stderr captured for later tests.
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store) << store.error().full();
    // Left at 30 and not lowered to 23, so a newer program still finds the version it wrote.
    EXPECT_EQ(integer(*store, "PRAGMA user_version"), 30);
    // No step ran: step 20's columns are still missing.
    EXPECT_EQ(
        integer(*store, "SELECT count(*) FROM pragma_table_info('devices') WHERE name = 'role'"),
        0);
    // The warning must show where it comes from and both numbers, the file's version and the one
    // this program knows.
    EXPECT_NE(logged.find("yarro_wells::store"), std::string::npos) << logged;
    EXPECT_NE(logged.find("30"), std::string::npos) << logged;
    EXPECT_NE(logged.find("23"), std::string::npos) << logged;
  }
  {
    SCOPED_TRACE("version 21");
    TempDir dir;
    {
      // share_session already belongs to version 21. Opening runs the later steps but does not
      // look for tables that earlier ones should have made, so the dropped table stays away and
      // nothing is logged.
      internal::Connection c = at_version(dir.db(), 21);
      exec(c, "DROP TABLE share_session");
    }
    ::testing::internal::CaptureStderr();
    Store store = open_or_die(dir.db());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(integer(store, "SELECT count(*) FROM sqlite_master WHERE name = 'share_session'"), 0);
  }
}

// Both limits are strict: free × size must exceed 16 MiB, which is 16777216 bytes, and 4 × free
// must exceed the page count.
TEST(Compaction, NeedsAQuarterOfThePagesAndMoreThan16MiBFree) {
  struct Case {
    std::int64_t free, pages, size;
    bool want;
  };
  // 4096 × 4096 is exactly 16777216 and is not enough, however large the share of free pages. One
  // page more passes the size limit, and then the share decides: 4 × 4097 = 16388, which fails
  // against 16388 pages and passes against 16387. The rows with 2048-byte pages repeat this with
  // 8192 and 8193 pages, so the limit is in bytes, not pages. A single free page of 32 MiB passes,
  // and an empty file does not.
  const Case cases[] = {
      {4096, 16384, 4096, false},  // exactly 16 MiB free
      {4096, 4096, 4096, false},   // all free, still exactly 16 MiB
      {4097, 16388, 4096, false},  // 4 × free equals the page count
      {4097, 16387, 4096, true},  {4097, 4097, 4096, true},
      {8192, 8192, 2048, false},  // 16 MiB in smaller pages
      {8193, 8193, 2048, true},   {8193, 32772, 2048, false},
      {1, 1, 1 << 25, true},  // one huge page
      {0, 0, 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.free << " free of " << c.pages << " × " << c.size);
    EXPECT_EQ(internal::should_compact(c.free, c.pages, c.size), c.want);
  }
}

// Opening must shrink a file that is nearly all free space. Dropping a table only moves its pages
// to the free list, so the file stays large until it is rebuilt.
TEST(Compaction, RebuildsAMostlyFreeFileAtOpen) {
  TempDir dir;
  {
    Store store = open_or_die(dir.db());
    // The checkpoint moves everything from the write-ahead log into the main file, so the size and
    // the free list lie there when it is opened again.
    sql(store,
        "CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (zeroblob(20 * 1024 * 1024));"
        "DROP TABLE filler; PRAGMA wal_checkpoint(TRUNCATE)");
    // Makes sure the setup really crosses the limit: at 4096 bytes a page, the 20 MiB blob fills
    // at least 5120 pages, above the 4096 needed. Otherwise the checks below would prove nothing.
    EXPECT_GT(integer(store, "PRAGMA freelist_count"), 4096);
  }
  Store store = open_or_die(dir.db());
  EXPECT_EQ(integer(store, "PRAGMA freelist_count"), 0);
  EXPECT_LT(std::filesystem::file_size(dir.db()), 1024u * 1024u);
  // Read while the store is open. The log file must exist, because file_size throws for a missing
  // one, and must be empty, so the rebuild's own writes are not left lying in it.
  EXPECT_EQ(std::filesystem::file_size(dir.db().string() + "-wal"), 0u);
}

}  // namespace
}  // namespace yw::store

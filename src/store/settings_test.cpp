/*
 * Tests the settings table and both logs through a store with a fixed clock. The log tests fill a
 * table by SQL to just below or at its cap, then write through the store and look at the count and
 * the lowest id left. Others check how details are cut, how much work a write at the cap costs,
 * and that failed log writes reach the program's log instead of the caller.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;

class SettingsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());
  void SetUp() override {
    // A fixed time lets tests compare whole log rows, such as those starting with 1234.
    internal::Access::state(store_).clock = [] { return 1234; };
  }
};

TEST_F(SettingsTest, SetReplacesGetTellsAbsentDeleteForgets) {
  EXPECT_EQ(store_.get_setting("share.enabled").value(), std::nullopt);
  ASSERT_TRUE(store_.set_setting("share.enabled", "true"));
  ASSERT_TRUE(store_.set_setting("share.enabled", "false"));
  EXPECT_EQ(store_.get_setting("share.enabled").value(), "false");
  // Setting the key twice must leave one row, not two.
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM settings"), 1);
  ASSERT_TRUE(store_.set_setting("update_announce", ""));
  EXPECT_EQ(store_.get_setting("update_announce").value(), "");  // empty is a value, not absent
  EXPECT_TRUE(store_.delete_setting("share.enabled"));
  // The key is already gone, and deleting it again still succeeds.
  EXPECT_TRUE(store_.delete_setting("share.enabled"));
  EXPECT_EQ(store_.get_setting("share.enabled").value(), std::nullopt);
}

TEST_F(SettingsTest, AValueThatIsNotTextIsAnError) {
  // A BLOB placed by SQL, since set_setting takes only text. Reading it must fail instead of
  // passing the bytes on as a string.
  sql(store_, "INSERT INTO settings(key, value) VALUES ('odd', X'00ff')");
  auto value = store_.get_setting("odd");
  ASSERT_FALSE(value);
  // message() carries only what was attempted; full() adds the cause, which here names the type
  // found.
  EXPECT_EQ(value.error().message(), "cannot read setting odd");
  EXPECT_NE(value.error().full().find("BLOB"), std::string::npos) << value.error().full();
}

TEST_F(SettingsTest, AuditCutsDetailsTo2048Bytes) {
  // The marker takes 16 bytes: 1 for the newline, 3 for the ellipsis and 12 for the rest. That
  // leaves 2,032 of the 2,048 bytes for text.
  const std::string marker = "\n\xE2\x80\xA6 [truncated]";
  // Each sign takes 3 bytes, so 677 of them fill 2,031 bytes. With the marker that makes 2,047,
  // one byte under the limit.
  std::string euros;
  for (int i = 0; i < 700; ++i) euros += "\xE2\x82\xAC";  // 2,100 bytes
  struct Case {
    std::string_view name;
    std::string detail;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly 2048 bytes", std::string(2048, 'a'), std::string(2048, 'a')},
      {"one byte more", std::string(2049, 'a'), std::string(2032, 'a') + marker},
      {"5000 bytes", std::string(5000, 'b'), std::string(2032, 'b') + marker},
      // 2,032 falls inside the 678th euro sign, which is left out whole.
      {"cut between characters", euros, euros.substr(0, 2031) + marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so that the queries below find exactly one row.
    sql(store_, "DELETE FROM audit_log");
    store_.audit("user", "job.save", c.detail);
    EXPECT_EQ(strings(store_, "SELECT at || ' ' || actor || ' ' || action FROM audit_log"),
              std::vector<std::string>{"1234 user job.save"});
    EXPECT_EQ(text_of(store_, "SELECT detail FROM audit_log"), c.want);
  }
}

TEST_F(SettingsTest, AuditKeepsTheNewest10000Entries) {
  // Seeds ids 1 to 9,999. The first audit gets id 10,000 and trims nothing; the second gets 10,001
  // and removes id 1.
  sql(store_,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)"
      " INSERT INTO audit_log(at, actor, action, detail) SELECT i, 'a', 'x', '' FROM n");
  store_.audit("user", "trust.add", "");
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM audit_log"), 10000);
  EXPECT_EQ(integer(store_, "SELECT min(id) FROM audit_log"), 1);
  store_.audit("user", "trust.remove", "");
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM audit_log"), 10000);
  EXPECT_EQ(integer(store_, "SELECT min(id) FROM audit_log"), 2);
  EXPECT_EQ(text_of(store_, "SELECT action FROM audit_log ORDER BY id DESC LIMIT 1"),
            "trust.remove");
}

// SQLite's own step counters over every statement of the store's connection, then reset.
std::int64_t vm_steps(const Store& store) {
  return internal::locked(store, [](internal::Connection& c) {
    std::int64_t steps = 0;
    // A null statement asks SQLite for the first one on the connection. Only statements that still
    // exist are visited, so the measurement relies on the store keeping its statements prepared
    // between calls. The last argument of the status call sets the counter back to zero.
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(c.handle(), s))
      steps += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
    return steps;
  });
}

TEST_F(SettingsTest, AuditWriteAtTheCapDoesNotWalkTheLog) {
  // Starts with the log already full, so both audits below have a row to trim: id 1, then id 2.
  // That is why the lowest id ends at 3.
  sql(store_,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)"
      " INSERT INTO audit_log(at, actor, action, detail) SELECT i, 'a', 'x', '' FROM n");
  store_.audit("user", "trust.add", "");  // prepares the statements
  (void)vm_steps(store_);
  store_.audit("user", "trust.remove", "");
  // A write costs a few dozen steps; a walk of the log costs tens of thousands.
  EXPECT_LT(vm_steps(store_), 500);
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM audit_log"), 10000);
  EXPECT_EQ(integer(store_, "SELECT min(id) FROM audit_log"), 3);
}

TEST_F(SettingsTest, SecurityLogKeepsRowsAboveTheNewestRowidMinus1024) {
  // Seeds 1,023 rows, so the first write fills the log to 1,024 and the second, with rowid 1025,
  // pushes out rowid 1.
  sql(store_,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1023)"
      " INSERT INTO security_log(rowid, at, actor, action) SELECT i, i, 'peer', 'x' FROM n");
  store_.security_log("peer", "frame.refused");
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM security_log"), 1024);
  store_.security_log("peer", "device.unknown_key");
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM security_log"), 1024);
  EXPECT_EQ(integer(store_, "SELECT min(rowid) FROM security_log"), 2);
  EXPECT_EQ(text_of(store_,
                    "SELECT at || ' ' || actor || ' ' || action FROM security_log"
                    " ORDER BY rowid DESC LIMIT 1"),
            "1234 peer device.unknown_key");
  // Trimming goes by rowid, so a gap in the middle leaves fewer rows.
  sql(store_, "DELETE FROM security_log WHERE rowid BETWEEN 500 AND 599");
  store_.security_log("peer", "device.pair_failed");
  // Removing 100 rows left 924. The third write adds rowid 1026 and trims rowid 2, so the count
  // stays the same and is not filled up to 1,024.
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM security_log"), 924);
  EXPECT_EQ(integer(store_, "SELECT min(rowid) FROM security_log"), 3);
}

TEST_F(SettingsTest, LogWritesThatFailAreWarnedAboutNotReturned) {
  // Makes SQLite refuse writes while the connection stays open, so both log writes fail for a
  // known reason.
  sql(store_, "PRAGMA query_only = ON");
  ::testing::internal::CaptureStderr();
  store_.audit("127.0.0.1", "auth.login", "agent");
  store_.security_log("peer", "frame.refused");
  std::string logged = ::testing::internal::GetCapturedStderr();
  sql(store_, "PRAGMA query_only = OFF");
  EXPECT_NE(logged.find("yarro_wells::store"), std::string::npos) << logged;
  EXPECT_NE(logged.find("audit log write failed: attempt to write a readonly database"),
            std::string::npos)
      << logged;
  // SQLite's reason follows the prefix directly, because the log methods take the lock without
  // describing an operation.
  EXPECT_NE(logged.find("security log write failed: attempt to write a readonly database"),
            std::string::npos)
      << logged;
  // The refused writes must leave no rows behind.
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM audit_log"), 0);
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM security_log"), 0);
}

}  // namespace
}  // namespace yw::store

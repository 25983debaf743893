// settings.cpp: the settings table and the two capped logs.
#include "store/store.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "store/internal/state.hpp"

namespace yw::store {
namespace {

using internal::Connection;

// The limit includes the truncation marker: a detail of 2,049 bytes is stored as 2,032 bytes of
// text and a 16-byte marker.
constexpr std::size_t kAuditDetailBytes = 2048;
constexpr std::int64_t kAuditRows = 10000;

// Inserts first, then trims by the new row's id. If the trim fails the error is returned, and the
// next successful trim removes what was left, since it deletes everything up to its threshold.
Result<void> insert_audit(Connection& connection, std::int64_t at, std::string_view actor,
                          std::string_view action, std::string_view detail) {
  {
    // The inner block ends the use of the insert statement before the trim is prepared.
    auto insert = connection.statement(
        "INSERT INTO audit_log(at, actor, action, detail) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    // A failed insert leaves the trim undone.
    if (auto ran = (*insert)->bind_all(at, actor, action, detail).run(); !ran) return ran;
  }
  // Keeps the 10,000 highest ids by threshold: ids are never reused and rows leave only from
  // the oldest end, so the ids above it are all present. A search for the 10,000th row would
  // cost a walk of the whole log under the store's lock on every write.
  auto trim = connection.statement("DELETE FROM audit_log WHERE rowid <= ?1");
  if (!trim) return std::unexpected(std::move(trim.error()));
  // After id 10,000 the threshold is 0 and nothing goes; after id 10,001 it is 1 and the oldest
  // row goes. The rowid must be read before anything else is inserted on this connection.
  return (*trim)->bind(1, connection.last_insert_rowid() - kAuditRows).run();
}

// Insert and trim share a transaction, so a failed trim also undoes the insert. The trim goes by
// rowid and does not count rows: after rowid 1025, rowid 1 is deleted.
Result<void> insert_security(Connection& connection, std::int64_t at, std::string_view actor,
                             std::string_view action) {
  return internal::in_transaction(connection, [&]() -> Result<void> {
    {
      auto insert =
          connection.statement("INSERT INTO security_log(at, actor, action) VALUES (?1, ?2, ?3)");
      if (!insert) return std::unexpected(std::move(insert.error()));
      if (auto ran = (*insert)->bind_all(at, actor, action).run(); !ran) return ran;
    }
    auto trim = connection.statement("DELETE FROM security_log WHERE rowid <= ?1");
    if (!trim) return std::unexpected(std::move(trim.error()));
    return (*trim)->bind(1, connection.last_insert_rowid() - 1024).run();
  });
}

}  // namespace

// A key has one row at most: setting it again overwrites the value in place.
Result<void> Store::set_setting(std::string_view key, std::string_view value) const {
  return internal::locked(*this, {"save setting", key}, [&](Connection& connection) -> Result<void> {
    auto statement = connection.statement(
        "INSERT INTO settings(key, value) VALUES (?1, ?2)\n"
        "                 ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)->bind_all(key, value).run();
  });
}

// Keeps three results apart: an error, no value for an absent key, and the stored text, which may
// be empty.
Result<std::optional<std::string>> Store::get_setting(std::string_view key) const {
  return internal::locked(*this, {"read setting", key}, [&](Connection& connection) -> Result<std::optional<std::string>> {
    auto statement = connection.statement("SELECT value FROM settings WHERE key = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = (*statement)->bind(1, key).step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto value = (*statement)->text(0);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::move(*value);
  });
}

// Deleting a key that is not set succeeds.
Result<void> Store::delete_setting(std::string_view key) const {
  return internal::locked(*this, {"delete setting", key}, [&](Connection& connection) -> Result<void> {
    auto statement = connection.statement("DELETE FROM settings WHERE key = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)->bind(1, key).run();
  });
}

// Returns nothing, so a failed write cannot stop the action being logged; it only leaves a
// warning.
void Store::audit(std::string_view actor, std::string_view action, std::string_view detail) const {
  Result<void> written = internal::locked(*this, [&](Connection& connection) {
    // The time is read under the lock, so entries get times in the same order as their ids unless
    // the clock goes back.
    std::int64_t at = internal::Access::state(*this).clock();
    // Cuts by bytes but never inside a character.
    std::string cut = timeline::truncate_text(detail, kAuditDetailBytes);
    return insert_audit(connection, at, actor, action, cut);
  });
  if (!written)
    log::warn(internal::kLogTarget, "audit log write failed: " + written.error().full());
}

// Like audit, it turns a failure into a warning, but the entry has no detail and the log is much
// shorter.
void Store::security_log(std::string_view actor, std::string_view action) const {
  Result<void> written = internal::locked(*this, [&](Connection& connection) {
    std::int64_t at = internal::Access::state(*this).clock();
    return insert_security(connection, at, actor, action);
  });
  if (!written)
    log::warn(internal::kLogTarget, "security log write failed: " + written.error().full());
}

}  // namespace yw::store

/*
 * Turns SQLite's C calls into values that own their handles and failures that come back as Result.
 * Connection::statement compiles a text once, keeps it in the cache and lends it out through a
 * StatementRef; the borrower binds, steps and reads columns, and the StatementRef's destructor
 * clears it for the next borrower. A failed bind is held in the statement until step() reports it.
 * Statements hold the connection's raw handle, so the cache is emptied before that handle is
 * closed. Transaction sends its BEGIN, COMMIT and ROLLBACK through Connection::exec, outside the
 * cache.
 */
#include "store/internal/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>
#include <limits>

namespace yw::store::internal {
namespace {

constexpr std::string_view kClosed = "the store is closed";

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// True for an empty text as well, which is what remains after a statement with nothing behind it.
bool only_space(std::string_view text) {
  // The cast matters because std::isspace is undefined for a negative char, as bytes above 127 can
  // be.
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Statement

Statement::~Statement() { sqlite3_finalize(raw_); }

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary string may be
// bound. Once one bind has failed, later ones are skipped and the first message survives.
Statement& Statement::bind(int index, std::string_view text) {
  if (!bind_error_ && sqlite3_bind_text64(raw_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                          SQLITE_UTF8) != SQLITE_OK)
    bind_error_ = Error(sqlite3_errmsg(db_));
  return *this;
}

// SQLITE_STATIC makes SQLite keep only the pointer: the bytes must stay alive and unchanged until
// the parameter is bound again or cleared.
Statement& Statement::bind(int index, KeptText text) {
  if (!bind_error_ && sqlite3_bind_text64(raw_, index, text.text.data(), text.text.size(), SQLITE_STATIC,
                                          SQLITE_UTF8) != SQLITE_OK)
    bind_error_ = Error(sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (!bind_error_ && sqlite3_bind_int64(raw_, index, value) != SQLITE_OK)
    bind_error_ = Error(sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (!bind_error_ && sqlite3_bind_double(raw_, index, value) != SQLITE_OK)
    bind_error_ = Error(sqlite3_errmsg(db_));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  if (!bind_error_ && sqlite3_bind_null(raw_, index) != SQLITE_OK)
    bind_error_ = Error(sqlite3_errmsg(db_));
  return *this;
}

Result<bool> Statement::step() {
  // The error is copied rather than moved out, so stepping again reports it again until clear()
  // drops it.
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(raw_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(Error(sqlite3_errmsg(db_)));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

Error Statement::column_type_error(int column, std::string_view wanted) const {
  const char* name = sqlite3_column_name(raw_, column);
  // The type is the stored one, so this must be built before any conversion of the column. A
  // result reads "invalid column type INTEGER at index 2 (7), expected TEXT".
  return Error("invalid column type " + std::string(type_name(sqlite3_column_type(raw_, column))) +
               " at index " + std::to_string(column) + " (" + (name ? name : "?") + "), expected " +
               std::string(wanted));
}

Result<void> Statement::check_column(int column) const {
  // SQLite leaves reads outside the row's columns undefined, so the index is refused here first.
  // With nine columns, 0 to 8 pass and 9 fails.
  if (column < 0 || column >= sqlite3_column_count(raw_))
    return fail("invalid column index " + std::to_string(column));
  return {};
}

// Does no range check of its own; the optional readers call check_column first.
bool Statement::is_null(int column) const {
  return sqlite3_column_type(raw_, column) == SQLITE_NULL;
}

Result<std::string> Statement::text(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  // Without this test SQLite would convert a number to text silently. It has to come before
  // sqlite3_column_text, after which the reported type may no longer be meaningful.
  if (sqlite3_column_type(raw_, column) != SQLITE_TEXT)
    return std::unexpected(column_type_error(column, "TEXT"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(raw_, column));
  // Asked for after the text call, so the size is that of the UTF-8 form. Using it instead of a
  // terminator keeps zero bytes inside the text.
  int size = sqlite3_column_bytes(raw_, column);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  // Only NULL becomes an empty optional; a number in the column still fails in text().
  if (is_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  if (sqlite3_column_type(raw_, column) != SQLITE_INTEGER)
    return std::unexpected(column_type_error(column, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(raw_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  if (is_null(column)) return std::optional<std::int64_t>();
  auto value = integer(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

Result<std::uint32_t> Statement::unsigned32(int column) const {
  auto value = integer(column);
  if (!value) return std::unexpected(std::move(value.error()));
  // Both ends are tested before narrowing: 4294967295 passes, while 4294967296 and -1 fail instead
  // of wrapping.
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max())
    return fail("integer " + std::to_string(*value) + " out of range at index " +
                std::to_string(column));
  return static_cast<std::uint32_t>(*value);
}

Result<double> Statement::real(int column) const {
  if (auto ok = check_column(column); !ok) return std::unexpected(std::move(ok.error()));
  int type = sqlite3_column_type(raw_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return std::unexpected(column_type_error(column, "REAL"));
  return sqlite3_column_double(raw_, column);
}

Result<bool> Statement::flag(int column) const {
  auto value = integer(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

void Statement::clear() {
  // Reset ends the run but keeps the bound values, hence the separate call to clear them. Its
  // return code repeats the failure of the last step, which step() has already returned.
  sqlite3_reset(raw_);
  sqlite3_clear_bindings(raw_);
  bind_error_.reset();
}

StatementRef::~StatementRef() {
  // A moved-from reference holds null and must not release a statement that its new owner still
  // uses.
  if (statement_ == nullptr) return;
  statement_->clear();
  statement_->in_use_ = false;
}

// Connection

Result<Connection> Connection::open(const std::string& path, int busy_timeout_ms) {
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                         SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kFlags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed. The
    // message is copied first because it belongs to that handle.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  // From here the Connection owns the handle, so the early return below closes it.
  Connection connection(db);
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK)
    return std::unexpected(connection.last_error());
  return connection;
}

// The cached statements stay where they are on the heap and their raw handle does not change, so a
// move leaves them usable. The source is left closed.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old statements and handle go first; overwriting db_ would otherwise leak the handle.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.clear();
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

Result<void> Connection::close_checked() {
  if (db_ == nullptr) return {};
  // sqlite3_close refuses to close while a prepared statement exists. No StatementRef may be alive
  // here, since it would point at a destroyed statement.
  cache_.clear();
  if (int rc = sqlite3_close(db_); rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  // Reached only on success: after a refused close the handle is kept, and the call can be made
  // again.
  db_ = nullptr;
  return {};
}

Result<void> Connection::exec(std::string_view sql) {
  if (db_ == nullptr) return fail(std::string(kClosed));
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  // Statements run in order up to the first failure. Outside a transaction, those before it keep
  // their effect.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string why = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(why));
}

Result<StatementRef> Connection::statement(std::string_view sql) {
  if (db_ == nullptr) return fail(std::string(kClosed));
  auto found = cache_.find(std::string(sql));
  if (found == cache_.end()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    if (rc != SQLITE_OK) return std::unexpected(last_error());
    if (raw == nullptr) return fail("empty statement");
    // Owned before the check below, so the statement is finalised if that check throws.
    std::unique_ptr<Statement> prepared(new Statement(db_, raw));
    // SQLite compiles only the first statement and points tail behind it. "SELECT 1; " leaves a
    // space and passes; "SELECT 1; SELECT 2" would silently lose its second half, so it is
    // refused.
    check(only_space(std::string_view(tail, sql.data() + sql.size() - tail)),
          "a cached statement holds one statement only");
    found = cache_.emplace(std::string(sql), std::move(prepared)).first;
  }
  Statement& statement = *found->second;
  // A second borrower would rebind and reset the statement under the first one. The flag is set
  // only after the check, so a refusal leaves the first borrow intact.
  check(!statement.in_use_, "a cached statement is borrowed twice at once");
  statement.in_use_ = true;
  return StatementRef(statement);
}

// Reads the first row only; the borrowed statement is reset on return even though it was not
// stepped to its end.
Result<std::int64_t> Connection::query_integer(std::string_view sql) {
  auto statement = this->statement(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = (*statement)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail("query returned no rows");
  return (*statement)->integer(0);
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE, so it must be read before
// another change runs on this connection.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Error Connection::last_error() const { return Error(sqlite3_errmsg(db_)); }

// Transaction

Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  // IMMEDIATE takes the write lock now; DEFERRED takes no lock until the first read or write.
  auto begun =
      connection.exec(kind == TransactionKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) rollback();
}

Result<void> Transaction::commit() {
  auto committed = connection_->exec("COMMIT");
  // A COMMIT can fail and leave the transaction open, for example when the database is busy, and
  // the next BEGIN would then fail.
  if (!committed) rollback();
  connection_ = nullptr;
  return committed;
}

void Transaction::rollback() {
  // SQLite may already have ended the transaction itself (some errors roll it back); the
  // ROLLBACK then fails harmlessly and there is nothing left to undo.
  (void)connection_->exec("ROLLBACK");
  connection_ = nullptr;
}

}  // namespace yw::store::internal

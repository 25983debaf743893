// sqlite.hpp: the store's thin RAII layer over SQLite. A connection owns a cache of prepared
// statements keyed by their SQL text, so each statement is compiled once per connection; a
// borrowed statement is reset and unbound when the borrower lets go of it.
// Private to yw_store: the Store methods are the only users.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace yw::store::internal {

class Connection;

// A text that outlives the statement's run, read by SQLite where it lies instead of copied
// first: a queued message may be tens of megabytes.
struct KeptText {
  std::string_view text;
};

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement final {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding errors are kept and reported by the next step(), so a row of binds reads as one
  // expression; the first one wins.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, KeptText text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, bool flag) { return bind(index, std::int64_t{flag ? 1 : 0}); }
  Statement& bind(int index, std::nullopt_t);
  // Any integer that fits a signed 64-bit value; unsigned 64-bit values must be converted by
  // the caller, who knows whether wrapping is meant.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> &&
           (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t))) Statement& bind(int index,
                                                                                      T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // True when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps to the end, ignoring rows: for statements that change data.
  Result<void> run();

  // Typed reads of the current row. A stored value of another type, or NULL where a value is
  // required, is an error naming the column.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;
  Result<std::uint32_t> unsigned32(int column) const;
  // A REAL, or an INTEGER converted to it.
  Result<double> real(int column) const;
  // Any integer other than 0 is true.
  Result<bool> flag(int column) const;
  bool is_null(int column) const;

  // Ready to run again from the first row, with every parameter NULL.
  void clear();

 private:
  friend class Connection;
  friend class StatementRef;
  Statement(sqlite3* db, sqlite3_stmt* raw) : db_(db), raw_(raw) {}
  Error column_type_error(int column, std::string_view wanted) const;
  Result<void> check_column(int column) const;

  sqlite3* db_;
  sqlite3_stmt* raw_;
  std::optional<Error> bind_error_;
  bool in_use_ = false;
};

// A statement borrowed from the connection's cache; reset and unbound on destruction, so no
// finished or abandoned read keeps a read transaction open.
class StatementRef final {
 public:
  explicit StatementRef(Statement& statement) : statement_(&statement) {}
  StatementRef(StatementRef&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)) {}
  StatementRef& operator=(StatementRef&&) = delete;
  ~StatementRef();

  Statement* operator->() const { return statement_; }
  Statement& operator*() const { return *statement_; }

 private:
  Statement* statement_;
};

class Connection final {
 public:
  // Opens with read-write, create, URI names, no SQLite mutex (callers serialise) and
  // extended result codes.
  static Result<Connection> open(const std::string& path, int busy_timeout_ms);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements separated by semicolons; not cached.
  Result<void> exec(std::string_view sql);
  // The cached statement for `sql`, prepared on first use. `sql` must be a fixed text of the
  // program (the cache keeps every distinct text for the connection's life), never one built
  // from outside input; values go in through parameters.
  Result<StatementRef> statement(std::string_view sql);
  // Runs a statement that yields exactly one row and reads its first column as an integer.
  Result<std::int64_t> query_integer(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // SQLite's message for the last failure on this connection.
  Error last_error() const;
  // Closes now, checkpointing a write-ahead log; later calls fail with "the store is closed".
  Result<void> close_checked();
  // For tests that read SQLite's own counters.
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_ = nullptr;
  // Declared after db_ so the statements are finalised before the connection closes.
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

enum class TransactionKind { kDeferred, kImmediate };

// "BEGIN DEFERRED" (or IMMEDIATE) ... "COMMIT"; rolled back when dropped uncommitted, and
// after a COMMIT that fails.
class Transaction final {
 public:
  static Result<Transaction> begin(Connection& connection,
                                   TransactionKind kind = TransactionKind::kDeferred);
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  void rollback();

  Connection* connection_;
};

// Runs `body` (returning Result<T>) in one transaction: committed when it succeeds, rolled
// back when it fails or throws.
template <class F>
auto in_transaction(Connection& connection, F&& body,
                    TransactionKind kind = TransactionKind::kDeferred) -> decltype(body()) {
  auto tx = Transaction::begin(connection, kind);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto result = body();
  if (!result) return result;
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(std::move(committed.error()));
  return result;
}

}  // namespace yw::store::internal

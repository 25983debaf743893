// rows.hpp: reading query results with less ceremony. A column reader keeps the first
// failure, so a record reads as one designated initializer checked once; the loops below
// turn a statement's rows into a list or an optional value, failing whole on one bad row.
// Private to yw_store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "store/internal/sqlite.hpp"

namespace yw::store::internal {

class Columns final {
 public:
  explicit Columns(const Statement& row) : row_(row) {}

  std::string text(int column) { return take(row_.text(column)); }
  std::optional<std::string> optional_text(int column) { return take(row_.optional_text(column)); }
  std::int64_t integer(int column) { return take(row_.integer(column)); }
  std::optional<std::int64_t> optional_integer(int column) {
    return take(row_.optional_integer(column));
  }
  std::uint32_t unsigned32(int column) { return take(row_.unsigned32(column)); }
  // A count kept as a 64-bit integer: a value beyond 32 bits is held at the edge of the range
  // rather than wrapped into a small number or failing the whole read.
  std::uint32_t clamped_count(int column) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(integer(column), 0, std::numeric_limits<std::uint32_t>::max()));
  }
  bool flag(int column) { return take(row_.flag(column)); }
  std::optional<bool> optional_flag(int column) {
    auto value = take(row_.optional_integer(column));
    if (!value) return std::nullopt;
    return *value != 0;
  }

  // Records a failure found by the caller's own checks; the first one still wins.
  void fail_with(Error error) {
    if (!error_) error_ = std::move(error);
  }

  // `value` when every read succeeded, else the first failure.
  template <class T>
  Result<T> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  template <class T>
  T take(Result<T> read) {
    if (read) return std::move(*read);
    fail_with(std::move(read.error()));
    return T{};
  }

  const Statement& row_;
  std::optional<Error> error_;
};

// The cached statement for `sql` with `args` bound to ?1, ?2, ...
template <class... Args>
Result<StatementRef> prepare(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = connection.statement(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  (*statement)->bind_all(args...);
  return statement;
}

// Runs a statement that changes data and returns how many rows it changed.
template <class... Args>
Result<std::int64_t> execute(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = prepare(connection, sql, args...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto ran = (*statement)->run(); !ran) return std::unexpected(std::move(ran.error()));
  return connection.changes();
}

template <class Decode>
using Decoded = typename std::invoke_result_t<Decode&, const Statement&>::value_type;

// Every row, decoded in order; the first failure ends the call with no list.
template <class Decode>
Result<std::vector<Decoded<Decode>>> collect(Statement& statement, Decode&& decode) {
  std::vector<Decoded<Decode>> out;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto item = decode(std::as_const(statement));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
}

// The first row decoded, or none when there is no row.
template <class Decode>
Result<std::optional<Decoded<Decode>>> first(Statement& statement, Decode&& decode) {
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Decoded<Decode>>();
  auto item = decode(std::as_const(statement));
  if (!item) return std::unexpected(std::move(item.error()));
  return std::optional<Decoded<Decode>>(std::move(*item));
}

// `sql` with `args` bound, every row decoded.
template <class Decode, class... Args>
Result<std::vector<Decoded<Decode>>> query_all(Connection& connection, std::string_view sql,
                                               Decode&& decode, const Args&... args) {
  auto statement = prepare(connection, sql, args...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return collect(**statement, decode);
}

// `sql` with `args` bound, its first row decoded, or none.
template <class Decode, class... Args>
Result<std::optional<Decoded<Decode>>> query_one(Connection& connection, std::string_view sql,
                                                 Decode&& decode, const Args&... args) {
  auto statement = prepare(connection, sql, args...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return first(**statement, decode);
}

// A change with a RETURNING clause that yields at most one row. Stepped to its end, so the
// change's own transaction has ended (and any failure to end it is seen) before it returns.
template <class Decode, class... Args>
Result<std::optional<Decoded<Decode>>> query_returning(Connection& connection, std::string_view sql,
                                                       Decode&& decode, const Args&... args) {
  auto rows = query_all(connection, sql, decode, args...);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Decoded<Decode>>();
  return std::optional<Decoded<Decode>>(std::move(rows->front()));
}

}  // namespace yw::store::internal

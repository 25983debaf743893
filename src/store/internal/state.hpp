// state.hpp: what every copy of a Store shares, and the one way the store's own code (and
// its tests) reach the connection: under the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "store/internal/sqlite.hpp"
#include "store/store.hpp"

namespace yw::store::internal {

inline constexpr std::string_view kLogTarget = "yarro_wells::store";

// Signed Unix milliseconds of `at`, truncated; 0 before 1970.
std::int64_t unix_ms(std::chrono::system_clock::time_point at);

struct StoreState {
  explicit StoreState(Connection c) : connection(std::move(c)) {}

  // Not recursive: a method that calls other methods holds it only for its own statements.
  std::mutex mutex;
  Connection connection;
  // Every stored time comes from here; tests pin it.
  std::function<std::int64_t()> clock = now_ms;
};

struct Access {
  static StoreState& state(const Store& store) { return *store.state_; }
  static Store make(std::shared_ptr<StoreState> state) { return Store(std::move(state)); }
};

// Runs `body(connection)` under the store lock. The lock and any borrowed statement are
// released even when `body` throws, so one failed operation leaves the store usable.
template <class F>
auto locked(const Store& store, F&& body) -> decltype(body(std::declval<Connection&>())) {
  StoreState& state = Access::state(store);
  std::lock_guard lock(state.mutex);
  return body(state.connection);
}

// The same for a public method's statements: a failure comes back below the method's
// operation, "cannot <action> <subject>: <SQLite's message>".
template <class F>
auto locked(const Store& store, const Doing& doing, F&& body) -> decltype(body(std::declval<Connection&>())) {
  return doing(locked(store, std::forward<F>(body)));
}

}  // namespace yw::store::internal

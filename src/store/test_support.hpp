// test_support.hpp: what the store's tests share: a private temporary folder, direct SQL on
// a store's connection, and files built at an older schema version.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/test_support.hpp"
#include "store/internal/migrations.hpp"
#include "store/internal/state.hpp"
#include "store/store.hpp"

namespace yw::store::testing {

// A temporary folder with the store's database file in it.
class TempDir final : public yw::testing::TempDir {
 public:
  std::filesystem::path db() const { return path() / "yarro-wells.db"; }
};

// Runs SQL on the store's own connection, under its lock; fails the test on error.
inline void sql(const Store& store, std::string_view text) {
  auto ran = internal::locked(store, [&](internal::Connection& c) { return c.exec(text); });
  ASSERT_TRUE(ran) << text << ": " << ran.error().full();
}

inline std::int64_t integer(const Store& store, std::string_view query) {
  auto value =
      internal::locked(store, [&](internal::Connection& c) { return c.query_integer(query); });
  EXPECT_TRUE(value) << query << ": " << (value ? "" : value.error().full());
  return value ? *value : -1;
}

inline std::string text_of(const Store& store, std::string_view query) {
  return internal::locked(store, [&](internal::Connection& c) -> std::string {
    auto statement = c.statement(query);
    if (!statement) return "error: " + statement.error().full();
    auto row = (*statement)->step();
    if (!row || !*row) return "no row";
    auto value = (*statement)->text(0);
    return value ? *value : "error: " + value.error().full();
  });
}

// A raw connection to `file`, not through Store::open.
inline internal::Connection raw(const std::filesystem::path& file) {
  auto connection = internal::Connection::open(file.string(), 5000);
  if (!connection) throw std::runtime_error(connection.error().full());
  return std::move(*connection);
}

inline void exec(internal::Connection& connection, std::string_view text) {
  auto ran = connection.exec(text);
  ASSERT_TRUE(ran) << text << ": " << ran.error().full();
}

inline std::int64_t integer(internal::Connection& connection, std::string_view query) {
  auto value = connection.query_integer(query);
  EXPECT_TRUE(value) << query << ": " << (value ? "" : value.error().full());
  return value ? *value : -1;
}

// The first column of every row of `query`, which must be text.
inline std::vector<std::string> strings(internal::Connection& connection, std::string_view query) {
  std::vector<std::string> out;
  auto statement = connection.statement(query);
  if (!statement) {
    ADD_FAILURE() << query << ": " << statement.error().full();
    return out;
  }
  for (;;) {
    auto row = (*statement)->step();
    if (!row) {
      ADD_FAILURE() << query << ": " << row.error().full();
      return out;
    }
    if (!*row) return out;
    auto value = (*statement)->text(0);
    out.push_back(value ? *value : "error: " + value.error().full());
  }
}

inline std::vector<std::string> strings(const Store& store, std::string_view query) {
  return internal::locked(store, [&](internal::Connection& c) { return strings(c, query); });
}

// A file that went through steps 1 to `version`, as an older release left it.
inline internal::Connection at_version(const std::filesystem::path& file, std::int64_t version) {
  internal::Connection connection = raw(file);
  auto migrated = internal::migrate(connection, 0, version);
  if (!migrated) throw std::runtime_error(migrated.error().full());
  return connection;
}

inline Store open_or_die(const std::filesystem::path& file) {
  auto store = Store::open(file);
  if (!store) throw std::runtime_error(store.error().full());
  return std::move(*store);
}

}  // namespace yw::store::testing

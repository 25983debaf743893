/*
 * Runs the store against real database files in temporary folders and checks what a caller or the
 * file system can observe. Stores come from open_or_die where opening must succeed, and from
 * Store::open where the error or the file modes are the subject. SQL checks run on the store's own
 * connection, under its lock. Tables of cases use SCOPED_TRACE, so a failure names its row.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;

// Apart from the journal mode, these belong to a connection and not to the file, so they are read
// through the store itself; a second connection would report its own values.
TEST(StoreOpen, SetsTheConnectionPragmas) {
  TempDir dir;
  Store store = open_or_die(dir.db());
  EXPECT_EQ(text_of(store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(integer(store, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(integer(store, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(integer(store, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(integer(store, "PRAGMA journal_size_limit"), 8388608);
}

TEST(StoreOpen, ExplainsWhyItCannotOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder");
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    std::string shown;
    std::string_view cause;  // empty: any cause
  };
  // The NUL case passes the length 7 because a plain literal would end at the NUL. The byte 0xff
  // is not valid UTF-8 and is shown as U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"missing folder", dir.path() / "absent" / "yarro-wells.db",
       (dir.path() / "absent" / "yarro-wells.db").string(), ""},
      {"a folder", dir.path() / "folder", (dir.path() / "folder").string(), ""},
      {"NUL in the path", dir.path().string() + std::string("/a\0b.db", 7), "",
       "path contains a NUL character"},
      {"not UTF-8", dir.path() / "bad\xff.db", (dir.path() / "bad\xEF\xBF\xBD.db").string(),
       "path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store::open(c.path);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().message().starts_with("cannot open ")) << store.error().full();
    if (!c.shown.empty()) {
      EXPECT_EQ(store.error().message(), "cannot open " + c.shown);
    }
    ASSERT_NE(store.error().cause(), nullptr);
    if (!c.cause.empty()) {
      EXPECT_EQ(store.error().cause()->message(), c.cause);
    }
  }
  // A failed open must not create the missing parent folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(StoreOpen, KeepsTheDatabaseFilesPrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    // The umask belongs to the whole process, so it is put back before an assertion can return.
    // Mask 0277 would cut a requested 0600 down to 0400.
    mode_t before = ::umask(mask);
    auto store = Store::open(dir.db());
    ::umask(before);
    ASSERT_TRUE(store) << store.error().full();
    store->set_setting("k", "v");  // the log files exist once something was written
    for (std::string suffix : {"", "-wal", "-shm"}) {
      struct stat info {};
      ASSERT_EQ(::stat((dir.db().string() + suffix).c_str(), &info), 0) << suffix;
      EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
    }
  }
}

TEST(Store, CopiesShareOneConnectionSafelyAcrossThreads) {
  TempDir dir;
  Store store = open_or_die(dir.db());
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  // Keys run from k0.0 to k3.99 without repeats, so a lost write shows as a count below 400.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy = store, t, &failures] {
      for (int i = 0; i < 100; ++i)
        if (!copy.set_setting("k" + std::to_string(t) + "." + std::to_string(i), "v")) ++failures;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(integer(store, "SELECT count(*) FROM settings"), 400);
}

TEST(Store, AnOperationThatThrowsLeavesTheStoreUsable) {
  TempDir dir;
  Store store = open_or_die(dir.db());
  // Throws with a transaction open and a statement stopped on a row. Unwinding destroys `held`
  // before `tx`, so the statement goes before the transaction it reads in.
  EXPECT_THROW(internal::locked(store,
                                [](internal::Connection& c) -> Result<void> {
                                  auto tx = internal::Transaction::begin(c);
                                  EXPECT_TRUE(c.exec("INSERT INTO settings VALUES ('k', 'v')"));
                                  auto held =
                                      c.statement("SELECT value FROM settings WHERE key = ?1");
                                  EXPECT_TRUE((*held)->bind(1, "k").step());
                                  throw std::runtime_error("boom");
                                }),
               std::runtime_error);
  auto value = store.get_setting("k");
  ASSERT_TRUE(value) << value.error().full();
  EXPECT_EQ(*value, std::nullopt);  // the transaction was rolled back
  EXPECT_TRUE(store.set_setting("k", "w"));
  EXPECT_EQ(store.get_setting("k").value(), "w");
}

TEST(Store, CloseCheckpointsTheLogAndRefusesLaterCalls) {
  TempDir dir;
  Store store = open_or_die(dir.db());
  Store copy = store;
  ASSERT_TRUE(store.set_setting("k", "v"));
  ASSERT_TRUE(std::filesystem::exists(dir.db().string() + "-wal"));
  ASSERT_TRUE(store.close());
  EXPECT_FALSE(std::filesystem::exists(dir.db().string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir.db().string() + "-shm"));
  // `copy` shares the closed connection, so it is refused although close was called on `store`.
  auto late = copy.set_setting("k", "w");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(), "cannot save setting k: the store is closed");
  EXPECT_TRUE(store.close());  // again: nothing to do
  // Opening the file again shows that v was kept and the refused w was not.
  EXPECT_EQ(open_or_die(dir.db()).get_setting("k").value(), "v");
}

TEST(Clock, CountsWholeMillisecondsAndNothingBefore1970) {
  using namespace std::chrono;
  struct Case {
    std::string_view name;
    system_clock::time_point at;
    std::int64_t want;
  };
  // Truncation toward zero already turns minus one microsecond into 0; the year before proves that
  // larger negative times are raised to 0 as well.
  const system_clock::time_point epoch{};
  const Case cases[] = {
      {"epoch", epoch, 0},
      {"one microsecond before", epoch - microseconds(1), 0},
      {"a year before", epoch - hours(24 * 365), 0},
      {"fraction truncated", epoch + microseconds(1'999'999), 1999},
      {"2025", epoch + milliseconds(1'750'000'000'123), 1'750'000'000'123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::unix_ms(c.at), c.want);
  }
  std::int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t now = now_ms();
  EXPECT_GE(now, before);
  // The minute of slack tolerates a slow machine but still catches a wrong unit.
  EXPECT_LT(now - before, 60'000);
}

}  // namespace
}  // namespace yw::store

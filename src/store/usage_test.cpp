/*
 * Finishes turns in a store kept in a temporary folder and checks what usage_for_day and the raw
 * rows hold afterwards. The fixture starts each test with one agent, the zone set to UTC and a
 * clock that stands at midnight of 2024-06-15; finish() then builds an agent record and a closing
 * item from a TurnSummary and passes them to finish_turn together. The program's tzset is replaced
 * by one that counts, so a test can tell whether a turn read the zone. Item ids come from
 * next_item_, which keeps them apart until a test sets it back.
 */
#include "store/store.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "store/test_records.hpp"
#include "store/test_support.hpp"

namespace {
// Grows over the whole program, with the calls of ZoneGuard included, so tests compare differences
// and not totals.
std::atomic<int> zone_reads{0};
}  // namespace

// Counts every zone read of this program, then does the real one.
extern "C" void tzset() noexcept {
  ++zone_reads;
  // RTLD_NEXT looks past this definition to the next one in the search order. Calling tzset by
  // name here would call this function again without end.
  static auto* const real = reinterpret_cast<void (*)()>(::dlsym(RTLD_NEXT, "tzset"));
  real();
}

namespace yw::store {
namespace {

using namespace testing;
using protocol::TurnSummary;

// Sets TZ for one test and puts the old value back.
class ZoneGuard final {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied at once, since setenv may invalidate the pointer. Without a value, TZ was unset, and
    // the destructor unsets it again.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TurnSummary with_cache(TurnSummary summary) {
  summary.cache_read_tokens = 1000;
  summary.cache_write_tokens = 2000;
  return summary;
}

class UsageTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_, so the store is destroyed before the folder that holds its database.
  Store store_ = open_or_die(dir_.db());
  ZoneGuard zone_{"UTC"};
  int next_item_ = 1;

  void SetUp() override {
    set_clock(1'718'409'600'000);  // 2024-06-15 00:00:00 UTC
    auto inserted = store_.insert_agent(make_agent("a"), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(inserted) << inserted.error().full();
  }

  void set_clock(std::int64_t ms) {
    internal::Access::state(store_).clock = [ms] { return ms; };
  }

  Result<void> finish(const TurnSummary& summary, std::string_view status = "idle") {
    protocol::AgentSummary agent = make_agent("a", 50);
    agent.status = *json::from_text_of<protocol::AgentStatus>(status);
    agent.usage.turns = static_cast<std::uint32_t>(next_item_);
    // The number is used up even when the store refuses the turn. After a reset to 1, the refused
    // turn takes 1 and the following one gets 2, an id still free.
    int n = next_item_++;
    return store_.finish_turn(agent, make_item("a", "end-" + std::to_string(n), n, summary),
                              summary);
  }

  DayUsage day(std::string_view key) {
    auto usage = store_.usage_for_day(key);
    if (!usage) throw std::runtime_error(usage.error().full());
    return *usage;
  }
};

TEST_F(UsageTest, EachTurnAddsToItsLocalDay) {
  struct Turn {
    std::string_view name;
    TurnSummary summary;
    DayUsage want;
  };
  // The cases share one store, so each `want` is a running total: 20 + 5 output tokens make 25,
  // and 0.25 + 0.5 make 0.75, which a double holds exactly.
  const Turn turns[] = {
      {"the first turn creates the day",
       turn_usage(100, 20, 0.25),
       {.day = "2024-06-15",
        .turns = 1,
        .input_tokens = 100,
        .output_tokens = 20,
        .cost_usd = 0.25}},
      {"no counts: one more turn and nothing else",
       {},
       {.day = "2024-06-15",
        .turns = 2,
        .input_tokens = 100,
        .output_tokens = 20,
        .cost_usd = 0.25}},
      {"cache tokens are not counted",
       with_cache(turn_usage(std::nullopt, 5, 0.5)),
       {.day = "2024-06-15",
        .turns = 3,
        .input_tokens = 100,
        .output_tokens = 25,
        .cost_usd = 0.75}},
      {"a cost that is no number counts as none",
       turn_usage(1, std::nullopt, std::nan("")),
       {.day = "2024-06-15",
        .turns = 4,
        .input_tokens = 101,
        .output_tokens = 25,
        .cost_usd = 0.75}},
  };
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.name);
    auto finished = finish(t.summary);
    ASSERT_TRUE(finished) << finished.error().full();
    EXPECT_EQ(day("2024-06-15"), t.want);
  }
  // A day without turns reads as zeros under its own key, not as an error.
  EXPECT_EQ(day("2024-06-14"), (DayUsage{.day = "2024-06-14"}));
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM timeline_items WHERE agent_id = 'a'"), 4);
  EXPECT_EQ(integer(store_, "SELECT updated_at FROM agents WHERE id = 'a'"), 50);
}

TEST_F(UsageTest, TheDayIsTheComputersLocalDate) {
  struct Case {
    const char* zone;
    std::int64_t at;
    std::string_view day;
  };
  const Case cases[] = {
      // 00:30 in Tokyo while UTC is still at 15:30 the day before.
      {"Asia/Tokyo", 1'718'465'400'000, "2024-06-16"},
      // 23:59 in New York is already the next day in UTC.
      {"America/New_York", 1'718'510'340'000, "2024-06-15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ZoneGuard zone(c.zone);
    set_clock(c.at);
    // Without this the row of the earlier case would be listed too.
    sql(store_, "DELETE FROM usage_daily");
    ASSERT_TRUE(finish(turn_usage(7, std::nullopt, std::nullopt)));
    EXPECT_EQ(strings(store_, "SELECT day FROM usage_daily"),
              std::vector<std::string>{std::string(c.day)});
  }
}

TEST_F(UsageTest, TurnsDoNotReadTheZoneEachTime) {
  ASSERT_TRUE(finish(turn_usage(1, std::nullopt, std::nullopt)));  // TZ changed: read once
  const int before = zone_reads;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(finish(turn_usage(1, std::nullopt, std::nullopt)));
  EXPECT_EQ(zone_reads - before, 0);
  EXPECT_EQ(day("2024-06-15").turns, 4u);
}

TEST_F(UsageTest, AFailedTurnStoresNothing) {
  ASSERT_TRUE(finish(turn_usage(1, std::nullopt, std::nullopt)));
  const DayUsage before = day("2024-06-15");

  // The same item id again: the agent save and the usage roll back with the item.
  next_item_ = 1;
  auto again = finish(turn_usage(5, std::nullopt, std::nullopt), "error");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().full().find("UNIQUE"), std::string::npos) << again.error().full();
  EXPECT_EQ(day("2024-06-15"), before);
  EXPECT_EQ(text_of(store_, "SELECT status FROM agents WHERE id = 'a'"), "idle");

  // This is 2^63, one above the largest signed 64-bit integer.
  auto huge = finish(turn_usage(std::nullopt, 9223372036854775808u, std::nullopt));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().full(), "cannot finish turn of agent a: out of range integral type conversion attempted");
  EXPECT_EQ(day("2024-06-15"), before);
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM timeline_items"), 1);

  sql(store_, "UPDATE usage_daily SET turns = 'many'");
  EXPECT_FALSE(store_.usage_for_day("2024-06-15"));
}

}  // namespace
}  // namespace yw::store

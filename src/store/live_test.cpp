/*
 * Checks the live activity tokens and their on/off switch with two phones, so that a change to p
 * can be seen to leave q alone. The fixture fills the tables through the store's upserts under a
 * fixed clock, and one test calls that setup again between its cases. Most outcomes are compared
 * as one line of text that shows the remaining activities and start tokens together.
 */
#include "store/live.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/store.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;

class LiveTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  // Phone p shows agents a1 to a3 and has a start token; phone q shows a1.
  void SetUp() override {
    // Set before the upserts because they read the clock for updated_at.
    internal::Access::state(store_).clock = [] { return 100; };
    ASSERT_TRUE(store_.upsert_live_start("p", "start-p"));
    ASSERT_TRUE(store_.upsert_live_start("q", "start-q"));
    for (std::string_view agent : {"a1", "a2", "a3"})
      ASSERT_TRUE(store_.upsert_live_activity("p", agent, "tok-p-" + std::string(agent)));
    ASSERT_TRUE(store_.upsert_live_activity("q", "a1", "tok-q-a1"));
  }

  // "device:agent" of every activity, in key order, then the start tokens.
  std::string rows() {
    std::string out;
    for (const std::string& row :
         strings(store_, "SELECT device_id || ':' || agent_id FROM live_activity ORDER BY 1"))
      out += row + " ";
    out += "|";
    for (const std::string& row : strings(store_, "SELECT device_id FROM live_start ORDER BY 1"))
      out += " " + row;
    return out;
  }

  // nullopt means that the switch was never written for p, which differs from a stored "false".
  std::optional<std::string> setting() { return store_.get_setting("live.enabled:p").value(); }
};

TEST_F(LiveTest, SwitchingPrunesWhatTheNewSettingNoLongerAllows) {
  using Agents = std::vector<std::string>;
  struct Case {
    std::string_view name;
    std::optional<bool> enabled;
    std::optional<Agents> active;
    std::string want_rows;
    std::optional<std::string> want_setting;
  };
  // The first case passes a list as well, to show that off overrides it and takes the start token
  // too. In the second, a9 is listed but not shown, so it must not appear. The third and fourth
  // differ only in an empty list against none.
  const Case cases[] = {
      {"off drops every token of the phone", false, Agents{"a1"}, "q:a1 | q", "false"},
      {"on with a list keeps the listed", true, Agents{"a1", "a3", "a9"}, "p:a1 p:a3 q:a1 | p q",
       "true"},
      {"an empty list drops every activity", {}, Agents{}, "q:a1 | p q", std::nullopt},
      {"nothing given changes nothing", {}, {}, "p:a1 p:a2 p:a3 q:a1 | p q", std::nullopt},
      {"on alone prunes nothing", true, {}, "p:a1 p:a2 p:a3 q:a1 | p q", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup writes tokens only, so a setting left by the previous case has to be removed here.
    sql(store_, "DELETE FROM settings");
    // The upserts put back what the previous case deleted and overwrite the rest, which is enough
    // because no case adds rows.
    SetUp();
    std::optional<std::span<const std::string>> active;
    // The span only views the strings held by the case, which outlives the call. It is set only
    // when a list exists, which keeps "empty" apart from "none".
    if (c.active) active = std::span<const std::string>(*c.active);
    ASSERT_TRUE(store_.set_live_enabled("p", c.enabled, active));
    EXPECT_EQ(rows(), c.want_rows);
    EXPECT_EQ(setting(), c.want_setting);
  }
}

TEST_F(LiveTest, AFailedSwitchLeavesNothingBehind) {
  // Refuses the last step of switching off. By then the setting is written and the activities are
  // deleted, so finding both unchanged proves the rollback.
  sql(store_,
      "CREATE TRIGGER refuse BEFORE DELETE ON live_start"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto switched = store_.set_live_enabled("p", false, std::nullopt);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().full(), "cannot set live activities of phone p: refused");
  EXPECT_EQ(rows(), "p:a1 p:a2 p:a3 q:a1 | p q");
  EXPECT_EQ(setting(), std::nullopt);

  // Clearing is no transaction: the activities are gone, the start token stays.
  EXPECT_FALSE(store_.clear_live_for_device("p"));
  EXPECT_EQ(rows(), "q:a1 | p q");
}

TEST_F(LiveTest, StartTokensCountTheActivitiesOfTheirPhone) {
  // r has an activity but no start token and must be absent from the result, while s has a token
  // and no activity and must count 0. Saving p's token again leaves its count at 3.
  ASSERT_TRUE(store_.upsert_live_activity("r", "a1", "no start token"));
  ASSERT_TRUE(store_.upsert_live_start("s", "start-s"));
  ASSERT_TRUE(store_.upsert_live_start("p", "start-p2"));
  auto starts = store_.live_starts();
  ASSERT_TRUE(starts) << starts.error().full();
  EXPECT_EQ(*starts, (std::unordered_map<std::string, LiveStart>{
                         {"p", {.token = "start-p2", .activities = 3}},
                         {"q", {.token = "start-q", .activities = 1}},
                         {"s", {.token = "start-s", .activities = 0}},
                     }));
}

TEST_F(LiveTest, ActivitiesAreKeptPerPhoneAndAgent) {
  ASSERT_TRUE(store_.upsert_live_activity("q", "a1", "tok-q-a1-new"));
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM live_activity WHERE device_id = 'q'"), 1);
  auto shown = store_.live_activities_for_agent("a1").value();
  // The query promises no order, so the result is sorted by phone before it is compared.
  std::ranges::sort(shown, {}, &LiveActivity::device_id);
  EXPECT_EQ(shown, (std::vector<LiveActivity>{{.device_id = "p", .token = "tok-p-a1"},
                                              {.device_id = "q", .token = "tok-q-a1-new"}}));
  EXPECT_EQ(store_.live_activities_for_agent("a9").value(), std::vector<LiveActivity>{});

  ASSERT_TRUE(store_.delete_live_activity("p", "a2"));
  // The second delete finds no row and must still succeed.
  ASSERT_TRUE(store_.delete_live_activity("p", "a2"));
  EXPECT_EQ(rows(), "p:a1 p:a3 q:a1 | p q");
  ASSERT_TRUE(store_.clear_live_for_device("p"));
  EXPECT_EQ(rows(), "q:a1 | q");
}

}  // namespace
}  // namespace yw::store

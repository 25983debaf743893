/*
 * Checks what closing the agents left over from a previous run does to their timelines. The
 * fixture opens a store in a temporary directory and fixes its clock; helpers then write agents
 * and items, and raw SQL sets states or damages rows. After the call to close_stale_agents, the
 * tests read the timeline back and turn items into one-line texts, so that one string comparison
 * covers id, numbering, time and state. The cases cover which items settle, how far back the
 * search goes, and which read failures stop the whole call.
 */
#include "store/internal/timeline_rows.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "store/test_records.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;
using protocol::TimelineItem;

// Differs from the 100 that untouched items show as updated_at and from the 3 in a user's
// resolution, so @5000 marks exactly the rows the call rewrote.
constexpr std::int64_t kNow = 5'000;

protocol::ItemKind tool(protocol::ToolStatus status) { return read_call("a.txt", status); }

protocol::ItemKind todo(std::vector<protocol::TodoStatus> statuses) {
  protocol::item::Todo list;
  for (protocol::TodoStatus status : statuses)
    list.items.push_back({.text = "step", .status = status});
  return list;
}

protocol::ItemKind permission(bool resolved) {
  protocol::PermissionItem request;
  request.request_id = "r";
  request.tool_name = "Bash";
  request.title = "run make";
  if (resolved)
    request.resolution = protocol::PermissionResolution{
        .decision = protocol::decision::Allow{}, .resolved_at = 3, .by = "user"};
  return request;
}

// One line per item: id, seq/pos, updated_at and the state a restart may change.
std::string describe(const TimelineItem& item) {
  // Accepts "turn-" plus a version 7 UUID: the third group starts with 7 and the fourth with 8, 9,
  // a or b. The generated id differs on each run, so it is shown as END; an id of another shape is
  // printed as it is and fails the comparison.
  static const std::regex kClosingId(
      "turn-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string id = std::regex_match(item.id, kClosingId) ? "END" : item.id;
  std::string out = id + " " + std::to_string(item.seq) + "/" + std::to_string(item.pos) + " @" +
                    std::to_string(item.updated_at) + " ";
  // K must lose its const and reference, or no is_same test would match. The if constexpr chain
  // compiles each branch only for its own type, so kind.streaming is never looked up in a type
  // without that field.
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, protocol::item::AssistantMessage> ||
                      std::is_same_v<K, protocol::item::Reasoning>) {
          out += kind.streaming ? "streaming" : "complete";
        } else if constexpr (std::is_same_v<K, protocol::ToolCall>) {
          out += json::text_of(kind.status);
        } else if constexpr (std::is_same_v<K, protocol::item::Todo>) {
          // One letter per step: completed then pending gives "cp".
          for (const protocol::TodoItem& entry : kind.items) out += json::text_of(entry.status)[0];
        } else if constexpr (std::is_same_v<K, protocol::PermissionItem>) {
          out += kind.resolution ? json::to_text(*kind.resolution) : "open";
        } else if constexpr (std::is_same_v<K, protocol::TurnSummary>) {
          out += json::to_text(kind) + " turn=" + item.turn_id.value_or("none");
        } else {
          out += "other";
        }
      },
      item.kind);
  return out;
}

class StaleTurnsTest : public ::testing::Test {
 protected:
  // Must stay declared before store_, whose initializer calls dir_.db(). Members are destroyed in
  // reverse order, so the store goes first.
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  void SetUp() override {
    internal::Access::state(store_).clock = [] { return kNow; };
  }

  void add_agent(std::string_view id, std::string_view status) {
    protocol::AgentSummary agent = make_agent(id);
    // A failed ASSERT returns from this helper only, not from the calling test, so the status
    // update below is skipped while the test runs on.
    ASSERT_TRUE(store_.insert_agent(agent, std::nullopt, std::nullopt, std::nullopt));
    sql(store_, "UPDATE agents SET status = '" + std::string(status) + "' WHERE id = '" +
                    std::string(id) + "'");
  }

  // The items at seq = pos = 1, 2, ...; the newest carries turn t2, the others t1.
  void add_items(std::string_view agent, const std::vector<protocol::ItemKind>& kinds) {
    std::uint64_t n = 0;
    for (const protocol::ItemKind& kind : kinds) {
      ++n;
      TimelineItem item = make_item(agent, "i" + std::to_string(n), n, kind);
      if (n == kinds.size()) item.turn_id = "t2";
      ASSERT_TRUE(store_.upsert_timeline_item(item));
    }
  }

  std::vector<std::string> timeline(std::string_view agent) {
    auto page = store_.timeline_before(agent, std::nullopt, 5000);
    // ASSERT macros need a function returning void, so a failed read is thrown instead; GoogleTest
    // reports the exception as a test failure.
    if (!page) throw std::runtime_error(page.error().full());
    std::vector<std::string> out;
    for (const TimelineItem& item : page->items) out.push_back(describe(item));
    return out;
  }
};

// These texts are compared character by character, so key order and the explicit nulls count.
const std::string kInterrupted =
    R"({"outcome":"interrupted","duration_ms":null,"input_tokens":null,"output_tokens":null,)"
    R"("cost_usd":null,"error":null,"continues":false})";
const std::string kCompleted =
    R"({"outcome":"completed","duration_ms":null,"input_tokens":null,"output_tokens":null,)"
    R"("cost_usd":null,"error":null,"continues":false})";
const std::string kRestartDeny =
    R"({"decision":{"decision":"deny","message":null,"interrupt":true},"resolved_at":5000,"by":"restart"})";
const std::string kUserAllow =
    R"({"decision":{"decision":"allow","remember":false},"resolved_at":3,"by":"user"})";

TEST_F(StaleTurnsTest, ClosesTheTurnThatEachInterruptedAgentLeftOpen) {
  using protocol::TodoStatus;
  using protocol::ToolStatus;
  struct Case {
    std::string_view name, status;
    std::vector<protocol::ItemKind> items;
    std::vector<std::string> want;
  };
  // Settled items keep their pos and get new seqs, newest first. With eight items the highest seq
  // is 8: the open permission i6 becomes 9/6, the running tool i4 10/4, the streaming message i3
  // 11/3, and the closing item takes 12 for both. i1 stays streaming because it lies before the
  // turn end at i2.
  const Case cases[] = {
      {"the turn had ended",
       "running",
       {assistant_text("a", true), turn_ended()},
       {"i1 1/1 @100 streaming", "i2 2/2 @100 " + kCompleted + " turn=t2"}},
      {"nothing written yet", "starting", {}, {}},
      {"every open item settles; the newest takes the lowest new number",
       "running",
       {assistant_text("old", true), turn_ended(), assistant_text("a", true),
        tool(ToolStatus::kRunning), tool(ToolStatus::kCompleted), permission(false),
        permission(true), user_text("u")},
       {"i1 1/1 @100 streaming", "i2 2/2 @100 " + kCompleted + " turn=t1", "i3 11/3 @5000 complete",
        "i4 10/4 @5000 canceled", "i5 5/5 @100 completed", "i6 9/6 @5000 " + kRestartDeny,
        "i7 7/7 @100 " + kUserAllow, "i8 8/8 @100 other",
        "END 12/12 @5000 " + kInterrupted + " turn=t2"}},
      {"a to-do list changes only with a step in progress",
       "needs_input",
       {todo({TodoStatus::kCompleted, TodoStatus::kInProgress, TodoStatus::kPending}),
        todo({TodoStatus::kCompleted, TodoStatus::kPending}), reasoning_text()},
       {"i1 5/1 @5000 cpp", "i2 2/2 @100 cp", "i3 4/3 @5000 complete",
        "END 6/6 @5000 " + kInterrupted + " turn=t2"}},
      {"no open item: only the closing one",
       "running",
       {user_text("u")},
       {"i1 1/1 @100 other", "END 2/2 @5000 " + kInterrupted + " turn=t2"}},
      {"idle agents are not examined",
       "idle",
       {assistant_text("a", true)},
       {"i1 1/1 @100 streaming"}},
      {"failed agents are not examined",
       "error",
       {tool(ToolStatus::kRunning)},
       {"i1 1/1 @100 running"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and reuse agent "a" and ids i1, i2 and so on, so rows of the
    // previous case must go first.
    sql(store_, "DELETE FROM agents; DELETE FROM timeline_items");
    add_agent("a", c.status);
    add_items("a", c.items);
    auto closed = store_.close_stale_agents();
    ASSERT_TRUE(closed) << closed.error().full();
    EXPECT_EQ(timeline("a"), c.want);
  }
}

TEST_F(StaleTurnsTest, ExaminesEveryPageBackToTheLastTurnEnd) {
  std::vector<protocol::ItemKind> items = {turn_ended(), assistant_text("first of the turn", true)};
  // This makes 1202 rows. At 500 rows a page at most, i2 is reached on the third page at the
  // earliest, so a search that stops sooner leaves it streaming.
  for (int n = 0; n < 1200; ++n) items.push_back(user_text("x"));
  add_agent("a", "running");
  add_items("a", items);
  // The newest 500 rows do not read, so the first page has no item at all.
  sql(store_, "UPDATE timeline_items SET item_json = 'not json' WHERE pos > 1202 - 500");

  ASSERT_TRUE(store_.close_stale_agents());
  auto oldest = store_.get_timeline_item("a", "i2").value();
  // value() above throws when the read fails; this checks the inner optional, which is empty for a
  // missing or unreadable item.
  ASSERT_TRUE(oldest);
  EXPECT_EQ(describe(*oldest), "i2 1203/2 @5000 complete");
  // The bound is exclusive: i2 took 1203, so only the closing item at 1204 is returned.
  auto closing = store_.timeline_after("a", 1203, 10).value();
  ASSERT_EQ(closing.items.size(), 1u);
  // The newest readable item of the tail gives the turn.
  EXPECT_EQ(describe(closing.items[0]), "END 1204/1204 @5000 " + kInterrupted + " turn=t1");
}

TEST_F(StaleTurnsTest, ATimelineThatCannotBeReadIsLoggedAndTheOthersGoOn) {
  add_agent("broken", "running");
  add_agent("fine", "running");
  add_items("broken", {assistant_text("a", true)});
  add_items("fine", {assistant_text("a", true)});
  // A BLOB in the column fails the whole read, whereas text that is not JSON, as in the previous
  // test, only drops its row.
  sql(store_, "UPDATE timeline_items SET item_json = x'34' WHERE agent_id = 'broken'");

  ::testing::internal::CaptureStderr();
  auto closed = store_.close_stale_agents();
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed) << closed.error().full();
  // The agent whose timeline failed is still counted and marked closed.
  EXPECT_EQ(*closed, 2u);
  EXPECT_NE(logged.find("cannot close the interrupted turn: cannot read timeline of agent broken: invalid column type BLOB"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("broken"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("fine"), std::string::npos) << logged;
  // The settled message and the closing item.
  EXPECT_EQ(timeline("fine").size(), 2u);
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM agents WHERE status = 'closed'"), 2);
}

TEST_F(StaleTurnsTest, FailsWhenTheAgentsCannotBeListed) {
  add_agent("a", "running");
  sql(store_, "UPDATE agents SET id = x'07'");
  auto closed = store_.close_stale_agents();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().full().find("invalid column type BLOB"), std::string::npos);
  // The failed listing must leave the agent's status as it was.
  EXPECT_EQ(text_of(store_, "SELECT status FROM agents"), "running");
}

}  // namespace
}  // namespace yw::store

/*
 * Exercises the store's agent records on a database in a temporary directory: inserting with an
 * optional first message, lookup, update, listing, short names and deletion. The tests write
 * through the store's own calls, then use raw SQL to put a table into a state they need or to look
 * at columns directly. Each test gets its own store with a fixed clock, so reads that depend on
 * time give the same answer on each run. An agent has to be inserted before it is updated, renamed
 * or named, and several of those calls accept an absent id without an error.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include "store/test_records.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;
using protocol::AccessMode;
using protocol::AgentStatus;
using protocol::AgentSummary;

class AgentsTest : public ::testing::Test {
 protected:
  // Declared before the store so that it is destroyed after it: the database is closed before its
  // directory goes.
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  void SetUp() override {
    // Time is in milliseconds and stands still at 1'000'000. The background task test repeats this
    // number to work out its cutoffs.
    internal::Access::state(store_).clock = [] { return 1'000'000; };
  }

  // Always inserts without instructions. A failed assertion here returns from this helper only, so
  // the calling test records the failure and still runs on.
  void insert(const AgentSummary& agent, std::optional<std::string_view> request_id = {},
              const std::optional<FirstMessage>& first = {}) {
    auto inserted = store_.insert_agent(agent, std::nullopt, request_id, first);
    ASSERT_TRUE(inserted) << inserted.error().full();
  }

  // Throws instead of asserting, because ASSERT macros need a function that returns void. The
  // outer check is a failed read, the inner one a read that worked and found no agent.
  AgentSummary get(std::string_view id) {
    auto found = store_.get_agent(id);
    if (!found) throw std::runtime_error(found.error().full());
    if (!*found) throw std::runtime_error("no agent " + std::string(id));
    return (*found)->agent;
  }

  // Read alone, as an agent's publish reads it; the same as in the whole record.
  std::optional<std::string> short_name(std::string_view id) {
    // Three layers: the result is the read itself, the first optional says whether the agent
    // exists, and the second whether it has a name. Only the last may be empty here.
    auto alone = store_.short_name_of(id);
    if (!alone || !*alone) throw std::runtime_error("no short name read for " + std::string(id));
    EXPECT_EQ(**alone, get(id).short_name);
    return **alone;
  }
};

TEST_F(AgentsTest, StoresAndLoadsEveryField) {
  AgentSummary agent = make_agent("a");
  agent.provider = *protocol::ProviderId::parse("my-agent");
  agent.short_name = "short";
  agent.model = "opus";
  agent.effort = "high";
  agent.mode = AccessMode::kFull;
  agent.status = AgentStatus::kNeedsInput;
  agent.session_ref = "s-1";
  agent.preview = "last words";
  agent.last_error = "oops";
  agent.job_id = "job-1";
  agent.archived_at = 77;
  agent.usage.input_tokens = 10;
  agent.usage.cost_unknown_turns = 2;
  agent.usage.cost_usd = 0.5;
  agent.usage.turns = 3;
  ASSERT_TRUE(store_.insert_agent(agent, "be brief", "req-1",
                                  FirstMessage{.id = "m1", .text = "hello", .images = {}}));
  // The agent was inserted without a queue, so the first message must come back as its one queued
  // entry. Its time is 1, not the 1'000'000 of the fixed clock.
  agent.queued = {{.id = "m1", .text = "hello", .image_count = 0, .created_at = 1}};

  auto found = store_.get_agent("a");
  ASSERT_TRUE(found) << found.error().full();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->agent, agent);
  EXPECT_EQ((*found)->instructions, "be brief");
  auto by_request = store_.agent_by_client_request_id("req-1");
  ASSERT_TRUE(by_request && *by_request);
  EXPECT_EQ(**by_request, agent);
  // No match is a successful read of an empty optional. An error would make value() throw and fail
  // the test.
  EXPECT_FALSE(store_.agent_by_client_request_id("req-2").value());
  EXPECT_FALSE(store_.get_agent("b").value());

  // The update saves what a running agent changes and nothing it was created with.
  AgentSummary changed = agent;
  changed.provider = protocol::ProviderId::codex();
  changed.title = "new title";
  changed.status = AgentStatus::kRunning;
  // Takes the archive time from 77 back to none, so the update must also be able to clear a stored
  // value.
  changed.archived_at.reset();
  changed.activity = protocol::Activity{.kind = "edit", .target = "a.txt"};
  changed.progress = protocol::Progress{1, 4};
  changed.job_id = "job-2";
  changed.short_name = "other";
  ASSERT_TRUE(store_.update_agent(changed));
  // Only these two go back to their inserted values, because the update must ignore them. The
  // provider is not put back, so the comparison expects codex to have been saved.
  changed.job_id = "job-1";
  changed.short_name = "short";
  EXPECT_EQ(get("a"), changed);
  // Compared as exact text: an absent attention is written as null, progress becomes a two-element
  // array, and no background key appears for an agent without tasks.
  EXPECT_EQ(text_of(store_, "SELECT live_json FROM agents WHERE id = 'a'"),
            R"({"attention":null,"activity":{"kind":"edit","target":"a.txt"},"progress":[1,4]})");
  // Updating an absent id succeeds but must not create a row, so the count stays at 1.
  ASSERT_TRUE(store_.update_agent(make_agent("absent")));
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM agents"), 1);
}

TEST_F(AgentsTest, ReadsUnknownTextsAndUnreadableJsonAsDefaults) {
  // The column and stored text are pasted into an UPDATE without escaping, so a new case must not
  // contain a single quote.
  struct Case {
    std::string_view name, column, stored;
    void (*check)(const AgentSummary&);
  };
  // Stored words are matched by exact case: "Full" falls back to kAsk, not to kFull. A provider
  // differs from the other words, since an unlisted but well-formed name such as "my-agent" is
  // kept as it is.
  const Case cases[] = {
      {"mode in other case", "mode", "Full",
       [](const AgentSummary& a) { EXPECT_EQ(a.mode, AccessMode::kAsk); }},
      {"unknown status", "status", "paused",
       [](const AgentSummary& a) { EXPECT_EQ(a.status, AgentStatus::kClosed); }},
      {"provider in other case", "provider", "Claude",
       [](const AgentSummary& a) { EXPECT_EQ(a.provider, protocol::ProviderId::claude()); }},
      {"an ACP provider", "provider", "my-agent",
       [](const AgentSummary& a) { EXPECT_EQ(a.provider.text(), "my-agent"); }},
      {"usage not JSON", "usage_json", "not json",
       [](const AgentSummary& a) { EXPECT_EQ(a.usage, protocol::UsageTotals{}); }},
      {"usage empty", "usage_json", "",
       [](const AgentSummary& a) { EXPECT_EQ(a.usage, protocol::UsageTotals{}); }},
      {"usage with trailing text", "usage_json",
       R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":1.5,"turns":1} x)",
       [](const AgentSummary& a) { EXPECT_EQ(a.usage, protocol::UsageTotals{}); }},
      {"live state default", "live_json", "{}",
       [](const AgentSummary& a) {
         // Missing keys in valid JSON read as absent values, the same result as for text that
         // cannot be parsed.
         EXPECT_FALSE(a.attention || a.activity || a.progress);
         EXPECT_TRUE(a.background.empty());
       }},
      {"live state not JSON", "live_json", "[1,",
       [](const AgentSummary& a) { EXPECT_FALSE(a.attention || a.activity || a.progress); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSummary agent = make_agent("a");
    // These values differ from the defaults the cases expect, such as kFull against kAsk and 9
    // tokens against 0. A check therefore passes only if the overwritten column was really read
    // and replaced by its default.
    agent.mode = AccessMode::kFull;
    agent.status = AgentStatus::kRunning;
    agent.usage.input_tokens = 9;
    agent.activity = protocol::Activity{.kind = "read", .target = "x"};
    // Every case uses the id "a" again, so the row of the case before has to go first.
    sql(store_, "DELETE FROM agents");
    insert(agent);
    ASSERT_TRUE(store_.update_agent(agent));
    // Needs no WHERE, since the table holds just this case's row.
    sql(store_,
        "UPDATE agents SET " + std::string(c.column) + " = '" + std::string(c.stored) + "'");
    c.check(get("a"));
    // The listing must decode the damaged column just as the single read does, so the same check
    // runs on both.
    auto listed = store_.list_agents(true);
    ASSERT_TRUE(listed) << listed.error().full();
    ASSERT_EQ(listed->size(), 1u);
    c.check(listed->front());
  }
}

TEST_F(AgentsTest, WarnsOnceWhenStoredUsageIsLost) {
  // No other test here uses this id, so what the log says about it comes from the two reads below.
  insert(make_agent("warned-agent"));
  sql(store_, "UPDATE agents SET usage_json = 'garbage'");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store_.get_agent("warned-agent"));
  ASSERT_TRUE(store_.list_agents(true));
  std::string logged = ::testing::internal::GetCapturedStderr();
  std::size_t first = logged.find("warned-agent");
  ASSERT_NE(first, std::string::npos) << logged;
  // Searches on from just past the first hit. Both reads meet the same garbage, yet the id may
  // appear only once in everything they logged.
  EXPECT_EQ(logged.find("warned-agent", first + 1), std::string::npos) << logged;
}

TEST_F(AgentsTest, KeepsRecentlyEndedAndUnfinishedBackgroundTasks) {
  // Must equal the fixture's clock, because the store measures a task's age from that.
  const std::int64_t now = 1'000'000;
  struct Case {
    std::string_view name, status;
    std::optional<std::int64_t> ended_at;
    bool kept;
  };
  // A task that ended at 400'001 is 599'999 ms old and stays, while one that ended at 400'000 is
  // exactly 600'000 ms old and goes. An unfinished task depends on the agent's status instead.
  // "paused" keeps it although that word reads back as kClosed, so the choice cannot rest on the
  // decoded status alone.
  const Case cases[] = {
      {"ended just under ten minutes ago", "running", now - 599'999, true},
      {"ended ten minutes ago", "running", now - 600'000, false},
      {"ends in the future", "running", now + 5, true},
      {"unfinished, agent running", "running", std::nullopt, true},
      {"unfinished, agent closed", "closed", std::nullopt, false},
      {"unfinished, agent failed", "error", std::nullopt, false},
      {"unfinished, unknown status", "paused", std::nullopt, true},
      {"ended recently, agent closed", "closed", now - 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSummary agent = make_agent("a");
    auto task = [](std::string_view id, std::optional<std::int64_t> ended_at) {
      protocol::BackgroundTask t;
      t.id = std::string(id);
      t.kind = "shell";
      t.description = "d";
      t.ended_at = ended_at;
      return t;
    };
    // The task under test sits between two others, so the check also shows that dropping it leaves
    // its neighbours and their order alone.
    agent.background = {task("keep", std::nullopt), task("task", c.ended_at), task("last", now)};
    sql(store_, "DELETE FROM agents");
    insert(agent);
    ASSERT_TRUE(store_.update_agent(agent));
    // The status is set as raw text after the update, which allows a word such as "paused" that
    // the enum has no value for.
    sql(store_, "UPDATE agents SET status = '" + std::string(c.status) + "'");
    std::vector<std::string> ids;
    for (const protocol::BackgroundTask& task : get("a").background) ids.push_back(task.id);
    // "keep" has no end time, so it stays or goes with the agent's status. "last" ended at the
    // current time and stays in every case.
    bool running = c.status == "running" || c.status == "paused";
    std::vector<std::string> want;
    if (running) want.push_back("keep");
    if (c.kept) want.push_back("task");
    want.push_back("last");
    EXPECT_EQ(ids, want);
  }
}

TEST_F(AgentsTest, AColumnOfTheWrongTypeFailsTheWholeListing) {
  insert(make_agent("a"));
  insert(make_agent("b"));
  // SQLite can hold text in a column meant for numbers, so this write succeeds and the problem
  // shows only when the row is read.
  sql(store_, "UPDATE agents SET created_at = 'yesterday' WHERE id = 'b'");
  auto listed = store_.list_agents(true);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().full().find("created_at"), std::string::npos)
      << listed.error().full();
  // Unlike unreadable JSON, a wrong column type has no default: reading this agent fails, while
  // its neighbour can still be read alone.
  EXPECT_FALSE(store_.get_agent("b"));
  EXPECT_TRUE(store_.get_agent("a"));
}

TEST_F(AgentsTest, InsertsTheFirstMessageWithTheAgentOrNeither) {
  const protocol::ImageAttachment image{.media_type = "image/png", .data_base64 = "iVBO"};
  insert(make_agent("a"), "req-a", FirstMessage{.id = "m1", .text = "hi", .images = {}});
  insert(make_agent("b"), std::nullopt,
         FirstMessage{.id = "m2", .text = "look", .images = {image, image}});
  // The coalesce is needed because joining a NULL source with || would make the whole line NULL.
  // The count must match the array: two images give 2, none gives 0 with an empty array.
  EXPECT_EQ(
      strings(store_,
              "SELECT id || ' ' || images_json || ' ' || image_count || ' ' ||"
              " coalesce(source, 'none') FROM agent_queue ORDER BY id"),
      (std::vector<std::string>{
          "m1 [] 0 none",
          R"(m2 [{"media_type":"image/png","data_base64":"iVBO"},{"media_type":"image/png","data_base64":"iVBO"}] 2 none)"}));

  // The agent id and message id are new, so the UNIQUE error can only come from the request id
  // that agent "a" already holds.
  auto duplicate = store_.insert_agent(make_agent("c"), std::nullopt, "req-a",
                                       FirstMessage{.id = "m3", .text = "x", .images = {}});
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().full().find("UNIQUE"), std::string::npos);
  // The message insert fails after the agent row: the rollback takes the agent back too.
  sql(store_,
      "CREATE TRIGGER refuse BEFORE INSERT ON agent_queue BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_FALSE(store_.insert_agent(make_agent("d"), std::nullopt, std::nullopt,
                                   FirstMessage{.id = "m4", .text = "x", .images = {}}));
  // Neither "c" nor "d" may be left behind by its failed insert, and the queue still holds only m1
  // and m2.
  EXPECT_EQ(strings(store_, "SELECT id FROM agents ORDER BY id"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM agent_queue"), 2);
}

TEST_F(AgentsTest, ListsNewestFirstWithEachAgentsOwnQueue) {
  // Inserted in the order 10, 30, 20 but expected as 30, 20, 10, so a listing in insertion order
  // would fail.
  insert(make_agent("old", 10));
  insert(make_agent("new", 30));
  AgentSummary archived = make_agent("archived", 20);
  archived.archived_at = 5;
  insert(archived);
  struct Queued {
    std::string_view agent, id;
    std::int64_t at;
  };
  // For "old", o1 and o3 share time 3 and come before o2 at 9, although o2 was queued first. "new"
  // also has a message at time 3, which must not slip into another agent's queue.
  const Queued queued[] = {{"old", "o2", 9},
                           {"archived", "x1", 1},
                           {"old", "o1", 3},
                           {"new", "n1", 3},
                           {"old", "o3", 3}};
  for (const Queued& q : queued) {
    QueuedMessage message{
        .id = std::string(q.id), .text = "t", .image_count = 0, .created_at = q.at};
    ASSERT_TRUE(store_.enqueue_message(q.agent, message, {}, std::nullopt));
  }
  // Turns each agent into one line such as "old: o1 o3 o2", so a single comparison covers the
  // order of agents and of their messages.
  auto summarize = [](const std::vector<AgentSummary>& agents) {
    std::vector<std::string> out;
    for (const AgentSummary& agent : agents) {
      std::string line = agent.id + ":";
      for (const QueuedMessage& m : agent.queued) line += " " + m.id;
      out.push_back(line);
    }
    return out;
  };
  auto unarchived = store_.list_agents(false);
  ASSERT_TRUE(unarchived) << unarchived.error().full();
  EXPECT_EQ(summarize(*unarchived), (std::vector<std::string>{"new: n1", "old: o1 o3 o2"}));
  auto all = store_.list_agents(true);
  ASSERT_TRUE(all) << all.error().full();
  EXPECT_EQ(summarize(*all),
            (std::vector<std::string>{"new: n1", "archived: x1", "old: o1 o3 o2"}));
}

TEST_F(AgentsTest, ChoosesUniqueShortNames) {
  // The full text has 34 characters. "Add dark mode to the" takes 20, and the next word would
  // bring it to 29, which is evidently too long.
  const std::string_view base = "Add dark mode to the settings page";
  for (std::string_view id : {"a", "b", "c", "d"}) insert(make_agent(id));
  // want_stored is whether the call reports that it stored a name; want_name is what the agent
  // must have afterwards, also when nothing was stored.
  struct Step {
    std::string_view name, id;
    bool force;
    bool want_stored;
    std::optional<std::string_view> want_name;
  };
  // The steps build on each other. "b" finds the plain name taken and adds the folder, dropping
  // "the", which would have made 26 characters. "c" finds both forms taken and gets the number 2.
  // The bytes \xC2\xB7 are a middle dot in UTF-8.
  const Step steps[] = {
      {"first agent takes the words that fit", "a", false, true, "Add dark mode to the"},
      {"second adds the folder", "b", false, true, "Add dark mode to \xC2\xB7 web"},
      {"third adds a number", "c", true, true, "Add dark mode to the 2"},
      {"a named agent without force keeps its name", "a", false, false, "Add dark mode to the"},
      {"forced, its own name is not taken", "a", true, true, "Add dark mode to the"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto stored = store_.ensure_short_name(s.id, base, "web", s.force);
    ASSERT_TRUE(stored) << stored.error().full();
    EXPECT_EQ(*stored, s.want_stored);
    EXPECT_EQ(short_name(s.id), s.want_name);
  }

  // A locked name stays even when forced; an archived agent's name is free for others.
  EXPECT_EQ(store_.lock_short_name("b").value(), "Add dark mode to \xC2\xB7 web");
  EXPECT_FALSE(store_.ensure_short_name("b", "Something else", "web", true).value());
  EXPECT_EQ(short_name("b"), "Add dark mode to \xC2\xB7 web");
  // Agent "a" keeps the name in its row; archiving alone is what lets "d" take the same one below.
  sql(store_, "UPDATE agents SET archived_at = 1 WHERE id = 'a'");
  EXPECT_TRUE(store_.ensure_short_name("d", base, "web", false).value());
  EXPECT_EQ(short_name("d"), "Add dark mode to the");

  // The two calls treat an absent agent differently: locking succeeds with no name, while choosing
  // a name is an error.
  EXPECT_EQ(store_.lock_short_name("absent").value(), std::nullopt);
  EXPECT_FALSE(store_.ensure_short_name("absent", base, "web", true));
  // An agent without a name is told apart from no agent.
  insert(make_agent("e"));
  EXPECT_EQ(short_name("e"), std::nullopt);
  EXPECT_EQ(store_.short_name_of("absent").value(), std::nullopt);
}

TEST_F(AgentsTest, RenamingLocksTheWholeTitleAsTheShortName) {
  insert(make_agent("a"));
  insert(make_agent("b"));
  // Forty characters is longer than the names chosen above, so this shows that a rename does not
  // shorten. Both agents take the same title, so it does not look for a unique name either.
  const std::string title(40, 'x');
  ASSERT_TRUE(store_.rename_agent("a", title));
  ASSERT_TRUE(store_.rename_agent("b", title));
  EXPECT_EQ(get("b").title, title);
  EXPECT_EQ(short_name("b"), title);
  // Even a forced call stores nothing, because the rename locked the name.
  EXPECT_FALSE(store_.ensure_short_name("b", "Other", "web", true).value());
  EXPECT_EQ(short_name("a"), title);
  ASSERT_TRUE(store_.rename_agent("absent", "x"));
}

TEST_F(AgentsTest, DeletingRemovesEverythingOfThatAgentOnly) {
  // Both agents use the same message, item and decision ids. A delete that matched on those ids
  // without the agent would take the rows of "b" too, and the counts below would drop to 0.
  insert(make_agent("a"), std::nullopt, FirstMessage{.id = "m", .text = "t", .images = {}});
  insert(make_agent("b"), std::nullopt, FirstMessage{.id = "m", .text = "t", .images = {}});
  for (std::string_view agent : {"a", "b"}) {
    ASSERT_TRUE(store_.upsert_timeline_item(make_item(agent, "i1", 1, user_text("x"))));
    ASSERT_TRUE(store_.save_pending_decision(agent, "r1", protocol::decision::Allow{}));
    // This setting is tied to its agent only by the id at the end of the key, so the delete has to
    // build that key itself.
    ASSERT_TRUE(store_.set_setting("work_baseline:" + std::string(agent), "{}"));
  }
  ASSERT_TRUE(store_.delete_agent("a"));
  for (std::string_view table : {"agents", "agent_queue", "timeline_items", "pending_decisions"})
    EXPECT_EQ(integer(store_, "SELECT count(*) FROM " + std::string(table)), 1) << table;
  EXPECT_EQ(strings(store_, "SELECT key FROM settings WHERE key LIKE 'work_baseline:%'"),
            std::vector<std::string>{"work_baseline:b"});
  ASSERT_TRUE(store_.delete_agent("absent"));
}

}  // namespace
}  // namespace yw::store

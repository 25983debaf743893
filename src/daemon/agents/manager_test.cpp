#include "daemon/agents/manager.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <iostream>
#include <set>

#include "agent/fake_scripts.hpp"
#include "core/encoding.hpp"
#include "daemon/agents/actor.hpp"
#include "daemon/agents/commands.hpp"
#include "daemon/agents/services.hpp"
#include "daemon/agents/test_support.hpp"
#include "protocol/event.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::agents {
namespace {

using testing::AgentsTest;
using namespace std::chrono_literals;

// Claude Code through one turn that stays open afterwards, so the agent idles with its
// program running.
std::string claude_turn_then_wait() { return testing::scenario("claude_turn.txt") + "\nexpect-eof\n"; }

// A Claude Code program that takes any number of turns, each answered at once.
constexpr std::string_view kClaudeEcho = R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect "type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
send {"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"done"}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":5,"total_cost_usd":0.25,"usage":{"input_tokens":3,"output_tokens":4}}
expect-eof
)";

// Pins how a title is taken from a prompt: blank lines, surrounding spaces and the carriage return
// are dropped, later lines are ignored, and an empty prompt gives an empty title.
TEST(TitleFromPrompt, FirstNonBlankLineTrimmedAndCut) {
  struct Case {
    std::string_view prompt;
    std::string title;
  } cases[] = {
      {"", ""},
      {"\n  \r\n  First line  \r\nsecond", "First line"},
      {std::string_view("abcdefghij", 10), "abcdefghij"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_prompt(c.prompt), c.title) << c.prompt;
  // One character past the longest title: 61 in, 60 kept, and the ellipsis comes on top of the 60
  // instead of replacing one of them.
  const std::string long_line(61, 'x');
  EXPECT_EQ(title_from_prompt(long_line), std::string(60, 'x') + "\xE2\x80\xA6");
}

// Walks through the create checks in turn: folder, title, repeated request id. The prompts are
// empty, so no program has to run.
TEST_F(AgentsTest, CreateChecksTheFolderAndGivesOneAgentPerRequestId) {
  start("");
  // Refusals.
  auto missing = create_request("");
  // A path below the test's own directory that was never created, so the refusal is about
  // existence; the message must carry the path as it was given.
  missing.spec.cwd = (dir_.path() / "gone").string();
  auto refused = create(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "folder does not exist: " + missing.spec.cwd);
  auto broad = create_request("", "b1");
  // This folder is there, so the check for a missing folder passes and the one for breadth has to
  // refuse it.
  broad.spec.cwd = "/usr";
  refused = create(broad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "choose a project folder: /usr is too broad for an agent");
  // The same request under the same id "b1", now with a job id, is accepted. So a refused create
  // does not use up its request id.
  EXPECT_TRUE(create(broad, "job-1")) << "a routine may work anywhere";

  // Titles: as asked for, else from the prompt; a given title is the locked short name.
  auto titled = create_request("", "t1");
  titled.spec.title = "Release notes";
  auto made = create(titled);
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_EQ(made->title, "Release notes");
  EXPECT_EQ(made->short_name, "Release notes");
  made = create(create_request("", "t2"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->title, "");

  // A repeat of a create is the same agent.
  auto again = create(create_request("", "t2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, made->id);
  // The three are the job's agent, "t1" and "t2". Neither the refused creates nor the repeated
  // "t2" left a record behind.
  EXPECT_EQ(manager_->list(true)->size(), 3u);
  EXPECT_FALSE(manager_->has_actor(made->id)) << "nothing to send, so no actor";
}

// A failure of the store says what the manager and the store were doing; an agent that is not
// there stays a plain refusal, which clients read as not found.
TEST_F(AgentsTest, StoreFailuresNameTheirOperationsAndAMissingAgentStaysNotFound) {
  start("");
  auto made = create(create_request("", "s1"));
  ASSERT_TRUE(made) << made.error().full();
  // Breaks the timeline but leaves the agent's record readable: the send finds the agent and fails
  // only when its actor is being started.
  store::testing::sql(state_->store, "DROP TABLE timeline_items");
  auto sent = send(made->id, "hello", "m1");
  ASSERT_FALSE(sent);
  // The full text runs from the outermost operation to the cause: the manager's step, the store's
  // step, then the database's own words.
  EXPECT_EQ(sent.error().full(), "cannot start agent " + made->id + ": cannot read timeline of agent " + made->id +
                                     ": no such table: timeline_items");

  // The trigger makes new rows fail while existing agents can still be read, so the create gets as
  // far as storing its record.
  store::testing::sql(state_->store, "CREATE TRIGGER refuse BEFORE INSERT ON agents BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = create(create_request("", "s2"));
  ASSERT_FALSE(refused);
  // The part between the beginning and the end is not compared; the check is that the manager's
  // and the store's operations lead and the trigger's message closes.
  EXPECT_TRUE(refused.error().full().starts_with("cannot create agent: cannot store new agent ")) << refused.error().full();
  EXPECT_TRUE(refused.error().full().ends_with(": refused")) << refused.error().full();

  auto missing = send("nobody", "hello", "m2");
  ASSERT_FALSE(missing);
  // No "cannot start agent" stands in front here: wrapping this error in a context would change
  // what clients take for not found.
  EXPECT_EQ(missing.error().full(), "no agent nobody");
}

// Edits, answers and questions to an agent that has no actor: the manager changes the record
// itself or refuses, and must not start an actor for it.
TEST_F(AgentsTest, RecordEditsWithoutAnActor) {
  start("");
  auto made = create(create_request("", "e1"));
  ASSERT_TRUE(made);
  // Subscribed after the create, so that the event of the new agent is not among those counted
  // below.
  auto subscription = state_->hub.subscribe();
  // With nothing running an interrupt succeeds as a no-op: it stores nothing and adds no event to
  // the list below.
  EXPECT_TRUE(run(manager_->interrupt(made->id)));
  // The title is trimmed before it is checked, so three spaces count as empty; the refusal must
  // leave no event either.
  auto blank = run(manager_->rename(made->id, "   "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "title is empty");
  ASSERT_TRUE(run(manager_->rename(made->id, "  New name ")));
  EXPECT_EQ(record(made->id).title, "New name");
  ASSERT_TRUE(run(manager_->archive(made->id, true)));
  EXPECT_TRUE(record(made->id).archived_at);
  EXPECT_FALSE(manager_->has_actor(made->id));
  // Nobody is left to take the answer, so it is refused instead of being kept for a later actor.
  auto expired = run(manager_->respond(made->id, "p1", std::nullopt, protocol::decision::Allow{}));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "the agent is no longer running; the request expired");
  auto no_task = run(manager_->task_output(made->id, "t9", std::nullopt));
  ASSERT_FALSE(no_task);
  EXPECT_EQ(no_task.error().message(), "no background task t9");

  // Deleting an id nobody has still tells the clients it is gone.
  ASSERT_TRUE(run(manager_->delete_agent("unknown")));
  std::vector<std::string> types;
  for (;;) {
    // The wait is bounded to a second: if the removal is never published, the loop ends on a
    // result that is no hub item and the comparison below fails, instead of the test hanging.
    auto got = run(subscription.receive(), 1s);
    auto* item = std::get_if<HubItem>(&got);
    if (!item) break;
    types.emplace_back(item->event->type());
    if (types.back() == "agent_removed") {
      EXPECT_EQ(std::get<protocol::Event::AgentRemoved>(item->event->body).agent_id, "unknown");
      break;
    }
  }
  // The two upserts are the good rename and the archive. The interrupt, the blank rename, the late
  // answer and the task question add none.
  EXPECT_EQ(types, (std::vector<std::string>{"agent_upsert", "agent_upsert", "agent_removed"}))
      << "one upsert per stored edit";
}

// Stores 1100 items, more than the largest page, so that both the cap and the flag for older items
// can be seen.
TEST_F(AgentsTest, FetchTimelineClampsItsLimit) {
  start("");
  auto made = create(create_request("", "f1"));
  ASSERT_TRUE(made);
  std::vector<protocol::TimelineItem> many;
  for (std::uint64_t seq = 1; seq <= 1100; ++seq)
    many.push_back({.id = "n" + std::to_string(seq), .agent_id = made->id, .seq = seq, .pos = seq,
                    .kind = protocol::item::Notice{.text = "x"}});
  ASSERT_TRUE(store_.upsert_timeline_items(many));
  // A limit of 0 is raised to 1, 5000 is cut to 1000, and none means 200. Reading after 0 gives
  // the first ten items, so nothing older exists; reading after 1095 leaves 1096 to 1100, five
  // items although ten were asked for.
  struct Case {
    std::optional<std::uint32_t> limit;
    std::optional<std::uint64_t> after;
    std::size_t count;
    bool has_older;
  } cases[] = {{0, std::nullopt, 1, true}, {5000, std::nullopt, 1000, true}, {std::nullopt, std::nullopt, 200, true},
               {10, 0, 10, false},         {10, 1095, 5, true}};
  for (const auto& c : cases) {
    auto page = manager_->fetch_timeline(made->id, std::nullopt, c.after, c.limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items.size(), c.count);
    EXPECT_EQ(page->has_older, c.has_older);
    // The highest number is that of the whole timeline, whatever part of it the page holds; a
    // client can tell from it how far behind it is.
    EXPECT_EQ(page->max_seq, 1100u);
  }
}

// The longest path through one turn: prompt, two permission requests, result, totals, orderly
// stop. The script keeps the program alive after the result, so that the stop has a process to
// end.
TEST_F(AgentsTest, ClaudeTurnWithTwoPermissionAnswersThenStopLeavesNoProcess) {
  start(claude_turn_then_wait());
  auto made = create(create_request("list the files"));
  ASSERT_TRUE(made) << made.error().full();
  const std::string id = made->id;
  EXPECT_EQ(made->title, "list the files");
  // Answer each request with the digest the clients were shown.
  for (auto [request, allow] : {std::pair{"p1", true}, std::pair{"p2", false}}) {
    ASSERT_TRUE(eventually([&] {
      // Waits for this very request id and not for just any attention, because in the second round
      // the record may still show the first request.
      auto a = record(id).attention;
      return a && a->request_id == request;
    })) << request;
    // A copy, since each `record` call reads the state anew and the digest must be the one that
    // belongs to this request.
    auto attention = *record(id).attention;
    EXPECT_EQ(record(id).status, protocol::AgentStatus::kNeedsInput);
    // The panel may leave the digest out, but one that is given must match. The refusal keeps the
    // request open: the right digest is accepted straight afterwards.
    auto wrong = run(manager_->respond(id, request, "0000", protocol::decision::Allow{}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "permission request digest mismatch");
    protocol::PermissionDecision decision = protocol::decision::Allow{};
    if (!allow) decision = protocol::decision::Deny{};
    auto answered = run(manager_->respond(id, request, attention.digest, decision));
    ASSERT_TRUE(answered) << answered.error().full();
  }
  // The answer to `respond` says that the decision was taken, not that the turn is over, so the
  // summary has to be waited for.
  ASSERT_TRUE(eventually([&] { return !kinds<protocol::TurnSummary>(id).empty(); }));
  const auto turns = kinds<protocol::TurnSummary>(id);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].outcome, protocol::TurnOutcome::kCompleted);
  EXPECT_EQ(turns[0].input_tokens, 100u);
  EXPECT_EQ(turns[0].output_tokens, 20u);
  // A fresh session counts its first result's whole total (the repeated result not again).
  EXPECT_EQ(turns[0].cost_usd, 0.5);
  const auto after = record(id);
  EXPECT_EQ(after.status, protocol::AgentStatus::kIdle);
  EXPECT_EQ(after.usage.turns, 1u);
  EXPECT_EQ(after.usage.input_tokens, 100u);
  // Half a dollar is exact in binary, so comparing for equality is sound here; a cost such as 0.1
  // would need a tolerance.
  EXPECT_EQ(static_cast<double>(after.usage.cost_usd), 0.5);
  EXPECT_EQ(after.usage.cost_unknown_turns.value_or(0), 0u);
  EXPECT_FALSE(after.attention);
  EXPECT_EQ(after.preview, "Hello");
  EXPECT_TRUE(after.queued.empty());

  const auto all = items(id);
  ASSERT_FALSE(all.empty());
  // The prompt of a create gets an item id derived from the request id, and it must come before
  // anything the program says.
  EXPECT_EQ(all.front().id, "c1-prompt");
  EXPECT_EQ(std::get<protocol::item::UserMessage>(all.front().kind).text, "list the files");
  const auto permissions = kinds<protocol::PermissionItem>(id);
  ASSERT_EQ(permissions.size(), 2u);
  for (const auto& p : permissions) {
    ASSERT_TRUE(p.resolution);
    EXPECT_EQ(p.resolution->by, "user");
  }
  // The index is the place in the decision variant: 0 is the allow given to p1, 1 the deny given
  // to p2.
  EXPECT_EQ(permissions[0].resolution->decision.index(), 0u);
  EXPECT_EQ(permissions[1].resolution->decision.index(), 1u);
  EXPECT_EQ(kinds<protocol::ToolCall>(id).size(), 2u);
  const auto texts = kinds<protocol::item::AssistantMessage>(id);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front().text, "Hello");
  EXPECT_FALSE(texts.front().streaming);
  // Item numbering: positions and sequence numbers never repeat.
  std::set<std::uint64_t> seqs;
  // `insert` reports false for a number already in the set, so a single repeated sequence number
  // fails the test.
  for (const auto& item : all) EXPECT_TRUE(seqs.insert(item.seq).second);

  // The orderly stop ends the program and reaps it.
  const auto started = testing::starts(claude_log_);
  ASSERT_EQ(started.size(), 1u);
  // The manager is passed as a parameter, not captured: a coroutine keeps its parameters in its
  // own frame, whereas captures live in the lambda object and would be lost with it.
  run([](std::shared_ptr<AgentManager> m) -> Task<bool> {
    co_await m->stop_all();
    co_return true;
  }(manager_));
  EXPECT_FALSE(testing::process_alive(started[0].pid));
  EXPECT_EQ(record(id).status, protocol::AgentStatus::kClosed);
  // Polled, unlike the two checks before it, so the map entry may go a little after the stop has
  // returned.
  EXPECT_TRUE(eventually([&] { return !manager_->has_actor(id); }));
}

// Change tracking whose first turn-end comparison throws, as a bug in the actor would.
class TrackingThatThrowsOnce final : public ChangeTracking {
 public:
  // A fixed baseline that never looks at the folder; marked incomplete, as no state was recorded
  // to compare with.
  Task<protocol::TurnChanges> new_baseline(std::filesystem::path) override {
    co_return protocol::TurnChanges{.work_id = "w", .incomplete = true};
  }
  Task<void> observe_tool_call(protocol::TurnChanges&, protocol::ToolDetail, std::filesystem::path) override {
    co_return;
  }
  Task<TreeDiff> diff(protocol::TurnChanges) override {
    // The flag is set before the throw. Otherwise every later comparison would throw too, and the
    // second actor would fail like the first.
    if (!thrown_) {
      thrown_ = true;
      throw std::logic_error("broken comparison");
    }
    co_return TreeDiff{};
  }
  std::optional<RequestClass> classify_request(const protocol::PermissionItem&, const std::filesystem::path&) override {
    return std::nullopt;
  }
  Task<bool> dependency_files_changed_since(std::filesystem::path, std::int64_t) override { co_return true; }

 private:
  // Lives in the one tracking object the daemon state holds, so it outlasts the first actor and
  // the fresh one meets a comparison that works.
  bool thrown_ = false;
};

TEST_F(AgentsTest, AnActorThatThrowsStopsItsProgramMarksTheAgentFailedAndTheNextSendStartsAfresh) {
  start(std::string(kClaudeEcho));
  // Put in place before the create, because a create with a prompt starts the actor at once.
  state_->agents.tracking = std::make_shared<TrackingThatThrowsOnce>();
  auto made = create(create_request("first"));
  ASSERT_TRUE(made) << made.error().full();
  const std::string id = made->id;
  ASSERT_TRUE(eventually([&] { return record(id).status == protocol::AgentStatus::kError; }));
  // The text of the exception reaches the record behind a fixed prefix, so the owner sees why the
  // agent stopped.
  EXPECT_EQ(record(id).last_error, "internal error: broken comparison");
  // The entry must go even though the actor ended by an exception; if it stayed, the next send
  // would go to an actor that no longer reads its commands.
  EXPECT_TRUE(eventually([&] { return !manager_->has_actor(id); }));
  const auto first = testing::starts(claude_log_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(eventually([&] { return !testing::process_alive(first[0].pid); }));

  // A fresh actor takes the next message with a fresh program.
  auto sent = send(id, "second", "m2");
  ASSERT_TRUE(sent) << sent.error().full();
  EXPECT_TRUE(eventually([&] { return testing::starts(claude_log_).size() == 2u; }));
  EXPECT_TRUE(eventually([&] { return record(id).status == protocol::AgentStatus::kRunning; }));
  // The error of the failed run is cleared once the new one is under way; a stale error beside a
  // running agent would mislead clients.
  EXPECT_EQ(record(id).last_error, std::nullopt);
}

// A send whose program is missing fails and leaves its message queued; sent again under its
// id, while the program is still missing and once it is back, it is queued once and reaches
// the program once.
TEST_F(AgentsTest, AFailedSendSentAgainUnderItsIdReachesTheProgramOnce) {
  start(std::string(kClaudeEcho));
  auto request = create_request("");
  // The prompt is taken out altogether, so the create sends nothing and the first send is the one
  // that needs the program.
  request.prompt.reset();
  auto made = create(request);
  ASSERT_TRUE(made) << made.error().full();
  const std::string id = made->id;
  // Renaming takes the program off the search path without losing it, so the same script can be
  // put back below.
  fs::rename(bin_ / "claude", bin_ / "claude.away");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = send(id, "ikinci deneme", "msg-1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "claude CLI is not installed or not on PATH");
    // Holds after both rounds: the failed send keeps its message, and the second one under "msg-1"
    // finds it there and adds no copy.
    ASSERT_EQ(record(id).queued.size(), 1u);
  }
  fs::rename(bin_ / "claude.away", bin_ / "claude");
  auto sent = send(id, "ikinci deneme", "msg-1");
  ASSERT_TRUE(sent) << sent.error().full();
  // False means that the message did not stay queued but went into a turn, although the earlier
  // attempts had left it in the queue.
  EXPECT_FALSE(*sent);
  // Counts completed turns alone, since each failed attempt has left a turn summary as well and a
  // plain count would be satisfied too early.
  const auto completed = [&] {
    const auto turns = kinds<protocol::TurnSummary>(id);
    return std::count_if(turns.begin(), turns.end(),
                         [](const auto& t) { return t.outcome == protocol::TurnOutcome::kCompleted; });
  };
  ASSERT_TRUE(eventually([&] { return completed() == 1; }));
  EXPECT_EQ(kinds<protocol::TurnSummary>(id).size(), 3u) << "two failed turns and the one that went";
  EXPECT_TRUE(record(id).queued.empty());
  const std::string log = testing::read_file(claude_log_);
  std::size_t told = 0;
  // Counts every place where the text occurs in the program's log by searching on from one past
  // the last hit. A message delivered twice would give 2.
  for (auto at = log.find("ikinci deneme"); at != std::string::npos; at = log.find("ikinci deneme", at + 1)) ++told;
  EXPECT_EQ(told, 1u) << log;
  // Three sends under one id make one user message on the timeline: the item belongs to the
  // message, not to the attempt.
  EXPECT_EQ(kinds<protocol::item::UserMessage>(id).size(), 1u);
}

// Checks which answers to a consent question leave a stored grant. Viewing is stored even when
// allowed once; control is stored only with `remember`, since it reaches further.
TEST_F(AgentsTest, AllowedViewingIsALastingGrantControlOnlyWhenRemembered) {
  // The agent has to stay in its turn throughout, because a consent is refused when no actor runs.
  start(std::string(fake_scripts::kClaudeBusy));
  auto made = create(create_request("look at the screen", "v1"));
  ASSERT_TRUE(made) << made.error().full();
  const std::string id = made->id;
  ASSERT_TRUE(eventually([&] { return record(id).status == protocol::AgentStatus::kRunning; }));
  // Asks, answers the question the consent puts on the timeline, and gives the asker's answer.
  auto ask = [](std::shared_ptr<AgentManager> m, std::string id, AppIdentity app, bool remember) -> Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto answer = [](std::shared_ptr<AgentManager> m, std::string id, bool remember) -> Task<bool> {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
      // At most 1000 tries with 10 ms between them, some ten seconds, so a question that never
      // appears ends in false and not in an endless loop.
      for (int tries = 0; tries < 1000; ++tries) {
        auto attention = m->get_record(id)->attention;
        // The prefix tells the consent's question from a permission request of the program itself,
        // which must not be answered here.
        if (attention && attention->request_id.starts_with("desktop-")) {
          protocol::PermissionDecision allow = protocol::decision::Allow{.remember = remember};
          // No digest is given, which is allowed because the origin defaults to the panel.
          auto answered = co_await m->respond(id, attention->request_id, std::nullopt, std::move(allow));
          co_return answered.has_value();
        }
        // Waiting on a timer, not sleeping in the thread, gives the executor back so that the
        // actor and the consent can make progress between tries.
        pause.expires_after(10ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      co_return false;
    };
    auto asking = m->computer_consent(id, std::move(app));
    auto answering = answer(m, id, remember);
    // Both have to run side by side: the consent does not finish before its answer is in, and the
    // answerer finds nothing until the consent has asked. Awaited one after the other, the first
    // would run into its time limit.
    auto [granted, answered] = co_await (std::move(asking) && std::move(answering));
    co_return granted && answered;
  };
  // Rebuilds the last part of the setting's key, which holds a hash of the app's identity in place
  // of the identity. The digest's 32 bytes become 64 hex characters.
  auto sha256_hex = [](std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return encoding::hex_encode(std::span<const std::uint8_t>(digest.data(), length));
  };
  struct Case {
    std::string_view name, identity;
    bool control, remember;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"viewing allowed once", "org.example.viewer", false, false, "read"},
      {"viewing remembered", "org.example.reader", false, true, "read"},
      {"control allowed once", "org.example.editor", true, false, std::nullopt},
      {"control remembered", "org.example.writer", true, true, "control"},
  };
  // Each case has an identity of its own, because a grant stored for one app could answer the
  // question of the next case before it is asked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppIdentity app{.identity = std::string(c.identity), .name = "App", .control = c.control};
    EXPECT_TRUE(run(ask(manager_, id, app, c.remember)));
    // The key names both the agent and the app, so a grant given to one agent says nothing about
    // another.
    auto stored = store_.get_setting("computer_consent:" + id + ":" + sha256_hex(c.identity));
    // This checks that the setting could be read. Whether there is a grant is the next comparison,
    // where an absent value is the expected outcome for control allowed once.
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.stored);
  }
}

// Two sends race for an agent without an actor. If looking up and starting were not one locked
// step, each could start an actor and with it a second program.
TEST_F(AgentsTest, TwoConcurrentSendsReachOneActor) {
  start(std::string(fake_scripts::kClaudeBusy));
  auto made = create(create_request("", "s0"));
  ASSERT_TRUE(made);
  const std::string id = made->id;
  auto both = [](std::shared_ptr<AgentManager> m, std::string id) -> Task<std::pair<bool, bool>> {
    using namespace boost::asio::experimental::awaitable_operators;
    protocol::SendMessage one{.agent_id = id, .text = "one", .images = {}, .client_message_id = "m1"};
    protocol::SendMessage two{.agent_id = id, .text = "two", .images = {}, .client_message_id = "m2"};
    auto first = m->send(std::move(one));
    auto second = m->send(std::move(two));
    // Starts both sends and waits for both; neither has finished when the other begins, which two
    // separate awaits would not show.
    auto [a, b] = co_await (std::move(first) && std::move(second));
    co_return std::pair{a.has_value(), b.has_value()};
  };
  auto [a, b] = run(both(manager_, id));
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(testing::starts(claude_log_).size(), 1u) << "one actor, one program";
  std::vector<std::string> users;
  for (const auto& item : items(id))
    if (std::holds_alternative<protocol::item::UserMessage>(item.kind)) users.push_back(item.id);
  // Both messages stand on the timeline though the turn never ends, so the second did not have to
  // wait for another turn.
  EXPECT_EQ(users, (std::vector<std::string>{"m1", "m2"})) << "in the order they were sent";
}

TEST_F(AgentsTest, IdleStopThenTheNextSendResumesTheSession) {
  start(std::string(kClaudeEcho));
  auto made = create(create_request("first"));
  ASSERT_TRUE(made);
  const std::string id = made->id;
  ASSERT_TRUE(eventually([&] { return record(id).status == protocol::AgentStatus::kIdle; }));
  // Comes from the program's init line; it has to be in the stored record, since the actor that
  // learned it is gone by the time of the resume.
  EXPECT_EQ(record(id).session_ref, "s-1");
  // Just short of the idle time nothing happens; past it the program stops and the actor ends.
  clock_->advance(59min);
  // Expects the poll to fail: for 300 ms of real time the actor must stay, with 59 minutes gone on
  // the test's clock.
  EXPECT_FALSE(eventually([&] { return !manager_->has_actor(id); }, 300ms));
  // Makes 61 minutes in all, which is past the idle time; the clock is moved by hand, so the test
  // does not wait for it.
  clock_->advance(2min);
  ASSERT_TRUE(eventually([&] { return !manager_->has_actor(id); }));
  EXPECT_EQ(record(id).status, protocol::AgentStatus::kClosed);
  EXPECT_FALSE(testing::process_alive(testing::starts(claude_log_).at(0).pid));

  // The resumed session reports a result of its own (a repeated result id would be ignored).
  std::string again(kClaudeEcho);
  // Replaces four characters, the two of the id and its quotes, so that the new text has the same
  // length and nothing else in the script moves.
  again.replace(again.find("\"r1\""), 4, "\"r2\"");
  // The stream is a temporary that is closed at the end of this statement, so the whole script is
  // on disk before the send starts the program that reads it.
  std::ofstream(dir_.path() / "claude.script") << again;
  auto sent = send(id, "second", "m2");
  ASSERT_TRUE(sent) << sent.error().full();
  const bool second_turn = eventually([&] { return kinds<protocol::TurnSummary>(id).size() == 2; });
  if (!second_turn) std::cerr << testing::read_file(claude_log_) << "\n" << record(id).last_error.value_or("") << "\n";
  ASSERT_TRUE(second_turn);
  const auto started = testing::starts(claude_log_);
  ASSERT_EQ(started.size(), 2u);
  const auto& argv = started[1].argv;
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  // Has to stop the test if the flag is missing: the next line reads the argument behind it, which
  // would lie past the end.
  ASSERT_NE(resume, argv.end());
  EXPECT_EQ(*(resume + 1), "s-1");
  // The totals belong to the agent, not to the session or the program: the turn before the idle
  // stop and the one after it add up.
  EXPECT_EQ(record(id).usage.turns, 2u);
}


// Claude Code in a turn that takes a steered message and a model change, then ends.
constexpr std::string_view kClaudeSteered = R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect "type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
expect also this
expect "subtype":"set_model"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-2","response":{}}}
sleep 2
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":5}
expect-eof
)";

// The Codex app server taking over: it accepts the hand-off turn and waits.
constexpr std::string_view kCodexTakeOver = R"(
expect "method":"initialize"
send {"id":1,"result":{"userAgent":"fake"}}
expect "method":"initialized"
expect "method":"model/list"
send {"id":2,"result":{"data":[]}}
expect "method":"thread/start"
send {"id":3,"result":{"thread":{"id":"th-1"}}}
expect "method":"turn/start"
send {"id":4,"result":{"turn":{"id":"t1"}}}
expect-eof
)";

// Takes one agent through a steered message, a model change, a switch of provider, archive and
// delete. The steps build on each other, and the first program's script expects them in this
// order.
TEST_F(AgentsTest, QueueSteerModelSwitchAndDelete) {
  start(std::string(kClaudeSteered), std::string(kCodexTakeOver));
  auto made = create(create_request("work"));
  ASSERT_TRUE(made) << made.error().full();
  const std::string id = made->id;
  ASSERT_TRUE(eventually([&] { return record(id).status == protocol::AgentStatus::kRunning; }));

  // A busy Claude Code agent takes a new message into its turn.
  auto steered = send(id, "also this", "m2");
  ASSERT_TRUE(steered) << steered.error().full();
  // False is the sign of steering: the message went straight into the running turn, so there is
  // nothing to take back from the queue.
  EXPECT_FALSE(*steered);
  EXPECT_TRUE(record(id).queued.empty());
  auto gone = run(manager_->unqueue(id, "m2"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the message was already sent");
  EXPECT_TRUE(eventually([&] {
    auto lines = testing::stdin_lines(claude_log_);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("also this") != l.npos; });
  }));

  // Model: the check refuses nonsense; a change adds one notice.
  auto bad = run(manager_->set_model(id, std::string("-x"), std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid provider model");
  ASSERT_TRUE(run(manager_->set_model(id, std::string("opus"), std::nullopt)));
  // Setting the same model again succeeds but adds no second notice, as the count below shows.
  ASSERT_TRUE(run(manager_->set_model(id, std::string("opus"), std::nullopt)));
  auto notices = kinds<protocol::item::Notice>(id);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "model_changed");
  EXPECT_EQ(notices[0].text, "opus");

  // Switching while busy waits for the turn's end unless asked to interrupt it.
  auto same = run(manager_->switch_provider(id, protocol::ProviderId::claude(), std::nullopt, std::nullopt, false));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "same provider: change the model instead");
  // After the model change the script waits two seconds before its result, which keeps the turn
  // open for this request and the check that the provider has not changed yet.
  auto later = run(manager_->switch_provider(id, protocol::ProviderId::codex(), std::nullopt, std::nullopt, false));
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  EXPECT_EQ(record(id).provider, protocol::ProviderId::claude());
  // The program ends its turn on its own; the waiting switch runs then.
  const bool switched = eventually([&] { return record(id).provider == protocol::ProviderId::codex(); });
  if (!switched) std::cerr << testing::read_file(claude_log_) << "\n" << record(id).last_error.value_or("") << "\n";
  ASSERT_TRUE(switched);
  // Running again without a new message from the user: the switch itself starts a hand-off turn in
  // the new program.
  ASSERT_TRUE(eventually([&] { return record(id).status == protocol::AgentStatus::kRunning; }));
  notices = kinds<protocol::item::Notice>(id);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].code, "provider_changed");
  // Old provider, arrow, new provider, then the model; "default" stands there because the switch
  // named none.
  EXPECT_EQ(notices[1].text, "claude \xE2\x86\x92 codex \xC2\xB7 default");
  // All three texts must be in the same line of input: the request that starts the turn carries
  // both the instruction and the conversation so far, with the first user message in it.
  ASSERT_TRUE(eventually([&] {
    auto lines = testing::stdin_lines(codex_log_);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("turn/start") != l.npos && l.find("You are taking over this conversation") != l.npos &&
             l.find("[user] work") != l.npos;
    });
  }));
  EXPECT_FALSE(testing::process_alive(testing::starts(claude_log_).at(0).pid));

  // Archive stops the agent; delete removes it and its program.
  ASSERT_TRUE(run(manager_->archive(id, true)));
  // Checked without polling: when the archive of a running agent returns, its actor is already
  // gone from the map.
  EXPECT_FALSE(manager_->has_actor(id));
  EXPECT_TRUE(record(id).archived_at);
  ASSERT_TRUE(run(manager_->delete_agent(id)));
  EXPECT_FALSE(manager_->get_record(id));
  // The second program must be gone as well. With the earlier check on the first one, no process
  // of either provider is left over.
  EXPECT_FALSE(testing::process_alive(testing::starts(codex_log_).at(0).pid));
}

// What the owner's answers and edits leave in the audit log: each answer the agent took, a
// change of mode as it was asked for (before the agent is looked up), a deletion; never an
// answer that was refused.
TEST_F(AgentsTest, TakenAnswersModeChangesAndDeletionsAreAudited) {
  start(claude_turn_then_wait());
  auto made = create(create_request("list the files"));
  ASSERT_TRUE(made) << made.error().full();
  const std::string id = made->id;
  // Fails before any actor is reached, and must be absent from the audit rows compared below.
  EXPECT_FALSE(run(manager_->respond("nope", "p1", std::nullopt, protocol::decision::Allow{}))) << "no such agent";
  const std::pair<const char*, protocol::PermissionDecision> answers[] = {{"p1", protocol::decision::Allow{}},
                                                                         {"p2", protocol::decision::Deny{}}};
  for (const auto& [request, decision] : answers) {
    ASSERT_TRUE(eventually([&] {
      auto a = record(id).attention;
      return a && a->request_id == request;
    })) << request;
    EXPECT_FALSE(run(manager_->respond(id, request, "0000", protocol::decision::Allow{}))) << "a stale digest";
    // The digest is read again for each request, as p1 and p2 have their own; the refused attempt
    // just before has not changed it.
    ASSERT_TRUE(run(manager_->respond(id, request, record(id).attention->digest, decision)));
  }
  // Fails for want of the agent and is audited all the same, whereas the answer to that same
  // unknown agent is not.
  EXPECT_FALSE(run(manager_->set_mode("nope", protocol::AccessMode::kFull)));
  ASSERT_TRUE(run(manager_->delete_agent("gone")));
  // In SQL `||` joins strings, and ordering by rowid gives the order of writing. The filter keeps
  // other audit rows out, so exactly four remain: two taken answers, the mode change and the
  // deletion.
  EXPECT_EQ(store::testing::strings(store_, "SELECT action || ' ' || detail FROM audit_log WHERE action IN "
                                            "('permission.respond', 'agent.set_mode', 'agent.delete') ORDER BY rowid"),
            (std::vector<std::string>{"permission.respond " + id + " p1 allow", "permission.respond " + id + " p2 deny",
                                      "agent.set_mode nope full", "agent.delete gone"}));
}

// Claude Code in the middle of a turn that it never ends by itself.
constexpr std::string_view kClaudeBusy = R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect "type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"busy"}}}
expect-eof
)";

// The stop closes every agent at work, of either program, in the store.
TEST_F(AgentsTest, TheStopClosesEveryAgentAtWork) {
  // Two agents of one program and one of the other, so the stop has to get through several actors
  // in turn.
  start(std::string(kClaudeBusy), std::string(kCodexTakeOver));
  std::vector<std::string> ids;
  for (const auto& [codex, request] : {std::pair{false, "c1"}, std::pair{false, "c2"}, std::pair{true, "c3"}}) {
    auto asked = create_request("work", request);
    if (codex) asked.spec.provider = protocol::ProviderId::codex();
    auto made = create(asked);
    ASSERT_TRUE(made) << made.error().full();
    ids.push_back(made->id);
    // Each agent is waited for before the next is made, so that the stop meets three turns under
    // way and not programs still starting.
    ASSERT_TRUE(eventually([&] { return record(ids.back()).status == protocol::AgentStatus::kRunning; })) << request;
  }
  run([](std::shared_ptr<AgentManager> m) -> Task<bool> {
    co_await m->stop_all();
    co_return true;
  }(manager_));
  // Read without polling: the closed status must be in the store when the stop returns, as the
  // daemon may exit right afterwards.
  for (const std::string& id : ids) EXPECT_EQ(record(id).status, protocol::AgentStatus::kClosed) << id;
}

// An ACP agent through one turn with a permission request.
constexpr std::string_view kAcpTurn = R"(
expect "method":"initialize"
send {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"fake"},"agentCapabilities":{}}}
expect "method":"session/new"
send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}}
expect "method":"session/prompt"
send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}}}}
send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}}}}
send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"tool_call","toolCallId":"call-1","title":"List","kind":"execute","status":"pending","rawInput":{"command":["ls"]}}}}
send {"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"call-1"},"options":[{"optionId":"yes","name":"Allow","kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"}]}}
expect "id":7,"jsonrpc":"2.0","result":\{"outcome":\{"optionId":"yes"
send {"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":5}}}
expect-eof
)";

TEST_F(AgentsTest, AcpTurnWithAnAnsweredRequest) {
  start("", "", std::string(kAcpTurn));
  auto request = acp_request("hello", "acp1");
  auto made = create(request);
  ASSERT_TRUE(made) << made.error().full();
  const std::string id = made->id;
  ASSERT_TRUE(eventually([&] { return record(id).attention.has_value(); }));
  const auto attention = *record(id).attention;
  // The allow has to be turned into one of the options the program offered. The script goes on
  // only for the option "yes", so a wrong mapping would leave the turn open and fail the wait
  // below.
  ASSERT_TRUE(run(manager_->respond(id, attention.request_id, attention.digest, protocol::decision::Allow{})));
  ASSERT_TRUE(eventually([&] { return !kinds<protocol::TurnSummary>(id).empty(); }));
  const auto turn = kinds<protocol::TurnSummary>(id).front();
  EXPECT_EQ(turn.outcome, protocol::TurnOutcome::kCompleted);
  EXPECT_EQ(turn.input_tokens, 10u);
  EXPECT_EQ(turn.output_tokens, 5u);
  EXPECT_EQ(record(id).status, protocol::AgentStatus::kIdle);
  const auto texts = kinds<protocol::item::AssistantMessage>(id);
  ASSERT_FALSE(texts.empty());
  // The program sent "Hel" and "lo" as separate chunks; they must end up joined in one message
  // item.
  EXPECT_EQ(texts.front().text, "Hello");
}


// An ACP agent whose first turn never ends: later messages stay queued.
constexpr std::string_view kAcpBusy = R"(
expect "method":"initialize"
send {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"fake"},"agentCapabilities":{}}}
expect "method":"session/new"
send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}}
expect "method":"session/prompt"
expect-eof
)";

// The first prompt is in the running turn and does not count as queued, so the whole bound is free
// for the messages sent here.
TEST_F(AgentsTest, AnAgentsQueueHoldsAtMostItsBoundInMessagesAndText) {
  start("", "", std::string(kAcpBusy));
  auto request = acp_request("hello", "acp1");
  auto made = create(request);
  ASSERT_TRUE(made) << made.error().full();
  const std::string id = made->id;
  ASSERT_TRUE(eventually([&] { return record(id).status == protocol::AgentStatus::kRunning; }));
  const std::string full =
      "the agent's queue is full (64 messages or 512 KiB of text at most); wait until it takes them or remove some";

  // Fills the queue to its last place. Each reply must be true, meaning that the message waits.
  for (std::size_t i = 0; i < kMaxQueuedMessages; ++i) {
    auto queued = send(id, "more " + std::to_string(i), "q" + std::to_string(i));
    ASSERT_TRUE(queued) << i << ": " << queued.error().full();
    EXPECT_TRUE(*queued);
  }
  auto refused = send(id, "one too many", "q-last");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), full);
  EXPECT_EQ(record(id).queued.size(), kMaxQueuedMessages);

  // Room in messages, not in text: the bytes already queued count.
  ASSERT_TRUE(run(manager_->unqueue(id, "q0")));
  ASSERT_TRUE(run(manager_->unqueue(id, "q1")));
  std::size_t queued_bytes = 0;
  for (const auto& m : record(id).queued) queued_bytes += m.text.size();
  // One byte too many. The 62 messages left, "more 2" to "more 63", take 8 × 6 + 54 × 7 = 426
  // bytes, so with a bound of 512 KiB 523,863 bytes are refused and 523,862 fit.
  auto too_long = send(id, std::string(kMaxQueuedBytes - queued_bytes + 1, 'x'), "big");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), full);
  // Exactly at the bound is accepted. It uses the id of the refused message, so a refusal must not
  // leave that id marked as taken.
  auto fits = send(id, std::string(kMaxQueuedBytes - queued_bytes, 'x'), "big");
  ASSERT_TRUE(fits) << fits.error().full();
  EXPECT_EQ(record(id).queued.size(), kMaxQueuedMessages - 1);
}

// The bound is on what waits: a message longer than the whole bound still goes to an idle
// agent, and into a busy agent's empty queue; only what would queue behind it is refused.
TEST_F(AgentsTest, AMessageLongerThanTheQueueBoundIsTakenWhenNothingWaits) {
  const std::string full =
      "the agent's queue is full (64 messages or 512 KiB of text at most); wait until it takes them or remove some";
  // 600 KiB against a bound of 512 KiB, so this one message is over the limit by itself.
  const std::string long_text(600 * 1024, 'p');
  start(std::string(kClaudeEcho), "", std::string(kAcpBusy));
  auto idle = create(create_request("", "idle1"));
  ASSERT_TRUE(idle) << idle.error().full();
  auto taken = send(idle->id, long_text, "long1");
  ASSERT_TRUE(taken) << taken.error().full();
  // The idle agent takes the text into a turn at once, so the bound on waiting text does not apply
  // to it.
  EXPECT_FALSE(*taken);
  ASSERT_TRUE(eventually([&] { return !kinds<protocol::TurnSummary>(idle->id).empty(); }));
  auto lines = testing::stdin_lines(claude_log_);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(long_text) != l.npos; }))
      << "the program got the whole text";

  auto request = acp_request("hello", "acp1");
  auto busy = create(request);
  ASSERT_TRUE(busy) << busy.error().full();
  ASSERT_TRUE(eventually([&] { return record(busy->id).status == protocol::AgentStatus::kRunning; }));
  auto queued = send(busy->id, long_text, "long2");
  ASSERT_TRUE(queued) << queued.error().full();
  // The agent is busy but its queue is empty, so the message is let in; refusing it would mean
  // that it could never be sent while a turn runs.
  EXPECT_TRUE(*queued);
  // Eight bytes are refused here because the text already waiting is over the bound, not because
  // of their own length.
  auto behind = send(busy->id, "and this", "short");
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().message(), full);
  EXPECT_EQ(record(busy->id).queued.size(), 1u);
}

// Claude Code that takes a turn and then never answers the control request that follows.
constexpr std::string_view kClaudeDeafToControl = R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect "type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
expect "subtype":"set_permission_mode"
sleep 300
)";

// The hard case for the stop: the actor is held by a request of its own and cannot get to the stop
// command, so the limit has to end things from outside.
TEST_F(AgentsTest, TheStopKeepsItsLimitWhileAnActorWaitsForAProgramThatDoesNotAnswer) {
  start(std::string(kClaudeDeafToControl));
  auto made = create(create_request("work"));
  ASSERT_TRUE(made) << made.error().full();
  const std::string id = made->id;
  ASSERT_TRUE(eventually([&] { return record(id).status == protocol::AgentStatus::kRunning; }));
  // Spawned and not awaited, because the mode change does not return while the program stays
  // silent and the test has to go on to the stop.
  boost::asio::co_spawn(io_, manager_->set_mode(id, protocol::AccessMode::kAuto), boost::asio::detached);
  // The request must have reached the program before the stop is called; otherwise the actor might
  // still be free, and the stop would take the ordinary way.
  ASSERT_TRUE(eventually([&] {
    auto lines = testing::stdin_lines(claude_log_);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("set_permission_mode") != l.npos; });
  }));
  // The control request would hold the actor 90 s; the stop ends within its limit, the program with it.
  run(manager_->stop_all(1s), 30s);
  // The script would sleep for 300 seconds, so a program gone within five was ended by the stop
  // and did not finish by itself.
  EXPECT_TRUE(eventually([&] { return !testing::process_alive(testing::starts(claude_log_).at(0).pid); }, 5s));
}

}  // namespace
}  // namespace yw::daemon::agents

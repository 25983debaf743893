/*
 * Tests how an AgentActor turns streamed text and program events into timeline items, published
 * deltas and its stored record, with neither its loop nor a program running. A probe, which the
 * actor names as a friend, calls the private handlers directly. The fixture creates an agent in
 * the store and builds one more actor over that record, so each call acts at once and its result
 * is read back from the store, the hub or the actor's summary. Flush times follow the fixture's
 * clock, so a test must advance it and then ask for the flush itself.
 */
#include "daemon/agents/actor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/text.hpp"
#include "daemon/agents/manager_actors.hpp"
#include "daemon/agents/test_support.hpp"
#include "protocol/event.hpp"

namespace yw::daemon::agents {

// Drives one actor's output and event handling without a program behind it.
struct ActorProbe {
  explicit ActorProbe(std::unique_ptr<AgentActor> actor) : actor(std::move(actor)) {}
  std::unique_ptr<AgentActor> actor;

  void delta(const std::string& key, std::string_view chunk, bool thinking = false) {
    actor->text_delta(key, thinking, chunk);
  }
  // Stands in for the loop's timer: it flushes only when a flush is scheduled and the clock has
  // reached it, so calling it early changes nothing.
  void flush_if_due() {
    if (actor->flush_at_ && actor->clock_->now() >= *actor->flush_at_) actor->flush_text();
  }
  bool flush_pending() const { return actor->flush_at_.has_value(); }
  void close(const std::string& key, std::optional<std::string> text) { actor->close_block(key, false, std::move(text)); }
  // The handler takes its event by reference and this function returns the task without awaiting
  // it, so the parameter would be gone while the task still runs. The event is therefore kept in a
  // member, which also means that one event must finish before the next is passed in.
  Task<void> event(agent::ProviderEvent e) {
    pending = std::move(e);
    return actor->handle_provider_event(pending);
  }
  agent::ProviderEvent pending;
  const protocol::AgentSummary& summary() const { return actor->summary_; }
  protocol::UsageTotals& usage() { return actor->summary_.usage; }
  const std::string& work_id() const { return actor->baseline_.work_id; }
  // Sets both the owner's limit and the mode in force, so a test starts with the two equal.
  void set_owner_mode(protocol::AccessMode mode) { actor->owner_mode_ = actor->summary_.mode = mode; }
};

namespace {

using namespace std::chrono_literals;
using testing::AgentsTest;

class ActorTest : public AgentsTest {
 protected:
  // The agent is made through the normal create path, so a stored row exists for the actor to
  // load. The actor's run() is never called here: nothing reads the mailbox, and the state changes
  // only through the probe.
  ActorTest() {
    start("");
    auto made = create(create_request("", "a1"));
    id_ = made->id;
    auto [sender, receiver] = make_mailbox<AgentCommand>(kCommandRoom);
    sender_ = sender;
    probe_ = std::make_unique<ActorProbe>(std::make_unique<AgentActor>(AgentActor::Start{
        .shared = state_, .stored = **store_.get_agent(id_), .commands = std::move(receiver), .max_seq = 0,
        .baseline = std::nullopt}));
  }

  // The text deltas published so far.
  std::vector<protocol::Event::TextDelta> deltas(Hub::Subscription& subscription) {
    // The subscription is passed as an argument because a coroutine keeps its parameters in its
    // own frame, while captures would live in the temporary lambda object.
    return run([](Hub::Subscription& subscription) -> Task<std::vector<protocol::Event::TextDelta>> {
      using namespace boost::asio::experimental::awaitable_operators;
      std::vector<protocol::Event::TextDelta> found;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // Reads until 100 ms pass without an event. This timer runs on real time, not on the clock
      // the tests advance, and it starts again after each event. What is read is consumed, so a
      // second call returns only newer deltas.
      for (;;) {
        timer.expires_after(100ms);
        auto got = co_await (subscription.receive() || timer.async_wait(boost::asio::use_awaitable));
        if (got.index() != 0) break;  // the alternatives are flattened: 0 is an item
        auto* item = &std::get<0>(got);
        if (const auto* d = std::get_if<protocol::Event::TextDelta>(&item->event->body)) found.push_back(*d);
      }
      co_return found;
    }(subscription));
  }

  // The item must exist: both dereferences, of the store's result and of the item in it, are
  // unchecked.
  protocol::TimelineItem item(const std::string& item_id) { return **store_.get_timeline_item(id_, item_id); }

  std::string id_;
  CommandSender sender_;
  std::unique_ptr<ActorProbe> probe_;
};

// Offsets count the text already sent for the block: "Hel" goes out at offset 0, and the later
// chunks are joined into one delta at offset 3.
TEST_F(ActorTest, StreamedTextIsCoalescedEverySixtyMilliseconds) {
  auto subscription = state_->hub.subscribe();
  probe_->delta("k", "Hel");  // the first chunk after a quiet spell goes out at once
  clock_->advance(10ms);
  probe_->delta("k", "lo");
  probe_->delta("k", " you");
  EXPECT_TRUE(probe_->flush_pending()) << "no write 10 ms after a flush";
  // 10 ms and 50 ms make exactly the 60 ms of kFlushEvery, so this also checks that a flush is due
  // at its deadline and not just after it.
  clock_->advance(50ms);
  probe_->flush_if_due();
  EXPECT_FALSE(probe_->flush_pending());
  auto got = deltas(subscription);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].offset, 0u);
  EXPECT_EQ(got[0].delta, "Hel");
  EXPECT_EQ(got[1].offset, 3u);
  EXPECT_EQ(got[1].delta, "lo you");
  const auto stored = item(got[0].item_id);
  EXPECT_LT(stored.pos, got[0].seq) << "the block's empty item comes first";
  // A flush rewrites the same item: its pos stays where the block began, while its seq moves on to
  // that of the newest delta.
  EXPECT_EQ(stored.seq, got[1].seq);
  EXPECT_EQ(std::get<protocol::item::AssistantMessage>(stored.kind).text, "Hello you");
  EXPECT_TRUE(got[0].item_id.starts_with("msg-"));

  // Two blocks flushed together take consecutive numbers.
  clock_->advance(100ms);
  // After the quiet spell only this chunk goes out at once. It counts as a flush for the whole
  // actor, so the first chunk of "b" already has to wait.
  probe_->delta("a", "x");
  probe_->delta("b", "y", true);
  clock_->advance(10ms);
  probe_->delta("a", "x");
  probe_->delta("b", "y", true);
  clock_->advance(60ms);
  probe_->flush_if_due();
  got = deltas(subscription);
  // One delta for the immediate "x", then one for each block, with the two chunks of "b" joined.
  // Blocks sit in an unordered map, so the test checks that the numbers are consecutive and not
  // which block comes first.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].seq, got[1].seq + 1);
}

// Two halves of 131072 bytes fill the cap of 262144 exactly. The first is stored at once and the
// second is still pending when the third arrives, so a check of the stored text alone would let
// the third in.
TEST_F(ActorTest, StreamedBlockStopsAtTheCapCountingPendingText) {
  const std::string half(kTextCap / 2, 'a');
  probe_->delta("k", half);
  probe_->delta("k", half);           // pending, exactly at the cap
  probe_->delta("k", "over the cap");  // dropped although nothing pending was stored yet
  clock_->advance(60ms);
  probe_->flush_if_due();
  auto blocks = kinds<protocol::item::AssistantMessage>(id_);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text.size(), kTextCap);
  // A longer final text is stored cut, with the shared mark.
  probe_->close("k", std::string(kTextCap + 10, 'b'));
  blocks = kinds<protocol::item::AssistantMessage>(id_);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text.size(), kTextCap);
  // The mark is counted within the cap: the text is cut far enough that text and mark together are
  // kTextCap bytes.
  EXPECT_TRUE(blocks[0].text.ends_with(timeline::kTruncatedMarker));
  EXPECT_FALSE(blocks[0].streaming);
}

// A final text may come with no delta before it. Blank text leaves no item; real text makes one
// that is written once, so pos and seq are equal. The preview folds each run of white space into
// one space.
TEST_F(ActorTest, ClosingABlockThatNeverOpened) {
  probe_->close("none", std::string(" \n "));
  EXPECT_TRUE(items(id_).empty());
  probe_->close("none", std::string("Two\n\n   words"));
  auto all = items(id_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].pos, all[0].seq);
  EXPECT_EQ(record(id_).preview, "Two words");
}

TEST_F(ActorTest, PermissionDigestIgnoresKeyOrderButNotValues) {
  auto request = [](std::string_view input) {
    protocol::PermissionItem p;
    p.tool_name = "Bash";
    p.input = *json::parse(input);
    return permission_digest(p);
  };
  const std::string base = request(R"({"command":"ls","cwd":"/w"})");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(request(R"({"cwd":"/w","command":"ls"})"), base);
  // A single trailing space inside a value must change the digest; only the order of the keys is
  // levelled out.
  EXPECT_NE(request(R"({"command":"ls ","cwd":"/w"})"), base);
}

TEST_F(ActorTest, EventsOfTheProgram) {
  namespace ev = agent::event;
  // Attention shows the oldest request; a shell request's title is its command.
  auto permission = [](std::string id, std::optional<std::string> command, std::size_t options) {
    // A command gives the request a shell detail, and a nonzero option count turns it into a
    // question with that many empty options.
    protocol::PermissionItem p;
    p.request_id = std::move(id);
    p.tool_name = "Bash";
    p.title = "Run a command";
    if (command) p.detail = protocol::tool::Shell{.command = *command};
    if (options) {
      protocol::Question q{.question = "Which?"};
      q.options.resize(options);
      p.kind = protocol::PermissionKind::kQuestion;
      p.questions.push_back(std::move(q));
    }
    return ev::PermissionRequested{std::move(p)};
  };
  run(probe_->event(permission("r1", "make test", 0)));
  run(probe_->event(permission("r2", std::nullopt, 3)));
  auto attention = *record(id_).attention;
  EXPECT_EQ(attention.request_id, "r1");
  EXPECT_EQ(attention.title, "make test");
  EXPECT_EQ(attention.command_len, 9u);
  EXPECT_EQ(record(id_).status, protocol::AgentStatus::kNeedsInput);
  // Settling the oldest request moves the attention on to the next one still waiting; the status
  // leaves kNeedsInput only when none is left.
  run(probe_->event(ev::RequestResolved{"r1"}));
  attention = *record(id_).attention;
  EXPECT_EQ(attention.request_id, "r2");
  EXPECT_EQ(attention.option_count, 3u);
  run(probe_->event(ev::RequestResolved{"r2"}));
  EXPECT_FALSE(record(id_).attention);
  EXPECT_EQ(record(id_).status, protocol::AgentStatus::kRunning);

  // The program may lower its mode but never raise it above the owner's choice.
  probe_->set_owner_mode(protocol::AccessMode::kAsk);
  // kFull is above the owner's kAsk, so the event leaves the mode as it was; kReadOnly is below it
  // and is taken.
  run(probe_->event(ev::ModeChanged{protocol::AccessMode::kFull}));
  EXPECT_EQ(record(id_).mode, protocol::AccessMode::kAsk);
  run(probe_->event(ev::ModeChanged{protocol::AccessMode::kReadOnly}));
  EXPECT_EQ(record(id_).mode, protocol::AccessMode::kReadOnly);

  // Background tasks: the mapped end states and their notices.
  struct Case {
    std::string status;
    std::string mapped;
    std::string code;
  } cases[] = {{"completed", "completed", "background_done"},
               {"killed", "stopped", "background_stopped"},
               {"boom", "failed", "background_failed"}};
  for (const auto& c : cases) {
    const std::string task = "t-" + c.status;
    // Each round lists only its own task. The ended task is then looked up by id, since it stays
    // in the summary with its end state and time.
    run(probe_->event(ev::BackgroundTasksChanged{{{.task_id = task, .description = "serve", .kind = "shell"}}}));
    run(probe_->event(ev::BackgroundTaskEnded{.task_id = task, .status = c.status, .summary = "done", .output_path = {}}));
    const auto tasks = probe_->summary().background;
    auto found = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.id == task; });
    ASSERT_NE(found, tasks.end());
    EXPECT_EQ(found->status, c.mapped);
    EXPECT_TRUE(found->ended_at);
    auto notices = kinds<protocol::item::Notice>(id_);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().code, c.code);
    // The notice carries the description from the listing, "serve", and not the summary "done"
    // from the end event.
    EXPECT_EQ(notices.back().text, "serve");
  }
  // A task that was never listed.
  run(probe_->event(ev::BackgroundTaskEnded{.task_id = "x", .status = "completed", .summary = "built", .output_path = {}}));
  // With no listing to draw on, the entry takes its description from the end event's summary, and
  // its kind and start time get the fallbacks "other" and 0.
  const auto last = probe_->summary().background.back();
  EXPECT_EQ(last.kind, "other");
  EXPECT_EQ(last.started_at, 0);
  EXPECT_EQ(last.description, "built");
}

// Codex and ACP agents number their requests afresh in every process: a request id that comes
// again after the earlier request was settled is a request of its own.
TEST_F(ActorTest, ARequestIdThatComesAgainGetsAnItemOfItsOwn) {
  namespace ev = agent::event;
  // Every request made here has the same id, so only the command and title tell the two apart.
  auto permission = [](std::string command) {
    protocol::PermissionItem p;
    p.request_id = "codex-1234abcd-0";
    p.tool_name = "commandExecution";
    p.title = command;
    p.detail = protocol::tool::Shell{.command = std::move(command)};
    return ev::PermissionRequested{std::move(p)};
  };
  auto asks = [&] {
    std::vector<protocol::TimelineItem> found;
    for (auto& item : items(id_))
      if (std::holds_alternative<protocol::PermissionItem>(item.kind)) found.push_back(std::move(item));
    return found;
  };
  run(probe_->event(permission("ls")));
  // Told again while it waits, it is the same request.
  run(probe_->event(permission("ls")));
  // While the request is open, its id leads back to the item it already has, so the repeat adds
  // none.
  ASSERT_EQ(asks().size(), 1u);
  EXPECT_EQ(asks()[0].id, "perm-codex-1234abcd-0");
  run(probe_->event(ev::RequestResolved{"codex-1234abcd-0"}));

  run(probe_->event(permission("rm a.txt")));
  auto both = asks();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].id, "perm-codex-1234abcd-0");
  // The plain "perm-" id belongs to the settled item. Using it again would overwrite the record of
  // the first answer.
  EXPECT_NE(both[1].id, both[0].id);
  EXPECT_GT(both[1].pos, both[0].pos);
  const auto& first = std::get<protocol::PermissionItem>(both[0].kind);
  const auto& second = std::get<protocol::PermissionItem>(both[1].kind);
  EXPECT_EQ(first.title, "ls");
  EXPECT_TRUE(first.resolution);
  EXPECT_EQ(second.title, "rm a.txt");
  EXPECT_FALSE(second.resolution);
  // The attention names the program's request id, not the item's id, even when the item had to
  // take a different one.
  EXPECT_EQ(record(id_).attention->request_id, "codex-1234abcd-0");
  // The answer settles the new request's item; the earlier one keeps its own.
  run(probe_->event(ev::RequestResolved{"codex-1234abcd-0"}));
  both = asks();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(std::get<protocol::PermissionItem>(both[1].kind).resolution);
  EXPECT_EQ(std::get<protocol::PermissionItem>(both[0].kind).title, "ls");
}

TEST_F(ActorTest, ATurnEndAddsItsUsageWithoutOverflowAndRecordsItsSummary) {
  namespace ev = agent::event;
  // The total starts 5 below the largest 64-bit value, so adding 100 would wrap round to 94; it
  // must stop at the maximum instead.
  probe_->usage() = protocol::UsageTotals{.input_tokens = 18446744073709551610u, .turns = 2};
  run(probe_->event(ev::TurnStarted{}));
  run(probe_->event(ev::TurnEnded{protocol::TurnSummary{.outcome = protocol::TurnOutcome::kFailed,
                                                        .input_tokens = 100,
                                                        .output_tokens = 7,
                                                        .error = "rate limited"}}));
  const protocol::UsageTotals usage = record(id_).usage;
  EXPECT_EQ(usage.input_tokens, 18446744073709551615u);
  EXPECT_EQ(usage.output_tokens, 7u);
  EXPECT_EQ(usage.turns, 3u);
  EXPECT_EQ(usage.input_unknown_turns, 2u);  // the earlier turns were not counted
  // This turn reports no cost either, so it joins the two earlier ones: 2 + 1 = 3.
  EXPECT_EQ(usage.cost_unknown_turns, 3u);
  EXPECT_EQ(record(id_).status, protocol::AgentStatus::kError);
  const auto turns = kinds<protocol::TurnSummary>(id_);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].error, "rate limited");
  EXPECT_FALSE(turns[0].continues);
  // The stored summary carries the work id of the actor's baseline, which ties the turn to its
  // file changes.
  EXPECT_EQ(turns[0].files_work_id, probe_->work_id());
}

TEST_F(ActorTest, StoreFailureStopsWork) {
  // The row is gone: the next save is a storage failure and nothing more is written.
  ASSERT_TRUE(store_.delete_agent(id_));
  run(probe_->event(agent::event::Notice{.code = "x", .text = "first", .level = protocol::NoticeLevel::kInfo}));
  run(probe_->event(agent::event::SessionStarted{.session_ref = "s", .model = std::nullopt}));
  EXPECT_EQ(probe_->summary().status, protocol::AgentStatus::kError);
  // Counted after the failure, so the comparison holds whether or not the first notice was stored.
  const auto before = items(id_).size();
  run(probe_->event(agent::event::Notice{.code = "x", .text = "second", .level = protocol::NoticeLevel::kInfo}));
  EXPECT_EQ(items(id_).size(), before) << "events after the failure are dropped";
}

}  // namespace
}  // namespace yw::daemon::agents

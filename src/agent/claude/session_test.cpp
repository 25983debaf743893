/*
 * Tests the session at three levels: the command line and decision replies as plain values,
 * control requests on a hand-made session whose answers the test supplies, and whole sessions run
 * against a scripted child through Provider. The asynchronous tests run coroutines on the
 * fixture's io_context under a time limit and bring their results back as text. Events are turned
 * into short descriptions, so a test compares the order and content of a session in one list.
 */
#include "agent/claude/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>
#include <thread>

#include "agent/claude/control.hpp"
#include "agent/claude/permissions.hpp"
#include "agent/claude/test_support.hpp"

namespace yw::agent::claude {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::AccessMode;
using testing::describe;
using testing::drain;
using testing::FakeClaude;
using testing::run_within;
using Lines = std::vector<std::string>;

// Suspends only the calling coroutine; the io_context goes on serving the others, which the
// polling loops below depend on.
Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Takes events until one described as starting with `prefix`; all of them are kept.
Task<bool> until(EventReceiver& events, Lines& seen, std::string_view prefix) {
  // The loop ends with false when the channel closes first. An empty prefix matches whatever comes
  // next, so at most one event is taken then.
  while (auto e = co_await events.next()) {
    seen.push_back(describe(*e));
    if (seen.back().starts_with(prefix)) co_return true;
  }
  co_return false;
}

// Written out here instead of being taken from command_line, so that a change to the words there
// shows up as a failure.
const Lines kFixedWords = {"-p",
                           "--output-format",
                           "stream-json",
                           "--input-format",
                           "stream-json",
                           "--verbose",
                           "--permission-prompt-tool",
                           "stdio",
                           "--include-partial-messages",
                           "--setting-sources",
                           "user,project,local",
                           "--allow-dangerously-skip-permissions"};

Lines with_fixed(const Lines& rest) {
  Lines all = kFixedWords;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

TEST(ClaudeCommandLine, WordsInTheirOrder) {
  StartOptions mcp;
  mcp.mode = AccessMode::kReadOnly;
  // The server and its tool appear in the wanted words twice: in the JSON configuration, and
  // joined as "mcp__computer__apps" in the list of allowed tools.
  mcp.mcp_servers = {McpServerSpec{.name = "computer", .command = "/bin/yw", .args = {"mcp"}, .tools = {"apps"}}};
  mcp.questions_disallowed = true;
  StartOptions everything;
  everything.mode = AccessMode::kAuto;
  everything.model = "opus";
  everything.effort = "high";
  // Present but empty, which must still produce the flag and an empty word.
  everything.system_prompt = "";
  // A resumed session must not also get "--session-id", so "new-id" is absent from the words
  // wanted for this case.
  everything.resume = "s-9";
  StartOptions full;
  full.mode = AccessMode::kFull;
  struct Case {
    std::string_view name;
    StartOptions options;
    Lines want;
  };
  const Case cases[] = {
      {"nothing optional", StartOptions{}, with_fixed({"--permission-mode", "default", "--session-id", "new-id"})},
      {"full access", full, with_fixed({"--permission-mode", "bypassPermissions", "--session-id", "new-id"})},
      {"MCP servers, then the refusal of questions",
       mcp,
       with_fixed({"--permission-mode", "plan", "--mcp-config",
                   R"({"mcpServers":{"computer":{"args":["mcp"],"command":"/bin/yw","type":"stdio"}}})",
                   "--allowedTools", "mcp__computer__apps", "--disallowedTools", "AskUserQuestion", "--session-id",
                   "new-id"})},
      {"model, effort, an empty system prompt and a resumed session",
       everything,
       with_fixed({"--permission-mode", "acceptEdits", "--model", "opus", "--effort", "high", "--append-system-prompt",
                   "", "--resume", "s-9"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_line(c.options, "new-id"), c.want);
  }
}

// The replies are compared as text, where the keys stand in alphabetical order, not in the order
// of insertion: the denial is built as behavior, message, interrupt, but is expected as behavior,
// interrupt, message.
TEST(ClaudeDecisionReply, EachDecisionInClaudeCodesForm) {
  namespace decision = protocol::decision;
  const ClaudePendingPermission plain{json::parse(R"({"command":"ls"})").value(), std::nullopt,
                                      protocol::PermissionKind::kTool};
  const ClaudePendingPermission suggested{json::parse(R"({"command":"ls"})").value(),
                                          json::parse(R"([{"type":"addRules"}])").value(),
                                          protocol::PermissionKind::kTool};
  // Two suggestions, of which only the first may return: the filter has to drop single entries and
  // not the whole list. The rule's own fields must come through intact.
  const ClaudePendingPermission mode_raising{
      json::parse(R"({"command":"ls"})").value(),
      json::parse(R"([{"type":"addRules","rules":[{"toolName":"Bash"}]},{"type":"setMode","mode":"acceptEdits"}])")
          .value(),
      protocol::PermissionKind::kTool};
  // Here the filter leaves nothing, so the reply must lack "updatedPermissions" rather than hold
  // an empty list.
  const ClaudePendingPermission only_mode{json::parse(R"({"command":"ls"})").value(),
                                          json::parse(R"([{"type":"setMode","mode":"bypassPermissions"}])").value(),
                                          protocol::PermissionKind::kTool};
  // The three elements cover a question with "allowOther", one without it, and a number, which has
  // to pass through unchanged.
  const ClaudePendingPermission asked{
      json::parse(R"({"questions":[{"question":"Q","allowOther":true},{"question":"R"},7]})").value(), std::nullopt,
      protocol::PermissionKind::kQuestion};
  // The null input must become an object that holds only "answers", even when no answer was given.
  const ClaudePendingPermission no_input{json::Value(), std::nullopt, protocol::PermissionKind::kQuestion};
  struct Case {
    std::string_view name;
    // A reference to one of the values above, which all outlive the table of cases.
    const ClaudePendingPermission& pending;
    protocol::PermissionDecision decision;
    std::string_view want;
  };
  const Case cases[] = {
      {"allow", plain, decision::Allow{}, R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
      {"remember without suggestions", plain, decision::Allow{true},
       R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
      {"remember with suggestions", suggested, decision::Allow{true},
       R"({"behavior":"allow","updatedInput":{"command":"ls"},"updatedPermissions":[{"type":"addRules"}]})"},
      {"remember keeps the rules, not a mode change", mode_raising, decision::Allow{true},
       R"({"behavior":"allow","updatedInput":{"command":"ls"},"updatedPermissions":[{"rules":[{"toolName":"Bash"}],"type":"addRules"}]})"},
      {"remember with only a mode change", only_mode, decision::Allow{true},
       R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
      {"suggestions without remember", suggested, decision::Allow{false},
       R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
      {"deny without message", plain, decision::Deny{},
       R"({"behavior":"deny","interrupt":false,"message":"The user denied this action."})"},
      {"deny with an empty message and interrupt", plain, decision::Deny{"", true},
       R"({"behavior":"deny","interrupt":true,"message":""})"},
      {"answers joined per question", asked,
       decision::Answer{decision::AnswerList{{"Q", "a"}, {"Q", "b"}, {"R", "c"}}},
       R"({"behavior":"allow","updatedInput":{"answers":{"Q":"a, b","R":"c"},"questions":[{"question":"Q"},{"question":"R"},7]}})"},
      {"answers without an input", no_input, decision::Answer{},
       R"({"behavior":"allow","updatedInput":{"answers":{}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_text(decision_reply(c.pending, c.decision)), c.want);
  }
}

// A session whose child takes every line and never answers: the test plays Claude Code's
// answers itself.
class ClaudeControlTest : public ::testing::Test {
 protected:
  ClaudeControlTest() {
    auto options = fake_.options("expect-eof\n");
    auto spawned = process::spawn(io_.get_executor(), options.program, {}, options.cwd, options.env);
    EXPECT_TRUE(spawned) << spawned.error().full();
    // The short limit keeps the timeout cases quick. This session is made without a start, so it
    // has no start gate and no reader takes the child's output.
    shared_ = std::make_shared<ClaudeShared>(channel_.sender, 300ms);
    session_ = std::make_shared<ClaudeSession>(spawned->process, shared_);
  }
  // The kill needs the io_context and the session, so it runs in the destructor's body, before the
  // members are destroyed.
  ~ClaudeControlTest() override { run_within(io_, 5000ms, session_->kill()); }

  // Sends one request, hands `answer` to the reader's routing once it is waiting, and gives
  // the request's result as text.
  std::string request_answered_by(std::string answer) {
    // The session and the text are parameters and not captures, because a coroutine copies its
    // parameters into its own frame, while captures live in the lambda object and may be gone when
    // it resumes.
    auto task = [](std::shared_ptr<ClaudeSession> session, std::string answer) -> Task<std::string> {
      // Polls until the request is registered; an answer delivered earlier would find no waiter.
      auto deliver = [](std::shared_ptr<ClaudeSession> session, std::string answer) -> Task<void> {
        while (session->shared->pending_controls.empty()) co_await pause(5ms);
        deliver_control_response(*session->shared, json::parse(answer).value());
      };
      // Spawned before the request is made, because the request below suspends this coroutine
      // until it is answered or times out.
      asio::co_spawn(co_await asio::this_coro::executor, deliver(session, std::move(answer)), [](std::exception_ptr) {});
      json::Value request = json::Object{{"subtype", "interrupt"}};
      auto got = co_await control_request(*session, std::move(request));
      // The prefix tells a returned value from an error, so a single string can be compared for
      // both.
      co_return got ? "value " + json::to_text(*got) : "error " + got.error().message();
    };
    // "(none)" stands for a run that gave no result, and matches none of the wanted texts.
    return run_within(io_, 5000ms, task(session_, std::move(answer))).value_or("(none)");
  }

  // Declared first and so destroyed last, after the session whose process was spawned on its
  // executor.
  asio::io_context io_;
  FakeClaude fake_;
  EventChannel channel_ = make_event_channel();
  std::shared_ptr<ClaudeShared> shared_;
  std::shared_ptr<ClaudeSession> session_;
};

// All cases share one session, so its requests are numbered yw-1 to yw-6 in the order of the
// table. Adding or moving a case means renumbering the ids in the answers that follow.
TEST_F(ClaudeControlTest, AnswersReachTheirRequest) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::string want;
  };
  // The last two cases carry an id that fits no waiting request, or a number in place of a string.
  // Both must end at the 300 ms limit, which the message shows as "0s".
  const Case cases[] = {
      {"success", R"({"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"a":1}}})",
       R"(value {"a":1})"},
      {"success without a value", R"({"type":"control_response","response":{"subtype":"success","request_id":"yw-2"}})",
       "value null"},
      {"error", R"({"type":"control_response","response":{"subtype":"error","request_id":"yw-3","error":"busy"}})",
       "error Claude Code rejected the request: busy"},
      {"error without text", R"({"type":"control_response","response":{"subtype":"oops","request_id":"yw-4","error":5}})",
       "error Claude Code rejected the request: unknown error"},
      {"another id", R"({"type":"control_response","response":{"subtype":"success","request_id":"yw-99"}})",
       "error Claude Code did not answer within 0s"},
      {"no id", R"({"type":"control_response","response":{"subtype":"success","request_id":6}})",
       "error Claude Code did not answer within 0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_answered_by(c.answer), c.want);
    // The entry has to be gone however the request ended, by an answer or by the timeout.
    EXPECT_TRUE(shared_->pending_controls.empty());
  }
  // A late answer to the request that timed out changes nothing.
  deliver_control_response(*shared_, json::parse(R"({"response":{"subtype":"success","request_id":"yw-6"}})").value());
  // The six cases used the numbers 1 to 6 and the late answer used none, so 7 comes next.
  EXPECT_EQ(shared_->next_request_id(), "yw-7");
}

TEST_F(ClaudeControlTest, EndOfOutputFailsEveryWaitingRequest) {
  auto task = [](std::shared_ptr<ClaudeSession> session) -> Task<Lines> {
    auto one = [](std::shared_ptr<ClaudeSession> session) -> Task<std::string> {
      json::Value request = json::Object{{"subtype", "stop_task"}, {"task_id", "b"}};
      auto got = co_await control_request(*session, std::move(request));
      co_return got ? "value" : got.error().message();
    };
    // Waits for both requests to be registered, so that one call has to fail more than one waiter.
    auto failer = [](std::shared_ptr<ClaudeSession> session) -> Task<void> {
      while (session->shared->pending_controls.size() < 2) co_await pause(5ms);
      fail_pending_controls(*session->shared, "provider process exited");
    };
    using namespace asio::experimental::awaitable_operators;
    asio::co_spawn(co_await asio::this_coro::executor, failer(session), [](std::exception_ptr) {});
    // These two calls only create the coroutines; neither runs until it is awaited.
    auto first = one(session);
    auto second = one(session);
    // The operator runs both at the same time. Awaiting them one after the other would never bring
    // two requests to wait together, and the failing coroutine would keep polling until the first
    // had timed out.
    auto both = co_await (std::move(first) && std::move(second));
    co_return Lines{std::get<0>(both), std::get<1>(both)};
  };
  // Raised from the fixture's 300 ms so that the timeout cannot come before the failure under
  // test.
  shared_->control_limit = 3000ms;
  EXPECT_EQ(run_within(io_, 5000ms, task(session_)),
            (Lines{"Claude Code rejected the request: provider process exited",
                   "Claude Code rejected the request: provider process exited"}));
}

TEST_F(ClaudeControlTest, RejectedModeChangeKeepsTheMode) {
  auto task = [](std::shared_ptr<ClaudeSession> session) -> Task<std::string> {
    // The answer can name yw-1 outright because each test gets a new fixture, and this is its
    // session's first request.
    auto refuse = [](std::shared_ptr<ClaudeSession> session) -> Task<void> {
      while (session->shared->pending_controls.empty()) co_await pause(5ms);
      deliver_control_response(
          *session->shared,
          json::parse(R"({"response":{"subtype":"error","request_id":"yw-1","error":"not now"}})").value());
    };
    asio::co_spawn(co_await asio::this_coro::executor, refuse(session), [](std::exception_ptr) {});
    auto got = co_await set_permission_mode(*session, AccessMode::kFull);
    co_return got ? "ok" : got.error().message();
  };
  EXPECT_EQ(run_within(io_, 5000ms, task(session_)), "Claude Code rejected the request: not now");
  // kAsk is what a fresh turn state holds, so finding it here shows that the refused kFull was not
  // stored.
  EXPECT_EQ(shared_->turn.access_mode, AccessMode::kAsk);
}

// Runs a complete session against a scripted child and returns everything its event channel gave,
// in order. The options choose the script, the body plays the user, and a body that waits for
// events adds them to the same list as the final collection.
class ClaudeScenarioTest : public ::testing::Test {
 protected:
  // Starts the session, runs `body` on it, then waits for the session's last event.
  Lines run(StartOptions options, std::function<Task<void>(Provider&, EventReceiver&, Lines&)> body,
            std::size_t room = kEventRoom) {
    // The channel's size can be chosen, so that a test can fill it with few events.
    auto channel = make_event_channel(room);
    auto task = [](StartOptions options, EventChannel channel,
                   std::function<Task<void>(Provider&, EventReceiver&, Lines&)> body) -> Task<Lines> {
      Lines seen;
      auto provider = co_await Provider::start(std::move(options), std::move(channel.sender));
      if (!provider) {
        // A failed start hands nothing to the actor: the channel ends without an event.
        seen.push_back("start failed: " + provider.error().full());
        co_await until(channel.receiver, seen, "");
        co_return seen;
      }
      co_await body(*provider, channel.receiver, seen);
      // Collects what the body left unread. A body that does not kill the session relies on the
      // script to bring it to its end.
      co_await until(channel.receiver, seen, "exited");
      co_return seen;
    };
    // A run without a result becomes an empty list, which fails the comparisons in the tests.
    return run_within(io_, 15000ms, task(std::move(options), std::move(channel), std::move(body))).value_or(Lines{});
  }

  asio::io_context io_;
  FakeClaude fake_;
};

TEST_F(ClaudeScenarioTest, TurnWithToolCallsAllowedAndDenied) {
  auto options = fake_.scenario("claude_turn.txt");
  options.resume = "s-1";
  // The stored total is the old process's: the resumed process counts from 0 again, so its
  // first result's whole total is this turn's cost.
  options.cost_baseline = protocol::ClaudeCostBaseline{.session_ref = "s-1", .total = 0.25, .results = {}};
  std::vector<std::string> answers;
  // The body captures the test's locals by reference; they stay valid because run returns only
  // after the coroutine has been driven on this thread's stack.
  auto body = [&](Provider& provider, EventReceiver& events, Lines& seen) -> Task<void> {
    auto sent = co_await provider.send("list the files", {});
    answers.push_back(sent ? "sent" : sent.error().full());
    // The id can be answered only once the request is in the table, and the event is the sign that
    // it is.
    co_await until(events, seen, "permission p1");
    auto allowed = co_await provider.answer("p1", protocol::decision::Allow{});
    answers.push_back(allowed ? "allowed" : allowed.error().full());
    // The first answer has erased the entry, so the same id must now be refused and not written
    // twice.
    auto again = co_await provider.answer("p1", protocol::decision::Allow{});
    answers.push_back(again ? "allowed again" : again.error().full());
    co_await until(events, seen, "permission p2");
    auto denied = co_await provider.answer("p2", protocol::decision::Deny{});
    answers.push_back(denied ? "denied" : denied.error().full());
  };
  // The first session event comes from the start and names no model, as the options set none; the
  // second brings the model along with the turn. The cost of 0.5 equals the reported total: taking
  // off the stored 0.25 would have given 0.25.
  EXPECT_EQ(run(std::move(options), body),
            (Lines{"models default opus", "session s-1", "session s-1 model=opus", "turn started",
                   "delta m1:0 Hel", "delta m1:0 lo", "text m1:0 [Hello]", "tool t1 Bash running",
                   "permission p1 tool Bash", "finished t1 completed output=a.txt detail", "tool t2 Bash running",
                   "permission p2 tool Bash", "finished t2 failed output=denied error=denied detail",
                   "baseline [s-1] total=0.5 results=1",
                   "turn ended completed ms=1500 in=100 out=20 cache_read=7 cache_write=3 cost=0.5", "exited"}));
  EXPECT_EQ(answers, (Lines{"sent", "allowed", "permission request is no longer pending", "denied"}));
  const Lines argv = fake_.argv();
  // Stops the test here if the list is too short, since the next line steps back two elements from
  // its end.
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(Lines(argv.end() - 2, argv.end()), (Lines{"--resume", "s-1"}));
}

TEST_F(ClaudeScenarioTest, ControlRequestsAndInterrupts) {
  Lines results;
  auto body = [&](Provider& provider, EventReceiver& events, Lines& seen) -> Task<void> {
    auto mode = co_await provider.set_mode(AccessMode::kFull);
    results.push_back(mode ? "mode set" : mode.error().full());
    // This refusal must leave the recorded model unchanged, and the session has to take the next
    // request as usual.
    auto refused = co_await provider.set_model("opus", std::nullopt);
    results.push_back(refused ? "model set" : refused.error().full());
    // The model is accepted, but the session was started without an effort, so "high" differs from
    // the running one and the result holds false.
    auto model = co_await provider.set_model("sonnet", "high");
    results.push_back(model ? (*model ? "model set" : "model set, effort at restart") : model.error().full());
    auto stopped = co_await provider.stop_task("b1");
    results.push_back(stopped ? "task stopped" : stopped.error().full());
    co_await provider.send("one", {});
    auto early = co_await provider.interrupt();  // before system init: only marked
    results.push_back(early ? "interrupt marked" : early.error().full());
    co_await until(events, seen, "turn ended");
    co_await provider.send("two", {});
    co_await until(events, seen, "turn started");
    // Waiting for "turn started" separates this case from the first: the turn has begun, so the
    // interrupt goes out as a request at once instead of being kept for later.
    auto late = co_await provider.interrupt();
    results.push_back(late ? "interrupted" : late.error().full());
    co_await until(events, seen, "turn ended");
    // The turn is over, so the call succeeds without sending a request.
    auto idle = co_await provider.interrupt();
    results.push_back(idle ? "nothing to interrupt" : idle.error().full());
    co_await provider.kill();
  };
  Lines events = run(fake_.scenario("claude_controls.txt"), body);
  ASSERT_FALSE(events.empty());
  // The session was not resumed, so its id is a new one; only the start of the first event is
  // checked, and the rest are compared exactly.
  EXPECT_TRUE(events.front().starts_with("session ")) << events.front();
  EXPECT_EQ(Lines(events.begin() + 1, events.end()),
            (Lines{"session s-2", "turn started", "notice api_retry warning Retrying the API request overloaded",
                   "notice rate_limited warning Usage limit reached; reset_at=1700000000000",
                   "baseline [s-2] results=1", "turn ended interrupted", "session s-2", "turn started",
                   "baseline [s-2] results=2", "turn ended interrupted", "exited"}));
  EXPECT_EQ(results, (Lines{"mode set", "Claude Code rejected the request: no such model",
                            "model set, effort at restart", "task stopped", "interrupt marked", "interrupted",
                            "nothing to interrupt"}));
}

TEST_F(ClaudeScenarioTest, OperationsGoOnWhileTheEventChannelIsFull) {
  // Small enough for the script's burst of notices to fill the channel while the body is not
  // reading.
  constexpr std::size_t kRoom = 4;
  auto options = fake_.scenario("claude_full_channel.txt");
  // Read-only is the mode in which approving a plan also switches the session to kAuto, which adds
  // a control request and a "mode auto" event to the approval.
  options.mode = AccessMode::kReadOnly;
  options.deadlines.interrupt = 3000ms;
  Lines results;
  auto body = [&](Provider& provider, EventReceiver& events, Lines& seen) -> Task<void> {
    co_await provider.send("plan it", {});
    co_await until(events, seen, "permission p1");
    while (events.waiting() < kRoom) co_await pause(5ms);
    // The body takes no events during this call or the interrupt below, so both have to finish
    // while the channel is full.
    auto approved = co_await provider.answer("p1", protocol::decision::Allow{});
    results.push_back(approved ? "approved" : approved.error().full());
    co_await pause(200ms);  // the reader is held again by the full channel
    auto interrupted = co_await provider.interrupt();
    results.push_back(interrupted ? "interrupted" : interrupted.error().full());
  };
  Lines events = run(std::move(options), body, kRoom);
  EXPECT_EQ(results, (Lines{"approved", "interrupted"}));
  // Only the first eight copies are used, once before and once after the mode change, which makes
  // sixteen notices in all.
  Lines compacted(16, "notice compacted info Conversation context was compacted");
  Lines want{"session s-3", "turn started", "permission p1 plan ExitPlanMode"};
  want.insert(want.end(), compacted.begin(), compacted.begin() + 8);
  // The mode event is expected after the eight notices that came before the approval, so the full
  // channel must not change the order or lose an event.
  want.push_back("mode auto");
  want.insert(want.end(), compacted.begin(), compacted.begin() + 8);
  want.insert(want.end(), {"baseline [s-3] results=1", "turn ended interrupted", "exited"});
  ASSERT_FALSE(events.empty());
  // The first event is left out because it carries a newly made session id.
  EXPECT_EQ(Lines(events.begin() + 1, events.end()), want);
}

TEST_F(ClaudeScenarioTest, StartFailures) {
  struct Case {
    std::string_view name;
    std::string script;
    std::optional<std::string> model;
    std::string want;
    bool launched;
  };
  // The model "-x" is refused before the launch, so no child may exist. The other three fail after
  // it, and their child must be gone afterwards. The text wanted for the early exit stops after
  // the colon, since only the beginning is compared.
  const Case cases[] = {
      {"a model that could be an option", "", "-x", "start failed: invalid provider model", false},
      {"exit before answering",
       "exit 3\n",
       std::nullopt,
       "start failed: Claude Code did not finish initializing: ",
       true},
      {"initialize refused",
       "expect initialize\nsend "
       R"({"type":"control_response","response":{"subtype":"error","request_id":"yw-1","error":"old version"}})"
       "\nexpect-eof\n",
       std::nullopt,
       "start failed: Claude Code did not finish initializing: Claude Code rejected the request: old version",
       true},
      {"no answer in time", "sleep 30\n", std::nullopt, "start failed: provider startup timed out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one FakeClaude, so the log of the case before is removed to keep its traces
    // out of this one.
    std::filesystem::remove(fake_.log());
    auto options = fake_.options(c.script);
    options.model = c.model;
    // Ends the case whose child sleeps for 30 seconds; the bound of 3000 ms below leaves room for
    // the clean-up but not for waiting until the child wakes.
    options.deadlines.start = 1000ms;
    const auto began = std::chrono::steady_clock::now();
    Lines got = run(std::move(options), [](Provider&, EventReceiver&, Lines&) -> Task<void> { co_return; });
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3000ms);
    // One line means the failure text alone: an event sent before the failure would have been
    // picked up as a second line.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(c.want)) << got[0];
    EXPECT_EQ(fake_.pid().has_value(), c.launched);
    // Skipped for the case that launches nothing.
    if (auto pid = fake_.pid()) {
      EXPECT_TRUE(platform::testing::gone_within(*pid, 3000ms)) << "child left running";
    }
  }
}

TEST_F(ClaudeScenarioTest, NewSessionIdIsReportedAndPassed) {
  // The scripted answer has no response value and so no list of models, which is why the events
  // below begin with the session itself.
  auto options = fake_.options("expect initialize\nsend "
                               R"({"type":"control_response","response":{"subtype":"success","request_id":"yw-1"}})"
                               "\nexpect-eof\n");
  options.model = "opus";
  Lines events = run(std::move(options), [](Provider& provider, EventReceiver&, Lines&) -> Task<void> {
    co_await provider.kill();
  });
  const Lines argv = fake_.argv();
  // Sixteen words are the twelve fixed ones, two for the permission mode and two for the session
  // id; with the program and the two for the model that makes 19.
  ASSERT_EQ(argv.size(), 19u);  // the program, sixteen words, and the model's two
  EXPECT_EQ(argv[argv.size() - 2], "--session-id");
  const std::string& id = argv.back();
  // The form of a random UUID: the third group begins with the version digit 4, and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  // The id taken from the child's arguments must be the one reported to the owner, as both come
  // from the same value in the start.
  EXPECT_EQ(events, (Lines{"session " + id + " model=opus", "exited"}));
}

TEST_F(ClaudeScenarioTest, SendAndSteerThatCannotBeWritten) {
  // The child stops reading: a long line fills the pipe and the write waits.
  const std::string script = "expect initialize\nsend "
                             R"({"type":"control_response","response":{"subtype":"success","request_id":"yw-1"}})"
                             "\nsleep 30\n";
  struct Case {
    std::string_view name;
    bool steer;
    std::string want;
    bool killed;
  };
  // The two calls differ in what a timeout does: a send that cannot be written stops the process,
  // while a steer reports the failure and leaves the process running.
  const Case cases[] = {
      {"send", false, "provider send timed out; process stopped", true},
      {"steer", true, "the provider did not take the message in time", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fake_.log());
    auto options = fake_.options(script);
    // Both limits are far below the child's 30 seconds of sleep, so the write is still waiting
    // when they pass.
    options.deadlines.send = 500ms;
    options.deadlines.steer = 500ms;
    std::string got;
    bool running_after = false;
    Lines events = run(std::move(options), [&](Provider& provider, EventReceiver&, Lines&) -> Task<void> {
      // One mebibyte, 1 << 20 characters, chosen to be more than the pipe takes while nobody reads
      // from it.
      const std::string text(1 << 20, 'x');
      Result<void> sent;
      if (c.steer) {
        sent = co_await provider.steer(text, {});
      } else {
        sent = co_await provider.send(text, {});
      }
      got = sent ? "ok" : sent.error().full();
      // Has to be read before the kill below, which would end the child in both cases and hide the
      // difference.
      running_after = !platform::testing::gone(*fake_.pid());
      // After the steer the child is still asleep, and without this the run would wait for it to
      // exit.
      co_await provider.kill();
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(running_after, !c.killed);
  }
}

}  // namespace
}  // namespace yw::agent::claude

#include "agent/codex/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent/rpc_test_support.hpp"
#include "core/version.hpp"
#include "platform/test_support.hpp"

namespace yw::agent::codex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::AccessMode;
using testing::FakeAgent;
using Lines = std::vector<std::string>;

// Ids 1 and 2 are spent here; the initialized notification carries no id, so the thread request
// that follows is id 3. The empty model list still produces an event, a bare "models" line, which
// tests expect before the session line. Expect patterns match anywhere in a line, so they need not
// spell out the params.
constexpr std::string_view kHandshake = R"(expect "id":1,"method":"initialize"
send {"id":1,"result":{}}
expect "method":"initialized"
expect "id":2,"method":"model/list"
send {"id":2,"result":{"data":[]}}
)";

// Appends the thread step, request 3 answered with thread th-1, so the first request in `rest`
// must be id 4. `rest` starts on a fresh line and has to end its own lines with newlines.
std::string with_thread(std::string_view rest) {
  return std::string(kHandshake) + "expect \"id\":3,\"method\":\"thread/start\"\n" +
         "send {\"id\":3,\"result\":{\"thread\":{\"id\":\"th-1\"}}}\n" + std::string(rest);
}

StartOptions codex_options(const FakeAgent& fake, const std::string& script) {
  return fake.options(script, protocol::ProviderId::codex());
}

// The params of a line we wrote, as compact JSON.
std::string params_of(const std::string& line) {
  auto message = json::parse(line);
  // A line without params gives an explanatory text instead of a crash, so the caller's comparison
  // fails and shows the offending line. Keys come out in alphabetical order, which the expected
  // texts in the tests follow.
  if (!message || !message->find("params")) return "no params in " + line;
  return json::to_text(*message->find("params"));
}

// Covers a plain start with no model, instructions or old thread. The model list holds one visible
// and one hidden entry, and the hidden one must not reach the event.
TEST(CodexStart, HandshakeThenModelsThenThread) {
  FakeAgent fake("codex");
  asio::io_context io;
  auto channel = make_event_channel();
  const std::string script = R"(expect "method":"initialize"
send {"id":1,"result":{"userAgent":"fake"}}
expect "method":"initialized"
expect "method":"model/list"
send {"id":2,"result":{"data":[{"model":"gpt-5","displayName":"GPT-5","supportedReasoningEfforts":[{"reasoningEffort":"low"}],"isDefault":true},{"id":"secret","hidden":true}]}}
expect "method":"thread/start"
send {"id":3,"result":{"thread":{"id":"th-9"},"model":"gpt-5"}}
expect-eof
)";
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(codex_options(fake, script), channel.sender)));
  // Two levels are checked before any dereference: the outer value is what run_within gave back,
  // the inner one is the result of the start itself. The same pair of checks guards the other
  // successful starts.
  ASSERT_TRUE(provider && *provider);
  // The order matters as well as the content, because the session event has to come last. The
  // model=gpt-5 part comes from the thread answer; scripts whose answer names no model expect just
  // "session th-1".
  EXPECT_EQ(testing::drain(channel.receiver), (Lines{"models gpt-5", "session th-9 model=gpt-5"}));

  const Lines lines = fake.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The whole line is compared, so adding a capability or client field means changing this text.
  // The version is spliced in from kProgramVersion and follows it without an edit here.
  EXPECT_EQ(lines[0],
            R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
            R"("clientInfo":{"name":"yarro_wells","title":"yarro-wells","version":")" + std::string(kProgramVersion) + R"("}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"id":2,"method":"model/list","params":{}})");
  // With default options the params hold just these three keys; model and instructions are absent
  // rather than null. The policy and sandbox are the pair that the next test expects for kAsk.
  EXPECT_EQ(lines[3], R"({"id":3,"method":"thread/start","params":{"approvalPolicy":"untrusted","cwd":")" +
                          fake.dir().string() + R"(","sandbox":"workspace-write"}})");
  const Lines argv = fake.argv();
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[1], "app-server");
  testing::run_within(io, 10s, (*provider)->kill());
}

// Checks the mode's effect twice, since the thread takes the sandbox as a text ("read-only") and
// the turn takes it as an object ({"type":"readOnly"}). Neither field identifies a mode alone:
// kReadOnly and kAuto share on-request, kAsk and kAuto share workspace-write, so the pair has to
// be right. kAuto is also the one mode whose turn carries networkAccess.
TEST(CodexStart, AccessModeChoosesPoliciesOfThreadAndTurn) {
  struct Case {
    AccessMode mode;
    std::string_view thread, turn;
  };
  // Two placeholders stand for parts known only at run time: D in the thread text is the fake's
  // folder, and * in the turn text is the cwd and input keys. Each must be the first such
  // character in its string, because the code below replaces the first match.
  const Case cases[] = {
      {AccessMode::kReadOnly, R"("approvalPolicy":"on-request","cwd":"D","sandbox":"read-only")",
       R"("approvalPolicy":"on-request",*"sandboxPolicy":{"type":"readOnly"})"},
      {AccessMode::kAsk, R"("approvalPolicy":"untrusted","cwd":"D","sandbox":"workspace-write")",
       R"("approvalPolicy":"untrusted",*"sandboxPolicy":{"type":"workspaceWrite"})"},
      {AccessMode::kAuto, R"("approvalPolicy":"on-request","cwd":"D","sandbox":"workspace-write")",
       R"("approvalPolicy":"on-request",*"sandboxPolicy":{"networkAccess":true,"type":"workspaceWrite"})"},
      {AccessMode::kFull, R"("approvalPolicy":"never","cwd":"D","sandbox":"danger-full-access")",
       R"("approvalPolicy":"never",*"sandboxPolicy":{"type":"dangerFullAccess"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // A new agent, io_context and channel per case restart the request ids at 1 and keep one
    // case's events out of the next.
    FakeAgent fake("codex");
    asio::io_context io;
    auto channel = make_event_channel();
    auto options = codex_options(fake, with_thread(R"(expect "id":4,"method":"turn/start"
send {"id":4,"result":{"turn":{"id":"t1"}}}
expect-eof
)"));
    options.mode = c.mode;
    auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
    ASSERT_TRUE(provider && *provider);
    EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");

    const Lines lines = fake.lines();
    // The five lines are initialize, initialized, model/list, thread/start and turn/start, so
    // index 3 is the thread request and index 4 the turn. The assertion also protects that
    // indexing.
    ASSERT_EQ(lines.size(), 5u);
    std::string thread(c.thread);
    thread.replace(thread.find('D'), 1, fake.dir().string());
    EXPECT_EQ(params_of(lines[3]), "{" + thread + "}");
    // The turn: text input, the folder, the policy and the sandbox of the mode.
    std::string turn(c.turn);
    // The inserted text ends in a comma so that the sandboxPolicy key can follow directly. For
    // kAsk the result reads
    // "approvalPolicy":"untrusted","cwd":...,"input":[...],"sandboxPolicy":{"type":"workspaceWrite"},
    // and the thread id is appended in the comparison.
    turn.replace(turn.find('*'), 1,
                 R"("cwd":")" + fake.dir().string() +
                     R"(","input":[{"text":"go","text_elements":[],"type":"text"}],)");
    EXPECT_EQ(params_of(lines[4]), "{" + turn + R"(,"threadId":"th-1"})");
    testing::run_within(io, 10s, (*provider)->kill());
  }
}

TEST(CodexStart, ModelAndInstructionsGoToTheThreadAndTheTurn) {
  FakeAgent fake("codex");
  asio::io_context io;
  auto channel = make_event_channel();
  auto options = codex_options(fake, with_thread(R"(expect "id":4,"method":"turn/start"
send {"id":4,"result":{}}
expect-eof
)"));
  options.model = "gpt-5";
  options.effort = "high";
  options.system_prompt = "Be brief.";
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
  ASSERT_TRUE(provider && *provider);
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
  const Lines lines = fake.lines();
  ASSERT_EQ(lines.size(), 5u);
  // The pattern spans neighbouring keys, which also shows that no effort key sits between the
  // instructions and the model, where alphabetical order would put it. The effort is looked for in
  // the turn/start line instead.
  EXPECT_NE(params_of(lines[3]).find(R"("developerInstructions":"Be brief.","model":"gpt-5","sandbox")"),
            std::string::npos)
      << lines[3];
  EXPECT_NE(params_of(lines[4]).find(R"("effort":"high",)"), std::string::npos) << lines[4];
  EXPECT_NE(params_of(lines[4]).find(R"("model":"gpt-5",)"), std::string::npos) << lines[4];
  testing::run_within(io, 10s, (*provider)->kill());
}

// Walks the fallback chain for an old thread: resume, and on an error unarchive and resume again,
// and if that fails too start a new thread with a warning. A refused unarchive skips the second
// resume. The start succeeds in each case, so losing the old thread costs a notice and not the
// session.
TEST(CodexStart, ResumesUnarchivesOrFallsBackToANewThread) {
  // The pattern is a regular expression, hence the escaped braces; the folder is matched by .*
  // because it differs per run. Matching the closing braces pins the full set of params, including
  // excludeTurns.
  const std::string resume = R"(expect "id":3,"method":"thread/resume","params":\{"approvalPolicy":"untrusted","cwd":".*","excludeTurns":true,"sandbox":"workspace-write","threadId":"old"\}\})";
  struct Case {
    std::string_view name;
    std::string script;
    Lines methods;  // of the lines after the handshake
    Lines events;
  };
  // The notice quotes the last resume error, not the unarchive error: with two failed resumes it
  // says "no rollout" rather than "archived", and with a refused unarchive it says "gone" rather
  // than "unknown thread". In the first case the session takes the id from the answer, old-2, not
  // the requested one.
  const Case cases[] = {
      {"resumed at once",
       resume + "\nsend {\"id\":3,\"result\":{\"thread\":{\"id\":\"old-2\"}}}\n",
       {"thread/resume"},
       {"session old-2"}},
      {"unarchived, then resumed",
       resume + R"(
send {"id":3,"error":{"code":-1,"message":"archived"}}
expect "id":4,"method":"thread/unarchive","params":\{"threadId":"old"\}
send {"id":4,"result":{}}
expect "id":5,"method":"thread/resume"
send {"id":5,"result":{"thread":{"id":"old"}}}
)",
       {"thread/resume", "thread/unarchive", "thread/resume"},
       {"session old"}},
      {"both attempts fail",
       resume + R"(
send {"id":3,"error":{"code":-1,"message":"archived"}}
expect "id":4,"method":"thread/unarchive"
send {"id":4,"result":{}}
expect "id":5,"method":"thread/resume"
send {"id":5,"error":{"code":-1,"message":"no rollout"}}
expect "id":6,"method":"thread/start"
send {"id":6,"result":{"thread":{"id":"new"}}}
)",
       {"thread/resume", "thread/unarchive", "thread/resume", "thread/start"},
       {"notice resume_failed warning Could not resume the previous Codex thread: thread/resume: no rollout",
        "session new"}},
      {"unarchive fails too",
       resume + R"(
send {"id":3,"error":{"code":-1,"message":"gone"}}
expect "id":4,"method":"thread/unarchive"
send {"id":4,"error":{"code":-1,"message":"unknown thread"}}
expect "id":5,"method":"thread/start"
send {"id":5,"result":{"thread":{"id":"new"}}}
)",
       {"thread/resume", "thread/unarchive", "thread/start"},
       {"notice resume_failed warning Could not resume the previous Codex thread: thread/resume: gone", "session new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fake("codex");
    asio::io_context io;
    auto channel = make_event_channel();
    auto options = codex_options(fake, std::string(kHandshake) + c.script + "expect-eof\n");
    options.resume = "old";
    auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
    ASSERT_TRUE(provider && *provider);
    Lines want_events{"models"};
    want_events.insert(want_events.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(testing::drain(channel.receiver), want_events);
    Lines methods;
    const Lines lines = fake.lines();
    // Index 3 skips initialize, initialized and model/list. The dereference relies on the
    // remaining lines being requests with a method, which holds because these scripts ask the
    // session nothing.
    for (std::size_t i = 3; i < lines.size(); ++i) methods.push_back(*json::parse(lines[i])->find_string("method"));
    EXPECT_EQ(methods, c.methods);
    testing::run_within(io, 10s, (*provider)->kill());
  }
}

// A failed handshake gets the "did not initialize" prefix, while a failed thread request is
// reported under its own method name. An error object without a message is shown whole as JSON, as
// in thread/start: {"code":1}.
TEST(CodexStart, FailuresNameTheStepAndKillTheChild) {
  struct Case {
    std::string_view name;
    std::string script;
    std::string error;
  };
  // The thread id case cuts the six characters of "th-1", quotes included, and puts 42 there, so
  // the answer is valid JSON with a numeric id. Position and text come from two equal strings
  // built by with_thread("").
  const Case cases[] = {
      {"initialize refused", "expect initialize\nsend {\"id\":1,\"error\":{\"code\":-1,\"message\":\"boom\"}}\nexpect-eof\n",
       "Codex app-server did not initialize: initialize: boom"},
      {"exits before answering", "expect initialize\nexit 3\n",
       "Codex app-server did not initialize: initialize: provider process exited"},
      {"never answers", "expect initialize\nexpect-eof\n",
       "Codex app-server did not initialize: initialize: no answer within 3s"},
      {"thread id not a text", with_thread("").replace(with_thread("").find("\"th-1\""), 6, "42") + "expect-eof\n",
       "thread response has no id"},
      {"thread refused",
       std::string(kHandshake) + "expect thread/start\nsend {\"id\":3,\"error\":{\"code\":1}}\nexpect-eof\n",
       R"(thread/start: {"code":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fake("codex");
    asio::io_context io;
    auto channel = make_event_channel();
    auto options = codex_options(fake, c.script);
    // This value also appears in the expected text "no answer within 3s", so the two must change
    // together. It has to stay well under the 10s given to run_within, or the test would give up
    // before the start does.
    options.deadlines.request = 3s;  // a fake agent on a loaded machine can take a while to answer
    auto error = testing::run_within(io, 10s, testing::start_error(start_provider(options, channel.sender)));
    EXPECT_EQ(error, c.error);
    // The reader's end is not handed to an actor that never got the session.
    io.restart();
    io.run_for(200ms);
    for (const std::string& line : testing::drain(channel.receiver)) EXPECT_FALSE(line.starts_with("exited")) << line;
    // No provider was returned, so there is nothing to call kill() on; the failed start itself
    // must have ended the child.
    auto pid = fake.pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(platform::testing::gone_within(*pid, 5s));
  }
}

TEST(CodexStart, AFailedModelListIsOnlyLogged) {
  FakeAgent fake("codex");
  asio::io_context io;
  auto channel = make_event_channel();
  const std::string script = R"(expect initialize
send {"id":1,"result":{}}
expect initialized
expect model/list
send {"id":2,"error":{"code":-1,"message":"offline"}}
expect thread/start
send {"id":3,"result":{"thread":{"id":"th-1"}}}
expect-eof
)";
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(codex_options(fake, script), channel.sender)));
  ASSERT_TRUE(provider && *provider);
  // A refused list gives no models line at all, unlike an empty list, which gives a bare "models".
  // The start goes on to the thread request either way.
  EXPECT_EQ(testing::drain(channel.receiver), (Lines{"session th-1"}));
  testing::run_within(io, 10s, (*provider)->kill());
}

TEST(CodexRequest, FailuresNameTheMethod) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::string error;
  };
  // Our request ids are numbers, so an answer with the string id "4" does not match request 4 and
  // the send runs into its time limit.
  const Case cases[] = {
      {"error with a message", R"(send {"id":4,"error":{"code":-32000,"message":"quota"}})", "turn/start: quota"},
      {"error without a message", R"(send {"id":4,"error":{"code":1}})", R"(turn/start: {"code":1})"},
      {"answer under a string id is no answer", R"(send {"id":"4","result":{}})", "turn/start: no answer within 3s"},
      {"process exits", "exit 0", "turn/start: provider process exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fake("codex");
    asio::io_context io;
    auto channel = make_event_channel();
    auto options = codex_options(fake, with_thread("expect turn/start\n" + c.answer + "\nexpect-eof\n"));
    auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
    ASSERT_TRUE(provider && *provider);
    auto* session = (*provider)->session_as<CodexSession>();
    // The limit is lowered on the shared state after the start, so it applies to the turn request
    // and not to the handshake. It must agree with the 3s in the expected text.
    session->shared()->request_limit = 3s;
    EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), c.error);
    {
      std::lock_guard lock(session->shared()->turn_mutex);
      // Whatever made turn/start fail, a timeout and an exit included, the turn must not stay
      // marked as running. The mutex is held because this is state the session shares.
      EXPECT_FALSE(session->shared()->turn.running);
    }
    testing::run_within(io, 10s, (*provider)->kill());
  }
}

// Answers the turn's requests as a user would, and collects every event up to the turn's end.
Task<Lines> play_turn(Provider& provider, EventReceiver& events) {
  using protocol::decision::Allow;
  using protocol::decision::Answer;
  using protocol::decision::Deny;
  Lines lines;
  for (;;) {
    auto next = co_await events.next();
    // If the channel ends early, the lines gathered so far are returned, and the caller's
    // comparison shows where the turn broke off.
    if (!next) co_return lines;
    lines.push_back(testing::describe(*next));
    if (std::holds_alternative<event::TurnEnded>(*next)) co_return lines;
    const auto* asked = std::get_if<event::PermissionRequested>(&*next);
    if (!asked) continue;
    const std::string& id = asked->item.request_id;
    protocol::PermissionDecision decision = Allow{.remember = false};
    // The quotes belong to the id and keep this request apart from codex-0541574b-7 in the same
    // turn. The two get different decisions, so mixing them up would send the wrong answer.
    if (id == "codex-0541574b-\"7\"") decision = Deny{};
    if (id == "codex-0541574b-q1") decision = Answer{.answers = {{"Which colour?", "blue"}}};
    if (id == "codex-0541574b-9") decision = Allow{.remember = true};
    // These requests are left unanswered. The expected events show them resolved all the same, 13
    // right after it is asked and 14 just before the turn ends.
    if (id == "codex-0541574b-13" || id == "codex-0541574b-14") continue;
    auto answered = co_await provider.answer(id, decision);
    // A failed answer becomes a line of its own, so it shows up as a difference in the compared
    // list instead of being lost.
    if (!answered) lines.push_back("answer failed: " + answered.error().full());
  }
}

TEST(CodexTurn, OutputReasoningChangesUsageApprovalsAndQuestions) {
  FakeAgent fake("codex");
  asio::io_context io;
  auto channel = make_event_channel();
  auto options = codex_options(fake, FakeAgent::scenario("codex_turn.txt"));
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
  ASSERT_TRUE(provider && *provider);
  EXPECT_EQ(testing::drain(channel.receiver), (Lines{"models", "session th-1"}));

  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome(provider->value().send("go", {}))), "ok");
  auto lines = testing::run_within(io, 10s, play_turn(**provider, channel.receiver));
  ASSERT_TRUE(lines);
  // The list fixes the order of events as well as their texts. One file change item f1 becomes a
  // tool per file, with ids such as f1:file:a.txt, and each of them finishes separately. The
  // finished thinking text joins its three deltas, while the finished message "Hi there" is longer
  // than the one delta reported for it. The MCP request yields a notice and no permission event.
  const Lines want{
      "turn started",
      "notice agent_warning warning Model metadata for gpt-x not found",
      "notice config_warning warning Unknown setting: features.foo",
      "notice api_retry warning Reconnecting... 1/5 (stream disconnected)",
      "tool c1 commandExecution running",
      "tool output c1 a.txt",
      "finished c1 completed detail",
      "thinking delta t1:r1 Look",
      "thinking delta t1:r1  closer",
      "thinking delta t1:r1 \n\nThen",
      "thinking t1:r1 [Look closer\n\nThen]",
      "delta t1:m1 Hi",
      "text t1:m1 [Hi there]",
      "tool f1:file:a.txt fileChange running",
      "tool f1:file:b.txt fileChange running",
      "permission codex-0541574b-7 tool fileChange",
      "permission codex-0541574b-\"7\" tool commandExecution",
      "permission codex-0541574b-q1 question requestUserInput",
      "permission codex-0541574b-9 tool permissions",
      "notice mcp_elicitation_declined warning An MCP server asked for input; declined (not supported yet)",
      "permission codex-0541574b-13 tool commandExecution",
      "resolved codex-0541574b-13",
      "permission codex-0541574b-14 tool commandExecution",
      "finished f1:file:a.txt completed detail",
      "finished f1:file:b.txt completed detail",
      "todos read:completed write:in_progress :pending",
      "resolved codex-0541574b-14",
      "turn ended completed ms=1234 in=500 out=30 cache_read=100",
  };
  EXPECT_EQ(*lines, want);
  auto* session = (*provider)->session_as<CodexSession>();
  {
    std::lock_guard lock(session->shared()->turn_mutex);
    // The turn/started notification named the turn before the turn/start answer did.
    EXPECT_FALSE(session->shared()->turn.running);
    // Details remembered for the turn's tools must be gone once it ends, so they cannot carry over
    // into the next turn.
    EXPECT_TRUE(session->shared()->turn.tool_details.empty());
  }
  // Answering again finds nothing.
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->answer("codex-0541574b-7", protocol::decision::Allow{}))),
            "approval request is no longer pending");
  testing::run_within(io, 10s, (*provider)->kill());
}

// Four requests show where title and detail come from. f1 was announced by item/started, so its
// path is the title; f2 was not, so the title falls back to grantRoot and there is no detail. A
// command is its own title, and a permissions request with empty params gets a fixed one.
TEST(CodexTurn, RequestsCarryTitlesDetailsAndTheFileChanges) {
  FakeAgent fake("codex");
  asio::io_context io;
  auto channel = make_event_channel();
  auto options = codex_options(fake, with_thread(R"(expect turn/start
send {"id":4,"result":{"turn":{"id":"t1"}}}
send {"method":"turn/started","params":{"turn":{"id":"t1"}}}
send {"method":"item/started","params":{"turnId":"t1","item":{"type":"fileChange","id":"f1","status":"inProgress","changes":[{"path":"a.txt","diff":"+a"}]}}}
send {"id":7,"method":"item/fileChange/requestApproval","params":{"itemId":"f1"}}
send {"id":8,"method":"item/fileChange/requestApproval","params":{"itemId":"f2","grantRoot":"/w"}}
send {"id":9,"method":"item/commandExecution/requestApproval","params":{"command":"make","cwd":"/w"}}
send {"id":10,"method":"item/permissions/requestApproval","params":{}}
expect-eof
)"));
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
  ASSERT_TRUE(provider && *provider);
  testing::drain(channel.receiver);
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
  std::vector<protocol::PermissionItem> items;
  // The coroutine reads its captures through the closure object, so the lambda is kept in a named
  // variable that outlives the run. The turn in this script does not complete, so the count of
  // four ends the loop.
  auto collect = [&]() -> Task<void> {
    while (items.size() < 4) {
      auto next = co_await channel.receiver.next();
      if (!next) co_return;
      if (auto* asked = std::get_if<event::PermissionRequested>(&*next)) items.push_back(asked->item);
    }
  };
  testing::run_within(io, 10s, collect());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].title, "a.txt");
  // The input is the request's own params plus _file_changes, copied from the earlier
  // item/started. Without that addition the request would carry just the item id.
  EXPECT_EQ(json::to_text(items[0].input), R"({"_file_changes":[{"diff":"+a","path":"a.txt"}],"itemId":"f1"})");
  EXPECT_EQ(items[1].title, "/w");
  EXPECT_FALSE(items[1].detail);
  EXPECT_EQ(items[2].title, "make");
  EXPECT_EQ(items[2].detail, protocol::ToolDetail(protocol::tool::Shell{.command = "make", .cwd = "/w"}));
  EXPECT_EQ(items[3].title, "extra permissions");
  EXPECT_EQ(items[3].detail, protocol::ToolDetail(protocol::tool::Other{}));
  testing::run_within(io, 10s, (*provider)->kill());
}

// Takes a turn through its three states: none running, running without an id, and named. Steering
// is refused in the first two without writing anything, which is why the accepted steer is request
// 5, right after turn/start. The 0.3 second sleep in the script leaves room for the second
// refusal.
TEST(CodexTurn, InterruptWaitsForTheTurnIdThenCountsAsInterrupted) {
  FakeAgent fake("codex");
  asio::io_context io;
  auto channel = make_event_channel();
  auto options = codex_options(fake, with_thread(R"(expect "id":4,"method":"turn/start"
send {"id":4,"result":{}}
sleep 0.3
send {"method":"turn/started","params":{"turn":{"id":"t7"}}}
expect "id":5,"method":"turn/steer","params":\{"expectedTurnId":"t7","input":\[\{"text":"also this","text_elements":\[\],"type":"text"\}\],"threadId":"th-1"\}
send {"id":5,"result":{}}
expect "id":6,"method":"turn/interrupt","params":\{"threadId":"th-1","turnId":"t7"\}
send {"id":6,"result":{}}
send {"method":"turn/completed","params":{"turn":{"id":"t7","status":"completed"}}}
expect-eof
)"));
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
  ASSERT_TRUE(provider && *provider);
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->steer("early", {}))), "no turn is running");
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->steer("early", {}))), "the turn has no id yet");
  // This has to happen before turn/started arrives, because the wait below looks for that event
  // and would miss it if it were drained here.
  testing::drain(channel.receiver);
  auto steer_when_named = [&]() -> Task<std::string> {
    co_await testing::lines_until(channel.receiver, "turn started");
    co_return co_await testing::outcome((*provider)->steer("also this", {}));
  };
  EXPECT_EQ(testing::run_within(io, 10s, steer_when_named()), "ok");
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->interrupt())), "ok");
  auto ended = testing::run_within(io, 10s, testing::lines_until(channel.receiver, "turn ended"));
  ASSERT_TRUE(ended);
  // Codex reports the status "completed", but the turn counts as interrupted because an interrupt
  // was accepted for it.
  EXPECT_EQ(ended->back(), "turn ended interrupted");
  testing::run_within(io, 10s, (*provider)->kill());
}

TEST(CodexTurn, InterruptBeforeTheTurnIsNamedPolls) {
  FakeAgent fake("codex");
  asio::io_context io;
  auto channel = make_event_channel();
  auto options = codex_options(fake, with_thread(R"(expect "id":4,"method":"turn/start"
send {"id":4,"result":{}}
sleep 0.5
send {"method":"turn/started","params":{"turn":{"id":"t7"}}}
expect "id":5,"method":"turn/interrupt","params":\{"threadId":"th-1","turnId":"t7"\}
send {"id":5,"result":{}}
expect-eof
)"));
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
  ASSERT_TRUE(provider && *provider);
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->interrupt())), "ok");
  // The script names the turn 0.5 seconds after answering turn/start, and interrupt() needs that
  // id. The bound is lower, 300ms, because part of the sleep may have passed before the clock is
  // read.
  EXPECT_GT(std::chrono::steady_clock::now() - asked, 300ms);
  testing::run_within(io, 10s, (*provider)->kill());
}

TEST(CodexTurn, ExitMidTurnFailsRequestsResolvesApprovalsAndEndsTheTurn) {
  FakeAgent fake("codex");
  asio::io_context io;
  auto channel = make_event_channel();
  auto options = codex_options(fake, with_thread(R"(expect "id":4,"method":"turn/start"
send {"id":4,"result":{"turn":{"id":"t1"}}}
send {"method":"turn/started","params":{"turn":{"id":"t1"}}}
send {"id":"a","method":"item/commandExecution/requestApproval","params":{"command":"make"}}
expect "id":5,"method":"turn/steer"
stderr out of memory
exit 3
)"));
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
  ASSERT_TRUE(provider && *provider);
  testing::drain(channel.receiver);
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
  // The script exits as soon as it reads the steer, so steering waits for the approval request.
  // That way both an unanswered approval and a pending request are open when the process ends.
  auto steer_when_asked = [&]() -> Task<std::string> {
    co_await testing::lines_until(channel.receiver, "permission");
    co_return co_await testing::outcome((*provider)->steer("more", {}));
  };
  EXPECT_EQ(testing::run_within(io, 10s, steer_when_asked()), "turn/steer: provider process exited");
  auto rest = testing::run_within(io, 10s, testing::lines_until(channel.receiver, "exited"));
  ASSERT_TRUE(rest);
  // The open approval is resolved first, then the turn ends, and the exit comes last, so whoever
  // reads the events sees nothing left open after it. Both errors join the exit code with the text
  // from stderr. Earlier lines, such as the permission request, were already consumed by the
  // steering coroutine.
  EXPECT_EQ(*rest, (Lines{"resolved codex-0541574b-a", "turn ended failed error=exit code 3: out of memory",
                          "exited error=exit code 3: out of memory"}));
}

}  // namespace
}  // namespace yw::agent::codex

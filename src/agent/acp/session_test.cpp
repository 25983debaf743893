/*
 * Runs the ACP provider against a scripted child process that reads and writes JSON-RPC lines, and
 * checks both sides of the talk. A test writes the agent's script, starts the provider on an
 * io_context of its own, then compares the events taken from the channel and the lines the agent
 * received with exact texts. Request ids count up within one session, so the scripts depend on the
 * order of calls: initialize is 1, the session request 2, and the first prompt or option change
 * usually 3. Coroutines advance only while the io_context runs, which is why calls go through
 * run_within with a time limit. Events must be drained after the start before a test looks at
 * those of its turn.
 */
#include "agent/acp/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>

#include "agent/json_helpers.hpp"
#include "agent/rpc_test_support.hpp"
#include "core/version.hpp"
#include "platform/test_support.hpp"

namespace yw::agent::acp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAgent;
using Lines = std::vector<std::string>;
namespace decision = protocol::decision;

// The agent's title "Fake Agent" comes back in the sign-in advice of a later failure, and its
// image capability is on. The expected keys stand in alphabetical order, as our side writes them;
// the pattern would not match another order.
constexpr std::string_view kHello = R"(expect "id":1,"jsonrpc":"2.0","method":"initialize"
send {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"fake","title":"Fake Agent"},"agentCapabilities":{"promptCapabilities":{"image":true}}}}
)";

// The handshake and a new session "s-1" without configuration options.
std::string with_session(std::string_view rest) {
  // Takes id 2, so a prompt sent straight after this start has id 3, the number the scripts below
  // answer to. The result holds neither configuration options nor models, so the start reports
  // only the session.
  return std::string(kHello) + "expect \"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"session/new\"\n" +
         "send {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"s-1\"}}\n" + std::string(rest);
}

// The provider id is also what the agent is called in messages until it has given a title that is
// text.
StartOptions acp_options(const FakeAgent& fake, const std::string& script) {
  return fake.options(script, *protocol::ProviderId::parse("gemini"));
}

// A turn's duration varies from run to run.
std::string without_duration(const std::string& line) { return std::regex_replace(line, std::regex(" ms=\\d+"), ""); }

// Dereferences without a check: the provider must have been started successfully and must hold an
// ACP session.
AcpSession& session_of(const Provider& provider) { return *provider.session_as<AcpSession>(); }

TEST(AcpStart, HandshakeSessionAndConfigurationOptionsAsModels) {
  // Covers the shapes a choice can take. The group "More" has no value of its own, and its two
  // elements take its place in the list; m2 has no name and is labelled by its value; the last
  // element has no value and is dropped. So five named or nested entries come down to m1, m2 and
  // m3, in that order.
  const std::string options_json =
      R"("configOptions":[{"id":"model","category":"model","currentValue":"m1","options":[{"value":"m1","name":"Model One"},)"
      R"({"name":"More","options":[{"value":"m2"},{"value":"m3","name":"Three"}]},{"name":"no value"}]},)"
      R"({"id":"effort","category":"thought_level","currentValue":"low","options":[{"value":"low"},{"value":"high"}]}])";
  // The effort asked for is "high" in each case; what varies is the model and the agent's answers.
  struct Case {
    std::string_view name;
    std::optional<std::string> model;
    std::string config_lines;  // what the agent is asked and answers after session/new
    Lines sets;                // the session/set_config_option params we wrote
    // The session line names the model really in use: the one asked for if the agent took it, else
    // the agent's current one.
    std::string session;
  };
  // The current model is m1. Asking for m2 sends the model as id 3 and then the effort as id 4,
  // and the start survives a refused effort. Asking for m1 sends no model, so the effort moves up
  // to id 3. When m3 is refused the effort is still sent, and the session is reported with m1.
  const Case cases[] = {
      {"another model and an effort", "m2",
       R"(expect "id":3,"jsonrpc":"2.0","method":"session/set_config_option"
send {"jsonrpc":"2.0","id":3,"result":{}}
expect "id":4,"jsonrpc":"2.0","method":"session/set_config_option"
send {"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"unknown level"}}
)",
       {R"({"configId":"model","sessionId":"s-1","value":"m2"})", R"({"configId":"effort","sessionId":"s-1","value":"high"})"},
       "session s-1 model=m2"},
      {"the current model and an effort", "m1",
       R"(expect "id":3,"jsonrpc":"2.0","method":"session/set_config_option"
send {"jsonrpc":"2.0","id":3,"result":{}}
)",
       {R"({"configId":"effort","sessionId":"s-1","value":"high"})"}, "session s-1 model=m1"},
      {"a model the agent refuses", "m3",
       R"(expect "id":3,"jsonrpc":"2.0","method":"session/set_config_option"
send {"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"no"}}
expect "id":4,"jsonrpc":"2.0","method":"session/set_config_option"
send {"jsonrpc":"2.0","id":4,"result":{}}
)",
       {R"({"configId":"model","sessionId":"s-1","value":"m3"})", R"({"configId":"effort","sessionId":"s-1","value":"high"})"},
       "session s-1 model=m1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fake("gemini");
    asio::io_context io;
    auto channel = make_event_channel();
    const std::string script = std::string(kHello) + R"(expect "id":2,"jsonrpc":"2.0","method":"session/new"
send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1",)" + options_json + "}}\n" + c.config_lines + "expect-eof\n";
    auto options = acp_options(fake, script);
    options.model = c.model;
    options.effort = "high";
    auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
    ASSERT_TRUE(provider && *provider);

    // The model list is taken off first because it is compared as a value, not as a line of text.
    // This also fixes the order: ModelsListed must come before the session's own event.
    auto listed = channel.receiver.try_next();
    ASSERT_TRUE(listed);
    const auto* models = std::get_if<event::ModelsListed>(&*listed);
    ASSERT_TRUE(models);
    const std::vector<std::string> efforts{"low", "high"};
    // The effort option belongs to the agent as a whole, so its levels and its current value "low"
    // are repeated on each model. Only the model that was current in the session/new result is the
    // default, whatever model was then asked for.
    const std::vector<protocol::ModelInfo> want{
        {.id = "m1", .label = "Model One", .efforts = efforts, .default_effort = "low", .is_default = true},
        {.id = "m2", .label = "m2", .efforts = efforts, .default_effort = "low", .is_default = false},
        {.id = "m3", .label = "Three", .efforts = efforts, .default_effort = "low", .is_default = false}};
    EXPECT_EQ(models->models, want);
    // Nothing but the session line may be left: a refused model or effort makes no event at the
    // start.
    EXPECT_EQ(testing::drain(channel.receiver), (Lines{c.session}));

    const Lines lines = fake.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,)"
              R"("writeTextFile":false},"terminal":false},"clientInfo":{"name":"yarro-wells","title":"Yarro Wells",)"
              R"("version":")" + std::string(kProgramVersion) + R"("},"protocolVersion":1}})");
    // The session's folder is the fake agent's own directory, and mcpServers is sent as an empty
    // list rather than left out.
    EXPECT_EQ(lines[1], R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + fake.dir().string() +
                            R"(","mcpServers":[]}})");
    Lines sets;
    // The first two lines are initialize and session/new; from the third on, only option changes
    // are expected. Comparing the params alone leaves the ids to the script, which already insists
    // on 3 and 4.
    for (std::size_t i = 2; i < lines.size(); ++i) sets.push_back(json::to_text(*json::parse(lines[i])->find("params")));
    EXPECT_EQ(sets, c.sets);
    testing::run_within(io, 10s, (*provider)->kill());
  }
}

TEST(AcpStart, ResumesLoadsOrStartsAfresh) {
  // A regular expression, hence the escaped braces and brackets. The folder may be anything, but
  // the closing "$" lets no further key or text follow the session id. Both ways of taking up an
  // old session must send these same params.
  const std::string resume_params = R"("params":\{"cwd":".*","mcpServers":\[\],"sessionId":"old"\}\}$)";
  struct Case {
    std::string_view name;
    std::string capabilities;
    std::string script;
    Lines events;
  };
  // The order of preference is resume, load, new. The first case offers both resume and load, and
  // only resume is sent. With neither offered, session/new goes out at once as id 2; after a
  // refused resume it follows as id 3. Both of these end in a fresh session, with the notice ahead
  // of it so that the user learns why the old conversation is gone.
  const Case cases[] = {
      {"resume offered", R"({"sessionCapabilities":{"resume":{}},"loadSession":true})",
       R"(expect "id":2,"jsonrpc":"2.0","method":"session/resume",)" + resume_params + R"(
send {"jsonrpc":"2.0","id":2,"result":{}}
)",
       {"session old"}},
      {"load offered: the replay makes no events", R"({"loadSession":true})",
       R"(expect "id":2,"jsonrpc":"2.0","method":"session/load",)" + resume_params + R"(
send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"old","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old reply"}}}}
send {"jsonrpc":"2.0","id":2,"result":{}}
)",
       {"session old"}},
      {"neither offered", "{}",
       R"(expect "id":2,"jsonrpc":"2.0","method":"session/new"
send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"fresh"}}
)",
       {"notice resume_failed warning Could not resume the previous session: this agent cannot resume sessions",
        "session fresh"}},
      {"resume refused for want of a sign-in", R"({"sessionCapabilities":{"resume":{}}})",
       R"(expect "id":2,"jsonrpc":"2.0","method":"session/resume"
send {"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Not signed in"}}
expect "id":3,"jsonrpc":"2.0","method":"session/new"
send {"jsonrpc":"2.0","id":3,"result":{"sessionId":"fresh"}}
)",
       // A title that is no text leaves the agent its provider id for a name.
       {"notice resume_failed warning Could not resume the previous session: gemini needs you to sign in: run it once in "
        "a terminal on this computer, then try again (session/resume: Not signed in)",
        "session fresh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fake("gemini");
    asio::io_context io;
    auto channel = make_event_channel();
    const std::string script = R"(expect "method":"initialize"
send {"jsonrpc":"2.0","id":1,"result":{"agentInfo":{"name":"Fake","title":7},"agentCapabilities":)" +
                               c.capabilities + "}}\n" + c.script + "expect-eof\n";
    auto options = acp_options(fake, script);
    options.resume = "old";
    auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
    ASSERT_TRUE(provider && *provider);
    // The replayed "old reply" of the load case would show up here as a delta if the replay were
    // not held back.
    EXPECT_EQ(testing::drain(channel.receiver), c.events);
    std::lock_guard lock(session_of(**provider).shared()->state_mutex);
    // The flag silences the agent's output while the old conversation is replayed. If it stayed
    // set, the replies of later turns would be lost too.
    EXPECT_FALSE(session_of(**provider).shared()->state.loading);
    testing::run_within(io, 10s, (*provider)->kill());
  }
}

TEST(AcpStart, FailuresSayWhatToDo) {
  // Stands between the agent's name and the failed call with the agent's own words, as in "gemini"
  // + advice + "initialize: Login first)". The bracket opened here is closed by the case's text.
  const std::string advice = " needs you to sign in: run it once in a terminal on this computer, then try again (";
  struct Case {
    std::string_view name;
    std::string script;
    std::string error;
  };
  // A sign-in is recognised in two ways: the first case has code -32000, while the last has a code
  // of -1 and is known only by its message. Before the handshake has been answered the agent goes
  // by its provider id, afterwards by its title. A plain refusal, such as code -32602, gets the
  // method and message without the advice. A sessionId that is a number counts as none.
  const Case cases[] = {
      {"handshake needs a sign-in, agent unnamed",
       "expect initialize\nsend {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"Login first\"}}\n",
       "the agent did not answer the ACP handshake: gemini" + advice + "initialize: Login first)"},
      {"handshake refused", "expect initialize\nsend {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"bad version\"}}\n",
       "the agent did not answer the ACP handshake: initialize: bad version"},
      {"exits during the handshake", "expect initialize\nexit 2\n",
       "the agent did not answer the ACP handshake: initialize: agent process exited"},
      {"never answers", "expect initialize\n",
       "the agent did not answer the ACP handshake: initialize: no answer within 3s"},
      {"session without id", std::string(kHello) + "expect session/new\nsend {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":5}}\n",
       "session/new returned no sessionId"},
      {"session needs authentication",
       std::string(kHello) +
           "expect session/new\nsend {\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-1,\"message\":\"Auth required\"}}\n",
       "Fake Agent" + advice + "session/new: Auth required)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fake("gemini");
    asio::io_context io;
    auto channel = make_event_channel();
    auto options = acp_options(fake, c.script + "expect-eof\n");
    // The limit appears word for word in the "never answers" case as "no answer within 3s", so the
    // two must change together. It must also stay well under the 10 s of run_within, or the test
    // would give up before the request does.
    options.deadlines.request = 3s;  // a fake agent on a loaded machine can take a while to answer
    EXPECT_EQ(testing::run_within(io, 10s, testing::start_error(start_provider(options, channel.sender))), c.error);
    // The reader's end is not handed to an actor that never got the session.
    io.restart();
    // A stopped io_context returns from run_for at once, hence the restart before it. The 200 ms
    // give a late report of the child's end the time to turn up if it were going to.
    io.run_for(200ms);
    for (const std::string& line : testing::drain(channel.receiver)) EXPECT_FALSE(line.starts_with("exited")) << line;
    // A failed start must not leave the child behind: nobody received a session through which it
    // could be killed.
    auto pid = fake.pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(platform::testing::gone_within(*pid, 5s));
  }
}

// Answers as a user would and collects the events up to the turn's end.
Task<Lines> play_turn(Provider& provider, EventReceiver& events) {
  Lines lines;
  // Ends at TurnEnded or when the channel closes; without the second, a lost session would spin or
  // hang here. Events after the turn's end stay in the channel for the caller.
  for (;;) {
    auto next = co_await events.next();
    if (!next) co_return lines;
    lines.push_back(without_duration(testing::describe(*next)));
    if (std::holds_alternative<event::TurnEnded>(*next)) co_return lines;
    const auto* asked = std::get_if<event::PermissionRequested>(&*next);
    if (!asked) continue;
    // Both answers get used in one turn: an "edit" request is denied and the others are allowed.
    // The answer is awaited before the next event is read, since the agent may be waiting for it
    // before it goes on.
    protocol::PermissionDecision choice = decision::Allow{};
    if (asked->item.tool_name == "edit") choice = decision::Deny{};
    auto answered = co_await provider.answer(asked->item.request_id, choice);
    // A failed answer becomes a line of its own, so the comparison with the expected turn fails
    // and shows the reason.
    if (!answered) lines.push_back("answer failed: " + answered.error().full());
  }
}

TEST(AcpTurn, UpdatesRequestsAndCostsOfTwoTurns) {
  FakeAgent fake("gemini");
  asio::io_context io;
  auto channel = make_event_channel();
  // The agent's side is the scenario file, and the texts, ids and costs expected below come from
  // it. The two must be changed together.
  auto options = acp_options(fake, FakeAgent::scenario("acp_turn.txt"));
  options.agent_id = "";
  options.system_prompt = "Rules.";
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
  ASSERT_TRUE(provider && *provider);
  EXPECT_EQ(testing::drain(channel.receiver), (Lines{"session s-1"}));

  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("hello", {}))), "ok");
  // The first send has returned but its turn has not ended, so this prompt is refused. The refusal
  // leaves no event: the list below has a single "turn started" in front.
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("too soon", {}))),
            "a turn is already running");
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->steer("more", {}))),
            "ACP agents take one prompt at a time");
  auto first = testing::run_within(io, 10s, play_turn(**provider, channel.receiver));
  ASSERT_TRUE(first);
  // In "1:3:a" the turn comes first and the item within it second. A change of kind or of the last
  // part closes the open item with its "text" or "thinking" line before the next one opens, so A2
  // ends in 1:3:a and B1 begins 1:4:b. The two permission requests differ only in their JSON-RPC
  // id, the number 7 and the string "7"; the quotes are kept in our request id, so neither answer
  // can reach the other request.
  const Lines want{
      "turn started",
      "delta 1:1: Hel",
      "delta 1:1: lo",
      "text 1:1: none",
      "thinking delta 1:2: hmm",
      "thinking 1:2: none",
      "delta 1:3:a A1",
      "delta 1:3:a A2",
      "text 1:3:a none",
      "delta 1:4:b B1",
      "text 1:4:b none",
      "tool call-1 execute running",
      "permission acp-84222325-7 tool commandExecution",
      "permission acp-84222325-\"7\" tool edit",
      "finished call-1 failed error=failed detail",
      "tool call-4 search running",
      "finished call-4 completed output=3 hits detail",
      "todos a:pending b:in_progress c:completed :pending",
      "notice agent_notice warning Slow: rate limited",
      "turn ended completed in=10 out=5 cost=0.75",
  };
  EXPECT_EQ(*first, want);

  // A second turn can start as soon as the first has reported its end. Its cost is the difference
  // from the total at its start and never goes below 0.
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("again", {}))), "ok");
  auto second = testing::run_within(io, 10s, play_turn(**provider, channel.receiver));
  ASSERT_TRUE(second);
  // The cost fell during the turn; the counts were no whole numbers.
  EXPECT_EQ(*second, (Lines{"turn started", "turn ended completed cost=0"}));
  // The first turn already answered this request. An answer takes the request out of the table, so
  // a second one is refused and does not reach the agent twice.
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->answer("acp-84222325-7", decision::Allow{}))),
            "permission request is no longer pending");
  testing::run_within(io, 10s, (*provider)->kill());
}

TEST(AcpTurn, PermissionItemsCarryTitleDetailAndInput) {
  FakeAgent fake("gemini");
  asio::io_context io;
  auto channel = make_event_channel();
  // One request has an empty list of options and the other none at all; both must still be put to
  // the user. The prompt is never answered, so the turn stays open while the items are looked at.
  auto options = acp_options(fake, with_session(R"(expect session/prompt
send {"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"c1","kind":"execute","rawInput":{"command":"make test","cwd":"/w"}},"options":[]}}
send {"jsonrpc":"2.0","id":6,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"c2","kind":"delete","title":"Remove tmp"}}}
expect-eof
)"));
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
  ASSERT_TRUE(provider && *provider);
  testing::drain(channel.receiver);
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
  std::vector<protocol::PermissionItem> items;
  // A coroutine lambda reads its captures from the closure object, not from its own frame. Keeping
  // it in a named variable makes the closure outlive the run; calling a temporary and running the
  // task later would leave the references dangling.
  auto collect = [&]() -> Task<void> {
    // Counts requests instead of waiting for the turn's end, which this script never sends.
    while (items.size() < 2) {
      auto next = co_await channel.receiver.next();
      if (!next) co_return;
      if (auto* asked = std::get_if<event::PermissionRequested>(&*next)) items.push_back(asked->item);
    }
  };
  testing::run_within(io, 10s, collect());
  ASSERT_EQ(items.size(), 2u);
  // The last part is the agent's own JSON-RPC id, 5, which is how the answer finds its way back.
  EXPECT_EQ(items[0].request_id, "acp-0541574b-5");
  // Without a title from the agent the command serves as one; the second request has a title, and
  // that is kept as it is.
  EXPECT_EQ(items[0].title, "make test");
  EXPECT_EQ(items[0].detail, protocol::ToolDetail(protocol::tool::Shell{.command = "make test", .cwd = "/w"}));
  // The input is the agent's whole toolCall object, not just its rawInput, with the keys in
  // alphabetical order.
  EXPECT_EQ(json::to_text(items[0].input),
            R"({"kind":"execute","rawInput":{"command":"make test","cwd":"/w"},"toolCallId":"c1"})");
  EXPECT_EQ(items[1].tool_name, "delete");
  EXPECT_EQ(items[1].title, "Remove tmp");
  testing::run_within(io, 10s, (*provider)->kill());
}

TEST(AcpTurn, AccessModeSettlesRequestsWithoutAsking) {
  struct Case {
    protocol::AccessMode mode;
    std::string_view kind, options, reply;
  };
  // The kind of an option decides, not its place: full access picks "y" although the rejecting "n"
  // comes first. Read-only rejects an edit, and takes "reject_always" where no "reject_once" is
  // offered. With no options there is nothing to select, so the reply is "cancelled".
  const Case cases[] = {
      {protocol::AccessMode::kFull, "execute", R"([{"optionId":"n","kind":"reject_once"},{"optionId":"y","kind":"allow_once"}])",
       R"({"optionId":"y","outcome":"selected"})"},
      {protocol::AccessMode::kReadOnly, "edit", R"([{"optionId":"n","kind":"reject_always"}])",
       R"({"optionId":"n","outcome":"selected"})"},
      {protocol::AccessMode::kReadOnly, "edit", "[]", R"({"outcome":"cancelled"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::string(c.options));
    FakeAgent fake("gemini");
    asio::io_context io;
    auto channel = make_event_channel();
    // The agent answers the prompt, id 3, only after it has read a reply to its own request 5. A
    // turn that ends therefore proves that the reply was written without a user.
    auto options = acp_options(
        fake, with_session("expect session/prompt\nsend {\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"session/request_permission\","
                           "\"params\":{\"toolCall\":{\"toolCallId\":\"c1\",\"kind\":\"" +
                           std::string(c.kind) + "\"},\"options\":" + std::string(c.options) +
                           "}}\nexpect \"id\":5\nsend {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\nexpect-eof\n"));
    options.mode = c.mode;
    auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
    ASSERT_TRUE(provider && *provider);
    testing::drain(channel.receiver);
    EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
    auto lines = testing::run_within(io, 10s, testing::lines_until(channel.receiver, "turn ended"));
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 2u) << lines->at(1);  // started and ended, nothing asked
    const Lines written = fake.lines();
    // The four lines are initialize, session/new, the prompt and the reply to the request, which
    // is why the reply is at index 3.
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[3], R"({"id":5,"jsonrpc":"2.0","result":{"outcome":)" + std::string(c.reply) + "}}");
    testing::run_within(io, 10s, (*provider)->kill());
  }
}

TEST(AcpTurn, InterruptOrADenialThatInterruptsCancelsOpenRequests) {
  // Each "expect ." takes any one line, so the script only counts three lines before it ends the
  // prompt; what they are and in which order is checked at the end of the test. Request 7 offers a
  // way to reject, request 8 offers nothing.
  const std::string script = with_session(R"(expect session/prompt
send {"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"c1","kind":"execute"},"options":[{"optionId":"n","kind":"reject_once"}]}}
send {"jsonrpc":"2.0","id":8,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"c2","kind":"execute"},"options":[]}}
expect .
expect .
expect .
send {"jsonrpc":"2.0","id":3,"result":{"stopReason":"cancelled"}}
expect-eof
)");
  struct Case {
    std::string_view name;
    bool deny;
    Lines written;
    Lines events;
  };
  // An interrupt writes session/cancel first and then answers both open requests as cancelled. A
  // denial that interrupts first gives request 7 its real answer, the option "n", and only then
  // cancels the turn and request 8. Request 7 is not reported as resolved there, because the user
  // settled it.
  const Case cases[] = {
      {"interrupt",
       false,
       {R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})",
        R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})",
        R"({"id":8,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"},
       {"resolved acp-0541574b-7", "resolved acp-0541574b-8", "turn ended interrupted"}},
      {"denial that interrupts",
       true,
       {R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"n","outcome":"selected"}}})",
        R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})",
        R"({"id":8,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"},
       {"resolved acp-0541574b-8", "turn ended interrupted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fake("gemini");
    asio::io_context io;
    auto channel = make_event_channel();
    auto provider = testing::run_within(io, 10s, testing::started(start_provider(acp_options(fake, script), channel.sender)));
    ASSERT_TRUE(provider && *provider);
    testing::drain(channel.receiver);
    EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
    // Waits for the second request, so that both are open when the turn is stopped. Stopping after
    // the first would leave it to chance whether request 8 is cancelled.
    auto asked = testing::run_within(io, 10s, testing::lines_until(channel.receiver, "permission acp-0541574b-8"));
    ASSERT_TRUE(asked);
    auto stop = c.deny ? (*provider)->answer("acp-0541574b-7", decision::Deny{.message = std::nullopt, .interrupt = true})
                       : (*provider)->interrupt();
    EXPECT_EQ(testing::run_within(io, 10s, testing::outcome(std::move(stop))), "ok");
    auto rest = testing::run_within(io, 10s, testing::lines_until(channel.receiver, "turn ended"));
    ASSERT_TRUE(rest);
    // The prompt's end may be reported while the cancelled requests still are.
    Lines events;
    for (const std::string& line : *rest) events.push_back(without_duration(line));
    for (const std::string& line : testing::drain(channel.receiver)) events.push_back(line);
    // Sorting removes the free order between the resolved requests and the turn's end. The
    // expected lists must be written in sorted order as well: "resolved" comes before "turn
    // ended".
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, c.events);
    const Lines lines = fake.lines();
    ASSERT_EQ(lines.size(), 6u);
    // Skips initialize, session/new and the prompt. The order of the remaining three is kept,
    // since here it matters.
    EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), c.written);
    testing::run_within(io, 10s, (*provider)->kill());
  }
}

TEST(AcpTurn, HowThePromptEndsDecidesTheOutcome) {
  struct Case {
    std::string_view name;
    std::string answer;
    bool interrupt;
    Lines events;
  };
  // A refusal fails the turn even after an interrupt, while an error answer after an interrupt
  // counts as the interruption it most likely is. A token limit still completes the turn, with a
  // notice before its end. In the last case the string id "3" matches no request, which has the
  // number 3; the second answer then ends the turn, and its "error":null counts as no error.
  const Case cases[] = {
      {"refusal", R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"refusal"}})", false,
       {"turn ended failed error=The agent refused to continue"}},
      {"refusal after an interrupt", R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"refusal"}})", true,
       {"turn ended failed error=The agent refused to continue"}},
      {"token limit", R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"max_tokens"}})", false,
       {"notice turn_limit warning The agent stopped early (max_tokens)", "turn ended completed"}},
      {"error answer", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"model overloaded"}})", false,
       {"turn ended failed error=model overloaded"}},
      {"error answer after an interrupt", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"aborted"}})",
       true, {"turn ended interrupted"}},
      {"answer under a string id is no answer",
       R"({"jsonrpc":"2.0","id":"3","result":{}})" "\nsend " R"({"jsonrpc":"2.0","id":3,"error":null,"result":{}})",
       false, {"turn ended completed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fake("gemini");
    asio::io_context io;
    auto channel = make_event_channel();
    std::string script = with_session("expect session/prompt\n");
    // The agent answers only once the cancel has reached it, so in these cases the interrupt
    // always comes before the end of the prompt.
    if (c.interrupt) script += "expect session/cancel\n";
    // Only the first message gets its "send " here; an answer made of two messages carries the
    // second one itself.
    script += "send " + c.answer + "\nexpect-eof\n";
    auto provider = testing::run_within(io, 10s, testing::started(start_provider(acp_options(fake, script), channel.sender)));
    ASSERT_TRUE(provider && *provider);
    testing::drain(channel.receiver);
    EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
    if (c.interrupt) {
      EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->interrupt())), "ok");
    }
    auto lines = testing::run_within(io, 10s, testing::lines_until(channel.receiver, "turn ended"));
    ASSERT_TRUE(lines);
    Lines got;
    // The first line is "turn started" in each case and is left out; lines_until has already made
    // sure that "turn ended" is there.
    for (const std::string& line : Lines(lines->begin() + 1, lines->end())) got.push_back(without_duration(line));
    EXPECT_EQ(got, c.events);
    testing::run_within(io, 10s, (*provider)->kill());
  }
}

TEST(AcpTurn, ImagesGoOnlyToAgentsThatTakeThem) {
  const std::vector<protocol::ImageAttachment> images{{.media_type = "image/png", .data_base64 = "AAAA"},
                                                      {.media_type = "image/jpeg", .data_base64 = "BBBB"}};
  struct Case {
    bool accepted;
    std::string prompt;
    Lines events;
  };
  // The text block comes first and the images follow in the order given. Without the capability
  // the images are dropped but the text still goes out, and the notice comes before the turn
  // starts.
  const Case cases[] = {
      {true,
       R"([{"text":"look","type":"text"},{"data":"AAAA","mimeType":"image/png","type":"image"},{"data":"BBBB","mimeType":"image/jpeg","type":"image"}])",
       {"turn started"}},
      {false, R"([{"text":"look","type":"text"}])",
       {"notice images_unsupported warning This agent does not accept images; sent the text only", "turn started"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accepted);
    FakeAgent fake("gemini");
    asio::io_context io;
    auto channel = make_event_channel();
    const std::string hello = std::string(R"(expect initialize
send {"jsonrpc":"2.0","id":1,"result":{"agentCapabilities":{"promptCapabilities":{"image":)") +
                              (c.accepted ? "true" : "false") + "}}}}\n";
    auto options = acp_options(fake, hello + R"(expect session/new
send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}}
expect session/prompt
expect-eof
)");
    auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
    ASSERT_TRUE(provider && *provider);
    testing::drain(channel.receiver);
    EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("look", images))), "ok");
    // The script never answers the prompt, so no end of the turn can mix in. Drained without
    // waiting: send must have reported these events by the time it returns.
    EXPECT_EQ(testing::drain(channel.receiver), c.events);
    testing::run_within(io, 10s, (*provider)->kill());
    const Lines lines = fake.lines();
    ASSERT_EQ(lines.size(), 3u);
    auto prompt = json::parse(lines[2]);
    ASSERT_TRUE(prompt);
    const json::Value* blocks = json_pointer(*prompt, "/params/prompt");
    ASSERT_TRUE(blocks);
    EXPECT_EQ(json::to_text(*blocks), c.prompt);
  }
}

TEST(AcpTurn, AnExitDuringATurnEndsItExactlyOnce) {
  // The reader and the prompt's own task both see the end; whichever comes first reports it.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    FakeAgent fake("gemini");
    asio::io_context io;
    auto channel = make_event_channel();
    // The agent dies with the prompt unanswered, so the end of its output and the failing request
    // race each other. The stderr text must turn up in the reported exit.
    auto options = acp_options(fake, with_session("expect session/prompt\nstderr crashed\nexit 1\n"));
    auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
    ASSERT_TRUE(provider && *provider);
    testing::drain(channel.receiver);
    EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
    auto lines = testing::run_within(io, 10s, testing::lines_until(channel.receiver, "exited"));
    ASSERT_TRUE(lines);
    // The turn task may report after the reader's last event: give it a moment.
    io.restart();
    // Without this wait a second "turn ended" that came just after "exited" would go unseen, and
    // the count below would prove nothing.
    io.run_for(200ms);
    Lines all = *lines;
    for (auto& later : testing::drain(channel.receiver)) all.push_back(later);
    std::vector<std::string> ended;
    for (const std::string& line : all)
      if (line.starts_with("turn ended")) ended.push_back(without_duration(line));
    ASSERT_EQ(ended.size(), 1u) << ::testing::PrintToString(all);
    // Which text appears depends on who was first: the failed request knows only that the process
    // is gone, while the other text has the exit code and the stderr line, as in the "exited"
    // event. Both are right, but only one may be reported.
    EXPECT_TRUE(ended[0] == "turn ended failed error=agent process exited" ||
                ended[0] == "turn ended failed error=exit code 1: crashed")
        << ended[0];
    EXPECT_EQ(all.front(), "turn started");
    EXPECT_EQ(std::count(all.begin(), all.end(), "exited error=exit code 1: crashed"), 1);
  }
}

TEST(AcpTurn, APromptThatCannotBeWrittenStillEndsItsTurn) {
  FakeAgent fake("gemini");
  asio::io_context io;
  auto channel = make_event_channel();
  // The agent closes its input before it answers session/new, so the start succeeds and the prompt
  // is the first write to fail. The sleep keeps the process alive; otherwise its exit could end
  // the turn instead.
  auto options = acp_options(fake, std::string(kHello) + R"(expect session/new
close-stdin
send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}}
sleep 30
)");
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
  ASSERT_TRUE(provider && *provider);
  testing::drain(channel.receiver);
  // The caller gets the write error as the result, and the event stream gets it too: TurnStarted
  // was already out, so a matching end has to follow.
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))),
            "provider input write failed: Broken pipe");
  EXPECT_EQ(testing::drain(channel.receiver),
            (Lines{"turn started", "turn ended failed error=provider input write failed: Broken pipe"}));
  // Nothing is left running: the next prompt is tried (and fails) the same way.
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("again", {}))),
            "provider process is not accepting input");
  EXPECT_EQ(testing::drain(channel.receiver),
            (Lines{"turn started", "turn ended failed error=provider process is not accepting input"}));
  testing::run_within(io, 10s, (*provider)->kill());
}

// The access mode stays on our side: an agent that lists modes of its own is sent none, at
// the start or on a change. What it writes while no turn runs (Gemini CLI announces its mode
// that way) is no part of any reply.
TEST(AcpSession, TheModeStaysOursAndOutputOutsideATurnMakesNoItem) {
  auto update = [](std::string_view body) {
    return R"(send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":)" + std::string(body) +
           "}}\n";
  };
  auto chunk = [&](std::string_view kind, std::string_view text) {
    return update(R"({"sessionUpdate":")" + std::string(kind) + R"(","content":{"type":"text","text":")" +
                  std::string(text) + "\"}}");
  };
  // Serves as a marker. This kind of update is reported even while no turn runs, so the test can
  // wait for it instead of for a fixed time.
  const std::string idle = update(R"({"sessionUpdate":"notice","title":"idle"})");
  // Four kinds of output that would each make an event within a turn, followed by the marker.
  // Updates are handled in order, so once the notice arrives the four before it have been dealt
  // with.
  const std::string outside = chunk("agent_message_chunk", "[MODE_UPDATE] autoEdit") +
                              chunk("agent_thought_chunk", "mode") +
                              update(R"({"sessionUpdate":"tool_call","toolCallId":"c9","kind":"read"})") +
                              update(R"({"sessionUpdate":"plan","entries":[{"content":"x"}]})") + idle;
  // The same output comes once before the first prompt and once after the turn. The half second
  // between the prompt's answer and the second batch lets the turn end on our side first; without
  // it the batch could still count as part of the reply.
  const std::string script =
      std::string(kHello) + "expect session/new\n" +
      R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1","modes":{"availableModes":[{"id":"default"},{"id":"autoEdit"},{"id":"yolo"}],"currentModeId":"default"}}})"
      "\n" +
      outside + "expect session/prompt\n" + chunk("agent_message_chunk", "Merhaba") +
      R"(send {"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})" "\nsleep 0.5\n" + outside + "expect-eof\n";
  FakeAgent fake("gemini");
  asio::io_context io;
  auto channel = make_event_channel();
  auto options = acp_options(fake, script);
  options.mode = protocol::AccessMode::kAuto;
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(options, channel.sender)));
  ASSERT_TRUE(provider && *provider);
  auto until_idle = [&] {
    auto lines = testing::run_within(io, 10s, testing::lines_until(channel.receiver, "notice agent_notice info idle"));
    Lines got = lines.value_or(Lines{"no idle notice"});
    // Takes what is already queued behind the marker too, so that a stray event there fails the
    // comparison.
    for (std::string& later : testing::drain(channel.receiver)) got.push_back(std::move(later));
    std::erase(got, "session s-1");  // the start's own report, before or after the notice
    return got;
  };
  EXPECT_EQ(until_idle(), (Lines{"notice agent_notice info idle"}));

  // Changes the mode between turns; the count of written lines at the end shows that neither this
  // nor the mode given at the start reached the agent.
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->set_mode(protocol::AccessMode::kFull))), "ok");
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->send("go", {}))), "ok");
  auto turn = testing::run_within(io, 10s, testing::lines_until(channel.receiver, "turn ended"));
  ASSERT_TRUE(turn);
  Lines got;
  for (const std::string& line : *turn) got.push_back(without_duration(line));
  // The reply is item 1 of turn 1, and its text is "Merhaba" alone: nothing of the earlier chunk
  // has run into it.
  EXPECT_EQ(got, (Lines{"turn started", "delta 1:1: Merhaba", "text 1:1: none", "turn ended completed"}));
  EXPECT_EQ(until_idle(), (Lines{"notice agent_notice info idle"}));

  testing::run_within(io, 10s, (*provider)->kill());
  const Lines written = fake.lines();
  // Initialize, session/new and the prompt, and nothing else. A mode sent to the agent would be a
  // fourth line.
  ASSERT_EQ(written.size(), 3u) << ::testing::PrintToString(written);
  EXPECT_NE(written[2].find("\"method\":\"session/prompt\""), std::string::npos) << written[2];
}

TEST(AcpSession, ModelChangesNeedTheAgentsOptions) {
  FakeAgent fake("gemini");
  asio::io_context io;
  auto channel = make_event_channel();
  auto provider = testing::run_within(io, 10s, testing::started(start_provider(acp_options(fake, with_session("expect-eof\n")), channel.sender)));
  ASSERT_TRUE(provider && *provider);
  // The arguments are taken by value, so they live in the coroutine's own frame while it waits.
  // The result becomes text, which lets one comparison cover success and error alike.
  auto set = [&](std::optional<std::string> model, std::optional<std::string> effort) -> Task<std::string> {
    auto done = co_await (*provider)->set_model(model, effort);
    co_return done ? std::string(*done ? "true" : "false") : done.error().full();
  };
  EXPECT_EQ(testing::run_within(io, 10s, set("m9", std::nullopt)), "the agent has no such option");
  EXPECT_EQ(testing::run_within(io, 10s, set(std::nullopt, "high")), "true");  // a missing level is only logged
  // The name is checked before the agent's options are: this agent has no model option, yet the
  // error is about the name and not "the agent has no such option".
  EXPECT_EQ(testing::run_within(io, 10s, set("-rm", std::nullopt)), "invalid provider model");
  EXPECT_EQ(fake.lines().size(), 2u);  // nothing was sent
  EXPECT_EQ(testing::run_within(io, 10s, testing::outcome((*provider)->stop_task("t"))),
            "this agent has no background tasks to stop");
  testing::run_within(io, 10s, (*provider)->kill());
}

}  // namespace
}  // namespace yw::agent::acp

/*
 * Feeds Claude Code output messages to `parse_event` and checks both effects: the provider events,
 * compared as lines of text, and the answers written to the child's stdin. `feed` parses the
 * lines, runs them through one coroutine on the test's own `io_context` and then drains the event
 * channel; `written` reads back what the child logged. The turn state, the pending permissions and
 * the request counter live in `ClaudeShared` and carry over from one message to the next, so the
 * order of the lines within a test is part of the test.
 */
#include "agent/claude/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "agent/claude/test_support.hpp"

namespace yw::agent::claude {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::describe;
using testing::drain;

// Messages handed to the reader's dispatch one by one, with a child that takes every line
// written to it, so that control answers have somewhere to go.
class ClaudeStreamTest : public ::testing::Test {
 protected:
  // By the time this body runs the members below are already built, so it can use the temp folder,
  // the `io_context` and the channel. The child gets no arguments, since the fake finds its script
  // through the environment that `options` fills in.
  ClaudeStreamTest() {
    auto options = fake_.options("expect-eof\n");
    auto spawned = process::spawn(io_.get_executor(), options.program, {}, options.cwd, options.env);
    EXPECT_TRUE(spawned) << spawned.error().full();
    process_ = spawned->process;
    // Only the sending end goes into the shared state; the receiving end stays in `channel_`,
    // where `feed` drains it.
    shared_ = std::make_shared<ClaudeShared>(channel_.sender);
  }
  // `kill` is a coroutine and makes no progress unless `io_` is run, so it has to be finished
  // here, while all members still exist.
  ~ClaudeStreamTest() override {
    testing::run_within(io_, 5000ms, process_->kill());
  }

  // Events are collected after the last line is handled, not in between. As `emit` waits for room
  // in the channel, a batch with more events than the channel holds would wait here until the time
  // limit; keep the batches short.
  std::vector<std::string> feed(const std::vector<std::string>& lines) {
    // The lambda captures nothing and takes its data by value: parameters are copied into the
    // coroutine frame and outlive each suspension, while captures would stay in the lambda object.
    auto task = [](std::vector<std::string> lines, ClaudeSession session) -> Task<void> {
      for (const auto& line : lines) {
        auto message = json::parse(line);
        EXPECT_TRUE(message) << line;
        // A line that is not valid JSON fails the test but does not stop the lines after it.
        if (message) co_await parse_event(*message, session);
      }
    };
    // The session is made anew from the present `shared_`, so a test may replace the shared state
    // between two calls.
    testing::run_within(io_, 5000ms, task(lines, ClaudeSession(process_, shared_)));
    return drain(channel_.receiver);
  }

  // What the child read so far: a marker line written last shows when all have arrived.
  std::vector<std::string> written() {
    // This write goes through the same stdin as the answers, after them, so once the marker is the
    // last line in the log the answers before it are there too.
    testing::run_within(io_, 5000ms, process_->write_line("{}"));
    // The child is a separate process that logs in its own time, hence the polling: 500 tries of
    // 10 ms give it about five seconds.
    for (int i = 0; i < 500; ++i) {
      auto lines = testing::stdin_lines(fake_.log());
      if (!lines.empty() && lines.back() == "{}") {
        // The marker belongs to the test and not to the answers, so callers don't see it.
        lines.pop_back();
        return lines;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the child did not read its input";
    return {};
  }

  // The order matters: members are destroyed from the last to the first, so the shared state and
  // the process go before the channel, the temp folder with the program, and the `io_context` the
  // process was spawned on.
  asio::io_context io_;
  testing::FakeClaude fake_;
  EventChannel channel_ = make_event_channel();
  std::shared_ptr<process::AgentProcess> process_;
  std::shared_ptr<ClaudeShared> shared_;
};

// One row of the table: `lines` go through a single `feed` and `want` is the complete list of
// events they give, in order. `mode` comes last with a default, so that rows which don't depend on
// it can leave it out.
struct Case {
  std::string_view name;
  std::vector<std::string> lines;
  std::vector<std::string> want;
  protocol::AccessMode mode = protocol::AccessMode::kAsk;
};

// Blocks are keyed as message id, colon, index. A delta takes the index from the message, 0 when
// absent, and is dropped before the first message_start. Finished blocks are counted instead: m1
// gives m1:0, then m1:1 and m1:2 from a second message with the same id, and starts again at m1:0
// after a result. Hidden sub-agent blocks count too: its text and its tool call take 0 and 1, so
// the next visible text is m1:2.
TEST_F(ClaudeStreamTest, MessagesBecomeEvents) {
  // Results carry a running cost total, and a turn's cost is the difference: totals of 0.25 and
  // then 0.75 end the second turn with cost=0.5. A repeated result gives no events, even without a
  // uuid. The baseline comes ahead of the turn's end, and permissions still open are resolved
  // between the two. For failed turns the "errors" texts win over the subtype, with non-strings
  // skipped, so "x", 3, "y" reads "x; y". A reset time of 2 seconds is reported as 2000, and one
  // too large to multiply stays at the 64-bit maximum.
  const Case cases[] = {
      {"stream deltas are keyed by the last message_start and the block index",
       {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"lost"}}})",
        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
        R"({"type":"stream_event","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"b"}}})",
        R"({"type":"stream_event","parent_tool_use_id":"t9","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"sub"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{"}}})"},
       {"delta m1:0 a", "thinking delta m1:2 b"}},
      {"finished blocks count per message id until the next result",
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"A"}]}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"thinking","thinking":""},{"type":"text","text":""}]}})",
        R"({"type":"result","subtype":"success","uuid":"r1"})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"C"}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"D"},{"type":"text","text":"E"}]}})"},
       {"text m1:0 [A]", "thinking m1:1 none", "text m1:2 []", "baseline [] results=1", "turn ended completed",
        "text m1:0 [C]", "text :0 [D]", "text :1 [E]"}},
      {"a sub-agent's text is counted but hidden; its tool calls name their parent",
       {R"({"type":"assistant","parent_tool_use_id":"t0","message":{"id":"m1","content":[{"type":"text","text":"hidden"},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/a"}}]}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"shown"}]}})"},
       {"tool t1 Read running parent=t0", "text m1:2 [shown]"}},
      {"TodoWrite reports the list only; its result gives nothing",
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"w1","name":"TodoWrite","input":{"todos":[{"content":"a","status":"in_progress"},{"content":"b","status":"completed"},{"content":"c","status":"odd"}]}},{"type":"tool_use","id":"w2","name":"TodoWrite","input":{}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"w1","content":"ok"},{"type":"tool_result","tool_use_id":"w2","content":"ok"}]}})"},
       {"todos a:in_progress b:completed c:pending"}},
      {"tool results finish their calls, failed ones with the text as error",
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"false"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"boom"},{"type":"tool_result","tool_use_id":"zz","content":[{"type":"text","text":"x"}]},{"type":"text","text":"not a result"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"again"}]}})"},
       {"tool t1 Bash running", "finished t1 failed output=boom error=boom detail", "finished zz completed output=x",
        "finished t1 completed output=again"}},
      {"background tasks: started by a call, given their output file, ended",
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"sleep 9"}}]}})",
        R"({"type":"system","subtype":"task_started","task_id":"b1","tool_use_id":"t1"})",
        R"({"type":"system","subtype":"task_started","task_id":"b2"})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"Running. Output is being written to: /tmp/b1.out"}]}})",
        R"({"type":"system","subtype":"task_notification","task_id":"b1","output_file":""})",
        R"({"type":"system","subtype":"task_notification","task_id":"b3","status":"killed","summary":"s","output_file":"/o"})",
        R"({"type":"system","subtype":"background_tasks_changed"})",
        R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"b1","task_type":"local_bash","description":"d"},{"description":"no id"},5]})"},
       {"tool t1 Bash running", "task started b1 command=sleep 9",
        "task started b1 command=sleep 9 output=/tmp/b1.out", "finished t1 completed output=Running. Output is being written to: /tmp/b1.out detail",
        "task ended b1 completed []", "task ended b3 killed [s] output=/o", "tasks", "tasks b1:shell:d"}},
      {"a result's task id may come with the result itself",
       {R"({"type":"user","tool_use_result":{"backgroundTaskId":"b7"},"message":{"content":[{"type":"tool_result","tool_use_id":"t5","content":"started"}]}})"},
       {"task started b7", "finished t5 completed output=started"}},
      {"two inits in one turn: two sessions, one turn start",
       {R"({"type":"system","subtype":"init","session_id":"s1","model":"opus"})",
        R"({"type":"system","subtype":"init","session_id":"s1"})", R"({"type":"system","subtype":"init"})"},
       {"session s1 model=opus", "turn started", "session s1"}},
      {"notices of retries and compaction",
       {R"({"type":"system","subtype":"api_retry"})", R"({"type":"system","subtype":"api_retry","error":"overloaded "})",
        R"({"type":"system","subtype":"api_retry","error":" \t"})",
        R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10,"retry_delay_ms":1200,"error_status":429,"error":"rate_limit"})",
        R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":511,"error_status":null,"error":"unknown"})",
        R"({"type":"system","subtype":"compact_boundary"})", R"({"type":"system","subtype":"other"})"},
       {"notice api_retry warning Retrying the API request", "notice api_retry warning Retrying the API request overloaded",
        "notice api_retry warning Retrying the API request",
        "notice api_retry warning Retrying the API request rate_limit",
        "notice api_retry warning Retrying the API request unknown",
        "notice compacted info Conversation context was compacted"}},
      {"a mode the program changed itself",
       {R"({"type":"system","subtype":"status","permissionMode":"plan"})",
        R"({"type":"system","subtype":"status","permissionMode":"plan"})",
        R"({"type":"system","subtype":"status","status":"requesting"})",
        R"({"type":"system","subtype":"status","permissionMode":"acceptEdits"})"},
       {"mode read_only", "mode auto"}},
      {"only a rejected rate limit is a notice",
       {R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":2}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":2}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":2.5}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":9223372036854775807}})"},
       {"notice rate_limited warning Usage limit reached; reset_at=2000", "notice rate_limited warning Usage limit reached",
        "notice rate_limited warning Usage limit reached",
        "notice rate_limited warning Usage limit reached; reset_at=9223372036854775807"}},
      {"a result with usage and cost; a repeated result is not counted again",
       {R"({"type":"system","subtype":"init","session_id":"s1"})",
        R"({"type":"result","subtype":"success","is_error":false,"uuid":"r1","duration_ms":1200,"total_cost_usd":0.25,"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3,"cache_creation_input_tokens":2}})",
        R"({"type":"result","subtype":"success","is_error":false,"uuid":"r1","duration_ms":1200,"total_cost_usd":0.25})",
        R"({"type":"result","subtype":"success","total_cost_usd":0.75,"usage":{"input_tokens":-1}})",
        R"({"type":"result","subtype":"success","total_cost_usd":0.75,"usage":{"input_tokens":-1}})"},
       {"session s1", "turn started", "baseline [] total=0.25 results=1",
        "turn ended completed ms=1200 in=10 out=5 cache_read=3 cache_write=2 cost=0.25",
        "baseline [] total=0.75 results=2", "turn ended completed cost=0.5"}},
      {"failed turns and their error texts",
       {R"({"type":"result","uuid":"a","is_error":true})", R"({"type":"result","uuid":"b","errors":[]})",
        R"({"type":"result","uuid":"c","errors":["x",3,"y"],"subtype":"error_during_execution"})",
        R"({"type":"result","uuid":"d","subtype":"error_max_turns"})",
        R"({"type":"result","uuid":"e","subtype":"success","is_error":true,"result":"bad"})",
        R"({"type":"result","uuid":"f","subtype":"success","is_error":"yes"})"},
       {"baseline [] results=1", "turn ended failed error=turn failed", "baseline [] results=2",
        "turn ended failed error=", "baseline [] results=3", "turn ended failed error=x; y", "baseline [] results=4",
        "turn ended failed error=error_max_turns", "baseline [] results=5", "turn ended failed error=bad",
        "baseline [] results=6", "turn ended completed"}},
      {"tool permission requests wait for the user; a cancel withdraws them once",
       {R"({"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})",
        R"({"type":"control_request","request_id":"p2","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode","input":{"plan":"do"}}})",
        R"({"type":"control_request","request_id":"p3","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Q?","options":[{"label":"a"}]}]}}})",
        R"({"type":"control_cancel_request","request_id":"p1"})", R"({"type":"control_cancel_request","request_id":"p1"})",
        R"({"type":"result","uuid":"r"})"},
       {"permission p1 tool Bash", "permission p2 plan ExitPlanMode", "permission p3 question AskUserQuestion",
        "resolved p1", "baseline [] results=1", "resolved p2", "resolved p3", "turn ended failed error=turn failed"}},
      {"full access allows tools at once but still asks for plans",
       {R"({"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})",
        R"({"type":"control_request","request_id":"p2","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode","input":{}}})"},
       {"permission p2 plan ExitPlanMode"},
       protocol::AccessMode::kFull},
      {"other messages are ignored",
       {R"([1,2])", R"({"type":5})", R"({"type":"weird"})", R"({"type":"control_response","response":{"request_id":"yw-9"}})",
        R"({"type":"assistant","message":{"content":"text"}})", R"({"type":"user"})"},
       {}},
  };
  for (const Case& c : cases) {
    // Failures in this loop don't end it, so the trace is what tells which row a mismatch belongs
    // to.
    SCOPED_TRACE(c.name);
    // Rows reuse ids such as m1 and r1. With state left from an earlier row, block counters would
    // go on from the old value and a result could pass for a repeat. The channel can be shared
    // because each `feed` drains it.
    shared_ = std::make_shared<ClaudeShared>(channel_.sender);
    shared_->turn.access_mode = c.mode;
    // The whole list is compared, so a message without a line in `want` is also checked to give no
    // event.
    EXPECT_EQ(feed(c.lines), c.want);
  }
}

// Looks at the other direction, the lines sent to the child: hook callbacks get an empty success,
// unknown requests an error, and tool requests an answer at once or an entry in `permissions`,
// depending on the access mode.
TEST_F(ClaudeStreamTest, ControlRequestsAreAnsweredOrKept) {
  shared_->turn.access_mode = protocol::AccessMode::kFull;
  // The third request has neither id nor subtype and is still answered, with an empty id and "?"
  // in the error text. The events are of no interest here, so the result of `feed` is dropped.
  feed({R"({"type":"control_request","request_id":"h1","request":{"subtype":"hook_callback"}})",
        R"({"type":"control_request","request_id":"i1","request":{"subtype":"interrupt"}})",
        R"({"type":"control_request","request":{}})",
        R"({"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})"});
  // Compared as text, so the key order counts: the expected lines have their keys in alphabetical
  // order at each level. The allowed call gets its own input back as "updatedInput".
  EXPECT_EQ(written(), (std::vector<std::string>{
                           R"({"response":{"request_id":"h1","response":{},"subtype":"success"},"type":"control_response"})",
                           R"({"response":{"error":"unsupported control request: interrupt","request_id":"i1","subtype":"error"},"type":"control_response"})",
                           R"({"response":{"error":"unsupported control request: ?","request_id":"","subtype":"error"},"type":"control_response"})",
                           R"({"response":{"request_id":"p1","response":{"behavior":"allow","updatedInput":{"command":"ls"}},"subtype":"success"},"type":"control_response"})",
                       }));
  // The request allowed at once must leave no entry behind, or it would look as if the user still
  // had to decide.
  EXPECT_TRUE(shared_->permissions.empty());

  // The mode is changed on the same shared state, which shows that it is looked up for each
  // request and not fixed when the session starts.
  shared_->turn.access_mode = protocol::AccessMode::kAsk;
  feed({R"({"type":"control_request","request_id":"p2","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"permission_suggestions":null}})",
        R"({"type":"control_request","request_id":"p3","request":{"subtype":"can_use_tool","tool_name":"Bash","permission_suggestions":[{"type":"addRules"}]}})"});
  // Has to be an ASSERT: `at` below throws for an id that was not stored.
  ASSERT_EQ(shared_->permissions.size(), 2u);
  // A null "permission_suggestions" is kept as no suggestions at all, not as a JSON null.
  EXPECT_EQ(shared_->permissions.at("p2"),
            (ClaudePendingPermission{json::parse(R"({"command":"ls"})").value(), std::nullopt, protocol::PermissionKind::kTool}));
  // Here the request has no "input", which is kept as a default JSON value, while the suggestions
  // are stored just as they came.
  EXPECT_EQ(shared_->permissions.at("p3"),
            (ClaudePendingPermission{json::Value(), json::parse(R"([{"type":"addRules"}])").value(),
                                     protocol::PermissionKind::kTool}));
}

// Sets up a turn whose interrupt was asked for before the program reported its session, then
// checks that init sends the request and that the turn ends as interrupted.
TEST_F(ClaudeStreamTest, InterruptAskedBeforeInitIsSentAtInit) {
  {
    // `turn_mutex` guards the `turn` fields; the block releases it before `feed`, whose handlers
    // work on the same turn.
    std::lock_guard lock(shared_->turn_mutex);
    shared_->turn.turn_active = true;
    // The two flags have different lives: the pending one says that the request has yet to be
    // written and is cleared once init sends it, the requested one records that the user asked at
    // all.
    shared_->turn.interrupt_pending = true;
    shared_->turn.interrupt_requested = true;
  }
  // Sets the number the next request id is made from, so 4 gives "yw-4".
  shared_->request_counter = 4;
  // The result is marked as an error, yet the turn ends as interrupted and without an error text,
  // unlike the failed turns in the table above.
  EXPECT_EQ(feed({R"({"type":"system","subtype":"init","session_id":"s1"})",
                  R"({"type":"result","uuid":"r1","subtype":"error_during_execution","is_error":true})"}),
            (std::vector<std::string>{"session s1", "turn started", "baseline [] results=1", "turn ended interrupted"}));
  // A single line is expected: the interrupt goes out once, at init, and the result doesn't send
  // it again.
  EXPECT_EQ(written(), (std::vector<std::string>{
                           R"({"request":{"subtype":"interrupt"},"request_id":"yw-4","type":"control_request"})"}));
  EXPECT_FALSE(shared_->turn.interrupt_pending);
  EXPECT_FALSE(shared_->turn.turn_active);
}

// Covers the defaults and the mapping of types: "local_agent" becomes "agent", and a missing type
// becomes "other" with an empty description.
TEST(ClaudeTaskBrief, NeedsATaskId) {
  EXPECT_EQ(task_brief(json::parse(R"({"task_id":"b1"})").value()), (BackgroundTaskBrief{"b1", "", "other"}));
  EXPECT_EQ(task_brief(json::parse(R"({"task_id":"b2","task_type":"local_agent","description":"x"})").value()),
            (BackgroundTaskBrief{"b2", "x", "agent"}));
  // An id of the wrong type counts as missing, and a value that is not an object is turned down
  // without an error.
  EXPECT_EQ(task_brief(json::parse(R"({"task_id":3})").value()), std::nullopt);
  EXPECT_EQ(task_brief(json::parse(R"("b1")").value()), std::nullopt);
}

}  // namespace
}  // namespace yw::agent::claude

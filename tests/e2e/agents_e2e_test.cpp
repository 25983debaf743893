// Agents over the panel's WebSocket on a running `yarro-wells serve`, with the fake agent
// installed as `claude` and `codex`: creation, turns with their events, timeline pages,
// permission answers, the queue, steering, interrupts, switching, the record edits, deletion,
// every error of the steering methods, and the stop that leaves no agent process behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/test_pids.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

using ::testing::HasSubstr;

std::string error_of(const json::Value& frame) { return text_at(frame, {"error", "message"}); }
std::string code_of(const json::Value& frame) { return text_at(frame, {"error", "code"}); }
// A refused call has no `result`; the default value stands in for it, so a comparison fails with a
// readable text. Otherwise the reference points into `frame`: a call's temporary answer may be
// passed only where the result is used within the same expression.
const json::Value& result_of(const json::Value& frame) {
  static const json::Value none;
  const json::Value* result = frame.find("result");
  return result ? *result : none;
}

class Agents : public AgentService {};

// Follows one agent from creation to the end of its first turn, then repeats the creation and
// tries two that are refused. The script asks for the prompt on the program's input, so the reply
// "Hi" can appear only after the prompt has got through.
TEST_F(Agents, CreateStoresTheAgentAnnouncesItAndStartsItsFirstTurn) {
  write_script("claude", R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect "text":"hello there".*"type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
send {"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hi"}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":5}
expect-eof
)");
  auto ws = connect();
  auto made = ws->call("agents.create", create_params("claude", "hello there", "c1"));
  ASSERT_EQ(text_at(made, {"kind"}), "response") << json::to_text(made);
  const std::string id = text_at(made, {"result", "id"});
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(text_at(made, {"result", "title"}), "hello there");
  EXPECT_EQ(text_at(made, {"result", "provider"}), "claude");
  EXPECT_EQ(text_at(made, {"result", "cwd"}), project().string());
  EXPECT_TRUE(ws->wait_for([&](const json::Value& f) {
    return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "id"}) == id;
  }));
  // The first turn runs to its end.
  EXPECT_TRUE(ws->wait_for([&](const json::Value& f) {
    // The preview is asked for along with the status, so that an idle record from before the reply
    // cannot pass for the end of the turn.
    return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "id"}) == id &&
           text_at(f, {"event", "agent", "status"}) == "idle" && text_at(f, {"event", "agent", "preview"}) == "Hi";
  })) << ws->dump();

  // The same request again is the same agent; its prompt is not taken twice.
  auto again = ws->call("agents.create", create_params("claude", "hello there", "c1"));
  // The key "c1" ties the two calls together: the second gives back the first agent's id, and the
  // list and the process count below show that neither a second record nor a second program came
  // of it.
  EXPECT_EQ(text_at(again, {"result", "id"}), id);
  auto listed = ws->call("agents.list", obj({{"include_archived", json::Value(false)}}));
  ASSERT_TRUE(result_of(listed).if_array());
  EXPECT_EQ(result_of(listed).if_array()->size(), 1u);
  EXPECT_EQ(agent_pids("claude").size(), 1u);

  // Refusals of the manager reach the client as they are.
  auto params = create_params("claude", std::nullopt, "c2");
  (*params.if_object())["spec"].if_object()->insert_or_assign("cwd", json::Value("/no/such/folder"));
  // The refused creations have keys of their own, c2 and c3, because c1 would lead back to the
  // agent made above.
  auto refused = ws->call("agents.create", params);
  EXPECT_EQ(code_of(refused), "bad_request");
  EXPECT_EQ(error_of(refused), "folder does not exist: /no/such/folder");
  params = create_params("claude", std::nullopt, "c3");
  (*params.if_object())["spec"].if_object()->insert_or_assign("cwd", json::Value("/"));
  // The root folder does exist, so this refusal comes from a different check than the one before.
  EXPECT_EQ(error_of(ws->call("agents.create", params)), "choose a project folder: / is too broad for an agent");
}

// Claude Code through two turns: the first streams text, asks twice (allowed, then denied)
// and takes a message that was queued while it waited; the second is steered and then
// interrupted while busy.
constexpr std::string_view kClaudeTwoTurns = R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[{"value":"default","displayName":"Default"},{"value":"opus"}]}}}
expect "text":"list the files".*"type":"user"
send {"type":"system","subtype":"init","session_id":"s-1","model":"opus"}
send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}
send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}}
send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}}}
send {"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hello"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}}
send {"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}
expect "request_id":"p1","response":\{"behavior":"allow"
expect queued one.*"type":"user"
send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]}}
send {"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":"t2","name":"Bash","input":{"command":"rm a.txt"}}]}}
send {"type":"control_request","request_id":"p2","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm a.txt"}}}
expect "request_id":"p2","response":\{"behavior":"deny"
sleep 0.2
send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":true,"content":"denied"}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":1500,"total_cost_usd":0.5,"usage":{"input_tokens":100,"output_tokens":20}}
expect "text":"second".*"type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m3"}}}
send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Working"}}}
expect also this.*"type":"user"
expect "subtype":"interrupt"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-2","response":{}}}
send {"type":"result","subtype":"error_during_execution","is_error":true,"uuid":"r2"}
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

// One agent as seen over one connection. It keeps a reference to the pipe, which must outlive it.
// Searches start at the first frame received unless `from` says otherwise, so an event that came
// before the call is found too; to see only what a later step caused, take ws.size() before that
// step and pass it.
struct Watch {
  WsPipe& ws;
  std::string id;
  // The agent's record in the first upsert from index `from` on that `match` takes.
  std::optional<json::Value> upsert(const std::function<bool(const json::Value&)>& match, std::size_t from = 0,
                                    std::chrono::milliseconds limit = 20s) {
    auto frame = ws.wait_for(
        [&](const json::Value& f) {
          const json::Value* agent = at(f, {"event", "agent"});
          // The order of the tests matters: `agent` is null for frames without a record, and
          // `match` is asked only about this agent's records, so callers need not check the id
          // again.
          return is_event(f, "agent_upsert") && agent && text_at(*agent, {"id"}) == id && match(*agent);
        },
        from, limit);
    if (!frame) return std::nullopt;
    // The record is copied out of the frame, so callers can keep it while further frames arrive.
    return *at(*frame, {"event", "agent"});
  }
  // With `from` left at 0 this is satisfied by any earlier moment the agent had that status, even
  // if it has moved on since.
  std::optional<json::Value> status(std::string_view status, std::size_t from = 0) {
    return upsert([&](const json::Value& a) { return text_at(a, {"status"}) == status; }, from);
  }
  // Timeline and text events of this agent from index `from` on.
  std::vector<json::Value> traffic(std::size_t from = 0) const {
    std::vector<json::Value> out;
    for (auto& event : ws.events(from)) {
      const std::string type = text_at(event, {"type"});
      // Records come as agent_upsert events, which are left out here: connections get those
      // without subscribing, while these two types show whether a subscription is in force.
      if ((type == "timeline" || type == "text_delta") && text_at(event, {"agent_id"}) == id) out.push_back(event);
    }
    return out;
  }
};

// Gives the kinds in the order of the items, and an empty list when `items` is no array.
std::vector<std::string> item_kinds(const json::Value& items) {
  std::vector<std::string> kinds;
  if (const auto* list = items.if_array())
    for (const auto& item : *list) kinds.push_back(text_at(item, {"kind", "type"}));
  return kinds;
}

// One long conversation whose steps build on each other: subscribe, a turn with two permission
// requests and a queue, paging over what that turn left, a steered and interrupted turn, the
// switch to Codex, then rename, archive and delete. The scripts wait for their input in a fixed
// order, so moving a step here means moving its line in the script as well.
TEST_F(Agents, TurnsOverTheRoadWithTheirEventsPagesAnswersQueueSteerInterruptSwitchAndEdits) {
  // The script's replies to control requests carry fixed ids, yw-1 for the initialize request and
  // yw-2 for the interrupt. They fit only as long as the service sends no other control request to
  // the program between the two.
  write_script("claude", kClaudeTwoTurns);
  write_script("codex", kCodexTakeOver);
  auto ws = connect();
  auto other = connect();  // never subscribes
  auto made = ws->call("agents.create", create_params("claude", std::nullopt, "c1"));
  const std::string id = text_at(made, {"result", "id"});
  ASSERT_FALSE(id.empty()) << json::to_text(made);
  Watch watch{*ws, id};
  Watch unwatched{*other, id};
  const json::Value agent_only = obj({{"agent_id", json::Value(id)}});

  // Subscribing twice adds the agent once; the page of an agent without items is empty.
  for (int i = 0; i < 2; ++i) {
    auto page = ws->call("timeline.subscribe", obj({{"agent_id", json::Value(id)}, {"after_seq", json::Value(0)}}));
    ASSERT_EQ(text_at(page, {"kind"}), "response") << json::to_text(page);
    EXPECT_EQ(text_at(page, {"result", "agent_id"}), id);
    EXPECT_EQ(at(page, {"result", "items"})->if_array()->size(), 0u);
  }

  auto sent = ws->call("agents.send", obj({{"agent_id", json::Value(id)},
                                           {"text", json::Value("list the files")},
                                           {"client_message_id", json::Value("m1")}}));
  // Not queued means that the message went straight to the idle agent and began a turn.
  ASSERT_EQ(json::to_text(result_of(sent)), R"({"queued":false})") << json::to_text(sent);
  auto asking =
      watch.upsert([](const json::Value& a) { return at(a, {"attention"}) && !at(a, {"attention"})->is_null(); });
  ASSERT_TRUE(asking) << read_file(agent_log("claude"));
  EXPECT_EQ(text_at(*asking, {"status"}), "needs_input");
  // The id is the one the script gave its request; it reaches the clients unchanged.
  EXPECT_EQ(text_at(*asking, {"attention", "request_id"}), "p1");

  // While the agent waits for an answer, messages are queued; one is taken back.
  for (const char* message : {"q1", "q2"}) {
    // The second character of the id picks the text: "q1" sends "queued one" and "q2" sends
    // "queued two". The script waits for the first of them, and the second must not be delivered.
    auto queued = ws->call("agents.send",
                           obj({{"agent_id", json::Value(id)},
                                {"text", json::Value(std::string("queued ") + (message[1] == '1' ? "one" : "two"))},
                                {"client_message_id", json::Value(message)}}));
    EXPECT_EQ(json::to_text(result_of(queued)), R"({"queued":true})") << json::to_text(queued);
  }
  EXPECT_EQ(json::to_text(result_of(
                ws->call("agents.unqueue", obj({{"agent_id", json::Value(id)}, {"message_id", json::Value("q2")}})))),
            "{}");
  // A message that was taken back is no longer in the queue, and the answer is the same as for one
  // that had been sent.
  auto twice = ws->call("agents.unqueue", obj({{"agent_id", json::Value(id)}, {"message_id", json::Value("q2")}}));
  EXPECT_EQ(error_of(twice), "the message was already sent");
  EXPECT_EQ(code_of(twice), "bad_request");

  // The answer must carry the digest the clients were shown.
  auto respond = [&](std::string request, std::string digest, std::string decision) {
    return ws->call("agents.respond", obj({{"agent_id", json::Value(id)},
                                           {"request_id", json::Value(request)},
                                           {"digest", json::Value(digest)},
                                           {"decision", json::Value(obj({{"decision", json::Value(decision)}}))}}));
  };
  // The refusal leaves the request open: the next call answers the same p1 with the right digest
  // and is accepted.
  EXPECT_EQ(error_of(respond("p1", "0000", "allow")), "permission request digest mismatch");
  auto allowed = respond("p1", text_at(*asking, {"attention", "digest"}), "allow");
  ASSERT_EQ(text_at(allowed, {"kind"}), "response") << json::to_text(allowed);
  // The queued message goes into the running turn once the request is answered.
  auto second_ask = watch.upsert([](const json::Value& a) { return text_at(a, {"attention", "request_id"}) == "p2"; });
  ASSERT_TRUE(second_ask) << read_file(agent_log("claude"));
  // The script asks p2 only after it has read "queued one". By then q1 has been delivered and q2
  // taken back, so the queue must be empty.
  EXPECT_EQ(at(*second_ask, {"queued"})->if_array()->size(), 0u);
  ASSERT_EQ(text_at(respond("p2", text_at(*second_ask, {"attention", "digest"}), "deny"), {"kind"}), "response");
  auto idle = watch.upsert([](const json::Value& a) {
    // The count of turns is checked as well as the status, because the script's result line, which
    // ends the turn, is what brings it to 1.
    return text_at(a, {"status"}) == "idle" && at(a, {"usage", "turns"}) && at(a, {"usage", "turns"})->if_u64() == 1u;
  });
  ASSERT_TRUE(idle) << read_file(agent_log("claude"));
  // The newest text of the conversation: "Hello" came before the queued message, and what the
  // script sent after it was a tool call without text.
  EXPECT_EQ(text_at(*idle, {"preview"}), "queued one");

  // The subscribed connection got the items and the streamed text; the other only records.
  auto traffic = watch.traffic();
  bool streamed = false;
  std::vector<std::string> kinds;
  for (auto& event : traffic) {
    if (text_at(event, {"type"}) == "text_delta")
      streamed = streamed || !text_at(event, {"delta"}).empty();
    else
      for (auto& kind : item_kinds(*at(event, {"items"}))) kinds.push_back(kind);
  }
  EXPECT_TRUE(streamed);
  for (const char* kind : {"user_message", "assistant_message", "tool_call", "permission", "turn_ended"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  EXPECT_TRUE(unwatched.traffic().empty());
  EXPECT_TRUE(unwatched.status("idle"));

  // Pages: newest first from the end, then the older rest; limits are clamped.
  auto whole = ws->call("timeline.fetch", obj({{"agent_id", json::Value(id)}, {"after_seq", json::Value(0)}}));
  // A reference into `whole`, which has to stay as it is: the checks of the smaller pages below
  // compare with its size and its max_seq.
  const auto& all_items = *at(whole, {"result", "items"})->if_array();
  ASSERT_GE(all_items.size(), 6u) << json::to_text(whole);
  EXPECT_EQ(*at(whole, {"result", "has_older"}), json::Value(false));
  // Items within a page run from oldest to newest, so the prompt is at the front, under the
  // client_message_id it was sent with. For the same reason the page of two ends with turn_ended.
  EXPECT_EQ(text_at(all_items.front(), {"id"}), "m1");
  auto last = ws->call("timeline.fetch", obj({{"agent_id", json::Value(id)}, {"limit", json::Value(2)}}));
  const auto& newest = *at(last, {"result", "items"})->if_array();
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(*at(last, {"result", "has_older"}), json::Value(true));
  EXPECT_EQ(*at(last, {"result", "has_newer"}), json::Value(false));
  EXPECT_EQ(*at(last, {"result", "max_seq"}), *at(whole, {"result", "max_seq"}));
  EXPECT_EQ(text_at(newest.back(), {"kind", "type"}), "turn_ended");
  // The lower of the two positions marks where the shown page begins. Since before_pos leaves out
  // the item at that position, the next page holds all_items.size() - 2 items: the two pages
  // neither overlap nor leave a gap.
  const std::uint64_t oldest_shown = std::min(*newest[0].find("pos")->if_u64(), *newest[1].find("pos")->if_u64());
  auto older = ws->call(
      "timeline.fetch",
      obj({{"agent_id", json::Value(id)}, {"before_pos", json::Value(oldest_shown)}, {"limit", json::Value(1000)}}));
  EXPECT_EQ(at(older, {"result", "items"})->if_array()->size(), all_items.size() - 2);
  EXPECT_EQ(*at(older, {"result", "has_older"}), json::Value(false));
  EXPECT_EQ(*at(older, {"result", "has_newer"}), json::Value(true));
  auto one = ws->call("timeline.fetch", obj({{"agent_id", json::Value(id)}, {"limit", json::Value(0)}}));
  // A limit of 0 is raised to 1 and does not give an empty page.
  EXPECT_EQ(at(one, {"result", "items"})->if_array()->size(), 1u);
  // after_seq leaves out the number it is given. If max_seq is 12, asking after 11 returns the one
  // item numbered 12, and has_older tells that there is more before it.
  const std::uint64_t before_last = *at(whole, {"result", "max_seq"})->if_u64() - 1;
  auto newer =
      ws->call("timeline.subscribe", obj({{"agent_id", json::Value(id)}, {"after_seq", json::Value(before_last)}}));
  EXPECT_EQ(at(newer, {"result", "items"})->if_array()->size(), 1u);
  EXPECT_EQ(*at(newer, {"result", "has_older"}), json::Value(true));
  auto shared = ws->call("timeline.fetch", obj({{"agent_id", json::Value("share-alex")}}));
  // An id that starts with "share-" is looked up among shared chats, so the error differs from the
  // one for an unknown agent.
  EXPECT_EQ(error_of(shared), "unknown shared chat");

  // A busy agent takes a message into its turn (steering) and can be interrupted.
  std::size_t mark = ws->size();
  ws->call(
      "agents.send",
      obj({{"agent_id", json::Value(id)}, {"text", json::Value("second")}, {"client_message_id", json::Value("m2")}}));
  // The streamed text proves that the turn is under way. Only then is the next message one for a
  // running turn, and the script reads it after sending this text.
  ASSERT_TRUE(ws->wait_for(
      [&](const json::Value& f) {
        return is_event(f, "text_delta") && text_at(f, {"event", "delta"}) == "Working";
      },
      mark))
      << read_file(agent_log("claude"));
  auto steered = ws->call("agents.send", obj({{"agent_id", json::Value(id)},
                                              {"text", json::Value("also this")},
                                              {"client_message_id", json::Value("m3")}}));
  // A working agent takes the message at once, unlike the agent that was waiting for an answer
  // above and had its messages queued.
  EXPECT_EQ(json::to_text(result_of(steered)), R"({"queued":false})");
  auto interrupted = ws->call("agents.interrupt", agent_only);
  EXPECT_EQ(json::to_text(result_of(interrupted)), "{}") << json::to_text(interrupted);
  auto ended = ws->wait_for(
      [&](const json::Value& f) {
        if (!is_event(f, "timeline") || text_at(f, {"event", "agent_id"}) != id) return false;
        for (auto& item : *at(f, {"event", "items"})->if_array())
          if (text_at(item, {"kind", "type"}) == "turn_ended") return true;
        return false;
      },
      mark);
  ASSERT_TRUE(ended) << read_file(agent_log("claude"));
  // The script ends this turn with an error result. Because an interrupt was asked for, the turn
  // is stored as interrupted and not as failed.
  EXPECT_THAT(json::to_text(*ended), HasSubstr(R"("outcome":"interrupted")"));
  ASSERT_TRUE(watch.status("idle", mark));
  // Looks at what the program itself was given: the answer to the call alone would not show that
  // the steered text had reached it.
  const auto input = agent_input("claude");
  EXPECT_TRUE(
      std::any_of(input.begin(), input.end(), [](const std::string& l) { return l.find("also this") != l.npos; }));
  // Interrupting an idle agent is no error.
  EXPECT_EQ(json::to_text(result_of(ws->call("agents.interrupt", agent_only))), "{}");

  // After one unsubscribe this connection hears no more of the agent's timeline.
  EXPECT_EQ(json::to_text(result_of(ws->call("timeline.unsubscribe", agent_only))), "{}");
  mark = ws->size();

  // Switching to Codex hands the conversation over.
  auto switched =
      ws->call("agents.switch_provider",
               obj({{"agent_id", json::Value(id)}, {"provider", json::Value("codex")}, {"now", json::Value(false)}}));
  // The agent is idle, so the switch is applied within the call even though `now` is false.
  EXPECT_EQ(json::to_text(result_of(switched)), R"({"applied":true})") << json::to_text(switched);
  ASSERT_TRUE(watch.upsert([](const json::Value& a) { return text_at(a, {"provider"}) == "codex"; }, mark));
  const auto deadline = Clock::now() + 20s;
  // The new program knows nothing of the earlier turns, so its first turn has to carry them as
  // text, with each user message marked "[user]". The script does not check this, hence the look
  // at its input, repeated until the turn has come or 20 seconds have passed.
  auto took_over = [&] {
    for (auto& line : agent_input("codex"))
      if (line.find("turn/start") != line.npos && line.find("[user] list the files") != line.npos) return true;
    return false;
  };
  while (!took_over() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(took_over()) << read_file(agent_log("codex"));
  auto page = ws->call("timeline.fetch", obj({{"agent_id", json::Value(id)}, {"limit", json::Value(5)}}));
  // The escapes are the UTF-8 bytes of an arrow and a middle dot: the timeline holds the line
  // "claude → codex · default".
  EXPECT_THAT(json::to_text(page), HasSubstr("claude \xE2\x86\x92 codex \xC2\xB7 default"));
  // The switch added to the timeline, as the page just fetched shows, but no event of it was
  // pushed to this connection after it unsubscribed.
  EXPECT_TRUE(watch.traffic(mark).empty());

  // Rename trims; archive stops the agent's program; delete removes it for everyone.
  EXPECT_EQ(json::to_text(result_of(ws->call(
                "agents.rename", obj({{"agent_id", json::Value(id)}, {"title", json::Value("  Tidy up  ")}})))),
            "{}");
  auto renamed = watch.upsert([](const json::Value& a) { return text_at(a, {"title"}) == "Tidy up"; }, mark);
  ASSERT_TRUE(renamed);
  // The short name follows the new title, trimmed in the same way.
  EXPECT_EQ(text_at(*renamed, {"short_name"}), "Tidy up");
  // Taken before the archiving, while the program is running; the count of one makes sure that the
  // check after it looks at a real process.
  const auto codex_pids = agent_pids("codex");
  ASSERT_EQ(codex_pids.size(), 1u);
  EXPECT_EQ(json::to_text(result_of(
                ws->call("agents.archive", obj({{"agent_id", json::Value(id)}, {"archived", json::Value(true)}})))),
            "{}");
  // Checked without waiting: the archive call answers only once the program has ended.
  EXPECT_FALSE(process_alive(codex_pids[0]));
  auto archived = watch.upsert(
      [](const json::Value& a) { return at(a, {"archived_at"}) && at(a, {"archived_at"})->if_u64(); }, mark);
  ASSERT_TRUE(archived);
  EXPECT_EQ(result_of(ws->call("agents.list", obj({{"include_archived", json::Value(false)}}))).if_array()->size(), 0u);
  EXPECT_EQ(result_of(ws->call("agents.list", obj({{"include_archived", json::Value(true)}}))).if_array()->size(), 1u);
  EXPECT_EQ(json::to_text(result_of(ws->call("agents.delete", agent_only))), "{}");
  // Removal is announced to both connections, to the one that unsubscribed as well as to the one
  // that never subscribed.
  for (WsPipe* client : {ws.get(), other.get()})
    EXPECT_TRUE(client->wait_for([&](const json::Value& f) {
      return is_event(f, "agent_removed") && text_at(f, {"event", "agent_id"}) == id;
    }));
  EXPECT_EQ(result_of(ws->call("agents.list", obj({{"include_archived", json::Value(true)}}))).if_array()->size(), 0u);
  // The switch took the agent away from Claude, so the archiving above was not what ended these;
  // they must be gone all the same.
  for (long pid : agent_pids("claude")) EXPECT_FALSE(process_alive(pid));
}

// Every connection is sent each agent's record with its whole queue, several times on the
// way to a turn: large messages sent to several agents at once must leave the sender's and the
// owner's other connection open, and the other one must see each agent take its message.
TEST_F(Agents, LargeMessagesToSeveralAgentsAtOnceLeaveEveryConnectionOpen) {
  // The script does not answer the prompt, so each agent stays in its turn and the preview remains
  // the message that was sent.
  write_script("claude", R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect-eof
)");
  constexpr int kAgents = 4;
  auto ws = connect();
  auto other = connect();
  std::vector<std::string> ids;
  for (int i = 0; i < kAgents; ++i) {
    auto made = ws->call("agents.create", create_params("claude", std::nullopt, "c" + std::to_string(i)));
    ids.push_back(text_at(made, {"result", "id"}));
    ASSERT_FALSE(ids.back().empty()) << json::to_text(made);
  }
  // Each under the WebSocket's frame limit, and far over what the outgoing queue holds in all.
  std::string text = "large message ";
  // Keeps the opening words and fills up with "x" to 15,000,000 bytes. Four such messages make
  // about 60 MB, and each of them appears in its agent's record for as long as it is queued.
  text.resize(15'000'000, 'x');
  std::vector<std::uint64_t> sent;
  for (int i = 0; i < kAgents; ++i)
    sent.push_back(ws->request("agents.send", obj({{"agent_id", json::Value(ids[i])},
                                                   {"text", json::Value(text)},
                                                   {"client_message_id", json::Value("m" + std::to_string(i))}})));
  for (int i = 0; i < kAgents; ++i) {
    auto answer = ws->answer(sent[i], "agents.send", 120s);
    EXPECT_EQ(json::to_text(result_of(answer)), R"({"queued":false})") << text_at(answer, {"error", "message"});
  }
  // The preview is cut at 160 characters: "large message " has 14, and 146 times "x" fill the
  // rest. The three bytes at the end are one ellipsis in UTF-8.
  const std::string preview = "large message " + std::string(146, 'x') + "\xE2\x80\xA6";
  for (const std::string& id : ids) {
    Watch watch{*other, id};
    auto taken = watch.upsert(
        [&](const json::Value& a) {
          const json::Value* queued = at(a, {"queued"});
          // Both conditions are needed: the preview names the message, and the empty queue tells
          // that the agent has taken it and is not merely holding it.
          return text_at(a, {"preview"}) == preview && queued && queued->if_array() && queued->if_array()->empty();
        },
        0, 60s);
    EXPECT_TRUE(taken) << "no record of agent " << id << " that took its message";
  }
  // A limit of zero asks only whether the connection has ended by now. The call at the end then
  // shows that the other connection still carries requests and answers.
  EXPECT_FALSE(other->ended_within(0s)) << "the owner's other connection was closed";
  EXPECT_FALSE(ws->ended_within(0s)) << "the sender's connection was closed";
  EXPECT_EQ(text_at(other->call("server.info", json::Object{}), {"kind"}), "response");
}

// Goes through the refusals first, then the changes that work on a record alone, then the calls
// that need an actor. The order matters: the agent is made without a prompt, and the checks that
// no program was started hold only while no message has been sent to it.
TEST_F(Agents, EveryErrorOfTheSteeringMethodsAndTheRecordPathsOfAStoppedAgent) {
  auto ws = connect();
  const std::string id =
      text_at(ws->call("agents.create", create_params("claude", std::nullopt, "c1")), {"result", "id"});
  ASSERT_FALSE(id.empty());
  const json::Value allow = obj({{"decision", json::Value("allow")}});
  // Puts agent_id first and adds the other parameters. insert_or_assign lets a case replace
  // agent_id as well, should it name that key.
  auto with = [&](std::string agent, std::initializer_list<json::Member> more) {
    json::Object params{{"agent_id", json::Value(agent)}};
    for (const auto& [key, value] : more) params.insert_or_assign(key, value);
    return json::Value(std::move(params));
  };
  struct Case {
    const char* method;
    json::Value params;
    const char* code;
    std::string message;
  };
  // Unknown agents give not_found, while a request that is wrong for an existing agent gives
  // bad_request. The blank title ends in the three bytes of the ideographic space, so trimming has
  // to know more than ASCII blanks. Reading a task's output is refused for the unknown task, not
  // because the agent is stopped, unlike stopping one.
  const Case cases[] = {
      {"agents.send", with("nope", {{"text", json::Value("hi")}, {"client_message_id", json::Value("m1")}}),
       "not_found", "no agent nope"},
      {"agents.send", with(id, {{"text", json::Value(" \n ")}, {"client_message_id", json::Value("m1")}}),
       "bad_request", "message is empty"},
      {"agents.unqueue", with("nope", {{"message_id", json::Value("m1")}}), "not_found", "no agent nope"},
      {"agents.send_queued_now", with("nope", {}), "not_found", "no agent nope"},
      {"agents.stop_task", with(id, {{"task_id", json::Value("b1")}}), "bad_request", "the agent is not running"},
      {"agents.task_output", with(id, {{"task_id", json::Value("t9")}}), "bad_request", "no background task t9"},
      {"agents.task_output", with("nope", {{"task_id", json::Value("t9")}}), "not_found", "no agent nope"},
      {"agents.respond",
       with(id, {{"request_id", json::Value("p1")}, {"digest", json::Value("00")}, {"decision", allow}}), "bad_request",
       "the agent is no longer running; the request expired"},
      {"agents.set_mode", with("nope", {{"mode", json::Value("full")}}), "not_found", "no agent nope"},
      {"agents.set_model", with(id, {{"model", json::Value("-x")}, {"effort", json::Value(nullptr)}}), "bad_request",
       "invalid provider model"},
      {"agents.set_model", with("nope", {{"model", json::Value("opus")}, {"effort", json::Value(nullptr)}}),
       "not_found", "no agent nope"},
      {"agents.switch_provider", with("nope", {{"provider", json::Value("codex")}}), "not_found", "no agent nope"},
      {"agents.rename", with(id, {{"title", json::Value(" \t\xE3\x80\x80 ")}}), "bad_request", "title is empty"},
      {"agents.rename", with("nope", {{"title", json::Value("x")}}), "not_found", "no agent nope"},
      {"agents.archive", with("nope", {{"archived", json::Value(true)}}), "not_found", "no agent nope"},
      {"timeline.subscribe", with("nope", {{"after_seq", json::Value(nullptr)}}), "not_found", "no agent nope"},
      {"timeline.fetch", with("share-x", {{"before_pos", json::Value(nullptr)}, {"after_seq", json::Value(nullptr)}}),
       "bad_request", "unknown shared chat"},
  };
  for (const Case& c : cases) {
    // Names the method and its parameters in a failure, as the checks in the loop are the same for
    // every case.
    SCOPED_TRACE(std::string(c.method) + " " + json::to_text(c.params));
    auto frame = ws->call(c.method, c.params);
    EXPECT_EQ(text_at(frame, {"kind"}), "error") << json::to_text(frame);
    EXPECT_EQ(code_of(frame), c.code);
    EXPECT_EQ(error_of(frame), c.message);
  }
  // Nothing of that started the agent's program.
  EXPECT_TRUE(agent_pids("claude").empty());

  // Without a running actor the record itself changes, and every client hears of it.
  std::size_t mark = ws->size();
  Watch watch{*ws, id};
  EXPECT_EQ(json::to_text(result_of(ws->call("agents.interrupt", with(id, {})))), "{}");
  EXPECT_EQ(json::to_text(result_of(ws->call("agents.rename", with(id, {{"title", json::Value("  Tidy up  ")}})))),
            "{}");
  auto renamed = watch.upsert([](const json::Value& a) { return text_at(a, {"title"}) == "Tidy up"; }, mark);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(text_at(*renamed, {"short_name"}), "Tidy up");
  EXPECT_EQ(json::to_text(result_of(ws->call("agents.set_mode", with(id, {{"mode", json::Value("read_only")}})))),
            "{}");
  EXPECT_TRUE(watch.upsert([](const json::Value& a) { return text_at(a, {"mode"}) == "read_only"; }, mark));
  EXPECT_EQ(json::to_text(result_of(ws->call(
                "agents.set_model", with(id, {{"model", json::Value("opus")}, {"effort", json::Value(nullptr)}})))),
            "{}");
  EXPECT_TRUE(watch.upsert([](const json::Value& a) { return text_at(a, {"model"}) == "opus"; }, mark));
  EXPECT_EQ(json::to_text(result_of(ws->call("agents.archive", with(id, {{"archived", json::Value(true)}})))), "{}");
  EXPECT_EQ(json::to_text(result_of(ws->call("agents.archive", with(id, {{"archived", json::Value(false)}})))), "{}");
  // Records sent before the archiving can have a null archived_at too, and a search from `mark`
  // would stop at one of those. Starting at the last frame received keeps the earlier changes out.
  EXPECT_TRUE(
      watch.upsert([](const json::Value& a) { return at(a, {"archived_at"}) && at(a, {"archived_at"})->is_null(); },
                   ws->size() - 1));
  EXPECT_TRUE(agent_pids("claude").empty());

  // An actor call starts the actor (not the program); its own refusals pass through.
  auto unqueued = ws->call("agents.unqueue", with(id, {{"message_id", json::Value("m9")}}));
  // The new actor has an empty queue, and an id that is not in it gets the same answer as a
  // message already sent.
  EXPECT_EQ(error_of(unqueued), "the message was already sent");
  auto same = ws->call("agents.switch_provider", with(id, {{"provider", json::Value("claude")}}));
  EXPECT_EQ(error_of(same), "same provider: change the model instead");

  // Deleting an id that is gone is no error, and still tells every client.
  EXPECT_EQ(json::to_text(result_of(ws->call("agents.delete", with("gone", {})))), "{}");
  EXPECT_TRUE(ws->wait_for([](const json::Value& f) {
    return is_event(f, "agent_removed") && text_at(f, {"event", "agent_id"}) == "gone";
  }));
}

// Claude Code that starts a helper in its own process group and one through a Bash tool whose
// shell has ended, then works on until told to end.
const std::string kClaudeLingering = std::string(kClaudeOpening) + R"(spawn group
spawn tool
send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"busy"}}}
expect-eof
)";

// The helpers the fake agent logged as it started them, waited for until there are `count`
// (or 30 s): on a loaded machine the last lines can come after the agent shows as running.
std::vector<long> logged_helpers(const fs::path& log, std::size_t count) {
  std::vector<long> pids;
  for (const auto until = Clock::now() + 30s;; std::this_thread::sleep_for(50ms)) {
    // Each pass reads the log from its beginning, so the list starts empty; otherwise the helpers
    // found before would be counted again. A last line that is only half written does not parse
    // and is picked up by a later pass.
    pids.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (auto record = json::parse(line))
        if (const json::Value* child = record->find("grandchild"); child && child->if_u64())
          pids.push_back(static_cast<long>(*child->if_u64()));
    // When the time is up the list is returned as it is, perhaps too short. Callers have to check
    // its size.
    if (pids.size() >= count || Clock::now() > until) return pids;
  }
}

// Two Claude agents and one Codex agent are at work when the service gets SIGINT. The helpers are
// the hard part: one is in a process group of its own and one has lost the shell that started it,
// so ending the programs alone would leave them running.
TEST_F(Agents, CtrlCStopsEveryAgentAndLeavesNoAgentProcess) {
  write_script("claude", kClaudeLingering);
  write_script("codex", kCodexTakeOver);
  {
    auto ws = connect();
    for (auto [provider, request] : {std::pair{"claude", "c1"}, std::pair{"claude", "c2"}, std::pair{"codex", "c3"}}) {
      auto made = ws->call("agents.create", create_params(provider, std::string("work ") + request, request));
      const std::string id = text_at(made, {"result", "id"});
      ASSERT_FALSE(id.empty()) << json::to_text(made);
      Watch watch{*ws, id};
      // The status is waited for before the next agent is made, so that the stop later meets three
      // agents in the middle of a turn.
      EXPECT_TRUE(watch.status("running")) << request;
    }
  }
  std::vector<long> pids = agent_pids("claude");
  for (long pid : agent_pids("codex")) pids.push_back(pid);
  // Two Claude agents with two helpers each, one from "spawn group" and one from "spawn tool",
  // make four.
  const std::vector<long> helpers = logged_helpers(agent_log("claude"), 4);
  // Ends the helpers when the test is left, also through a failed assertion below; it is filled
  // before the first of those.
  testing::KillAtEnd left;
  for (long pid : helpers) left.add(pid);
  pids.insert(pids.end(), helpers.begin(), helpers.end());
  // Two Claude programs, one Codex program and four helpers. With fewer, the check after the stop
  // would pass without having looked at all of them.
  ASSERT_EQ(pids.size(), 7u) << read_file(agent_log("claude"));
  // Everything must be running before the signal, or its absence afterwards would say nothing
  // about the stop.
  for (long pid : pids) EXPECT_TRUE(process_alive(pid)) << pid;

  daemon_->signal(SIGINT);
  EXPECT_EQ(daemon_->wait_exit(kStopLimit), 0) << read_file(data() / "daemon.log");
  for (long pid : pids) EXPECT_FALSE(process_running(pid)) << pid;
  EXPECT_THAT(read_file(data() / "daemon.log"), HasSubstr(" INFO yarro_wells: stopping provider processes\n"));
}

// Claude Code that starts two helpers in sessions of their own during its turn, a third
// that clears its environment and stays in the program's session (`env -i cmd &`), and a
// fourth through a Bash tool: `env -i cmd &` in a shell of a session of its own that has ended.
const std::string kClaudeWithHelpers = std::string(kClaudeOpening) + R"(spawn session
spawn session
spawn bare
spawn tool
send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"busy"}}}
expect-eof
)";

// Kills the service twice while an agent has helpers running and checks that the following start
// ends them. The second round does the same to a service that was itself started after a crash.
TEST_F(Agents, HelpersThatOutliveACrashEndAtTheNextStart) {
  auto probes_done = [&] {
    const std::string log = read_file(data() / "daemon.log");
    std::size_t count = 0;
    // A probe ends with one of these two lines, so counting both tells how many are done, whether
    // they succeeded or not.
    for (std::string_view line : {"model probe failed", "model list refreshed"})
      for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++count;
    return count;
  };
  // Every helper started, ended when the test ends, whatever happened.
  testing::KillAtEnd all;
  for (int crash = 1; crash <= 2; ++crash) {
    SCOPED_TRACE(crash);
    // Written in each round, because the restart at the end of the round before left an empty
    // script.
    write_script("claude", kClaudeWithHelpers);
    {
      auto ws = connect();
      // The key has to differ, k1 and then k2: with the same one the second creation would return
      // the first agent and start no turn.
      const std::string request = "k" + std::to_string(crash);
      auto made = ws->call("agents.create", create_params("claude", "work " + request, request));
      const std::string id = text_at(made, {"result", "id"});
      ASSERT_FALSE(id.empty()) << json::to_text(made);
      Watch watch{*ws, id};
      EXPECT_TRUE(watch.status("running"));
    }
    // Four per round: two from "spawn session", one from "spawn bare" and one from "spawn tool".
    // The log holds this round's helpers only, as it is removed before the round ends.
    const std::vector<long> helpers = logged_helpers(agent_log("claude"), 4);
    for (long pid : helpers) all.add(pid);
    ASSERT_EQ(helpers.size(), 4u) << read_file(agent_log("claude"));

    // SIGKILL cannot be caught, so the service gets no chance to stop its agents, which is what a
    // crash looks like.
    daemon_->signal(SIGKILL);
    ASSERT_TRUE(daemon_->wait_exit(10s));
    // Shows that the helpers did not end along with the service; only then does their end further
    // down count as the work of the next start.
    for (long pid : helpers) EXPECT_TRUE(process_running(pid)) << pid << " outlived the crash";

    // The start probes the programs again: with the empty script, as at the first start.
    fs::remove(agent_log("claude"));
    write_script("claude", "");
    // daemon.log goes on over restarts, so the lines of earlier probes are still in it. The wait
    // below is for two more than this, one for each installed program.
    const std::size_t probed = probes_done();
    daemon_.emplace(data(), bin().string() + ":/usr/bin:/bin");
    ASSERT_EQ(http_get(port_, "/api/health").status, 200);
    // The restarted service is given a new login, and the connection of the next round uses that
    // token.
    token_ = login();
    const auto probes_deadline = Clock::now() + 30s;
    while (probes_done() < probed + 2 && Clock::now() < probes_deadline) std::this_thread::sleep_for(50ms);
    // Removed a second time once the probes are over, since they write to this log too. The next
    // round then finds only its own agent in it.
    fs::remove(agent_log("claude"));
    // The helpers may take a moment to end after the service has answered, so they get up to 10
    // seconds. The loop stops as soon as none is left, and the checks after it name each one that
    // remains.
    const auto deadline = Clock::now() + 10s;
    auto any_left = [&] {
      return std::any_of(helpers.begin(), helpers.end(), [](long pid) { return process_running(pid); });
    };
    while (any_left() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    for (long pid : helpers) EXPECT_FALSE(process_running(pid)) << pid << " outlived the next start";
    EXPECT_THAT(read_file(data() / "daemon.log"), HasSubstr("helper process(es) that an earlier run left"));
  }
}

}  // namespace
}  // namespace yw::e2e

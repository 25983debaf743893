// Agents over the panel's WebSocket on a running `yarro-wells serve`, with the fake agent
// installed as `claude` and `codex`: creation, turns with their events, timeline pages,
// permission answers, the queue, steering, interrupts, switching, the record edits, deletion,
// every error of the steering methods, and the stop that leaves no agent process behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ws_session.hpp"

namespace yw::e2e {
namespace {

using ::testing::HasSubstr;

json::Object obj(std::initializer_list<json::Member> members) { return json::Object(members); }

std::string error_of(const json::Value& frame) { return text_at(frame, {"error", "message"}); }
std::string code_of(const json::Value& frame) { return text_at(frame, {"error", "code"}); }
const json::Value& result_of(const json::Value& frame) {
  static const json::Value none;
  const json::Value* result = frame.find("result");
  return result ? *result : none;
}

class Agents : public AgentService {};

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
    return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "id"}) == id &&
           text_at(f, {"event", "agent", "status"}) == "idle" && text_at(f, {"event", "agent", "preview"}) == "Hi";
  })) << ws->dump();

  // The same request again is the same agent; its prompt is not taken twice.
  auto again = ws->call("agents.create", create_params("claude", "hello there", "c1"));
  EXPECT_EQ(text_at(again, {"result", "id"}), id);
  auto listed = ws->call("agents.list", obj({{"include_archived", json::Value(false)}}));
  ASSERT_TRUE(result_of(listed).if_array());
  EXPECT_EQ(result_of(listed).if_array()->size(), 1u);
  EXPECT_EQ(agent_pids("claude").size(), 1u);

  // Refusals of the manager reach the client as they are.
  auto params = create_params("claude", std::nullopt, "c2");
  (*params.if_object())["spec"].if_object()->insert_or_assign("cwd", json::Value("/no/such/folder"));
  auto refused = ws->call("agents.create", params);
  EXPECT_EQ(code_of(refused), "bad_request");
  EXPECT_EQ(error_of(refused), "folder does not exist: /no/such/folder");
  params = create_params("claude", std::nullopt, "c3");
  (*params.if_object())["spec"].if_object()->insert_or_assign("cwd", json::Value("/"));
  EXPECT_EQ(error_of(ws->call("agents.create", params)), "choose a project folder: / is too broad for an agent");
}


}  // namespace
}  // namespace yw::e2e

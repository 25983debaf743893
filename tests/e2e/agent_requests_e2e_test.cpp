// Permission requests of an agent whose program numbers its requests from 0 in every process
// (the Codex app server, ACP agents): a request asked after the program started again is an
// item of its own beside the earlier one, with its own answer and place in the timeline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ws_session.hpp"

namespace yw::e2e {
namespace {

// One Codex session that asks once: `thread` is how it opens the thread, `command` what it
// asks to run, `decision` the reply it expects.
std::string codex_asking(std::string_view thread, std::string_view turn, std::string_view command,
                         std::string_view decision) {
  std::string script = R"(
expect "method":"initialize"
send {"id":1,"result":{"userAgent":"fake"}}
expect "method":"initialized"
expect "method":"model/list"
send {"id":2,"result":{"data":[]}}
expect "method":"thread/THREAD"
send {"id":3,"result":{"thread":{"id":"th-1"}}}
expect "method":"turn/start"
send {"id":4,"result":{"turn":{"id":"TURN"}}}
send {"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"TURN"}}}
send {"id":0,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-1","turnId":"TURN","itemId":"call-TURN","command":"COMMAND","cwd":"/tmp"}}
expect "id":0,"result":\{"decision":"DECISION"\}
send {"method":"serverRequest/resolved","params":{"threadId":"th-1","requestId":0}}
send {"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"TURN","status":"completed"}}}
expect-eof
)";
  for (auto [name, value] : {std::pair{"THREAD", thread}, {"TURN", turn}, {"COMMAND", command}, {"DECISION", decision}})
    for (std::size_t at; (at = script.find(name)) != std::string::npos;) script.replace(at, std::strlen(name), value);
  return script;
}

class AgentRequests : public AgentService {
 protected:
  std::size_t probes_done() const {
    const std::string log = read_file(data() / "daemon.log");
    std::size_t count = 0;
    for (std::string_view line : {"model probe failed", "model list refreshed"})
      for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++count;
    return count;
  }

  // An orderly stop and a new start on the same folder, the programs probed again with their
  // empty scripts as at the first start.
  void restart() {
    daemon_->signal(SIGINT);
    ASSERT_TRUE(daemon_->wait_exit(kStopLimit));
    write_script("codex", "");
    const std::size_t probed = probes_done();
    daemon_.emplace(data(), bin().string() + ":/usr/bin:/bin");
    ASSERT_EQ(http_get(port_, "/api/health").status, 200);
    token_ = login();
    const auto deadline = Clock::now() + 30s;
    while (probes_done() < probed + 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_GE(probes_done(), probed + 2) << read_file(data() / "daemon.log");
  }

  // Waits for the agent to ask, answers with `decision`, waits for the turn's end; the request id.
  std::string answer_the_ask(WsPipe& ws, const std::string& id, std::string_view decision) {
    auto asking = ws.wait_for([&](const json::Value& f) {
      const json::Value* attention = at(f, {"event", "agent", "attention"});
      return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "id"}) == id && attention &&
             !attention->is_null();
    });
    if (!asking) {
      ADD_FAILURE() << "no request: " << read_file(agent_log("codex"));
      return "";
    }
    const std::string request = text_at(*asking, {"event", "agent", "attention", "request_id"});
    const std::size_t mark = ws.size();
    auto answered = ws.call(
        "agents.respond",
        obj({{"agent_id", json::Value(id)},
             {"request_id", json::Value(request)},
             {"digest", json::Value(text_at(*asking, {"event", "agent", "attention", "digest"}))},
             {"decision", json::Value(obj({{"decision", json::Value(std::string(decision))}}))}}));
    EXPECT_EQ(text_at(answered, {"kind"}), "response") << json::to_text(answered);
    EXPECT_TRUE(ws.wait_for(
        [&](const json::Value& f) {
          return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "id"}) == id &&
                 text_at(f, {"event", "agent", "status"}) == "idle";
        },
        mark))
        << read_file(agent_log("codex"));
    return request;
  }
};

TEST_F(AgentRequests, ARequestAfterTheProgramStartedAgainKeepsTheEarlierOne) {
  write_script("codex", codex_asking("start", "t1", "ls", "accept"));
  std::string id, first_request;
  {
    auto ws = connect();
    auto made = ws->call("agents.create", create_params("codex", "first", "c1"));
    id = text_at(made, {"result", "id"});
    ASSERT_FALSE(id.empty()) << json::to_text(made);
    first_request = answer_the_ask(*ws, id, "allow");
  }
  restart();
  write_script("codex", codex_asking("resume", "t2", "rm a.txt", "decline"));
  auto ws = connect();
  auto sent = ws->call("agents.send", obj({{"agent_id", json::Value(id)},
                                           {"text", json::Value("second")},
                                           {"client_message_id", json::Value("m2")}}));
  ASSERT_EQ(text_at(sent, {"kind"}), "response") << json::to_text(sent);
  const std::string second_request = answer_the_ask(*ws, id, "deny");
  // The program's own numbering is what the clients answer by.
  EXPECT_EQ(second_request, first_request);

  auto page = ws->call("timeline.fetch", obj({{"agent_id", json::Value(id)}, {"limit", json::Value(1000)}}));
  const json::Value* items = at(page, {"result", "items"});
  ASSERT_TRUE(items && items->if_array()) << json::to_text(page);
  std::vector<const json::Value*> asks, prompts;
  for (const auto& item : *items->if_array()) {
    const std::string type = text_at(item, {"kind", "type"});
    if (type == "permission") asks.push_back(&item);
    if (type == "user_message") prompts.push_back(&item);
  }
  ASSERT_EQ(prompts.size(), 2u) << json::to_text(page);
  ASSERT_EQ(asks.size(), 2u) << json::to_text(page);
  EXPECT_NE(text_at(*asks[0], {"id"}), text_at(*asks[1], {"id"}));
  struct Want {
    std::string title, decision;
  };
  const Want wants[] = {{"ls", "allow"}, {"rm a.txt", "deny"}};
  for (std::size_t turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    const json::Value& ask = *asks[turn];
    EXPECT_EQ(text_at(ask, {"kind", "title"}), wants[turn].title);
    EXPECT_EQ(text_at(ask, {"kind", "resolution", "decision", "decision"}), wants[turn].decision);
    EXPECT_EQ(text_at(ask, {"turn_id"}), text_at(*prompts[turn], {"turn_id"}));
    // Each request stands in its own turn: after its prompt, before the next one.
    EXPECT_GT(*ask.find("pos")->if_u64(), *prompts[turn]->find("pos")->if_u64());
    if (turn == 0) {
      EXPECT_LT(*ask.find("pos")->if_u64(), *prompts[1]->find("pos")->if_u64());
    }
  }
}

}  // namespace
}  // namespace yw::e2e

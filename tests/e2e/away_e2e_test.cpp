// Away mode and the computer's own notices through the running service: a test phone, paired
// and registered as the app does it, sets, reads and ends a meeting and asks for a test push; the fake push gateway receives the
// test push, the "While you were away" summary, a failed and a missed routine's notices and
// the update announcement, sealed for the phone. While the phone is away the service approves
// a safe check of the fake agent by itself and sends the phone only the unsafe command.
#include <gtest/gtest.h>

#include <fstream>

#include "core/test_child.hpp"
#include "json/value.hpp"
#include "program.hpp"
#include "push_gateway.hpp"
#include "service.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

class Away : public GatewayService {
 protected:
  // Starts the service (`env`: more NAME=VALUE entries for it) and pairs the test phone,
  // registered for push with the token of a's unless it is to register itself.
  void start_with_phone(bool registered = true, std::vector<std::string> env = {}) {
    start_service(std::move(env));
    if (HasFatalFailure()) return;
    phone_ = &pair_phone();
    if (!registered) return;
    ASSERT_EQ(phone_->register_push(*gateway_, kToken), kHandle);
  }

  json::Value call(const std::string& method, const std::string& params) { return phone_->call(method, params); }

  // The opened contents of the gateway's pushes so far.
  std::vector<json::Value> pushes() const {
    std::vector<json::Value> out;
    for (const auto& r : gateway_->requests("/v1/push"))
      if (const auto* opened = r.find("opened"); opened && opened->if_array())
        for (const auto& o : *opened->if_array()) out.push_back(o);
    return out;
  }
  std::optional<json::Value> wait_push(const std::string& kind, std::chrono::seconds limit = 30s) const {
    auto found = FakePushGateway::of_kind(
        gateway_->pushes_until([&](const auto& all) { return !FakePushGateway::of_kind(all, kind).empty(); }, limit), kind);
    if (found.empty()) return std::nullopt;
    return FakePushGateway::opened(found.front());
  }

  static inline const std::string kToken = std::string(64, 'a');
  static inline const std::string kHandle = "h-" + kToken.substr(0, 12);
  LinkedPhone* phone_ = nullptr;
};

const json::Value* result_at(const json::Value& frame, std::string_view key) {
  const json::Value* result = frame.find("result");
  return result ? result->find(key) : nullptr;
}

TEST_F(Away, AMeetingSetReadAndEndedGivesItsSummaryAndTheTestPushArrives) {
  start_with_phone();
  auto set = call("away.set", R"({"mode":"meeting","until":null,"safe_steps":true,"source":"app"})");
  const json::Value* state = result_at(set, "state");
  ASSERT_TRUE(state && state->is_object()) << json::to_text(set);
  const auto started = state->find("started_at")->if_i64();
  ASSERT_TRUE(started);
  EXPECT_EQ(state->find("until")->if_i64(), *started + 3'600'000);

  auto got = call("away.get", "{}");
  EXPECT_EQ(json::to_text(*result_at(got, "state")), json::to_text(*state));
  // The phone's connection reads English once it says so, as the app does after its hello.
  ASSERT_TRUE(call("client.features", R"({"language":"en","features":[]})").find("result"));
  auto summary = call("away.summary", "{}");
  EXPECT_EQ(*result_at(summary, "sentence")->if_string(),
            "0 tasks finished, 0 tasks are waiting for your decision, 0 tasks stopped.")
      << json::to_text(summary);

  auto tested = call("notify.test", "{}");
  EXPECT_EQ(*result_at(tested, "sent"), json::Value(true)) << json::to_text(tested);
  auto test_push = wait_push("test");
  ASSERT_TRUE(test_push) << read_file(data() / "daemon.log");
  EXPECT_EQ(*test_push->find_string("title"), "Notifications are working");

  auto ended = call("away.end", "{}");
  EXPECT_TRUE(result_at(ended, "state")->is_null()) << json::to_text(ended);
  auto told = wait_push("away_summary");
  ASSERT_TRUE(told) << read_file(data() / "daemon.log");
  EXPECT_EQ(*told->find_string("title"), "While you were away");
  EXPECT_EQ(*told->find_string("subtitle"), "0 done \xC2\xB7 0 waiting for you");
  EXPECT_EQ(*told->find_string("notification_id"), "away:" + std::to_string(*started));
  // The finishing step every notification gets.
  EXPECT_EQ(*told->find_string("level"), "active");
  EXPECT_EQ(*told->find_string("summary_arg"), "While you were away");
  ASSERT_TRUE(told->find("relevance")) << json::to_text(*told);
  EXPECT_EQ(told->find("relevance")->if_f64(), 0.3);

  // A sleep period needs the phone's zone; set_prefs stores it.
  auto refused = call("away.set", R"({"mode":"sleep","until":null,"safe_steps":false,"source":"focus"})");
  EXPECT_EQ(*refused.find("error")->find_string("message"), "invalid phone timezone") << json::to_text(refused);
  call("notify.set_prefs", R"({"timezone":"America/Sao_Paulo","categories":{}})");
  auto asleep = call("away.set", R"({"mode":"sleep","until":null,"safe_steps":false,"source":"focus"})");
  ASSERT_TRUE(result_at(asleep, "state") && result_at(asleep, "state")->is_object()) << json::to_text(asleep);
}

// The phone registers itself over its link with the key its hello named: the gateway sees the
// computer's signature and the phone's, and a push to the handle it answered opens with the
// phone's key.
TEST_F(Away, APhoneRegistersForPushOverItsLinkAndItsTestPushArrives) {
  start_with_phone(false);
  ASSERT_EQ(text_at(phone_->hello(), {"event", "info", "push_sender_key"}).size(), 44u) << json::to_text(phone_->hello());
  const std::string token(64, 'b');
  const std::string handle = phone_->register_push(*gateway_, token, "production");
  ASSERT_EQ(handle, "h-" + token.substr(0, 12));
  const auto registrations = gateway_->requests("/v1/register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(*registrations[0].find("signed"), json::Value(true)) << json::to_text(registrations[0]);
  EXPECT_EQ(*registrations[0].find("phone_sig"), json::Value(true)) << json::to_text(registrations[0]);
  EXPECT_EQ(text_at(registrations[0], {"body", "env"}), "production");
  EXPECT_EQ(text_at(registrations[0], {"body", "apns_token"}), token);

  auto tested = call("notify.test", "{}");
  EXPECT_EQ(*result_at(tested, "sent"), json::Value(true)) << json::to_text(tested);
  EXPECT_TRUE(wait_push("test")) << read_file(data() / "daemon.log");
  const auto sent = gateway_->pushes_of("test");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_at(sent[0], {"body", "handle"}), handle) << "the handle the gateway gave is the one pushed to";
}

TEST_F(Away, AFailedRoutineReachesThePhone) {
  start_with_phone();
  const std::string token = owner_;
  Launch launch;
  launch.program = "/usr/bin/python3";
  launch.args = {YW_WS_CLIENT, std::to_string(port_), token, "requests",
                 R"([{"id":1,"method":"jobs.save","params":{"id":null,"spec":{"name":"Nightly check","enabled":false,)"
                 R"("schedule":{"type":"manual"},"action":{"type":"shell","command":"echo disk full >&2; exit 3","cwd":null},)"
                 R"("timeout_secs":null}}}])"};
  Ran saved = run(launch);
  const auto at = saved.out.find(R"("id": ")", saved.out.find("\"result\""));
  ASSERT_NE(at, std::string::npos) << saved.out << saved.err;
  const std::string job = saved.out.substr(at + 7, saved.out.find('"', at + 7) - at - 7);
  launch.args[4] = R"([{"id":1,"method":"jobs.run_now","params":{"id":")" + job + R"("}}])";
  Ran started = run(launch);
  ASSERT_NE(started.out.find("running"), std::string::npos) << started.out << started.err;
  auto failed = wait_push("job_failed");
  ASSERT_TRUE(failed) << read_file(data() / "daemon.log");
  EXPECT_EQ(*failed->find_string("title"), "Nightly check");
  EXPECT_EQ(*failed->find_string("subtitle"), "Run failed");
  EXPECT_EQ(*failed->find_string("thread"), "routine:" + job);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// In a meeting that allows safe steps, the agent's "npm test" (approved in this folder before)
// is answered by the service and counted, and the phone hears nothing of it; "make deploy"
// reaches the phone as a permission request.
TEST_F(Away, WhileAwayASafeCheckIsApprovedByItselfAndAnUnsafeCommandReachesThePhone) {
  start_service();
  ASSERT_TRUE(model_probes_ran(data())) << read_file(data() / "daemon.log");
  WsPipe ws(port_, owner_);
  ASSERT_TRUE(ws.wait_for([](const json::Value& f) { return is_event(f, "hello"); }));
  auto create = [&](const std::string& request) {
    json::Object spec{{"provider", json::Value("claude")},
                      {"cwd", json::Value(project().string())},
                      {"mode", json::Value("ask")}};
    auto made = ws.call("agents.create", json::Value(json::Object{{"spec", json::Value(std::move(spec))},
                                                                  {"prompt", json::Value("go")},
                                                                  {"client_request_id", json::Value(request)}}));
    const std::string agent = text_at(made, {"result", "id"});
    EXPECT_EQ(agent.size(), 36u) << json::to_text(made);
    return agent;
  };
  auto asking = [&](const std::string& agent, std::size_t from = 0) {
    return ws.wait_for(
        [&](const json::Value& f) {
          return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "id"}) == agent &&
                 text_at(f, {"event", "agent", "status"}) == "needs_input";
        },
        from);
  };
  auto allow = [&](const std::string& agent, const json::Value& asked) {
    return ws.call("agents.respond",
                   json::Value(json::Object{{"agent_id", json::Value(agent)},
                                            {"request_id", json::Value(text_at(asked, {"event", "agent", "attention", "request_id"}))},
                                            {"digest", json::Value(text_at(asked, {"event", "agent", "attention", "digest"}))},
                                            {"decision", json::Value(json::Object{{"decision", json::Value("allow")}})}}));
  };
  // Before the phone is there, the owner allows "npm test" in this folder once.
  std::ofstream(script("claude")) << kClaudeOpening << R"(send {"type":"assistant","message":{"id":"m0","content":[{"type":"tool_use","id":"t0","name":"Bash","input":{"command":"npm test"}}]}}
send {"type":"control_request","request_id":"p0","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"npm test"}}}
expect "request_id":"p0","response":\{"behavior":"allow"
send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t0","content":"ok"}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r0","session_id":"s-1","duration_ms":5}
expect-eof
)";
  const std::string earlier = create("c0");
  auto first_ask = asking(earlier);
  ASSERT_TRUE(first_ask) << ws.dump();
  ASSERT_EQ(text_at(allow(earlier, *first_ask), {"kind"}), "response");
  ASSERT_TRUE(ws.wait_for([&](const json::Value& f) {
    return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "id"}) == earlier &&
           text_at(f, {"event", "agent", "status"}) == "idle";
  })) << ws.dump();

  phone_ = &pair_phone();
  ASSERT_EQ(phone_->register_push(*gateway_, kToken), kHandle);
  std::ofstream(script("claude")) << kClaudeOpening << R"(send {"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"npm test"}}]}}
send {"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"npm test"}}}
expect "request_id":"p1","response":\{"behavior":"allow"
send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}}
send {"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":"t2","name":"Bash","input":{"command":"make deploy"}}]}}
send {"type":"control_request","request_id":"p2","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"make deploy"}}}
expect "request_id":"p2","response":\{"behavior":"allow"
send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":"ok"}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":5}
expect-eof
)";
  auto set = call("away.set", R"({"mode":"meeting","until":null,"safe_steps":true,"source":"app"})");
  ASSERT_TRUE(result_at(set, "state") && result_at(set, "state")->is_object()) << json::to_text(set);

  const std::size_t mark = ws.size();
  const std::string agent = create("c1");
  auto asked_owner = asking(agent, mark);
  ASSERT_TRUE(asked_owner) << ws.dump();
  EXPECT_EQ(text_at(*asked_owner, {"event", "agent", "attention", "request_id"}), "p2");

  auto asked = wait_push("permission");
  ASSERT_TRUE(asked) << read_file(data() / "daemon.log");
  EXPECT_EQ(*asked->find_string("request_id"), "p2");
  EXPECT_EQ(*asked->find_string("subtitle"), "Permission requested");
  const auto sent = gateway_->pushes_of("permission");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_at(sent[0], {"body", "collapse_id"}), "req:p2");
  // A meeting lets a request through without sound.
  EXPECT_EQ(at(sent[0], {"body", "sound"}) ? json::to_text(*at(sent[0], {"body", "sound"})) : "null", "null");
  for (const auto& p : pushes())
    EXPECT_NE(p.find_string("request_id") ? *p.find_string("request_id") : "", "p1") << json::to_text(p);

  auto status = call("away.get", "{}");
  EXPECT_EQ(json::to_text(*result_at(status, "auto_allowed")), R"({"edits":0,"tests":1})") << json::to_text(status);

  ASSERT_EQ(text_at(allow(agent, *asked_owner), {"kind"}), "response");
  auto ended = call("away.end", "{}");
  EXPECT_TRUE(result_at(ended, "state")->is_null()) << json::to_text(ended);
  EXPECT_TRUE(wait_push("away_summary")) << read_file(data() / "daemon.log");
  for (const auto& p : pushes())
    EXPECT_NE(p.find_string("request_id") ? *p.find_string("request_id") : "", "p1") << json::to_text(p);
}

// A routine whose run was missed while the service was down runs once at start, and the phone
// hears of it quietly although its default switches have that category off.
TEST_F(Away, AMissedRoutineReachesThePhone) {
  // The phone pairs and registers, the owner saves the routine in the panel; the service is
  // then down while the routine's time goes by, long enough for the run to count as missed.
  start_with_phone();
  const std::int64_t due = now_ms() + 15'000;
  std::string job;
  {
    WsPipe ws(port_, owner_);
    const json::Value saved = ws.call(
        "jobs.save", *json::parse(R"({"id":null,"spec":{"name":"Nightly check","enabled":true,"schedule":{"type":"once","at":)" +
                                  std::to_string(due) + R"(},"action":{"type":"shell","command":"echo caught up","cwd":")" +
                                  project().string() +
                                  R"("},"timeout_secs":null,"missed":"run_once","notify":"on_failure","priority":false}})"));
    job = text_at(saved, {"result", "id"});
    ASSERT_FALSE(job.empty()) << json::to_text(saved);
  }
  stop_service();
  ASSERT_LT(now_ms(), due) << "the service stopped before the routine fell due";
  while (now_ms() < due + 95'000) std::this_thread::sleep_for(200ms);
  start_service();
  auto missed = wait_push("job_missed");
  ASSERT_TRUE(missed) << read_file(data() / "daemon.log");
  EXPECT_EQ(*missed->find_string("title"), "Missed routine ran");
  EXPECT_EQ(*missed->find_string("subtitle"), "Nightly check");
  EXPECT_EQ(*missed->find_string("body"), "The computer ran the missed routine once when it came back online.");
  EXPECT_EQ(*missed->find_string("thread"), "routine:" + job);
  const auto sent = gateway_->pushes_of("job_missed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_at(sent[0], {"body", "interruption_level"}), "passive");
  EXPECT_EQ(text_at(sent[0], {"body", "collapse_id"}), "routine:" + job);
}

// After an upgrade the phone is told once of the running version, and the service remembers
// that it was: at the next start only a phone registered since is told.
TEST_F(Away, AfterAnUpdateThePhoneIsToldOnce) {
  const std::string kSoon = "YW_UPDATE_FIRST_MS=200";
  // A fresh install comes to its version as an upgrade does, and announces it: not before the
  // phone has registered, and the service stopped once meanwhile.
  start_with_phone(true, {"YW_UPDATE_FIRST_MS=86400000"});
  EXPECT_NE(read_file(data() / "daemon.log").find("updated; phones will be told from=? to=1.0.0"), std::string::npos)
      << read_file(data() / "daemon.log");
  stop_service();
  EXPECT_TRUE(gateway_->pushes_of("host_updated").empty());
  start_service({kSoon});
  auto told = wait_push("host_updated");
  ASSERT_TRUE(told) << read_file(data() / "daemon.log");
  EXPECT_EQ(*told->find_string("title"), "Yarro Wells updated");
  EXPECT_TRUE(told->find_string("subtitle")->ends_with(" \xC2\xB7 1.0.0")) << json::to_text(*told);
  EXPECT_FALSE(told->find_string("body")->empty());
  auto sent = gateway_->pushes_of("host_updated");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_at(sent[0], {"body", "handle"}), kHandle);
  EXPECT_EQ(text_at(sent[0], {"body", "collapse_id"}), "update:1.0.0");

  // A second phone registers after the announcement; at the next start it alone is told.
  const std::string later = pair_phone().register_push(*gateway_, std::string(64, 'c'));
  ASSERT_FALSE(later.empty());
  stop_service();
  start_service({kSoon});
  auto handles = [&] {
    std::vector<std::string> out;
    for (const auto& r : gateway_->pushes_of("host_updated")) out.push_back(text_at(r, {"body", "handle"}));
    return out;
  };
  gateway_->pushes_until([&](const auto&) { return handles().size() >= 2; });
  // And nothing more: a third phone asking to pair is told to both, each phone's pushes
  // going out in order, so an announcement queued before it has gone out once it has.
  auto pending_to = [&] {
    std::vector<std::string> out;
    for (const auto& r : gateway_->pushes_of("device_pairing_pending")) out.push_back(text_at(r, {"body", "handle"}));
    return out;
  };
  const std::size_t told_before = pending_to().size();
  pair_phone();
  gateway_->pushes_until([&](const auto&) { return pending_to().size() >= told_before + 2; });
  ASSERT_GE(pending_to().size(), told_before + 2) << read_file(data() / "daemon.log");
  EXPECT_EQ(handles(), (std::vector<std::string>{kHandle, later})) << read_file(data() / "daemon.log");
}

// A phone that knows nothing but what the service tells it: it pairs from the offer's link,
// takes the push key from its hello, registers through the gateway, asks for the second
// sealing form (granted only on the gateway's word), and its test push comes sealed that way.
TEST_F(Away, APhoneLearnsEverythingFromTheServiceAndGetsItsTestPushInTheSecondForm) {
  start_with_phone(false);
  const std::string apns(64, 'c');
  ASSERT_FALSE(phone_->register_push(*gateway_, apns).empty());

  // The gateway's word decides: no upgrade while its health answer says no.
  std::ofstream(site() / "_behaviour.json") << R"({"GET /healthz":{"status":200,"body":"{\"seal_v2\":false}"}})";
  EXPECT_EQ(json::to_text(*call("client.features", R"({"language":"en","features":["seal_v2"]})").find("result")), "{}");
  fs::remove(site() / "_behaviour.json");
  EXPECT_EQ(json::to_text(*call("client.features", R"({"language":"en","features":["seal_v2"]})").find("result")),
            R"({"seal_v2":true})");
  EXPECT_EQ(json::to_text(*call("client.features", R"({"language":"en","features":[]})").find("result")),
            R"({"seal_v2":true})")
      << "once granted it stays";
  EXPECT_EQ(gateway_->requests("/healthz").size(), 2u) << "asked only while the phone was not upgraded";

  auto tested = call("notify.test", "{}");
  EXPECT_EQ(*result_at(tested, "sent"), json::Value(true)) << json::to_text(tested);
  ASSERT_TRUE(wait_push("test")) << read_file(data() / "daemon.log");
  const auto sent = gateway_->pushes_of("test");
  ASSERT_EQ(sent.size(), 1u);
  const json::Value* clear = at(sent[0], {"body", "seal_v2"});
  ASSERT_TRUE(clear && clear->find("counter")) << json::to_text(sent[0]);
  const json::Value& opened = (*sent[0].find("opened")->if_array())[0];
  EXPECT_EQ(*opened.find("v"), json::Value(2));
  EXPECT_EQ(*opened.find("counter"), *clear->find("counter"));
  EXPECT_EQ(text_at(*clear, {"kind"}), "test");
}

}  // namespace
}  // namespace yw::e2e

// Away mode and the computer's own notices through the running service: a paired test phone
// sets, reads and ends a meeting and asks for a test push; the fake push gateway receives the
// test push, the "While you were away" summary, a failed and a missed routine's notices and
// the update announcement, sealed for the phone. While the phone is away the service approves
// a safe check of the fake agent by itself and sends the phone only the unsafe command.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "core/encoding.hpp"
#include "core/test_child.hpp"
#include "json/value.hpp"
#include "phone.hpp"
#include "program.hpp"
#include "push_gateway.hpp"
#include "phone_support.hpp"
#include "service.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

namespace asio = boost::asio;

const std::string kFakes = YW_FAKES;

class Away : public GatewayService {
 protected:
  void TearDown() override {
    if (phone_) on_phone(phone_->close());
    phone_.reset();
    GatewayService::TearDown();
  }

  // Starts the service with a paired phone of role full, registered for push with the
  // gateway's handle "h-ph" unless it is to register itself. `rows` are SQL statements run
  // on the store first, `env` more NAME=VALUE entries for the service.
  void pair_phone(bool registered = true, const std::vector<std::string>& rows = {},
                  std::vector<std::string> env = {}) {
    phone_ = run(io_, fakes::TestPhone::bind(netmon::IpAddr::v4(127, 0, 0, 1)));
    Database db(data() / "yarro-wells.db");
    const std::string id = phone_->device_id();
    db.exec("INSERT INTO devices(id, name, platform, paired_at, role) VALUES('" + id + "', 'phone', 'ios', 1, 'full')");
    if (registered) {
      register_for_push(db, id, "h-ph");
      gateway_->open_with({{"h-ph", kContentKey}});
    }
    for (const auto& row : rows) db.exec(row);
    // The rows go in before the service starts: it reads its phones once a second at most.
    start_service(std::move(env));
    if (HasFatalFailure()) return;
    const auto computer = computer_key(db);
    ASSERT_TRUE(computer);
    const bool connected = connect_to_service(io_, *phone_, daemon_->pid(), computer->public_key());
    ASSERT_TRUE(connected) << read_file(data() / "daemon.log");
    auto hello = on_phone(phone_->next_text());
    ASSERT_TRUE(hello && *hello);
    hello_ = json::parse(**hello).value_or(json::Value());
  }


  json::Value call(const std::string& method, const std::string& params) {
    const std::string id = std::to_string(++next_id_);
    EXPECT_TRUE(on_phone(phone_->send_text(R"({"id":)" + id + R"(,"method":")" + method + R"(","params":)" + params +
                                              "}")));
    auto frame = on_phone(phone_->read_until(R"("id":)" + id + ","));
    if (!frame) return {};
    auto parsed = json::parse(*frame);
    return parsed ? *parsed : json::Value();
  }

  // A fresh phone key signs a registration over `sender` (the computer's push key) and the
  // phone sends it; the content key it registered, empty when the service refused it.
  std::string register_push(const std::string& sender, const std::string& apns, const std::string& env) {
    const std::string ts = std::to_string(std::time(nullptr));
    Launch sign;
    sign.program = "/usr/bin/python3";
    sign.args = {kFakes + "/push_gateway.py", "sign-register", sender, apns, env, "app.topic", ts};
    Ran signed_by_phone = run(sign);
    auto phone_side = json::parse(signed_by_phone.out);
    if (!phone_side || !phone_side->find_string("sig")) {
      ADD_FAILURE() << signed_by_phone.out << signed_by_phone.err;
      return "";
    }
    const std::string content_key = *phone_side->find_string("content_key");
    auto registered = call("push.register", R"({"language":"en","apns_token":")" + apns + R"(","env":")" + env +
                                                R"(","topic":"app.topic","phone_key":")" +
                                                *phone_side->find_string("phone_key") + R"(","content_key_b64":")" +
                                                content_key + R"(","ts":)" + ts + R"(,"sig":")" +
                                                *phone_side->find_string("sig") + R"("})");
    const json::Value* result = registered.find("result");
    if (!result || json::to_text(*result) != R"({"active":true,"error":null})") {
      ADD_FAILURE() << json::to_text(registered);
      return "";
    }
    return content_key;
  }

  // The opened contents of the gateway's pushes so far.
  std::vector<json::Value> pushes() const {
    std::vector<json::Value> out;
    for (const auto& r : gateway_->requests("/v1/push"))
      if (const auto* opened = r.find("opened"); opened && opened->if_array())
        for (const auto& o : *opened->if_array()) out.push_back(o);
    return out;
  }
  // The gateway's push requests (the sealed envelope) whose opened content has `kind`.
  std::vector<json::Value> requests_of(std::string_view kind) const {
    std::vector<json::Value> out;
    for (const auto& r : gateway_->requests("/v1/push"))
      if (const auto* opened = r.find("opened"); opened && opened->if_array())
        for (const auto& o : *opened->if_array())
          if (const auto* k = o.find_string("kind"); k && *k == kind) out.push_back(r);
    return out;
  }
  std::optional<json::Value> wait_push(const std::string& kind, std::chrono::seconds limit = 30s) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      for (const auto& p : pushes())
        if (const auto* k = p.find_string("kind"); k && *k == kind) return p;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Runs the phone's `task` where the phone lives: in its namespace, when it has one.
  template <class T>
  T on_phone(Task<T> task) {
    return ns_ ? ns_->run(std::move(task)) : run(io_, std::move(task));
  }

  asio::io_context io_;
  std::optional<PhoneNamespace> ns_;  // before the phone: the phone's endpoint runs on its context
  std::unique_ptr<fakes::TestPhone> phone_;
  json::Value hello_;  // the service's hello event, as the phone read it
  int next_id_ = 0;
};

const json::Value* result_at(const json::Value& frame, std::string_view key) {
  const json::Value* result = frame.find("result");
  return result ? result->find(key) : nullptr;
}

TEST_F(Away, AMeetingSetReadAndEndedGivesItsSummaryAndTheTestPushArrives) {
  pair_phone();
  auto set = call("away.set", R"({"mode":"meeting","until":null,"safe_steps":true,"source":"app"})");
  const json::Value* state = result_at(set, "state");
  ASSERT_TRUE(state && state->is_object()) << json::to_text(set);
  const auto started = state->find("started_at")->if_i64();
  ASSERT_TRUE(started);
  EXPECT_EQ(state->find("until")->if_i64(), *started + 3'600'000);

  auto got = call("away.get", "{}");
  EXPECT_EQ(json::to_text(*result_at(got, "state")), json::to_text(*state));
  auto summary = call("away.summary", "{}");
  // The test phone's connection reads English.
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
// computer's signature and the phone's, the handle it answers is stored, and a push to it
// opens with the phone's key.
TEST_F(Away, APhoneRegistersForPushOverItsLinkAndItsTestPushArrives) {
  pair_phone(false);
  const std::string sender = text_at(hello_, {"event", "info", "push_sender_key"});
  ASSERT_EQ(sender.size(), 44u) << json::to_text(hello_);
  const std::string token(64, 'b');
  const std::string content_key = register_push(sender, token, "production");
  ASSERT_FALSE(content_key.empty());
  const auto registrations = gateway_->requests("/v1/register");
  EXPECT_FALSE(registrations.empty());
  for (const auto& r : registrations) {
    EXPECT_EQ(*r.find("signed"), json::Value(true)) << json::to_text(r);
    EXPECT_EQ(*r.find("phone_sig"), json::Value(true)) << json::to_text(r);
  }
  Database db(data() / "yarro-wells.db");
  EXPECT_EQ(db.column("SELECT handle FROM device_push WHERE device_id = '" + phone_->device_id() + "'"),
            std::vector<std::string>{"h-" + token.substr(0, 12)});

  // The gateway opens what is sealed for that handle with the key the phone registered.
  gateway_->open_with({{"h-" + token.substr(0, 12), content_key}});
  auto tested = call("notify.test", "{}");
  EXPECT_EQ(*result_at(tested, "sent"), json::Value(true)) << json::to_text(tested);
  EXPECT_TRUE(wait_push("test")) << read_file(data() / "daemon.log");
}

TEST_F(Away, AFailedRoutineReachesThePhone) {
  pair_phone();
  const std::string token = log_in(port_, "a long password");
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
  pair_phone(true, {"INSERT INTO trust_approvals(cwd, command, at) VALUES('" + project().string() + "', 'npm test', " +
                    std::to_string(now_ms()) + ")"});
  ASSERT_TRUE(model_probes_ran(data())) << read_file(data() / "daemon.log");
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

  WsPipe ws(port_, log_in(port_, "a long password"));
  ASSERT_TRUE(ws.wait_for([](const json::Value& f) { return is_event(f, "hello"); }));
  json::Object spec{{"provider", json::Value("claude")},
                    {"cwd", json::Value(project().string())},
                    {"mode", json::Value("ask")}};
  auto made = ws.call("agents.create", json::Value(json::Object{{"spec", json::Value(std::move(spec))},
                                                                {"prompt", json::Value("go")},
                                                                {"client_request_id", json::Value("c1")}}));
  const std::string agent = text_at(made, {"result", "id"});
  ASSERT_EQ(agent.size(), 36u) << json::to_text(made);
  auto asking = ws.wait_for([&](const json::Value& f) {
    return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "status"}) == "needs_input";
  });
  ASSERT_TRUE(asking) << ws.dump();
  EXPECT_EQ(text_at(*asking, {"event", "agent", "attention", "request_id"}), "p2");

  auto asked = wait_push("permission");
  ASSERT_TRUE(asked) << read_file(data() / "daemon.log");
  EXPECT_EQ(*asked->find_string("request_id"), "p2");
  EXPECT_EQ(*asked->find_string("subtitle"), "Permission requested");
  const auto sent = requests_of("permission");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_at(sent[0], {"body", "collapse_id"}), "req:p2");
  // A meeting lets a request through without sound.
  EXPECT_EQ(at(sent[0], {"body", "sound"}) ? json::to_text(*at(sent[0], {"body", "sound"})) : "null", "null");
  for (const auto& p : pushes())
    EXPECT_NE(p.find_string("request_id") ? *p.find_string("request_id") : "", "p1") << json::to_text(p);

  auto status = call("away.get", "{}");
  EXPECT_EQ(json::to_text(*result_at(status, "auto_allowed")), R"({"edits":0,"tests":1})") << json::to_text(status);

  auto allowed = ws.call("agents.respond",
                         json::Value(json::Object{{"agent_id", json::Value(agent)},
                                                  {"request_id", json::Value("p2")},
                                                  {"digest", json::Value(text_at(*asking, {"event", "agent", "attention", "digest"}))},
                                                  {"decision", json::Value(json::Object{{"decision", json::Value("allow")}})}}));
  ASSERT_EQ(text_at(allowed, {"kind"}), "response") << json::to_text(allowed);
  auto ended = call("away.end", "{}");
  EXPECT_TRUE(result_at(ended, "state")->is_null()) << json::to_text(ended);
  EXPECT_TRUE(wait_push("away_summary")) << read_file(data() / "daemon.log");
  for (const auto& p : pushes())
    EXPECT_NE(p.find_string("request_id") ? *p.find_string("request_id") : "", "p1") << json::to_text(p);
}

// A routine whose run was missed while the service was down runs once at start, and the phone
// hears of it quietly although its default switches have that category off.
TEST_F(Away, AMissedRoutineReachesThePhone) {
  const std::string spec =
      R"({"name":"Nightly check","enabled":true,"schedule":{"type":"cron","expr":"0 9 * * *","timezone":"UTC"},)"
      R"("action":{"type":"shell","command":"echo caught up","cwd":")" + project().string() +
      R"("},"timeout_secs":null,"missed":"run_once","notify":"on_failure","priority":false})";
  pair_phone(true, {"INSERT INTO jobs VALUES ('j1', '" + spec + "', 1, 1, " + std::to_string(now_ms() - 5 * 60'000) + ")"});
  auto missed = wait_push("job_missed");
  ASSERT_TRUE(missed) << read_file(data() / "daemon.log");
  EXPECT_EQ(*missed->find_string("title"), "Missed routine ran");
  EXPECT_EQ(*missed->find_string("subtitle"), "Nightly check");
  EXPECT_EQ(*missed->find_string("body"), "The computer ran the missed routine once when it came back online.");
  EXPECT_EQ(*missed->find_string("thread"), "routine:j1");
  const auto sent = requests_of("job_missed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_at(sent[0], {"body", "interruption_level"}), "passive");
  EXPECT_EQ(text_at(sent[0], {"body", "collapse_id"}), "routine:j1");
}

// After an upgrade the phone is told once of the running version, and the service remembers
// that it was.
TEST_F(Away, AfterAnUpdateThePhoneIsToldOnce) {
  pair_phone(true, {"INSERT INTO settings(key, value) VALUES('last_version', '0.1.16')"}, {"YW_UPDATE_FIRST_MS=200"});
  EXPECT_NE(read_file(data() / "daemon.log").find("updated; phones will be told from=0.1.16 to=1.0.0"), std::string::npos)
      << read_file(data() / "daemon.log");
  auto told = wait_push("host_updated");
  ASSERT_TRUE(told) << read_file(data() / "daemon.log");
  EXPECT_EQ(*told->find_string("title"), "Yarro Wells updated");
  EXPECT_TRUE(told->find_string("subtitle")->ends_with(" \xC2\xB7 1.0.0")) << json::to_text(*told);
  EXPECT_FALSE(told->find_string("body")->empty());
  const auto sent = requests_of("host_updated");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_at(sent[0], {"body", "collapse_id"}), "update:1.0.0");
  Database db(data() / "yarro-wells.db");
  const std::string key = "update_told:" + phone_->device_id();
  const auto deadline = Clock::now() + 30s;
  while (db.column("SELECT value FROM settings WHERE key = '" + key + "'").empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(db.column("SELECT value FROM settings WHERE key = '" + key + "'"), std::vector<std::string>{"update:1.0.0"});
}

}  // namespace
}  // namespace yw::e2e

namespace yw::e2e {
namespace {

// The owner's browser: one request with the session cookie.
Reply owner_request(std::uint16_t port, const std::string& token, std::string_view method, std::string_view path,
                    std::string_view body = "") {
  const std::string host = "localhost:" + std::to_string(port);
  return http_send(port, std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
                             "\r\nOrigin: http://" + host + "\r\nCookie: yw_session=" + token +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + std::string(body));
}

// A phone that knows nothing but what the service tells it: it pairs from the offer's link,
// takes the push key from its hello, registers through the gateway, asks for the second
// sealing form (granted only on the gateway's word), and its test push comes sealed that way.
TEST_F(Away, APhoneLearnsEverythingFromTheServiceAndGetsItsTestPushInTheSecondForm) {
  if (::geteuid() != 0) {
    if (::getenv("CI")) FAIL() << "the phone's network namespace needs root";
    GTEST_SKIP() << "NOT RUN: the phone's network namespace needs root";
  }
  // The phone on a network of its own, reaching the computer only where its link says.
  ns_.emplace();
  ASSERT_TRUE(ns_->ok()) << "cannot set up the phone's network namespace";
  start_service();
  const std::string token = log_in(port_, "a long password");
  // A fresh endpoint may not know its addresses yet: the owner renews the offer until its link
  // carries one, as the devices page does.
  std::optional<fakes::PairingLink> link;
  for (const auto until = Clock::now() + 60s; Clock::now() < until && (!link || link->computer.addrs.empty());) {
    auto offer = json::parse(owner_request(port_, token, "POST", "/api/pair/offer").body);
    ASSERT_TRUE(offer) << "no offer";
    auto read = fakes::read_pairing_link(text_at(*offer, {"uri"}));
    ASSERT_TRUE(read) << read.error().full();
    link = std::move(*read);
    if (link->computer.addrs.empty()) std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(link->computer.addrs.empty()) << "the link never carried an address";
  phone_ = on_phone(fakes::TestPhone::bind(netmon::IpAddr::v4(0, 0, 0, 0)));
  auto pending = on_phone(phone_->pair(link->computer, {.code = link->code}));
  ASSERT_TRUE(pending) << pending.error().full() << read_file(data() / "daemon.log");
  ASSERT_TRUE(std::holds_alternative<protocol::hello::Pending>(*pending)) << json::to_text(*pending);
  auto waiting = json::parse(owner_request(port_, token, "GET", "/api/pair/pending").body);
  ASSERT_TRUE(waiting && waiting->is_object());
  EXPECT_EQ(owner_request(port_, token, "POST", "/api/pair/confirm", R"({"id":")" + text_at(*waiting, {"id"}) + R"("})")
                .status,
            204);
  auto accepted = on_phone(phone_->next_reply());
  ASSERT_TRUE(accepted && std::holds_alternative<protocol::hello::Accepted>(*accepted));
  ASSERT_TRUE(on_phone(phone_->prove()));
  auto hello = on_phone(phone_->read_until(R"("type":"hello")"));
  ASSERT_TRUE(hello);
  const std::string sender = text_at(json::parse(*hello).value_or(json::Value()), {"event", "info", "push_sender_key"});
  ASSERT_EQ(sender.size(), 44u) << *hello;

  const std::string apns(64, 'c');
  const std::string content_key = register_push(sender, apns, "sandbox");
  ASSERT_FALSE(content_key.empty());
  gateway_->open_with({{"h-" + apns.substr(0, 12), content_key}});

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
  const auto sent = requests_of("test");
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

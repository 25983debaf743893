// A paired phone against a running `yarro-wells serve`: the test phone pairs from the offer's
// link in a network namespace of its own, the owner gives it its role, and it gets the hello
// event and server.info, is refused what its role may not call, follows an agent beside the
// browser, and loses its connection when the browser revokes it; the stop then closes the
// endpoint without an error line.
#include <gtest/gtest.h>

#include "phone.hpp"
#include "phone_support.hpp"
#include "program.hpp"
#include "service.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

json::Object object_of(std::initializer_list<json::Member> members) { return json::Object(members); }


TEST(PhoneLink, APairedPhoneUsesTheServiceUntilTheBrowserRevokesIt) {
  YW_PHONES_NEED_ROOT();
  PhoneNamespace ns;
  ASSERT_TRUE(ns.ok()) << "cannot set up the phone's network namespace";
  ServiceFolder folder;
  const fs::path& data = folder.data;
  const std::uint16_t port = folder.port;
  ASSERT_EQ(set_password(data, "a long password\n").status, 0);
  std::optional<Daemon> daemon;
  daemon.emplace(data);
  ASSERT_EQ(http_get(port, "/api/health", 20s).status, 200);
  const std::string token = log_in(port, "a long password");

  auto linked = pair_with_service(ns, port, token, "view", "android");
  ASSERT_TRUE(linked) << read_file(data / "daemon.log");
  fakes::TestPhone& phone = linked->phone();
  // The hello is the first frame of a connection under the new role too.
  EXPECT_TRUE(linked->hello_text().starts_with(R"({"kind":"event","event":{"type":"hello","info":{"protocol":1)"))
      << linked->hello_text();

  ASSERT_TRUE(linked->run(phone.send_text(R"({"id":1,"method":"server.info","params":{}})")));
  auto info = linked->run(phone.read_until(R"("id":1)"));
  ASSERT_TRUE(info);
  EXPECT_NE(info->find(R"("kind":"response")"), std::string::npos) << *info;
  EXPECT_NE(info->find(R"("features":["away")"), std::string::npos) << *info;
  ASSERT_TRUE(linked->run(phone.send_text(R"({"id":2,"method":"agents.delete","params":{"agent_id":"a"}})")));
  auto refused = linked->run(phone.read_until(R"("id":2)"));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("device role does not allow this action"), std::string::npos) << *refused;

  // The browser revokes the phone over the panel's WebSocket.
  Launch revoke;
  revoke.program = "/usr/bin/python3";
  revoke.args = {YW_WS_CLIENT, std::to_string(port), token, "requests",
                 R"([{"id":1,"method":"devices.revoke","params":{"id":")" + phone.device_id() + R"("}}])"};
  revoke.limit = 60s;
  Ran revoked = yw::e2e::run(revoke);
  EXPECT_NE(revoked.out.find(R"("kind": "response", "id": 1)"), std::string::npos) << revoked.out << revoked.err;
  EXPECT_EQ(close_text(linked->run(phone.closed())), "1 device access changed");
  const std::string computer = linked->link().computer.id.to_string();
  linked.reset();

  daemon->signal(SIGINT);
  // A stop that hangs says where it stopped.
  ASSERT_EQ(daemon->wait_exit(kStopLimit), 0) << read_file(data / "daemon.log") << daemon->error_output();
  const std::string log = read_file(data / "daemon.log") + daemon->error_output();
  EXPECT_NE(log.find("P2P endpoint ready"), std::string::npos) << log;
  EXPECT_NE(log.find("id=" + computer), std::string::npos) << "the link's computer is the one that started\n" << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// The stop while a phone is still connected: the router's shutdown cancels the phone's session
// under way, which then ends as if the phone had gone, before the agents and the store stop.
TEST(PhoneLink, TheStopEndsAConnectedPhonesSessionInOrder) {
  YW_PHONES_NEED_ROOT();
  PhoneNamespace ns;
  ASSERT_TRUE(ns.ok()) << "cannot set up the phone's network namespace";
  ServiceFolder folder;
  const fs::path& data = folder.data;
  ASSERT_EQ(set_password(data, "a long password\n").status, 0);
  Daemon daemon(data);
  ASSERT_EQ(http_get(folder.port, "/api/health", 30s).status, 200);
  auto linked = pair_with_service(ns, folder.port, log_in(folder.port, "a long password"), "view", "android");
  ASSERT_TRUE(linked) << read_file(data / "daemon.log");
  fakes::TestPhone& phone = linked->phone();
  // A request answered first: the stop finds the session idle in its wait, its tasks running.
  ASSERT_TRUE(linked->run(phone.send_text(R"({"id":1,"method":"server.info","params":{}})")));
  ASSERT_TRUE(linked->run(phone.read_until(R"("id":1)")));

  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait_exit(kStopLimit), 0) << daemon.error_output();
  (void)linked->run(phone.closed());
  linked.reset();
  const std::string log = read_file(data / "daemon.log") + daemon.error_output();
  const auto gone = log.find("phone disconnected");
  ASSERT_NE(gone, std::string::npos) << log;
  EXPECT_LT(gone, log.find("stopping provider processes")) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// A configured relay that never answers: after its grace the public relays stand in, once, and
// the stop still closes everything in order.
TEST(PhoneLink, TheRelayWatchdogRunsWithTheServiceAndStopsWithIt) {
  ServiceFolder folder;
  const fs::path& data = folder.data;
  const std::uint16_t port = folder.port;
  Daemon daemon(data, "/usr/bin:/bin", {"YW_RELAY_URL=http://127.0.0.1:1/"});
  ASSERT_EQ(http_get(port, "/api/health", 20s).status, 200);
  const std::string warning = "relay unreachable, the public relays stand in";
  const auto until = Clock::now() + 60s;
  while (read_file(data / "daemon.log").find(warning) == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(100ms);
  daemon.signal(SIGINT);
  ASSERT_EQ(daemon.wait_exit(kStopLimit), 0);
  const std::string log = read_file(data / "daemon.log") + daemon.error_output();
  const auto at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "once per outage\n" << log;
  EXPECT_NE(log.find("relay=http://127.0.0.1:1/", at), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// The browser starts an agent and talks to it while a paired phone watches the same agent.
class PhoneBesideBrowser : public AgentService {};

TEST_F(PhoneBesideBrowser, AnAgentsEventsStreamToThePhoneWhileTheBrowserWatchesIt) {
  YW_PHONES_NEED_ROOT();
  PhoneNamespace ns;
  ASSERT_TRUE(ns.ok()) << "cannot set up the phone's network namespace";
  write_script("claude", std::string(kClaudeOpening) + R"(send {"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Read the notes: three open items."}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":1200}
expect-eof
)");
  auto ws = connect();
  auto made = ws->call("agents.create", create_params("claude", std::nullopt, "c1"));
  const std::string id = text_at(made, {"result", "id"});
  ASSERT_EQ(id.size(), 36u) << json::to_text(made);
  auto watched = ws->call("timeline.subscribe", json::Value(object_of({{"agent_id", json::Value(id)}})));
  ASSERT_EQ(text_at(watched, {"kind"}), "response") << json::to_text(watched);

  auto linked = pair_with_service(ns, port_, token_, "view", "android");
  ASSERT_TRUE(linked) << read_file(data() / "daemon.log");
  fakes::TestPhone& phone = linked->phone();
  ASSERT_TRUE(linked->run(phone.send_text(R"({"id":1,"method":"timeline.subscribe","params":{"agent_id":")" + id + R"("}})")));
  auto page = linked->run(phone.read_until(R"("id":1)"));
  ASSERT_TRUE(page);
  ASSERT_NE(page->find(R"("kind":"response")"), std::string::npos) << *page;

  const std::size_t mark = ws->size();
  auto sent = ws->call("agents.send", json::Value(object_of({{"agent_id", json::Value(id)},
                                                      {"text", json::Value("read the notes")},
                                                      {"client_message_id", json::Value("m-1")}})));
  ASSERT_EQ(text_at(sent, {"kind"}), "response") << json::to_text(sent);
  // The phone gets the browser's message, the agent's answer and the end of its turn, in order.
  for (std::string_view step : {std::string_view("read the notes"), std::string_view("three open items"),
                                std::string_view(R"("status":"idle")")}) {
    auto got = linked->run(phone.read_until(step));
    ASSERT_TRUE(got) << step << ": " << got.error().full();
    EXPECT_NE(got->find(R"("kind":"event")"), std::string::npos) << *got;
    EXPECT_NE(got->find(id), std::string::npos) << *got;
  }
  auto answer = ws->wait_for(
      [](const json::Value& f) { return is_event(f, "timeline") && json::to_text(f).find("three open items") != std::string::npos; },
      mark);
  EXPECT_TRUE(answer) << "the browser watches the same agent\n" << ws->dump();
}

}  // namespace
}  // namespace yw::e2e

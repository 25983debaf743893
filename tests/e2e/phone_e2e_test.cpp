// A paired phone against a running `yarro-wells serve`: the test phone dials the service's
// endpoint, proves itself, gets the hello event and server.info, is refused what its role
// may not call, follows an agent beside the browser, and loses its connection when the
// browser revokes it; the stop then closes the endpoint without an error line.
#include <dirent.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>

#include "core/encoding.hpp"
#include "phone.hpp"
#include "program.hpp"
#include "phone_support.hpp"
#include "service.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

namespace asio = boost::asio;



json::Object object_of(std::initializer_list<json::Member> members) { return json::Object(members); }


TEST(PhoneLink, APairedPhoneUsesTheServiceUntilTheBrowserRevokesIt) {
  ServiceFolder folder;
  const fs::path& data = folder.data;
  const std::uint16_t port = folder.port;
  ASSERT_EQ(set_password(data, "a long password\n").status, 0);
  std::optional<Daemon> daemon;
  daemon.emplace(data);
  ASSERT_EQ(http_get(port, "/api/health", 20s).status, 200);

  // The computer's address as a pairing link would carry it: its id and its port.
  Database db(data / "yarro-wells.db");
  const auto stored_key = e2e::computer_key(db);
  ASSERT_TRUE(stored_key);
  const peer::SecretKey& computer_key = *stored_key;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 200 && ports.empty(); ++i, std::this_thread::sleep_for(50ms)) ports = udp_ports(daemon->pid());
  ASSERT_FALSE(ports.empty()) << "the endpoint has bound no UDP socket";

  asio::io_context io;
  // Any of the service's sockets that answers is its endpoint.
  auto owned = paired_phone(io, db, daemon->pid(), "view");
  ASSERT_TRUE(owned) << read_file(data / "daemon.log");
  fakes::TestPhone& phone = *owned;
  auto hello = run(io, phone.next_text());
  ASSERT_TRUE(hello && *hello);
  EXPECT_TRUE((*hello)->starts_with(R"({"kind":"event","event":{"type":"hello","info":{"protocol":1)")) << **hello;

  ASSERT_TRUE(run(io, phone.send_text(R"({"id":1,"method":"server.info","params":{}})")));
  auto info = run(io, phone.read_until(R"("id":1)"));
  ASSERT_TRUE(info);
  EXPECT_NE(info->find(R"("kind":"response")"), std::string::npos) << *info;
  EXPECT_NE(info->find(R"("features":["away")"), std::string::npos) << *info;
  ASSERT_TRUE(run(io, phone.send_text(R"({"id":2,"method":"agents.delete","params":{"agent_id":"a"}})")));
  auto refused = run(io, phone.read_until(R"("id":2)"));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("device role does not allow this action"), std::string::npos) << *refused;

  // The browser revokes the phone over the panel's WebSocket.
  const std::string token = log_in(port, "a long password");
  Launch revoke;
  revoke.program = "/usr/bin/python3";
  revoke.args = {YW_WS_CLIENT, std::to_string(port), token, "requests",
                 R"([{"id":1,"method":"devices.revoke","params":{"id":")" + phone.device_id() + R"("}}])"};
  revoke.limit = 60s;
  Ran revoked = yw::e2e::run(revoke);
  EXPECT_NE(revoked.out.find(R"("kind": "response", "id": 1)"), std::string::npos) << revoked.out << revoked.err;
  EXPECT_EQ(close_text(run(io, phone.closed())), "1 device access changed");
  run(io, phone.close());

  daemon->signal(SIGINT);
  ASSERT_EQ(daemon->wait_exit(kStopLimit), 0);
  const std::string log = read_file(data / "daemon.log") + daemon->error_output();
  EXPECT_NE(log.find("P2P endpoint ready"), std::string::npos) << log;
  EXPECT_NE(log.find("id=" + computer_key.public_key().to_string()), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// The stop while a phone is still connected: the router's shutdown cancels the phone's session
// under way, which then ends as if the phone had gone, before the agents and the store stop.
TEST(PhoneLink, TheStopEndsAConnectedPhonesSessionInOrder) {
  ServiceFolder folder;
  const fs::path& data = folder.data;
  Daemon daemon(data);
  asio::io_context io;
  auto owned = phone_of_service(io, folder, daemon, "view");
  ASSERT_TRUE(owned) << read_file(data / "daemon.log");
  fakes::TestPhone& phone = *owned;
  ASSERT_TRUE(run(io, phone.read_until(R"("type":"hello")")));
  // A request answered first: the stop finds the session idle in its wait, its tasks running.
  ASSERT_TRUE(run(io, phone.send_text(R"({"id":1,"method":"server.info","params":{}})")));
  ASSERT_TRUE(run(io, phone.read_until(R"("id":1)")));

  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait_exit(kStopLimit), 0) << daemon.error_output();
  (void)run(io, phone.closed());
  run(io, phone.close());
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

  Database db(data() / "yarro-wells.db");
  asio::io_context io;
  auto owned = paired_phone(io, db, daemon_->pid(), "view");
  ASSERT_TRUE(owned) << read_file(data() / "daemon.log");
  fakes::TestPhone& phone = *owned;
  ASSERT_TRUE(run(io, phone.read_until(R"("type":"hello")")));
  ASSERT_TRUE(run(io, phone.send_text(R"({"id":1,"method":"timeline.subscribe","params":{"agent_id":")" + id + R"("}})")));
  auto page = run(io, phone.read_until(R"("id":1)"));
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
    auto got = run(io, phone.read_until(step));
    ASSERT_TRUE(got) << step << ": " << got.error().full();
    EXPECT_NE(got->find(R"("kind":"event")"), std::string::npos) << *got;
    EXPECT_NE(got->find(id), std::string::npos) << *got;
  }
  auto answer = ws->wait_for(
      [](const json::Value& f) { return is_event(f, "timeline") && json::to_text(f).find("three open items") != std::string::npos; },
      mark);
  EXPECT_TRUE(answer) << "the browser watches the same agent\n" << ws->dump();
  run(io, phone.close());
}

}  // namespace
}  // namespace yw::e2e

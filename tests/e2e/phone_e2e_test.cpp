// A paired phone against a running `yarro-wells serve`: the test phone dials the service's
// endpoint, proves itself, gets the hello event and server.info, is refused what its role
// may not call, and loses its connection when the browser revokes it; the stop then closes
// the endpoint without an error line.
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

namespace yw::e2e {
namespace {

namespace asio = boost::asio;



std::string close_text(const peer::quic::CloseReason& reason) { return std::to_string(reason.code) + " " + reason.reason; }

TEST(PhoneLink, APairedPhoneUsesTheServiceUntilTheBrowserRevokesIt) {
  TempDir temp;
  const fs::path data = temp.path() / "data";
  fs::create_directories(data);
  const std::uint16_t port = free_port();
  std::ofstream(data / "config.toml") << "listen = \"127.0.0.1:" << port << "\"\n";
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
  auto owned = run(io, fakes::TestPhone::bind(netmon::IpAddr::v4(127, 0, 0, 1)));
  fakes::TestPhone& phone = *owned;
  db.exec("INSERT INTO devices(id, name, platform, paired_at, role) VALUES('" + phone.device_id() +
          "', 'phone', 'android', 100, 'view')");
  // Any of the service's sockets that answers is its endpoint.
  const bool connected = connect_to_service(io, phone, daemon->pid(), computer_key.public_key());
  ASSERT_TRUE(connected) << read_file(data / "daemon.log");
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
  ASSERT_EQ(daemon->wait_exit(60s), 0);
  const std::string log = read_file(data / "daemon.log") + daemon->error_output();
  EXPECT_NE(log.find("P2P endpoint ready"), std::string::npos) << log;
  EXPECT_NE(log.find("id=" + computer_key.public_key().to_string()), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

}  // namespace
}  // namespace yw::e2e

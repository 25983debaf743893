// Pairing a phone against a running `yarro-wells serve`: the test phone lives in a network
// namespace of its own and knows the computer only from the pairing link of the offer. A
// wrong code, a refusal, then a confirmation given a minute after a silent phone's hello;
// the paired phone's role is changed and its revocation closes its connection.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/value.hpp"
#include "p2p/links.hpp"
#include "phone.hpp"
#include "program.hpp"
#include "phone_support.hpp"
#include "service.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

namespace asio = boost::asio;

Task<bool> idle(std::chrono::seconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}


class Owner {
 public:
  Owner(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  Reply http(std::string_view method, std::string_view path, std::string_view body = "") const {
    return owner_request(port_, token_, method, path, body);
  }
  json::Value offer(bool renew) const {
    Reply r = http(renew ? "POST" : "GET", "/api/pair/offer");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value_or(json::Value());
  }
  // One request over the panel's WebSocket; its answer line.
  std::string call(const std::string& method, const std::string& params) const {
    Launch client;
    client.program = "/usr/bin/python3";
    client.args = {YW_WS_CLIENT, std::to_string(port_), token_, "requests",
                   R"([{"id":1,"method":")" + method + R"(","params":)" + params + "}]"};
    client.limit = 60s;
    Ran ran = yw::e2e::run(client);
    auto lines = lines_of(ran.out);
    return lines.empty() ? ran.err : lines.back();
  }

 private:
  std::uint16_t port_;
  std::string token_;
};

TEST(Pairing, APhonePairsFromTheLinkWithTheOwnersConfirmationThenIsRevoked) {
  YW_PHONES_NEED_ROOT();
  PhoneNamespace ns;
  ASSERT_TRUE(ns.ok()) << "cannot set up the phone's network namespace";

  ServiceFolder folder;
  const fs::path& data = folder.data;
  const std::uint16_t port = folder.port;
  ASSERT_EQ(set_password(data, "a long password\n").status, 0);
  Daemon daemon(data);
  ASSERT_EQ(http_get(port, "/api/health", 20s).status, 200);
  const Owner owner(port, log_in(port, "a long password"));

  // The devices page opens the offer; the phone knows only what its link says.
  const json::Value closed = owner.offer(false);
  ASSERT_TRUE(closed.find("closed") && closed.find("closed")->if_bool() && *closed.find("closed")->if_bool())
      << "closed until it is opened";
  json::Value offer = owner.offer(true);
  auto link = fakes::read_pairing_link(text_at(offer, {"uri"}));
  ASSERT_TRUE(link) << link.error().full();
  // The link names the computer whose endpoint the service started.
  const peer::PublicKey computer = link->computer.id;
  EXPECT_NE(read_file(data / "daemon.log").find("id=" + computer.to_string()), std::string::npos)
      << read_file(data / "daemon.log");
  EXPECT_EQ(link->name, text_at(offer, {"computer_name"}));
  EXPECT_EQ(p2p::display_code(link->code), text_at(offer, {"code"}));
  // The computer's private addresses, which the phone reaches through its router.
  ASSERT_TRUE(std::ranges::any_of(link->computer.addrs,
                                  [](const auto& transport) { return std::holds_alternative<netmon::SocketAddr>(transport); }))
      << "the link carries an address of the computer";

  auto bind_phone = [&] { return ns.run(fakes::TestPhone::bind(netmon::IpAddr::v4(0, 0, 0, 0))); };

  // A wrong code: rejected with its reason, the connection closed.
  auto wrong = bind_phone();
  auto rejected = ns.run(wrong->pair(link->computer, {.code = "AAAA-AAAA"}));
  ASSERT_TRUE(rejected) << rejected.error().full() << read_file(data / "daemon.log");
  EXPECT_EQ(json::to_text(*rejected), R"({"type":"rejected","reason":"bad_code"})");
  EXPECT_EQ(close_text(ns.run(wrong->closed())), "1 hello rejected");
  ns.run(wrong->close());

  // The owner refuses a phone that waits.
  auto refused = bind_phone();
  auto pending = ns.run(refused->pair(link->computer, {.code = link->code}));
  ASSERT_TRUE(pending) << pending.error().full();
  ASSERT_TRUE(std::holds_alternative<protocol::hello::Pending>(*pending)) << json::to_text(*pending);
  auto waiting = json::parse(owner.http("GET", "/api/pair/pending").body);
  ASSERT_TRUE(waiting && waiting->is_object());
  EXPECT_EQ(text_at(*waiting, {"device_id"}), refused->device_id());
  EXPECT_EQ(owner.http("POST", "/api/pair/refuse", R"({"id":")" + text_at(*waiting, {"id"}) + R"("})").status, 204);
  auto verdict = ns.run(refused->next_reply());
  ASSERT_TRUE(verdict);
  EXPECT_EQ(json::to_text(*verdict), R"({"type":"rejected","reason":"bad_code"})");
  ns.run(refused->close());
  EXPECT_EQ(owner.http("POST", "/api/pair/confirm", R"({"id":")" + text_at(*waiting, {"id"}) + R"("})").body,
            "no pending phone with that id");

  // A new code; the phone waits silently for a minute, twice the idle time-out, then the owner confirms.
  offer = owner.offer(true);
  link = fakes::read_pairing_link(text_at(offer, {"uri"}));
  ASSERT_TRUE(link);
  auto phone = bind_phone();
  pending = ns.run(phone->pair(link->computer, {.code = text_at(offer, {"code"}), .device_name = "Ece'nin telefonu"}));
  ASSERT_TRUE(pending) << pending.error().full();
  const auto* number = std::get_if<protocol::hello::Pending>(&*pending);
  ASSERT_TRUE(number && number->number);
  const std::string expected = fakes::expected_number(computer.bytes(), phone->device_id(), link->code);
  EXPECT_EQ(*number->number, expected) << "the phone's number";
  waiting = json::parse(owner.http("GET", "/api/pair/pending").body);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(text_at(*waiting, {"number"}), expected) << "the owner's number";
  const json::Value shown = owner.offer(false);
  ASSERT_TRUE(shown.find("pending"));
  EXPECT_EQ(text_at(*shown.find("pending"), {"id"}), text_at(*waiting, {"id"})) << "the offer shows the waiting phone";
  EXPECT_TRUE(ns.run(idle(60s), 90s));
  EXPECT_FALSE(phone->connection()->close_reason()) << "the connection outlived its idle time-out";
  EXPECT_EQ(owner.http("POST", "/api/pair/confirm", R"({"id":")" + text_at(*waiting, {"id"}) + R"("})").status, 204);
  auto accepted = ns.run(phone->next_reply());
  ASSERT_TRUE(accepted) << accepted.error().full();
  ASSERT_TRUE(std::holds_alternative<protocol::hello::Accepted>(*accepted)) << json::to_text(*accepted);
  ASSERT_TRUE(ns.run(phone->prove()));
  ASSERT_TRUE(ns.run(phone->read_until(R"("type":"hello")")));

  // Listed with its role; a downgrade ends the connection, and the phone comes back under it.
  std::string listed = owner.call("devices.list", "{}");
  // The client prints the answer's keys sorted.
  for (const std::string& part : {R"("id": ")" + phone->device_id() + R"(")", std::string(R"("name": "Ece'nin telefonu")"),
                                  std::string(R"("online": true)"), std::string(R"("role": "full")")})
    EXPECT_NE(listed.find(part), std::string::npos) << part << " in " << listed;
  EXPECT_NE(owner.call("devices.set_role", R"({"id":")" + phone->device_id() + R"(","role":"approve"})").find(R"("result": {})"),
            std::string::npos);
  EXPECT_EQ(close_text(ns.run(phone->closed())), "1 device access changed");
  ns.run(phone->close());
  // Where the computer is now, from a fresh link: the addresses it had may have gone since.
  link = fakes::read_pairing_link(text_at(owner.offer(true), {"uri"}));
  ASSERT_TRUE(link);
  auto again = ns.run(fakes::TestPhone::bind(netmon::IpAddr::v4(0, 0, 0, 0), phone->key()));
  auto back = ns.run(again->connect_and_prove(link->computer));
  ASSERT_TRUE(back) << back.error().full() << read_file(data / "daemon.log");
  listed = owner.call("devices.list", "{}");
  EXPECT_NE(listed.find(R"("online": true)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("role": "approve")"), std::string::npos) << listed;

  EXPECT_NE(owner.call("devices.revoke", R"({"id":")" + phone->device_id() + R"("})").find(R"("result": {})"), std::string::npos);
  EXPECT_EQ(close_text(ns.run(again->closed())), "1 device access changed");
  ns.run(again->close());
  EXPECT_EQ(owner.call("devices.list", "{}").find(phone->device_id()), std::string::npos);
}

}  // namespace
}  // namespace yw::e2e

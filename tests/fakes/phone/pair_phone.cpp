// yw-pair-phone: the test phone as a program, for tests that drive it from outside (the
// panel's browser tests). It reads a pairing link, pairs with the code it carries (or the one
// given), and prints one JSON line per step: {"pending":"1234"}, then the verdict, then, once
// paired, {"connected":true}; then how the computer closed the connection. Closed because its
// access changed, it connects once more and says so again.
//
// usage: yw-pair-phone LINK [CODE]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>
#include <iostream>

#include "json/record.hpp"
#include "phone.hpp"

namespace {

using namespace yw;
namespace asio = boost::asio;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

Task<int> pair(std::string uri, std::optional<std::string> code) {
  auto link = fakes::read_pairing_link(uri);
  if (!link) {
    say(R"({"error":")" + link.error().full() + R"("})");
    co_return 2;
  }
  auto phone = co_await fakes::TestPhone::bind(netmon::IpAddr::v4(0, 0, 0, 0));
  say(R"({"id":")" + phone->device_id() + R"("})");
  // Named: g++ 12 destroys a temporary of the co_await's expression twice.
  fakes::PairOptions options{.code = code.value_or(link->code)};
  auto pairing = phone->pair(link->computer, std::move(options));
  auto reply = co_await std::move(pairing);
  while (reply && std::holds_alternative<protocol::hello::Pending>(*reply)) {
    const auto& pending = std::get<protocol::hello::Pending>(*reply);
    say(R"({"pending":)" + (pending.number ? "\"" + *pending.number + "\"" : std::string("null")) + "}");
    reply = co_await phone->next_reply();
  }
  if (!reply) {
    say(R"({"error":")" + reply.error().full() + R"("})");
    co_await phone->close();
    co_return 1;
  }
  say(json::to_text(*reply));
  if (std::holds_alternative<protocol::hello::Accepted>(*reply)) {
    if (auto proven = co_await phone->prove(); !proven) say(R"({"error":"proof failed"})");
    else if (co_await phone->read_until(R"("type":"hello")")) say(R"({"connected":true})");
  }
  auto closed = co_await phone->closed();
  say(R"({"closed":")" + std::to_string(closed.code) + " " + closed.reason + R"("})");
  // Once, as the app does when its access changed: back under the new rules.
  if (closed.reason == "device access changed") {
    auto key = phone->key();
    co_await phone->close();
    std::optional<peer::SecretKey> same = key;
    auto binding = fakes::TestPhone::bind(netmon::IpAddr::v4(0, 0, 0, 0), std::move(same));
    phone = co_await std::move(binding);
    auto connecting = phone->connect_and_prove(link->computer);
    if (co_await std::move(connecting) && co_await phone->read_until(R"("type":"hello")")) {
      say(R"({"connected":true})");
      closed = co_await phone->closed();
      say(R"({"closed":")" + std::to_string(closed.code) + " " + closed.reason + R"("})");
    } else {
      say(R"({"connected":false})");
    }
  }
  co_await phone->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: yw-pair-phone LINK [CODE]\n");
    return 2;
  }
  asio::io_context io;
  std::optional<std::string> code;
  if (argc > 2) code = argv[2];
  auto done = asio::co_spawn(io, pair(argv[1], code), asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  const int status = done.get();
  std::cout.flush();
  std::_Exit(status);  // the endpoint is closed; nothing else is left to wait for
}

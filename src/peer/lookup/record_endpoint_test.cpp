// Signed records between bound endpoints: one publishes through the fake record relay, the
// other dials it by its id alone and finds it through the record.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "peer/lookup/record_publisher.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::kAlpn;

// Address lookup is left to the caller, so each endpoint has just the role the test gives it: b
// and quiet publish, a resolves.
Builder record_on_loopback() {
  return Builder()
      .default_crypto_provider()
      .transports({IpConfig{*netmon::IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false}})
      .alpns({kAlpn});
}

TEST(SignedRecordEndpointTest, AConnectByIdAloneReachesTheEndpointThroughItsRecord) {
  test::TempDir dir;
  test::Child relay_child({"python3", (std::filesystem::path(YW_FAKES) / "record_relay.py").string(),
                           (dir / "relay.log").string(), ""});
  // The relay reports its port on its first line of output, which has to be read before any
  // endpoint can be given the URL.
  const std::string relay = "http://127.0.0.1:" + relay_child.read_line() + "/records";
  // Another process writes the log, so the file is read again on every call.
  auto log_has = [&](const std::string& text) { return test::read_file(dir / "relay.log").find(text) != std::string::npos; };
  asio::io_context io;
  test::run_within(io, 60s, [&]() -> Task<bool> {
    // Here the direct address is the only way to B, so its publisher keeps every address.
    auto everything = std::make_shared<SignedRecordPublisherBuilder>(relay);
    everything->filter(nullptr);
    Endpoint b = co_await test::bind_or_throw(record_on_loopback().address_lookup(everything));
    // The default filter: a public relay learns no local address.
    Endpoint quiet = co_await test::bind_or_throw(
        record_on_loopback().address_lookup(std::make_shared<SignedRecordPublisherBuilder>(relay)));
    const std::string b_put = "PUT /records/" + z32_encode(b.id().bytes()) + " 200 ts=";
    const std::string quiet_put = "PUT /records/" + z32_encode(quiet.id().bytes()) + " 200 ts=";
    // Publishing goes on in the background after the bind. This polls for up to 1000 × 10 ms,
    // about 10 s, and then falls through, leaving the expectations below to report a missing PUT
    // along with the log.
    for (int i = 0; i < 1000 && !(log_has(b_put) && log_has(quiet_put)); ++i) co_await test::sleep_ms(10);
    EXPECT_TRUE(log_has(b_put)) << test::read_file(dir / "relay.log");
    // The newline ends the match, so port 4000 is not mistaken for the start of 40001.
    EXPECT_TRUE(log_has("addr=" + b.bound_sockets().at(0).to_string() + "\n")) << test::read_file(dir / "relay.log");
    EXPECT_FALSE(log_has("addr=" + quiet.bound_sockets().at(0).to_string())) << test::read_file(dir / "relay.log");
    // Without this, the absence checked above would also hold if quiet had published nothing at
    // all.
    EXPECT_TRUE(log_has(quiet_put)) << test::read_file(dir / "relay.log");

    Endpoint a = co_await test::bind_or_throw(record_on_loopback().address_lookup(std::make_shared<SignedRecordResolverBuilder>(relay)));
    auto ex = co_await asio::this_coro::executor;
    std::optional<TransportAddr> came_from;
    // The endpoint is passed by value into the coroutine's frame, while came_from is a reference
    // into the outer coroutine, which has to stay alive until the connection has been accepted.
    asio::co_spawn(ex, [](Endpoint b, std::optional<TransportAddr>& from) -> Task<void> {
      auto incoming = co_await b.accept();
      if (!incoming) co_return;
      from = incoming->remote_addr();
      auto connecting = incoming->accept();
      if (!connecting) co_return;
      auto c = co_await connecting->finish();
      if (c) co_await test::echo_streams(*c);
    }(b, came_from), test::ignore_end);
    // The address part is empty, so b's address has to come from the record.
    auto c = co_await a.connect(EndpointAddress{b.id(), {}}, kAlpn);
    // ASSERT_TRUE would expand to a plain return, which a coroutine does not allow, so the check
    // is an EXPECT and an if guards the rest.
    EXPECT_TRUE(c) << (c ? "" : c.error().alternate());
    if (c) {
      auto s = co_await c->open_bi();
      EXPECT_TRUE(s);
      if (s) {
        std::vector<std::uint8_t> hello{'b', 'y', ' ', 'i', 'd'};
        EXPECT_TRUE(co_await s->first.write_all(hello));
        EXPECT_TRUE(co_await s->first.finish());
        auto back = co_await s->second.read_to_end(1024);
        EXPECT_TRUE(back && *back == hello);
      }
    }
    // A plain IP source is its own transport address.
    EXPECT_EQ(came_from, std::optional<TransportAddr>(a.bound_sockets().at(0)));
    // Shows that the address was fetched from the relay and did not reach a by some other way.
    EXPECT_TRUE(log_has("GET /records/" + z32_encode(b.id().bytes()) + " 200"));
    co_await a.close();
    co_await b.close();
    co_await quiet.close();
    co_return true;
  }());
}

}  // namespace
}  // namespace yw::peer

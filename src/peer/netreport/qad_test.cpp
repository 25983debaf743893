// Address discovery: the wire format (with a mutation run over its readers), one probe against
// the test relay, and runs over two relays, one behind a delay.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <random>
#include <thread>

#include "peer/endpoint.hpp"
#include "peer/internal/testing.hpp"
#include "peer/netreport/internal.hpp"
#include "peer/netreport/test_relays.hpp"

namespace yw::peer::netreport {
namespace {

using namespace std::chrono_literals;
using test::Relay;
namespace asio = boost::asio;

std::size_t iterations() {
  const char* set = std::getenv("YW_FUZZ_ITERATIONS");
  return set == nullptr ? 5'000 : static_cast<std::size_t>(std::strtoull(set, nullptr, 10));
}

netmon::SocketAddr sa(std::string_view ip, std::uint16_t port) { return {*netmon::IpAddr::parse(ip), port}; }

TEST(QadWire, RoundTripAndRefusals) {
  auto key = SecretKey::generate();
  wire::Nonce nonce{};
  nonce[0] = 7;
  auto request = wire::encode_request(key, nonce, 1234);
  ASSERT_EQ(request.size(), wire::kRequestLen);
  auto parsed = wire::parse_request(request);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->sender, key.public_key());
  EXPECT_EQ(parsed->unix_ms, 1234u);
  EXPECT_EQ(parsed->nonce, nonce);
  // Any changed byte of the signed part, or a short packet, is not a request.
  for (std::size_t at : {0u, 5u, 6u, 30u, 60u, 100u}) {
    auto bad = request;
    bad[at] ^= 1;
    EXPECT_FALSE(wire::parse_request(bad).has_value()) << at;
  }
  EXPECT_FALSE(wire::parse_request(std::span(request).first(125)).has_value());

  for (auto seen : {sa("203.0.113.9", 40000), sa("2001:db8::5", 1)}) {
    auto answer = wire::encode_answer(nonce, seen);
    EXPECT_EQ(answer.size(), seen.ip.is_v4() ? 29u : 41u);  // never more than the request: no amplification
    auto back = wire::parse_answer(answer);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->observed, seen);
    EXPECT_EQ(back->nonce, nonce);
    answer.push_back(0);
    EXPECT_FALSE(wire::parse_answer(answer).has_value());
  }
}

TEST(QadWire, MutatedPacketsAreReadSafely) {
  std::mt19937_64 rng(51);
  auto key = SecretKey::generate();
  const std::vector<std::vector<std::uint8_t>> seeds = {wire::encode_request(key, {}, 99),
                                                        wire::encode_answer({}, sa("10.1.2.3", 9)),
                                                        wire::encode_answer({}, sa("fe80::1", 9))};
  std::size_t answers = 0;
  for (std::size_t i = 0; i < iterations(); ++i) {
    auto b = seeds[rng() % seeds.size()];
    for (int steps = 1 + static_cast<int>(rng() % 4); steps > 0; --steps) {
      switch (rng() % 4) {
        case 0:
          if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng())); break;
        case 2:
          if (!b.empty()) b.resize(rng() % b.size());
          break;
        default:
          if (b.size() > 22) b[22] = static_cast<std::uint8_t>(rng() % 8);  // the family byte
      }
    }
    if (auto a = wire::parse_answer(b)) {
      ++answers;
      EXPECT_EQ(wire::encode_answer(a->nonce, a->observed), b);  // a read answer is exactly its bytes
    }
    if (auto r = wire::parse_request(b)) {
      EXPECT_EQ(r->sender, key.public_key());
    }
  }
  EXPECT_GT(answers, 0u);
}

struct Io {
  asio::io_context io;
  std::shared_ptr<QadClient> client = QadClient::bind(SecretKey::generate(), io.get_executor(), {}).value();
  ~Io() {
    client.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));  // the sockets close and their loops end
  }
};

TEST(QadProbe, ObservesTheSourceAddress) {
  Relay relay;
  Io io;
  auto config = std::make_shared<const RelayConfig>(relay.config());
  auto got = *peer::test::run_within(io.io, 10s, as_optional(run_qad_probe(true, config, nullptr, io.client, CancelToken())));
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  EXPECT_EQ(got->report.addr, sa("127.0.0.1", io.client->local_addr(true)->port));
  EXPECT_GT(got->report.latency, Latency(0));
  EXPECT_EQ(got->conn->watcher().get(), got->report);
}

TEST(QadProbe, Failures) {
  Io io;
  struct Case {
    bool v4;
    RelayConfig relay;
    std::string text;
  };
  const Case cases[] = {
      {true, RelayConfig{*RelayUrl::parse("http://127.0.0.1:1/"), std::nullopt, std::nullopt},
       "Failed to resolve relay address: No port available for this protocol"},
      {false, RelayConfig{*RelayUrl::parse("http://127.0.0.1:1/"), RelayQuicConfig{9}, std::nullopt},
       "Failed to resolve relay address: No suitable relay address found for http://127.0.0.1:1/ (AAAA)"},
      {true, RelayConfig{*RelayUrl::parse("http://[::1]:1/"), RelayQuicConfig{9}, std::nullopt},
       "Failed to resolve relay address: No suitable relay address found for http://[::1]:1/ (A)"},
  };
  for (const auto& c : cases) {
    auto got = *peer::test::run_within(
        io.io, 5s, as_optional(run_qad_probe(c.v4, std::make_shared<const RelayConfig>(c.relay), nullptr, io.client, CancelToken())));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().alternate(), c.text);
  }
}

// A UDP hop that holds every datagram for `delay` each way.
struct DelayProxy {
  asio::io_context io;
  asio::ip::udp::socket front{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::udp::socket back{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::udp::endpoint target, client;
  std::atomic<int> delay_ms;
  std::thread thread;
  std::array<char, 2048> in{}, out{};

  DelayProxy(std::uint16_t to, int ms) : target(asio::ip::make_address("127.0.0.1"), to), delay_ms(ms) {
    pump(front, in, true);
    pump(back, out, false);
    thread = std::thread([this] { io.run(); });
  }
  ~DelayProxy() {
    io.stop();
    thread.join();
  }
  std::uint16_t port() const { return front.local_endpoint().port(); }
  void pump(asio::ip::udp::socket& s, std::array<char, 2048>& buf, bool outward) {
    auto from = std::make_shared<asio::ip::udp::endpoint>();
    s.async_receive_from(asio::buffer(buf), *from, [this, &s, &buf, outward, from](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      if (outward) client = *from;
      auto data = std::make_shared<std::string>(buf.data(), n);
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delay_ms.load()));
      timer->async_wait([this, data, timer, outward](boost::system::error_code) {
        if (outward) back.send_to(asio::buffer(*data), target);
        else front.send_to(asio::buffer(*data), client);
      });
      pump(s, buf, outward);
    });
  }
};

TEST(QadRun, ObservedAddressAndTheKeptSession) {
  Relay a, b;
  Io io;
  ClientOptions options{.relay_map = RelayMap::from({a.config(), b.config()}), .qad = io.client,
                        .https = false, .captive_portal = false, .timings = test::short_timings()};
  Client client(options);
  auto report = peer::test::run_within(io.io, 10s, client.run(CancelToken(), {true, false}, false));
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->udp_v4);
  // One socket for every relay: both saw the same address, so the mapping does not vary.
  EXPECT_EQ(report->global_v4, sa("127.0.0.1", io.client->local_addr(true)->port));
  EXPECT_EQ(report->mapping_varies_by_dest_ipv4, false);
  EXPECT_EQ(report->relay_latency.ipv4.size(), 2u);
  EXPECT_TRUE(report->preferred_relay.has_value());
  // The next incremental run reuses the kept session: nothing is asked again.
  auto again = peer::test::run_within(io.io, 10s, client.run(CancelToken(), {true, false}, false));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->relay_latency.ipv4.size(), 1u);
  EXPECT_EQ(again->global_v4, report->global_v4);
  EXPECT_EQ(again->mapping_varies_by_dest_ipv4, false);
}

// Two relays behind delays: the nearer one is preferred, and once preferred it stays unless
// the other is a third nearer. The latencies are measured through the delays; the reports are
// merged and finished as a run does (a full run forgets the last relay, so the history step
// is driven here).
TEST(QadRun, NearerRelayAndStickiness) {
  Relay a, b;
  // Each way: round trips of 300 and 400 ms, wide apart enough for a loaded machine's jitter.
  DelayProxy pa(a.discovery, 150), pb(b.discovery, 200);
  Io io;
  auto ca = std::make_shared<const RelayConfig>(a.config(pa.port()));
  auto cb = std::make_shared<const RelayConfig>(b.config(pb.port()));
  ClientOptions options{.relay_map = RelayMap::from({*ca, *cb}), .qad = io.client, .https = false,
                        .captive_portal = false, .timings = test::short_timings()};
  Client client(options);
  auto first = peer::test::run_within(io.io, 10s, client.run(CancelToken(), {true, false}, true));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->preferred_relay, ca->url) << first->debug();

  auto measured = [&] {
    Report r;
    for (const auto& c : {ca, cb}) {
      auto got = *peer::test::run_within(io.io, 10s, as_optional(run_qad_probe(true, c, nullptr, io.client, CancelToken())));
      EXPECT_TRUE(got.has_value());
      if (got) r.update(ProbeReport::qad_ipv4(got->report));
    }
    client.add_report_history_and_set_preferred_relay(r);
    return r;
  };
  pb.delay_ms = 125;  // nearer than A by a sixth, not by a third: A stays
  auto second = measured();
  EXPECT_LT(second.relay_latency.ipv4.at(cb->url), second.relay_latency.ipv4.at(ca->url));
  EXPECT_EQ(second.preferred_relay, ca->url) << second.debug();
  pb.delay_ms = 20;  // well past a third: B takes over
  auto third = measured();
  EXPECT_EQ(third.preferred_relay, cb->url) << third.debug();
}

// The path layer asks from its own port: the address the relay saw is the one peers can reach.
TEST(QadFromTheSocket, TheObservedPortIsTheSocketsOwn) {
  Relay relay;
  boost::asio::io_context io;
  auto observed = peer::test::run_within(io, 30s, [&]() -> Task<std::optional<std::pair<netmon::SocketAddr, netmon::SocketAddr>>> {
    IpConfig ip{*netmon::IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false};
    auto builder =
        Builder().default_crypto_provider().transports({ip, RelayMap::from({relay.config()})}).port_mapping_off(true);
    auto bound = co_await Endpoint::bind(std::move(builder));
    EXPECT_TRUE(bound.has_value());
    if (!bound) co_return std::nullopt;
    auto layer = internal::path_layer_of(*bound);
    std::optional<std::pair<netmon::SocketAddr, netmon::SocketAddr>> out;
    auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto report = layer->net_report(); report && report->global_v4) {
        out.emplace(*report->global_v4, bound->bound_sockets().front());
        break;
      }
      co_await peer::test::sleep_ms(20);
    }
    co_await bound->close();
    co_return out;
  }());
  ASSERT_TRUE(observed.has_value()) << "no report with an IPv4 address";
  EXPECT_EQ(observed->first, observed->second);
}

}  // namespace
}  // namespace yw::peer::netreport

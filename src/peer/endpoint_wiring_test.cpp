// The endpoint as bind assembles it: refused options, the address-lookup services, dialling
// by id alone through DNS, the endpoint's own address, QUIC datagrams and the QUIC caps.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/test_log.hpp"
#include "peer/lookup/dns_lookup.hpp"
#include "peer/endpoint.hpp"
#include "peer/internal/testing.hpp"
#include "peer/test_initials.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
const std::string kWiringAlpn = "yarrowells/1";
using test::kOrigin;
using test::accept_one;
using test::address_of;
using test::echo_streams;
using test::bind_or_throw;
using test::ignore_end;
using test::sleep_ms;

// Runs `body` on a fresh loop and lets closed endpoints' tasks end afterwards.
void run(std::function<Task<void>()> body, std::chrono::milliseconds limit = 60s) {
  asio::io_context io;
  test::run_within(io, limit, [](std::function<Task<void>()> b) -> Task<bool> {
    co_await b();
    co_return true;
  }(std::move(body)));
}

IpConfig loopback(std::uint16_t port = 0) { return IpConfig{*netmon::IpAddr::parse("127.0.0.1"), 0, port, 0, true, false}; }

Builder on_loopback(const char* ip = "127.0.0.1") {
  IpConfig at = loopback();
  at.ip = *netmon::IpAddr::parse(ip);
  return Builder().default_crypto_provider().transports({at}).alpns({kWiringAlpn});
}

// Accepts every attempt and keeps each finished connection; streams are echoed.
struct Server {
  std::vector<Connection> connections;
  std::vector<std::string> errors;
};

Task<void> serve(Endpoint e, Server& out) {
  for (;;) {
    auto incoming = co_await e.accept();
    if (!incoming) co_return;
    auto connecting = incoming->accept();
    if (!connecting) {
      out.errors.push_back(connecting.error().to_string());
      continue;
    }
    asio::co_spawn(co_await asio::this_coro::executor, [](Connecting h, Server& out) -> Task<void> {
      auto c = co_await h.finish();
      if (!c) {
        out.errors.push_back(c.error().alternate());
        co_return;
      }
      out.connections.push_back(*c);
      co_await echo_streams(*c);
    }(std::move(*connecting), out), ignore_end);
  }
}

Task<std::string> echo(const Connection& c, std::string text) {
  auto s = co_await c.open_bi();
  if (!s) co_return "open: " + s.error().to_string();
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (!co_await s->first.write_all(bytes) || !co_await s->first.finish()) co_return "write failed";
  auto back = co_await s->second.read_to_end(1 << 20);
  if (!back) co_return "read: " + back.error().to_string();
  co_return std::string(back->begin(), back->end());
}

// --- bind ---------------------------------------------------------------------------------

// An address-lookup builder that fails, or makes a service that records what it is given.
struct Recorded {
  std::vector<EndpointData> published;
  int built = 0;
};
struct RecordingLookup final : AddressLookup {
  std::shared_ptr<Recorded> record;
  explicit RecordingLookup(std::shared_ptr<Recorded> r) : record(std::move(r)) {}
  std::string debug() const override { return "RecordingLookup"; }
  void publish(const EndpointData& data) override { record->published.push_back(data); }
  std::unique_ptr<LookupStream> resolve(const EndpointId&) override { return nullptr; }
};
struct TestLookupBuilder final : AddressLookupBuilder {
  bool fail = false;
  std::shared_ptr<Recorded> record = std::make_shared<Recorded>();
  explicit TestLookupBuilder(bool f) : fail(f) {}
  std::expected<std::unique_ptr<AddressLookup>, AddressLookupBuilderError> into_address_lookup(
      const AddressLookupEndpoint&) override {
    ++record->built;
    if (fail) return std::unexpected(AddressLookupBuilderError::user("test", AnyError(cause(ExternalError("Test", "no service")))));
    return std::make_unique<RecordingLookup>(record);
  }
};

// A UDP socket bound to a free loopback port, and the port.
std::pair<int, std::uint16_t> loopback_udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

std::uint16_t free_udp_port() {
  auto [fd, port] = loopback_udp_socket();
  ::close(fd);
  return port;
}

bool udp_port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(EndpointBindTest, UnusableOptionsAreRefusedWithTheirVariant) {
  auto tls12_only = std::make_shared<const CryptoProvider>(CryptoProvider{"old", {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}});
  struct Case {
    const char* name;
    std::function<Builder()> builder;
    EndpointBindError::Kind kind;
  };
  std::vector<Case> cases = {
      {"no crypto provider", [] { return Builder().transports({loopback()}); }, EndpointBindError::Kind::kInvalidCryptoProvider},
      {"no TLS 1.3 suite", [&] { return Builder().crypto_provider(tls12_only).transports({loopback()}); },
       EndpointBindError::Kind::kInvalidCryptoProvider},
      {"unusable CA roots", [] { return on_loopback().relay_ca_roots({"-----BEGIN CERTIFICATE-----\nnot one\n"}); },
       EndpointBindError::Kind::kInvalidCaRootConfig},
      {"two relay entries",
       [] {
         return Builder().default_crypto_provider().transports(
             {loopback(), RelayChoice{RelayChoiceKind::kStaging, {}}.relay_map(), RelayChoice{RelayChoiceKind::kStaging, {}}.relay_map()});
       },
       EndpointBindError::Kind::kInvalidTransportConfig},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      auto e = co_await Endpoint::bind(c.builder());
      EXPECT_FALSE(e.has_value());
      if (!e) {
        EXPECT_EQ(e.error().kind(), c.kind) << e.error().alternate();
      }
    });
  }
}

// A port that another socket holds fails the bind with the I/O error, under its one kind.
TEST(EndpointBindTest, ATakenPortFailsTheBindWithItsIoError) {
  auto [held, port] = loopback_udp_socket();
  ASSERT_NE(port, 0);
  std::optional<EndpointBindError> failed;
  run([&]() -> Task<void> {
    auto b = Builder().default_crypto_provider().transports({loopback(port)});
    auto e = co_await Endpoint::bind(std::move(b));
    if (e) co_await e->close();
    else failed = std::move(e.error());
  });
  ::close(held);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), EndpointBindError::Kind::kSockets);
  ASSERT_NE(failed->source(), nullptr);
  EXPECT_EQ(failed->source()->type_name(), "Io") << failed->alternate();
}

TEST(EndpointBindTest, AFailingLookupBuilderEndsBindAndReleasesTheSockets) {
  test::TempDir dir;
  std::string log_text;
  std::uint16_t port = free_udp_port();
  auto failing = std::make_shared<TestLookupBuilder>(true);
  auto after = std::make_shared<TestLookupBuilder>(false);
  {
    yw::testing::CapturedLog capture("yw_peer=debug");
    run([&]() -> Task<void> {
      auto b = Builder().default_crypto_provider().transports({loopback(port)}).address_lookup(failing).address_lookup(after);
      auto e = co_await Endpoint::bind(std::move(b));
      EXPECT_FALSE(e.has_value());
      if (e) co_return;
      EXPECT_EQ(e.error().kind(), EndpointBindError::Kind::kAddressLookup);
      EXPECT_EQ(e.error().to_string(), "Failed to create an address lookup service");
      co_await sleep_ms(100);  // the abort path closes the socket on the loop
    });
    log_text = capture.text();
  }
  EXPECT_EQ(failing->record->built, 1);
  EXPECT_EQ(after->record->built, 0);  // builders after the failing one are not used
  EXPECT_NE(log_text.find("Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully."), std::string::npos);
  EXPECT_TRUE(udp_port_free(port));
}

TEST(EndpointBindTest, ServicesGetTheDirectAddressesAndCloseRemovesThem) {
  auto recording = std::make_shared<TestLookupBuilder>(false);
  run([&]() -> Task<void> {
    Endpoint e = co_await bind_or_throw(on_loopback().address_lookup(recording).address_lookup_user_data("phone"));
    auto lookup = e.address_lookup();
    EXPECT_TRUE(lookup.has_value());
    if (!lookup) co_return;
    EXPECT_EQ(lookup->size(), 1u);
    // Published at creation, before the service joined: it is handed the last data.
    EXPECT_EQ(recording->record->published.size(), 1u);
    if (!recording->record->published.empty()) {
      auto& data = recording->record->published.back();
      EXPECT_EQ(data.user_data, "phone");
      EXPECT_EQ(data.addrs, (AddrSet{e.bound_sockets().at(0)}));
    }
    co_await e.close();
    EXPECT_EQ(lookup->size(), 0u);
    auto closed = e.address_lookup();
    EXPECT_EQ(closed ? "" : closed.error().to_string(), "Endpoint is closed");
  });
}

// --- the endpoint's own address -----------------------------------------------------------

netmon::interfaces::State state_with(std::vector<const char*> regular, std::vector<const char*> loopback_addrs,
                                     std::vector<const char*> deprecated_v6 = {}) {
  netmon::interfaces::State s;
  for (auto r : regular) s.local_addresses.regular.push_back(*netmon::IpAddr::parse(r));
  for (auto l : loopback_addrs) s.local_addresses.loopback.push_back(*netmon::IpAddr::parse(l));
  netmon::interfaces::Interface eth;
  eth.name = "eth0";
  for (auto d : deprecated_v6) {
    netmon::interfaces::V6 v6;
    v6.net.addr = *netmon::IpAddr::parse(d);
    v6.flags.deprecated = true;
    eth.addrs.emplace_back(v6);
    s.local_addresses.regular.push_back(v6.net.addr);
  }
  s.interfaces.emplace("eth0", eth);
  return s;
}

TEST(LocalDirectAddrsTest, UnspecifiedBindsStandForTheirFamilysAddresses) {
  auto sa = [](const char* ip, std::uint16_t port) { return netmon::SocketAddr{*netmon::IpAddr::parse(ip), port}; };
  struct Case {
    const char* name;
    netmon::interfaces::State state;
    std::vector<netmon::SocketAddr> bound;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"specific bind is itself", state_with({"10.0.0.2"}, {"127.0.0.1"}), {sa("127.0.0.1", 5)}, {"127.0.0.1:5"}},
      {"each family its own", state_with({"192.168.1.5", "10.0.0.2", "2001:db8::7"}, {"127.0.0.1", "::1"}),
       {sa("0.0.0.0", 7), sa("::", 8)}, {"10.0.0.2:7", "192.168.1.5:7", "[2001:db8::7]:8"}},
      {"loopback when nothing else", state_with({}, {"127.0.0.1", "::1"}), {sa("0.0.0.0", 7), sa("::", 8)},
       {"127.0.0.1:7", "[::1]:8"}},
      {"deprecated IPv6 left out", state_with({"2001:db8::7"}, {}, {"2001:db8::9"}), {sa("::", 8)}, {"[2001:db8::7]:8"}},
      {"no transport, no address", state_with({"10.0.0.2"}, {}), {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (auto& a : local_direct_addrs(c.state, c.bound)) got.push_back(a.to_string());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(WatchAddrTest, TheWatcherStartsAtTheCurrentAddressAndEndsWithClose) {
  run([&]() -> Task<void> {
    Endpoint e = co_await bind_or_throw(on_loopback());
    auto watcher = e.watch_addr();
    EndpointAddress now = watcher.get();
    EXPECT_EQ(now, e.addr());
    EXPECT_EQ(e.addr(), e.addr());
    EXPECT_EQ(now.id, e.id());
    EXPECT_EQ(now.addrs, (std::vector<TransportAddr>{e.bound_sockets().at(0)}));
    std::optional<EndpointAddress> seen = now;
    bool done = false;
    asio::co_spawn(co_await asio::this_coro::executor, [](AddrWatcher w, std::optional<EndpointAddress>& seen,
                                                          bool& done) -> Task<void> {
      seen = co_await w.updated();
      done = true;
    }(watcher, seen, done), ignore_end);
    co_await sleep_ms(50);
    EXPECT_FALSE(done);  // nothing changed
    co_await e.close();
    for (int i = 0; i < 100 && !done; ++i) co_await sleep_ms(10);
    EXPECT_TRUE(done);
    EXPECT_FALSE(seen.has_value());
  });
}

TEST(WatchAddrTest, AnUnspecifiedBindStandsForTheMachinesAddresses) {
  run([&]() -> Task<void> {
    IpConfig any{netmon::IpAddr::v4(0, 0, 0, 0), 0, 0, 0, true, false};
    auto key = SecretKey::generate();
    Builder with_key = Builder().default_crypto_provider().secret_key(key).transports({any});
    Builder without = Builder().default_crypto_provider().transports({any});
    Endpoint keyed = co_await bind_or_throw(std::move(with_key));
    Endpoint fresh = co_await bind_or_throw(std::move(without));
    EXPECT_EQ(keyed.id(), key.public_key());
    EXPECT_NE(fresh.id(), keyed.id());  // no key: a new identity
    auto ex = co_await asio::this_coro::executor;
    // The machine's addresses can change between the endpoint's look and this one (other tests'
    // network namespaces add and remove the host ends of their links): the endpoint follows
    // them, so this looks again until both agree, or gives up after a second.
    std::vector<TransportAddr> expected;
    for (int i = 0; i < 50; ++i) {
      auto state = co_await netmon::interfaces::State::build(ex);
      expected.clear();
      for (auto& a : local_direct_addrs(state, keyed.bound_sockets())) expected.emplace_back(a);
      if (keyed.addr().addrs == expected) break;
      co_await sleep_ms(20);
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(keyed.addr().addrs, expected);
    for (auto& a : keyed.addr().ip_addrs()) EXPECT_EQ(a.port, keyed.bound_sockets().at(0).port);
    co_await keyed.close();
    co_await fresh.close();
  });
}

// --- dialling by id through the DNS lookup ------------------------------------------------

TEST(ConnectThroughLookupTest, AnIdWithoutAddressesIsFoundThroughDns) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(on_loopback());
    Server server;
    asio::co_spawn(co_await asio::this_coro::executor, serve(b, server), ignore_end);
    auto unknown = SecretKey::generate().public_key();
    std::string zone = fmt::format(R"({{"{}": {{"txt": [["addr={}"]]}}}})", dare_record_name(b.id(), kOrigin),
                                   b.bound_sockets().at(0).to_string());
    test::DnsServer dns(zone);
    // Long enough that a loaded machine's slow answer is not asked again: the test counts queries.
    auto lookup = std::make_shared<DnsAddressLookupBuilder>(std::string(kOrigin), dns.resolver(3s));
    Endpoint a = co_await bind_or_throw(on_loopback().address_lookup(lookup));

    // Two dials at once share the one lookup.
    std::optional<std::expected<Connection, ConnectError>> first, second;
    auto ex = co_await asio::this_coro::executor;
    auto dial = [](Endpoint a, EndpointId id, std::optional<std::expected<Connection, ConnectError>>& out) -> Task<void> {
      out.emplace(co_await a.connect(EndpointAddress{id, {}}, kWiringAlpn));
    };
    asio::co_spawn(ex, dial(a, b.id(), first), ignore_end);
    asio::co_spawn(ex, dial(a, b.id(), second), ignore_end);
    for (int i = 0; i < 1000 && (!first || !second); ++i) co_await sleep_ms(10);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_TRUE(first->has_value()) << (*first ? "" : first->error().alternate());
    EXPECT_TRUE(second->has_value()) << (*second ? "" : second->error().alternate());
    if (*first) {
      EXPECT_EQ((*first)->remote_id(), b.id());
      EXPECT_EQ(co_await echo(**first, "through the lookup"), "through the lookup");
    }
    EXPECT_EQ(test::count_lines(dns.queries()), 1u) << dns.queries();

    // An id the zone does not know: every attempt fails and the dial has no address.
    auto none = co_await a.connect(EndpointAddress{unknown, {}}, kWiringAlpn);
    EXPECT_FALSE(none.has_value());
    if (!none) {
      EXPECT_EQ(none.error().to_string(), "No addressing information available");
      EXPECT_NE(none.error().alternate().find("dns"), std::string::npos) << none.error().alternate();
    }
    co_await a.close();
    co_await b.close();
  });
}

// --- QUIC datagrams -----------------------------------------------------------------------

struct Pair {
  Endpoint a, b;
  Connection ab;  // A's side
  Connection ba;  // B's side
};

Task<Pair> connected(TransportSettings a_settings, TransportSettings b_settings, ConnectionLimits limits = {}) {
  Endpoint b = co_await bind_or_throw(on_loopback().transport_config(b_settings).connection_limits(limits));
  Endpoint a = co_await bind_or_throw(on_loopback().transport_config(a_settings));
  std::optional<Connection> server;
  bool accepted = false;
  asio::co_spawn(co_await asio::this_coro::executor, [&]() -> Task<void> {
    if (auto c = co_await accept_one(b)) server = *c;
    accepted = true;
  }, ignore_end);
  auto c = co_await a.connect(address_of(b), kWiringAlpn);
  if (!c) throw std::runtime_error(c.error().alternate());
  for (int i = 0; i < 500 && !accepted; ++i) co_await sleep_ms(10);
  if (!server) throw std::runtime_error("not accepted");
  co_return Pair{a, b, *c, *server};
}

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

TEST(DatagramTest, DatagramsCrossBothWaysUpToTheirSize) {
  run([&]() -> Task<void> {
    auto p = co_await connected({}, {});
    auto max = p.ab.max_datagram_size();
    EXPECT_TRUE(max.has_value());
    if (!max) co_return;
    EXPECT_GE(*max, 1100u);
    EXPECT_LE(*max, 1452u);

    EXPECT_TRUE(p.ab.send_datagram(bytes_of(5, 1)).has_value());
    auto got = co_await p.ba.read_datagram();
    EXPECT_EQ(got.value_or(std::vector<std::uint8_t>{}), bytes_of(5, 1));
    EXPECT_TRUE(p.ba.send_datagram(bytes_of(*p.ba.max_datagram_size(), 2)).has_value());
    auto back = co_await p.ab.read_datagram();
    EXPECT_EQ(back.value_or(std::vector<std::uint8_t>{}), bytes_of(*p.ba.max_datagram_size(), 2));
    // The largest one the peer takes goes; one byte more is refused here.
    EXPECT_TRUE(p.ab.send_datagram(bytes_of(*max, 3)).has_value());
    auto largest = co_await p.ba.read_datagram();
    EXPECT_EQ(largest.value_or(std::vector<std::uint8_t>{}).size(), *max);
    auto too_large = p.ab.send_datagram(bytes_of(*max + 1, 4));
    EXPECT_FALSE(too_large.has_value());
    if (!too_large) {
        EXPECT_EQ(too_large.error().kind, quic::SendDatagramError::Kind::kTooLarge);
      }

    p.ba.close(9, "done");
    auto end = co_await p.ab.read_datagram();
    EXPECT_FALSE(end.has_value());
    if (!end) {
        EXPECT_EQ(end.error().kind, quic::CloseReason::Kind::kApplicationClosed);
      }
    auto lost = p.ab.send_datagram(bytes_of(5, 5));
    EXPECT_EQ(lost ? "" : lost.error().to_string(), "connection lost: closed by peer: done (code 9)");
    co_await p.a.close();
    co_await p.b.close();
  });
}

TEST(DatagramTest, WithoutBuffersDatagramsAreNotNegotiated) {
  TransportSettings no_receive;
  no_receive.datagram_receive_buffer = 0;
  TransportSettings no_send;
  no_send.datagram_send_buffer = 0;
  struct Case {
    const char* name;
    TransportSettings a, b;
    bool a_has_max;
    quic::SendDatagramError::Kind kind;
  };
  std::vector<Case> cases = {
      {"peer takes none", {}, no_receive, false, quic::SendDatagramError::Kind::kUnsupportedByPeer},
      {"we send none", no_send, {}, true, quic::SendDatagramError::Kind::kDisabled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      auto p = co_await connected(c.a, c.b);
      EXPECT_EQ(p.ab.max_datagram_size().has_value(), c.a_has_max);
      auto sent = p.ab.send_datagram(bytes_of(5, 1));
      EXPECT_FALSE(sent.has_value());
      if (!sent) {
        EXPECT_EQ(sent.error().kind, c.kind) << sent.error().to_string();
      }
      // Streams are not affected.
      co_await p.a.close();
      co_await p.b.close();
    });
  }
}

TEST(DatagramTest, AFullReceiveBufferDropsTheOldest) {
  TransportSettings small;
  small.datagram_receive_buffer = 3'000;
  run([&]() -> Task<void> {
    auto p = co_await connected({}, small);
    for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_TRUE(p.ab.send_datagram(bytes_of(1'000, i)).has_value());
    co_await sleep_ms(300);  // all five have arrived before B reads
    p.ab.close(0, "");
    std::vector<int> kept;
    for (;;) {
      auto d = co_await p.ba.read_datagram();
      if (!d) break;
      kept.push_back(d->empty() ? -1 : d->front());
    }
    EXPECT_EQ(kept, (std::vector<int>{3, 4, 5}));
    co_await p.a.close();
    co_await p.b.close();
  });
}

// --- caps on attempts, handshakes and connections -----------------------------------------

Task<std::expected<Connection, ConnectError>> dial(Endpoint a, const Endpoint& b) {
  co_return co_await a.connect(address_of(b), kWiringAlpn);
}

bool refused(const std::expected<Connection, ConnectError>& c) {
  return !c && c.error().alternate().find("the server refused to accept a new connection") != std::string::npos;
}

TEST(ConnectionCapsTest, AnUndecidedAttemptBeyondTheCapIsRefusedUntilOneIsDecided) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(on_loopback().connection_limits({1, 128, 4096}));
    Endpoint a = co_await bind_or_throw(on_loopback());
    auto ex = co_await asio::this_coro::executor;
    // Nobody accepts yet: the first attempt waits undecided, the second finds no room.
    std::optional<std::expected<Connection, ConnectError>> first;
    asio::co_spawn(ex, [&]() -> Task<void> { first.emplace(co_await dial(a, b)); }, ignore_end);
    co_await sleep_ms(500);
    auto second = co_await dial(a, b);
    EXPECT_TRUE(refused(second)) << (second ? "connected" : second.error().alternate());
    EXPECT_EQ(internal::quic_counters(b).refused, 1u);
    Server server;
    asio::co_spawn(ex, serve(b, server), ignore_end);
    for (int i = 0; i < 500 && !first; ++i) co_await sleep_ms(10);
    EXPECT_TRUE(first && first->has_value());
    auto third = co_await dial(a, b);
    EXPECT_TRUE(third.has_value()) << (third ? "" : third.error().alternate());
    co_await a.close();
    co_await b.close();
  });
}

TEST(ConnectionCapsTest, AHandshakeBeyondTheCapIsRefusedUntilOneEnds) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(on_loopback().connection_limits({256, 1, 4096}));
    Endpoint a = co_await bind_or_throw(on_loopback());
    // B's packets are slow, so its first accepted handshake is still running when the second
    // attempt is accepted.
    internal::set_test_knobs(b, TestKnobs{0, 500ms, 0});
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::expected<Connection, ConnectError>> first, second;
    Server server;
    asio::co_spawn(ex, serve(b, server), ignore_end);
    asio::co_spawn(ex, [&]() -> Task<void> { first.emplace(co_await dial(a, b)); }, ignore_end);
    co_await sleep_ms(150);
    asio::co_spawn(ex, [&]() -> Task<void> { second.emplace(co_await dial(a, b)); }, ignore_end);
    for (int i = 0; i < 1000 && (!first || !second); ++i) co_await sleep_ms(10);
    EXPECT_TRUE(first && first->has_value());
    EXPECT_TRUE(second && refused(*second)) << (second && !*second ? second->error().alternate() : "");
    EXPECT_EQ(internal::quic_counters(b).refused, 1u);
    internal::set_test_knobs(b, {});
    auto third = co_await dial(a, b);
    EXPECT_TRUE(third.has_value()) << (third ? "" : third.error().alternate());
    co_await a.close();
    co_await b.close();
  });
}

TEST(ConnectionCapsTest, AConnectionBeyondTheCapIsRefusedUntilOneCloses) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(on_loopback().connection_limits({256, 128, 1}));
    Endpoint a = co_await bind_or_throw(on_loopback());
    Server server;
    asio::co_spawn(co_await asio::this_coro::executor, serve(b, server), ignore_end);
    auto first = co_await dial(a, b);
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;
    auto second = co_await dial(a, b);
    EXPECT_TRUE(refused(second)) << (second ? "connected" : second.error().alternate());
    first->close(0, "");
    // B lets the closed connection drain before it frees its place.
    std::optional<std::expected<Connection, ConnectError>> third;
    for (int i = 0; i < 50; ++i) {
      co_await sleep_ms(100);
      third.emplace(co_await dial(a, b));
      if (*third) break;
    }
    EXPECT_TRUE(third && third->has_value()) << (third && !*third ? third->error().alternate() : "");
    co_await a.close();
    co_await b.close();
  });
}

// --- handshake places ------------------------------------------------------------------

ConnectionLimits limits_with(std::function<void(ConnectionLimits&)> change) {
  ConnectionLimits l;
  change(l);
  return l;
}

// Nobody decides the first attempt, and its client gives up: after the handshake time the
// attempt is gone, and the places it held are free for the next client.
TEST(HandshakePlacesTest, AnAttemptLeftUndecidedExpires) {
  run([&]() -> Task<void> {
    auto brief = limits_with([](ConnectionLimits& l) {
      l.max_pending_incoming = 1;
      l.max_handshaking = 1;
      l.handshake_timeout = 1000ms;
    });
    Endpoint b = co_await bind_or_throw(on_loopback().connection_limits(brief));
    Endpoint a = co_await bind_or_throw(on_loopback().connection_limits(brief));
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::expected<Connection, ConnectError>> first;
    asio::co_spawn(ex, [&]() -> Task<void> { first.emplace(co_await dial(a, b)); }, ignore_end);
    for (int i = 0; i < 400 && !first; ++i) co_await sleep_ms(10);
    EXPECT_TRUE(first && !first->has_value()) << "the handshake was not bounded";
    co_await sleep_ms(300);
    Server server;
    asio::co_spawn(ex, serve(b, server), ignore_end);
    auto second = co_await dial(a, b);
    EXPECT_TRUE(second.has_value()) << (second ? "" : second.error().alternate());
    co_await a.close();
    co_await b.close();
  });
}

// B's answers are lost, so the handshake it accepted never ends; its client gives up. The
// place is free again after B's handshake time, whatever the idle time-out.
TEST(HandshakePlacesTest, AnUnfinishedHandshakeEndsAtTheHandshakeTime) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(on_loopback().connection_limits(limits_with([](ConnectionLimits& l) {
      l.max_handshaking = 1;
      l.handshake_timeout = 1000ms;
    })));
    Endpoint a = co_await bind_or_throw(
        on_loopback().connection_limits(limits_with([](ConnectionLimits& l) { l.handshake_timeout = 500ms; })));
    internal::set_test_knobs(b, TestKnobs{1.0, 0ms, 0});
    auto ex = co_await asio::this_coro::executor;
    Server server;
    asio::co_spawn(ex, serve(b, server), ignore_end);
    auto began = std::chrono::steady_clock::now();
    auto lost = co_await dial(a, b);
    EXPECT_FALSE(lost.has_value());
    co_await sleep_ms(800);
    internal::set_test_knobs(b, {});
    // From a client with the usual handshake time: under load a handshake can take longer than
    // A's half second, which is only there to give up before B does.
    Endpoint c = co_await bind_or_throw(on_loopback());
    auto later = co_await dial(c, b);
    EXPECT_TRUE(later.has_value()) << (later ? "" : later.error().alternate());
    // Both ends give up at their handshake time, well before the idle time-out would.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    co_await c.close();
    co_await a.close();
    co_await b.close();
  });
}

// Past the threshold of attempts and handshakes a new client is sent a Retry first, and
// comes back with its address proved.
TEST(HandshakePlacesTest, ManyPendingHandshakesMakeNewClientsValidateTheirAddress) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(on_loopback().connection_limits(limits_with([](ConnectionLimits& l) { l.retry_above = 1; })));
    Endpoint a = co_await bind_or_throw(on_loopback());
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::expected<Connection, ConnectError>> first, second;
    asio::co_spawn(ex, [&]() -> Task<void> { first.emplace(co_await dial(a, b)); }, ignore_end);
    co_await sleep_ms(300);  // the first waits undecided
    asio::co_spawn(ex, [&]() -> Task<void> { second.emplace(co_await dial(a, b)); }, ignore_end);
    EXPECT_TRUE(co_await test::eventually([&] { return internal::quic_counters(b).retries > 0; }));
    EXPECT_EQ(internal::quic_counters(b).retries, 1u);
    Server server;
    asio::co_spawn(ex, serve(b, server), ignore_end);
    for (int i = 0; i < 500 && (!first || !second); ++i) co_await sleep_ms(10);
    EXPECT_TRUE(first && first->has_value());
    EXPECT_TRUE(second && second->has_value()) << (second && !*second ? second->error().alternate() : "");
    EXPECT_EQ(internal::quic_counters(b).retries, 1u);
    co_await a.close();
    co_await b.close();
  });
}

// An address over its share of unproved attempts (spoofed Initials carrying a client's
// address hold it as well as a second dial does) gets a Retry, not a refusal: a client that
// answers it has proved its address and takes a place of its own.
TEST(HandshakePlacesTest, AnAddressOverItsShareIsAskedToProveItselfNotRefused) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(
        on_loopback().connection_limits(limits_with([](ConnectionLimits& l) { l.max_attempts_per_address = 1; })));
    Endpoint a = co_await bind_or_throw(on_loopback());
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::expected<Connection, ConnectError>> first, second;
    asio::co_spawn(ex, [&]() -> Task<void> { first.emplace(co_await dial(a, b)); }, ignore_end);
    co_await sleep_ms(300);  // the first waits undecided, holding the address's share
    asio::co_spawn(ex, [&]() -> Task<void> { second.emplace(co_await dial(a, b)); }, ignore_end);
    EXPECT_TRUE(co_await test::eventually([&] { return internal::quic_counters(b).retries > 0; }));
    EXPECT_EQ(internal::quic_counters(b).retries, 1u);
    EXPECT_EQ(internal::quic_counters(b).refused, 0u);
    Server server;
    asio::co_spawn(ex, serve(b, server), ignore_end);
    for (int i = 0; i < 500 && (!first || !second); ++i) co_await sleep_ms(10);
    EXPECT_TRUE(first && first->has_value());
    EXPECT_TRUE(second && second->has_value()) << (second && !*second ? second->error().alternate() : "");
    co_await a.close();
    co_await b.close();
  });
}

// One host that has proved its address (a Retry answered, or a token kept from an earlier
// connection) holds only its address's share of the places: its attempts past the share are
// refused, and a client from another address still finds a handshake place.
TEST(HandshakePlacesTest, AProvedAddressHoldsOnlyItsShareOfThePlaces) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(on_loopback().connection_limits(limits_with([](ConnectionLimits& l) {
      l.retry_above = 0;  // every client proves its address first
      l.max_attempts_per_address = 2;
      l.max_handshaking = 4;
    })));
    Endpoint a = co_await bind_or_throw(on_loopback());
    Endpoint c = co_await bind_or_throw(on_loopback("127.0.0.2"));
    // B's packets are slow: A's handshakes are all still running when the others' proved
    // attempts come in.
    internal::set_test_knobs(b, TestKnobs{0, 500ms, 0});
    auto ex = co_await asio::this_coro::executor;
    Server server;
    asio::co_spawn(ex, serve(b, server), ignore_end);
    std::vector<std::optional<std::expected<Connection, ConnectError>>> from_a(6);
    for (auto& out : from_a)
      asio::co_spawn(ex, [&a, &b, &out]() -> Task<void> { out.emplace(co_await dial(a, b)); }, ignore_end);
    co_await sleep_ms(200);
    std::optional<std::expected<Connection, ConnectError>> from_c;
    asio::co_spawn(ex, [&]() -> Task<void> { from_c.emplace(co_await dial(c, b)); }, ignore_end);
    auto all_ended = [&] { return from_c && std::ranges::all_of(from_a, [](auto& o) { return o.has_value(); }); };
    EXPECT_TRUE(co_await test::eventually(all_ended, 40s));
    std::size_t refused_a = std::ranges::count_if(from_a, [](auto& o) { return o && refused(*o); });
    std::size_t connected_a = std::ranges::count_if(from_a, [](auto& o) { return o && o->has_value(); });
    EXPECT_LE(connected_a, 2u);
    EXPECT_EQ(refused_a + connected_a, from_a.size());
    EXPECT_TRUE(from_c && from_c->has_value()) << (from_c && !*from_c ? from_c->error().alternate() : "");
    internal::set_test_knobs(b, {});
    co_await a.close();
    co_await c.close();
    co_await b.close();
  });
}

// Real clients' first Initials, one per connection id, as a flood would replay them.
Task<std::vector<std::vector<std::uint8_t>>> capture_initials(std::size_t count) {
  Endpoint dialer = co_await bind_or_throw(on_loopback());
  co_return co_await test::capture_initials(std::move(dialer), kWiringAlpn, count, 1000);
}

// A burst of real Initials from many addresses (127.0.1.x), more than the packets of no
// connection may send at once: each still earns its Retry, which has a rate of its own, and
// a real client dials through straight after.
TEST(StrayPacketsTest, EveryInitialOfABurstGetsItsRetry) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(on_loopback());
    Endpoint a = co_await bind_or_throw(on_loopback());
    auto initials = co_await capture_initials(300);
    EXPECT_GE(initials.size(), 250u);
    std::vector<int> senders;
    for (std::uint32_t i = 0; i < 50; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(0x7f000100u | (2 + i));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) senders.push_back(fd);
      else ::close(fd);
    }
    EXPECT_EQ(senders.size(), 50u);
    if (initials.empty() || senders.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    Server server;
    asio::co_spawn(ex, serve(b, server), ignore_end);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(b.bound_sockets().at(0).port);
    auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < initials.size(); ++i) {
      (void)::sendto(senders[i % senders.size()], initials[i].data(), initials[i].size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
      if (i % 20 == 19) co_await sleep_ms(1);  // room in the receive buffer
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    co_await sleep_ms(500);
    auto counters = internal::quic_counters(b);
    // The first places take attempts; every Initial past them is answered, far more than the
    // other packets of no connection may send in that time.
    EXPECT_GE(counters.retries + 64 + 8, initials.size()) << seconds << " s, " << counters.control_dropped << " dropped";
    auto c = co_await dial(a, b);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    for (int fd : senders) ::close(fd);
    co_await a.close();
    co_await b.close();
  });
}

// --- packets of no connection -----------------------------------------------------------

// A flood of short packets for unknown connections: each would earn a stateless reset, but
// the resets leave at a bounded rate from one queue.
TEST(StrayPacketsTest, AFloodOfUnknownPacketsGetsOnlyABoundedShareOfResets) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(on_loopback());
    auto to = b.bound_sockets().at(0);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dest.sin_port = htons(to.port);
    std::array<std::uint8_t, 64> packet{};
    constexpr int kFlood = 3000;
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) {
      packet[0] = 0x40;  // a short header, for a connection id nobody has
      for (std::size_t j = 1; j < 17; ++j) packet[j] = static_cast<std::uint8_t>(i * 31 + j * 7 + (i >> 8));
      (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
      if (i % 100 == 99) co_await sleep_ms(2);  // room in the receive buffer
    }
    co_await sleep_ms(300);
    ::close(fd);
    auto counters = internal::quic_counters(b);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The queue's bucket: bursts of 100, then 1,000 a second, however slowly the flood came.
    EXPECT_GT(counters.stateless_resets, 0u);
    EXPECT_LE(static_cast<double>(counters.stateless_resets), 100 + 1000 * seconds + 10) << seconds << " s";
    co_await b.close();
  });
}

// --- the remote table -------------------------------------------------------------------

TEST(RemoteTableTest, AFullTableOfRemotesInUseGivesItsOwnError) {
  run([&]() -> Task<void> {
    Endpoint b = co_await bind_or_throw(on_loopback());
    Endpoint c = co_await bind_or_throw(on_loopback());
    Endpoint a = co_await bind_or_throw(on_loopback().connection_limits(limits_with([](ConnectionLimits& l) { l.max_remotes = 1; })));
    auto ex = co_await asio::this_coro::executor;
    Server at_b, at_c;
    asio::co_spawn(ex, serve(b, at_b), ignore_end);
    asio::co_spawn(ex, serve(c, at_c), ignore_end);
    auto held = co_await dial(a, b);
    EXPECT_TRUE(held.has_value()) << (held ? "" : held.error().alternate());
    if (!held) co_return;
    auto full = co_await dial(a, c);
    EXPECT_FALSE(full.has_value());
    if (!full) {
      EXPECT_EQ(full.error().to_string(), "Unable to connect to remote");
      EXPECT_EQ(full.error().alternate(), "Unable to connect to remote: Too many remote endpoints in use");
    }
    // Once B's connection has ended its place can go to another remote.
    held->close(0, "");
    std::optional<std::expected<Connection, ConnectError>> later;
    for (int i = 0; i < 50; ++i) {
      co_await sleep_ms(100);
      later.emplace(co_await dial(a, c));
      if (*later) break;
    }
    EXPECT_TRUE(later && later->has_value()) << (later && !*later ? later->error().alternate() : "");
    co_await a.close();
    co_await b.close();
    co_await c.close();
  });
}

}  // namespace
}  // namespace yw::peer

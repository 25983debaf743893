#include "peer/paths/remote_map.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/async_wake.hpp"
#include "core/test_log.hpp"
#include "peer/runtime.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A remote map's configuration over one loopback IP transport (and `others`).
RemoteMapConfig loopback_config(asio::io_context& io, std::shared_ptr<Runtime> runtime, MappedAddrs& mapped,
                                std::shared_ptr<PathLayerMetrics> metrics,
                                std::vector<std::shared_ptr<transports::Transport>> others = {}) {
  IpConfig loopback{*netmon::IpAddr::parse("127.0.0.1"), 8, 0, 0, true, false};
  RemoteMapConfig config;
  config.runtime = std::move(runtime);
  config.transports = *transports::Transports::bind(io.get_executor(), {loopback}, std::move(others), metrics);
  config.mapped = &mapped;
  config.metrics = std::move(metrics);
  return config;
}

void run_void(asio::io_context& io, Task<void> task) {
  test::run_within(io, 5s, [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// One remote map over a loopback IP transport, its actors on a hand-moved clock.
struct RemoteMapFixture : ::testing::Test {
  yw::testing::CapturedLog capture{"yw_peer=trace"};
  asio::io_context io;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(SecretKey::generate().public_key(), io.get_executor());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  MappedAddrs mapped;
  std::shared_ptr<PathLayerMetrics> metrics = std::make_shared<PathLayerMetrics>();
  std::shared_ptr<RemoteMap> map;
  EndpointId remote = SecretKey::generate().public_key();

  RemoteMapFixture() {
    RemoteMapConfig config = loopback_config(io, runtime, mapped, metrics);
    config.clock = clock;
    map = RemoteMap::create(std::move(config));
  }
  ~RemoteMapFixture() override {
    map->shutdown();
    run_void(io, runtime->shutdown());
  }
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(10ms);
    }
    return done();
  }
  void settle() {
    io.restart();
    io.run_for(50ms);
  }
  void send(const std::vector<std::uint8_t>& bytes) {
    auto dst = *mapped.endpoint_addrs.get_addr(remote);
    netmon::udp::Transmit t{dst.socket_addr(), bytes, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
    run_void(io, map->send_datagram(dst, t));
    settle();
  }
};

transports::Addr at(std::uint16_t port) { return transports::IpPath{{*netmon::IpAddr::parse("127.0.0.1"), port}, std::nullopt}; }

// Peers on loopback that count the datagrams each is sent.
struct LoopbackPeers {
  std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets;

  // `n` more peers, their addresses appended to `addrs`.
  void add(asio::io_context& io, std::size_t n, std::vector<transports::Addr>& addrs) {
    for (std::size_t i = 0; i < n; ++i) {
      sockets.push_back(std::make_unique<asio::ip::udp::socket>(
          io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
      sockets.back()->non_blocking(true);
      addrs.push_back(at(sockets.back()->local_endpoint().port()));
    }
  }
  // How many datagrams each peer took since the last look.
  std::vector<int> received() {
    std::vector<int> got;
    for (auto& p : sockets) {
      std::array<std::uint8_t, 64> buf;
      boost::system::error_code ec;
      int n = 0;
      while (p->receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++n;
      got.push_back(n);
    }
    return got;
  }
};

// A race on the real clock that is itself cancelled has no winner: a cancelled sleep taken for
// its deadline reads as a time-out to whoever asks which side ended (the relay watchdog's
// grace, the net report's limit, the record publisher's interval).
TEST(SteadyActorClock, ARaceCancelledFromOutsideHasNoWinner) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  auto clock = steady_actor_clock();
  Watchable<int> never{0};
  std::optional<std::size_t> won;
  bool ended = false;
  asio::cancellation_signal stop;
  asio::co_spawn(io,
                 [](std::shared_ptr<ActorClock> clock, Watchable<int>& never, std::optional<std::size_t>& won) -> Task<void> {
                   auto which = co_await (clock->sleep_until(clock->now() + 1h) || changed(never, never.epoch()));
                   won = which.index();
                 }(clock, never, won),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  while (io.poll() > 0) {
  }
  stop.emit(asio::cancellation_type::terminal);
  io.restart();
  for (int i = 0; i < 500 && !ended; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(won.has_value()) << "side " << won.value_or(9) << " won a race that was cancelled";
}

TEST_F(RemoteMapFixture, AnIdleActorStopsAfterSixtySecondsAndARacingMessageRestartsIt) {
  auto outcome = test::run_within(io, 5s, map->resolve_remote(remote, {at(9)}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(outcome));
  auto first = mapped.endpoint_addrs.get_addr(remote);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(map->has_actor(remote));

  clock->advance(59s);
  settle();
  EXPECT_TRUE(map->has_actor(remote));

  // A notice that reaches the actor after its loop ended is its leftover: it starts again.
  int hooked = 0;
  map->set_before_finish([&](const EndpointId&) {
    ++hooked;
    map->on_network_change(true);
  });
  clock->advance(1s);
  ASSERT_TRUE(run_until([&] { return hooked > 0; }));
  map->set_before_finish(nullptr);
  settle();
  EXPECT_TRUE(map->has_actor(remote));
  auto log = capture.text();
  EXPECT_EQ(count(log, "idle timeout expired and still idle: terminate actor"), 1u);
  EXPECT_EQ(count(log, "restarting terminated RemoteStateActor: messages received during shutdown"), 1u);
  EXPECT_NE(log.find("network change remote=" + remote.fmt_short() + " is_major=true"), std::string::npos)
      << "the leftover was handled by the new actor";
  EXPECT_EQ(count(log, "cleaned up RemoteStateActor"), 0u);

  // The restarted actor idles out in its turn and is cleaned up; the id keeps its address.
  clock->advance(60s);
  ASSERT_TRUE(run_until([&] { return !map->has_actor(remote); }));
  EXPECT_EQ(count(capture.text(), "cleaned up RemoteStateActor"), 1u);
  test::run_within(io, 5s, map->resolve_remote(remote, {at(9)}));
  EXPECT_EQ(mapped.endpoint_addrs.get_addr(remote), first);
}

TEST_F(RemoteMapFixture, ARemoteWithoutPathsIsWarnedAboutOnceAndFanOutIsBounded) {
  // No address and no lookup service: the dial learns it, the actor stays for a while.
  auto outcome = test::run_within(io, 5s, map->resolve_remote(remote, {}));
  EXPECT_TRUE(std::holds_alternative<AddressLookupError>(outcome));
  send({1, 2, 3});
  send({4, 5, 6});
  EXPECT_EQ(count(capture.text(), "Cannot send datagrams: No paths to remote endpoint known"), 1u);

  // Six addresses: no path until a connection's handshake comes back from one of them, which
  // is the path while the connection lives; without a path a datagram goes to the four newest.
  LoopbackPeers peers;
  std::vector<transports::Addr> addrs;
  peers.add(io, 6, addrs);
  auto received = [&] { return peers.received(); };
  test::run_within(io, 5s, map->resolve_remote(remote, addrs));
  EXPECT_FALSE(map->selected_path(remote)) << "no connection has proved a path yet";

  std::function<void(const std::string&)> close_it;
  ConnectionHandle conn;
  conn.id = 1;
  conn.quic_remote = mapped.endpoint_addrs.get_addr(remote)->socket_addr();
  conn.stats = [] { return std::optional<PathStats>(PathStats{}); };
  auto answered = std::get<transports::IpPath>(addrs[3]).remote;
  conn.last_source = [answered] { return std::optional<netmon::SocketAddr>(answered); };
  conn.on_closed = [&](std::function<void(const std::string&)> f) { close_it = std::move(f); };
  auto watcher = test::run_within(io, 5s, map->add_connection(remote, conn));
  ASSERT_TRUE(watcher.has_value());
  auto snap = watcher->current();
  ASSERT_EQ(snap.paths.size(), 1u);
  EXPECT_EQ(snap.paths[0].addr, addrs[3]);
  EXPECT_EQ(snap.selected, 0u);

  send({7});
  EXPECT_EQ(received(), (std::vector<int>{0, 0, 0, 1, 0, 0}));

  ASSERT_TRUE(close_it);
  close_it("closed by peer");
  ASSERT_TRUE(run_until([&] { return !map->selected_path(remote); }));
  EXPECT_TRUE(watcher->current().closed);
  EXPECT_EQ(metrics->num_conns_opened.get(), 1u);
  EXPECT_EQ(metrics->num_conns_closed.get(), 1u);
  send({8});
  EXPECT_EQ(received(), (std::vector<int>{0, 0, 1, 1, 1, 1}));
}

// A dial names an address that never answers, then another: the second dial's datagrams
// reach the new address, not only the silent one the first dial left behind. A dial that
// names both at once (a link with an address of another network first) reaches both.
TEST_F(RemoteMapFixture, AnAddressThatNeverAnsweredDoesNotHoldTheNextDial) {
  std::vector<std::unique_ptr<asio::ip::udp::socket>> peers;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(std::make_unique<asio::ip::udp::socket>(
        io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    peers.back()->non_blocking(true);
  }
  auto got = [&](int i) {
    std::array<std::uint8_t, 64> buf;
    boost::system::error_code ec;
    int n = 0;
    while (peers[i]->receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++n;
    return n;
  };
  auto silent = at(peers[0]->local_endpoint().port()), live = at(peers[1]->local_endpoint().port());
  test::run_within(io, 5s, map->resolve_remote(remote, {silent}));
  send({1});
  EXPECT_EQ(got(0), 1);
  test::run_within(io, 5s, map->resolve_remote(remote, {live}));
  send({2});
  EXPECT_EQ(got(1), 1) << "the new address was not tried";
  EXPECT_EQ(got(0), 1) << "nothing is selected yet: the known addresses all get it";

  EndpointId other = SecretKey::generate().public_key();
  test::run_within(io, 5s, map->resolve_remote(other, {silent, live}));
  auto dst = *mapped.endpoint_addrs.get_addr(other);
  std::vector<std::uint8_t> bytes{3};
  netmon::udp::Transmit t{dst.socket_addr(), bytes, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
  run_void(io, map->send_datagram(dst, t));
  settle();
  EXPECT_EQ(got(0), 1);
  EXPECT_EQ(got(1), 1) << "the dial's second address was not tried";
}

// A relay transport that keeps where it was asked to send.
struct RecordingRelay final : transports::Transport {
  std::vector<transports::Addr> sent;
  Watchable<std::vector<transports::Addr>> local{std::vector<transports::Addr>{}};

  Kind kind() const override { return Kind::kRelay; }
  Task<std::expected<std::size_t, netmon::IoError>> recv(std::span<std::span<std::uint8_t>>, std::span<netmon::udp::RecvMeta>,
                                                          std::span<transports::Addr>) override {
    co_return std::unexpected(netmon::IoError::other("no relay here"));
  }
  transports::SendResult try_send(const transports::Addr& to, const transports::Transmit&) override {
    if (!std::holds_alternative<transports::RelayPath>(to)) return transports::SendResult::kNoTransport;
    sent.push_back(to);
    return transports::SendResult::kSent;
  }
  Watchable<std::vector<transports::Addr>> local_addrs() const override { return local; }
};

// The relay came with the dial first (an invite names it first) and more direct addresses
// than a datagram goes to were learnt after it: without a path the relay still gets every
// datagram, beside the newest direct addresses.
TEST_F(RemoteMapFixture, WithoutAPathTheRelayGetsEveryDatagramHoweverManyDirectAddressesCameAfterIt) {
  map->shutdown();
  auto relay = std::make_shared<RecordingRelay>();
  RemoteMapConfig config = loopback_config(io, runtime, mapped, metrics, {relay});
  config.clock = clock;
  map = RemoteMap::create(std::move(config));

  LoopbackPeers peers;
  const transports::Addr via_relay = transports::RelayPath{*RelayUrl::parse("http://127.0.0.1:9"), remote};
  std::vector<transports::Addr> addrs{via_relay};
  peers.add(io, RemoteMap::kMaxFanout + 2, addrs);
  auto received = [&] { return peers.received(); };
  test::run_within(io, 5s, map->resolve_remote(remote, addrs));
  send({1});
  send({2});
  EXPECT_EQ(relay->sent, (std::vector<transports::Addr>{via_relay, via_relay}));
  EXPECT_EQ(received(), (std::vector<int>{0, 0, 2, 2, 2, 2})) << "the four newest direct addresses";
}

}  // namespace
}  // namespace yw::peer

namespace yw::peer {
namespace {

// One remote map that probes, over a loopback IP transport on the steady clock; the remote
// is played by the test with its own key and raw sockets.
struct ProbeFixture : ::testing::Test {
  yw::testing::CapturedLog capture{"yw_peer=trace"};
  asio::io_context io;
  SecretKey ours = SecretKey::generate(), theirs = SecretKey::generate();
  EndpointId remote = theirs.public_key();
  probe::Sealer remote_sealer{theirs};
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(ours.public_key(), io.get_executor());
  MappedAddrs mapped;
  std::shared_ptr<PathLayerMetrics> metrics = std::make_shared<PathLayerMetrics>();
  std::shared_ptr<RemoteMap> map;
  struct Peer {
    std::unique_ptr<asio::ip::udp::socket> socket;
    transports::Addr addr;
    netmon::SocketAddr sockaddr;
  };
  std::vector<Peer> peers;

  ProbeFixture() {
    RemoteMapConfig config = loopback_config(io, runtime, mapped, metrics);
    config.sealer = std::make_shared<probe::Sealer>(ours);
    map = RemoteMap::create(std::move(config));
    for (int i = 0; i < 2; ++i) {
      auto s = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      s->non_blocking(true);
      netmon::SocketAddr a{*netmon::IpAddr::parse("127.0.0.1"), s->local_endpoint().port(), 0, 0};
      peers.push_back(Peer{std::move(s), transports::IpPath{a, std::nullopt}, a});
    }
  }
  ~ProbeFixture() override {
    map->shutdown();
    io.restart();
    io.run_for(50ms);
    test::run_within(io, 5s, [](std::shared_ptr<Runtime> r) -> Task<bool> {
      co_await r->shutdown();
      co_return true;
    }(runtime));
  }
  void run_for(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
  // The probes that reached a peer since the last look, opened with the remote's key.
  std::vector<probe::Body> received(Peer& p) {
    std::vector<probe::Body> out;
    std::array<std::uint8_t, 2048> buf;
    boost::system::error_code ec;
    for (;;) {
      auto n = p.socket->receive(asio::buffer(buf), 0, ec);
      if (ec || n == 0) break;
      auto opened = remote_sealer.open(std::span(buf.data(), n));
      EXPECT_TRUE(opened.has_value()) << opened.error();
      if (!opened) continue;
      EXPECT_EQ(opened->first, ours.public_key());
      out.push_back(opened->second);
    }
    return out;
  }
  void deliver(const Peer& from, const probe::Body& body, probe::Sealer& sealer) {
    auto packet = *sealer.seal(ours.public_key(), body);
    map->on_probe(from.addr, packet);
  }
  probe::Body pong_for(const probe::Body& ping) {
    probe::Body pong;
    pong.kind = probe::Kind::kPong;
    pong.tx = ping.tx;
    return pong;
  }
  void connect() {
    std::vector<transports::Addr> addrs{peers[0].addr, peers[1].addr};
    test::run_within(io, 5s, map->resolve_remote(remote, addrs));
    ConnectionHandle conn;
    conn.id = 1;
    conn.quic_remote = mapped.endpoint_addrs.get_addr(remote)->socket_addr();
    conn.stats = [] { return std::optional<PathStats>(PathStats{std::chrono::milliseconds(40)}); };
    auto answered = peers[0].sockaddr;
    conn.last_source = [answered] { return std::optional<netmon::SocketAddr>(answered); };
    conn.on_closed = [](std::function<void(const std::string&)>) {};
    conn.restart_path = [this] {
      ++restarts;
      return true;
    };
    ASSERT_TRUE(test::run_within(io, 5s, map->add_connection(remote, conn)).has_value());
  }
  int restarts = 0;
  std::vector<probe::Body> pings_at(Peer& p) {
    std::vector<probe::Body> out;
    for (auto& b : received(p))
      if (b.kind == probe::Kind::kPing) out.push_back(b);
    return out;
  }
};

TEST_F(ProbeFixture, PingsAreAnsweredWhereTheyCameFromOnceAndStrangersGetNothing) {
  connect();
  probe::Body ping;
  ping.tx = probe::random_tx();
  ping.candidates = {netmon::SocketAddr{*netmon::IpAddr::parse("192.0.2.9"), 9, 0, 0}};
  auto packet = *remote_sealer.seal(ours.public_key(), ping);
  (void)received(peers[1]);
  map->on_probe(peers[1].addr, packet);
  run_for(200ms);
  auto pongs = [&] {
    std::vector<probe::Body> out;
    for (auto& b : received(peers[1]))
      if (b.kind == probe::Kind::kPong) out.push_back(b);
    return out;
  };
  auto got = pongs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tx, ping.tx);
  EXPECT_EQ(got[0].seen_from, peers[1].sockaddr);
  EXPECT_TRUE(got[0].candidates.empty()) << "this map has no direct addresses to offer";

  // The same packet again is a replay: no answer.
  map->on_probe(peers[1].addr, packet);
  run_for(200ms);
  EXPECT_TRUE(pongs().empty());

  // A remote without an actor gets nothing, whatever it signs.
  probe::Sealer stranger(SecretKey::generate());
  ping.tx = probe::random_tx();
  deliver(peers[1], ping, stranger);
  run_for(200ms);
  EXPECT_TRUE(pongs().empty());
  EXPECT_NE(capture.text().find("probe from a remote without an actor"), std::string::npos);
}

TEST_F(ProbeFixture, OnlyTheAnswerToItsOwnPingFromWhereItWentOpensAPath) {
  connect();
  auto first = *map->selected_path(remote);
  EXPECT_EQ(first, peers[0].addr) << "the handshake's path";
  std::vector<probe::Body> to_second;
  for (int i = 0; i < 100 && to_second.empty(); ++i) {
    run_for(20ms);
    to_second = pings_at(peers[1]);
  }
  ASSERT_FALSE(to_second.empty()) << "every known address is probed";

  // An answer naming no ping of ours, one from the wrong address, one that does not
  // authenticate: no path opens, nothing moves.
  probe::Body unknown;
  unknown.kind = probe::Kind::kPong;
  unknown.tx = probe::random_tx();
  deliver(peers[1], unknown, remote_sealer);
  deliver(peers[0], pong_for(to_second.back()), remote_sealer);
  auto damaged = *remote_sealer.seal(ours.public_key(), pong_for(to_second.back()));
  damaged.back() ^= 1;
  map->on_probe(peers[1].addr, damaged);
  run_for(100ms);
  EXPECT_EQ(metrics->paths_direct.get(), 0u);
  EXPECT_EQ(*map->selected_path(remote), first);

  // The right answer opens it, once.
  deliver(peers[1], pong_for(to_second.back()), remote_sealer);
  deliver(peers[1], pong_for(to_second.back()), remote_sealer);
  run_for(100ms);
  EXPECT_EQ(metrics->paths_direct.get(), 1u);
  EXPECT_NE(capture.text().find("yw_peer::events::path::open"), std::string::npos);

  // However well it answers, a loopback path in use is not left for another direct one.
  for (int i = 0; i < 4; ++i) {
    run_for(1100ms);
    for (auto& p : pings_at(peers[1])) deliver(peers[1], pong_for(p), remote_sealer);
  }
  run_for(100ms);
  EXPECT_EQ(*map->selected_path(remote), first);
  EXPECT_EQ(restarts, 0);
  EXPECT_GE(metrics->holepunch_attempts.get(), 1u);
}

// The handshake has just proved its direct path both ways: the first burst goes to the other
// addresses only, every later one to that path too.
TEST_F(ProbeFixture, TheFirstBurstLeavesOutTheHandshakesPath) {
  connect();  // answered on peers[0]
  std::size_t handshake = 0, other = 0;
  for (int i = 0; i < 200 && other == 0; ++i) {
    run_for(10ms);
    handshake += pings_at(peers[0]).size();
    other += pings_at(peers[1]).size();
  }
  run_for(20ms);  // the burst's sends have all left
  handshake += pings_at(peers[0]).size();
  other += pings_at(peers[1]).size();
  ASSERT_GE(other, 1u);
  EXPECT_EQ(handshake + 1, other) << "each burst pings both, but the first only the other";
  run_for(500ms);
  EXPECT_FALSE(pings_at(peers[0]).empty()) << "the next bursts measure the handshake's path";
}

// A phone dials from a new socket each time: once its connection has ended, the address it
// came from answers no more. Only an address we were given to dial stays worth a ping.
TEST_F(ProbeFixture, ANewConnectionPingsWhereItCameFromNotWhereEndedOnesDid) {
  for (bool dialled : {false, true}) {
    SCOPED_TRACE(dialled ? "a remote we also dial" : "a remote that only dials us");
    if (dialled) test::run_within(io, 5s, map->resolve_remote(remote, {peers[0].addr}));
    std::function<void(const std::string&)> close_first;
    auto server_conn = [&](std::uint64_t id, const Peer& from) {
      ConnectionHandle conn;
      conn.id = id;
      conn.is_server = true;
      conn.quic_remote = from.sockaddr;
      conn.remote_now = [at = from.sockaddr] { return at; };
      conn.on_closed = [&, id](std::function<void(const std::string&)> gone) {
        if (id % 2 == 1) close_first = std::move(gone);
      };
      ASSERT_TRUE(test::run_within(io, 5s, map->add_connection(remote, conn)).has_value());
    };
    server_conn(dialled ? 3 : 1, peers[0]);
    for (int i = 0; i < 100 && pings_at(peers[0]).empty(); ++i) run_for(10ms);
    ASSERT_TRUE(close_first);
    close_first("closed by peer");
    run_for(50ms);
    (void)received(peers[0]);
    (void)received(peers[1]);

    server_conn(dialled ? 4 : 2, peers[1]);
    run_for(600ms);  // the round's first three bursts
    EXPECT_FALSE(pings_at(peers[1]).empty()) << "the new connection's own address";
    EXPECT_EQ(pings_at(peers[0]).empty(), !dialled);
  }
}

}  // namespace
}  // namespace yw::peer

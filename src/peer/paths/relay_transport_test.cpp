/*
 * Tests the relay transport at two levels. The receive and send tests hold the far ends of the
 * actor's queues themselves, so no relay actor runs: they push a batch or drop a queue's end and
 * look at what try_recv, or a send through Transports, gives back. The echo tests run whole
 * endpoints against a TestRelay on one io_context, which run_bounded drives up to a time limit.
 * There the path layer's counters show that the bytes went by the relay, which a correct echo
 * alone would not prove.
 */
#include "peer/paths/relay_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <random>

#include "peer/endpoint.hpp"
#include "peer/internal/testing.hpp"
#include "peer/relay/test_relay.hpp"
#include "peer/tls/blake3.hpp"

namespace yw::peer::transports {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A relay transport over queues the test fills in place of the relay actor.
struct Fed {
  // The sending end of the receive queue. A test closes the queue by assigning an empty sender
  // here.
  relay::Queue<relay::RelayRecvDatagram>::Sender in;
  std::shared_ptr<RelayTransport> transport;
  RelayUrl url = *RelayUrl::parse("http://127.0.0.1:3340");
  EndpointId from = SecretKey::generate().public_key();
  Fed() {
    // Just the receive queue is filled in; the handle's other channels stay as default-made, since
    // try_recv is what these tests call.
    relay::RelayActorHandle handle;
    auto [tx, rx] = relay::Queue<relay::RelayRecvDatagram>::make(relay::kRelayRecvQueue);
    in = std::move(tx);
    handle.recv = std::move(rx);
    transport = std::make_shared<RelayTransport>(std::move(handle), SecretKey::generate().public_key(), CancelToken());
  }
  void push(std::size_t bytes, std::optional<std::uint16_t> segment) {
    relay::RelayRecvDatagram item{url, from, relay::Datagrams{std::nullopt, segment, relay::Bytes(std::string(bytes, 'x'))}};
    // A failed ASSERT returns from push alone; the test goes on and then finds its pieces missing.
    ASSERT_EQ(in.try_send(item), relay::SendStatus::kSent);
  }
  // One receive into one buffer of `len`: the piece's length and stride, none when nothing came.
  std::optional<std::pair<std::size_t, std::size_t>> receive(std::size_t len) {
    std::vector<std::uint8_t> storage(len);
    std::vector<std::span<std::uint8_t>> buffers{std::span(storage)};
    std::vector<netmon::udp::RecvMeta> metas(1);
    std::vector<Addr> sources(1);
    auto n = transport->try_recv(buffers, metas, sources);
    // An error and a count of zero both read as none, so a loop over receive ends either way. A
    // test that must tell them apart calls try_recv itself.
    if (!n || *n == 0) return std::nullopt;
    // EXPECT, because ASSERT contains a bare return and does not compile in a function that
    // returns a value.
    EXPECT_EQ(std::get<RelayPath>(sources[0]), (RelayPath{url, from}));
    return std::pair{metas[0].len, metas[0].stride};
  }
};

// A buffer takes as many whole segments as fit: 4000 / 1200 gives 3, so 3600 bytes come first and
// the other 2400 with the next receive. The last segment may be short: 2500 bytes come as 1200,
// 1200 and 100, and the stride of that last piece is its own length.
TEST(RelayTransportRecv, BatchesAreCutToTheBufferAtWholeSegments) {
  using Piece = std::pair<std::size_t, std::size_t>;
  struct Case {
    const char* name;
    std::size_t bytes;
    std::optional<std::uint16_t> segment;
    std::size_t buffer;
    std::vector<Piece> pieces;  // each receive's length and stride, until nothing is left
  };
  // An empty list means that the very first receive gives nothing. A segment of 1500 cannot be cut
  // to fit 1400, so the whole batch of 3000 is expected to go, not just its first segment.
  std::vector<Case> cases = {
      {"5 x 1200 into 4000", 6000, 1200, 4000, {{3600, 1200}, {2400, 1200}}},
      {"2 x 1200 + 100 into 1300", 2500, 1200, 1300, {{1200, 1200}, {1200, 1200}, {100, 100}}},
      {"a segment larger than the buffer drops the batch", 3000, 1500, 1400, {}},
      {"one datagram larger than the buffer is dropped", 1600, std::nullopt, 1500, {}},
      {"one datagram that fits", 1400, std::nullopt, 1500, {{1400, 1400}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case: the rest of a batch kept for the next buffer cannot spill
    // into the following case.
    Fed fed;
    fed.push(c.bytes, c.segment);
    std::vector<Piece> got;
    while (auto p = fed.receive(c.buffer)) got.push_back(*p);
    EXPECT_EQ(got, c.pieces);
  }
}

// With the sender gone and nothing queued the receive is an error rather than a count of zero, so
// a caller can tell an ended actor from a quiet one.
TEST(RelayTransportRecv, AClosedQueueIsNotConnected) {
  Fed fed;
  fed.in = {};
  std::vector<std::uint8_t> storage(1500);
  std::vector<std::span<std::uint8_t>> buffers{std::span(storage)};
  std::vector<netmon::udp::RecvMeta> metas(1);
  std::vector<Addr> sources(1);
  auto n = fed.transport->try_recv(buffers, metas, sources);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind, netmon::IoError::Kind::kNotConnected);
  EXPECT_EQ(n.error().message, "connection closed");
}

// Once the actor has ended a send fails with its cause.
TEST(RelayTransportSend, AClosedChannelSaysWhy) {
  relay::RelayActorHandle handle;
  // Nobody takes items from this queue, so the first send counts as sent by being queued, not by
  // being delivered. The test keeps rx because dropping it is what closes the channel.
  auto [tx, rx] = relay::Queue<relay::RelaySendItem>::make(8);
  handle.send = std::move(tx);
  auto transport = std::make_shared<RelayTransport>(std::move(handle), SecretKey::generate().public_key(), CancelToken());
  asio::io_context io;
  auto all = Transports::bind(io.get_executor(), {}, {transport}, std::make_shared<PathLayerMetrics>());
  ASSERT_TRUE(all.has_value());
  const Addr to = RelayPath{*RelayUrl::parse("http://127.0.0.1:3340"), SecretKey::generate().public_key()};
  std::vector<std::uint8_t> bytes(700, 'x');
  const Transmit transmit{bytes, netmon::udp::Ecn::kNotEct, std::nullopt};
  auto send = [&] {
    // The coroutine writes the cause through a pointer to this local, so it has to finish inside
    // run before the pair is built.
    netmon::IoError cause;
    auto r = asio::co_spawn(io, (*all)->send(to, transmit, &cause), asio::use_future);
    // The run of an earlier send leaves the context stopped once it is out of work. Without
    // restart the second run would return at once and r.get() would wait forever.
    io.restart();
    io.run();
    return std::pair{r.get(), cause};
  };
  EXPECT_EQ(send().first, SendResult::kSent);
  rx = {};  // the actor has ended
  auto [result, cause] = send();
  EXPECT_EQ(result, SendResult::kFailed);
  EXPECT_EQ(cause.kind, netmon::IoError::Kind::kConnectionReset);
  EXPECT_EQ(cause.message, "channel to actor is closed");
}

// Client and server must name the same protocol, or the TLS handshake finds none in common and
// fails.
const std::string kAlpn = "yarrowells/1";

Builder through(const relay::test::TestRelay& relay) {
  // is_candidate in the path layer refuses loopback addresses, which fits the relay-only traffic
  // that relay_echo checks for.
  IpConfig ip{*netmon::IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false};
  return Builder()
      .default_crypto_provider()
      .transports({ip, RelayMap::from({RelayConfig{relay.relay_url(), std::nullopt, std::nullopt}})})
      .alpns({kAlpn})
      .port_mapping_off(true);
}

// Waits on the coroutine's own executor, so other work on that context goes on meanwhile; a
// blocking sleep would stop it.
Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The seed is fixed, so each run sends the same bytes and a failure can be repeated.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> data(n);
  std::mt19937 r(5);
  for (auto& b : data) b = static_cast<std::uint8_t>(r());
  return data;
}

// Serves one connection, its streams one after another, and ends at the first failure. The
// endpoint is taken by value because the task is spawned detached and a reference could outlive
// what it names.
Task<void> serve_echo(Endpoint b) {
  auto incoming = co_await b.accept();
  if (!incoming) co_return;
  auto connecting = incoming->accept();
  if (!connecting) co_return;
  auto c = co_await connecting->finish();
  if (!c) co_return;
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    auto data = co_await s->second.read_to_end(64 << 20);
    if (!data) co_return;
    auto written = co_await s->first.write_all(*data);
    if (!written) co_return;
    (void)co_await s->first.finish();
  }
}

// Both endpoints know each other only by the relay: every byte goes through it.
Task<void> relay_echo(relay::test::TestRelay& relay) {
  auto server = co_await Endpoint::bind(through(relay));
  auto client = co_await Endpoint::bind(through(relay));
  // EXPECT and then co_return: ASSERT expands to a plain return, which a coroutine may not
  // contain.
  EXPECT_TRUE(server && client);
  if (!server || !client) co_return;
  // The server is reachable once its home relay is published with its address.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!server->addr().first_relay() && std::chrono::steady_clock::now() < until) co_await pause(20ms);
  // The loop above also ends at its time limit; the URL is then empty and the next check reports
  // it.
  auto url = server->addr().first_relay();
  EXPECT_EQ(url, relay.relay_url());
  if (!url) co_return;

  // The handler drops an exception of the server task. Its failure shows on the client's side, as
  // a stream that fails or comes back wrong.
  asio::co_spawn(co_await asio::this_coro::executor, serve_echo(*server), [](std::exception_ptr) {});

  EndpointAddress target{server->id(), {}};
  target.addrs.emplace_back(*url);
  auto c = co_await client->connect(target, kAlpn);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
  if (!c) co_return;
  auto data = random_bytes(4 << 20);
  auto s = co_await c->open_bi();
  EXPECT_TRUE(s.has_value());
  if (!s) co_return;
  auto written = co_await s->first.write_all(data);
  EXPECT_TRUE(written.has_value());
  // Must come before the read below: the server echoes nothing until it has read to the end of
  // this stream, so without it both sides would wait for each other.
  auto finished = co_await s->first.finish();
  EXPECT_TRUE(finished.has_value());
  auto back = co_await s->second.read_to_end(64 << 20);
  EXPECT_TRUE(back.has_value());
  if (back) {
    EXPECT_EQ(back->size(), data.size());
    auto got = blake3(*back);
    auto sent = blake3(data);
    EXPECT_TRUE(got == sent);
  }
  auto& client_counts = *internal::path_layer_of(*client)->metrics().path_layer;
  auto& server_counts = *internal::path_layer_of(*server)->metrics().path_layer;
  // Each side receives the data once, the server as sent and the client as echoed, so each count
  // reaches at least 4 << 20 = 4194304. Packet headers and repeats may add to it, hence no exact
  // number.
  EXPECT_GE(client_counts.recv_data_relay.get(), 4u << 20);
  EXPECT_GE(server_counts.recv_data_relay.get(), 4u << 20);
  EXPECT_EQ(client_counts.send_ipv4.get() + server_counts.send_ipv4.get(), 0u);
  // The relay connections count into the path layer's own counters, in bytes written.
  EXPECT_GE(client_counts.send_relay.get(), 4u << 20);
  EXPECT_GE(server_counts.send_relay.get(), 4u << 20);
  for (auto* counts : {&client_counts, &server_counts}) {
    EXPECT_GE(counts->relay_conns_success.get(), 1u);
    EXPECT_EQ(counts->relay_home_change.get(), 1u);
  }
  co_await client->close();
  co_await server->close();
}


// Until `relay` is the endpoint's home relay, at most `limit`.
Task<bool> home_is(const Endpoint& e, const RelayUrl& relay, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // No home relay yet compares as unequal too, so the loop also waits through that state.
  while (e.addr().first_relay() != relay) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await pause(20ms);
  }
  co_return true;
}

// The relay map changed at run time: the report it asks for picks the new relay as home, and a
// peer that knows this endpoint only by that relay reaches it.
Task<void> relay_map_change(relay::test::TestRelay& first, relay::test::TestRelay& second) {
  auto server = co_await Endpoint::bind(through(first));
  EXPECT_TRUE(server.has_value());
  if (!server) co_return;
  bool at_first = co_await home_is(*server, first.relay_url(), 20s);
  EXPECT_TRUE(at_first);
  // The edits are made on this object and not handed back, so the test counts on it sharing its
  // contents with the endpoint's map.
  auto map = server->relay_map();
  map.remove(first.relay_url());
  map.insert(RelayConfig{second.relay_url(), std::nullopt, std::nullopt});
  // Comes after both edits, so the report it asks for finds the first relay gone and the second
  // one there.
  co_await server->notify_relay_map_change();
  // Well before the next periodic report (20 to 26 s).
  bool moved = co_await home_is(*server, second.relay_url(), 10s);
  auto home = server->addr().first_relay();
  EXPECT_TRUE(moved) << "home relay still " << (home ? home->str() : "none");
  // This client's map holds the second relay alone, so it cannot fall back on the first.
  auto client = co_await Endpoint::bind(through(second));
  EXPECT_TRUE(client.has_value());
  if (moved && client) {
    asio::co_spawn(co_await asio::this_coro::executor, serve_echo(*server), [](std::exception_ptr) {});
    EndpointAddress target{server->id(), {}};
    target.addrs.emplace_back(second.relay_url());
    auto c = co_await client->connect(target, kAlpn);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    if (c) {
      auto s = co_await c->open_bi();
      EXPECT_TRUE(s.has_value());
      if (s) {
        std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
        auto written = co_await s->first.write_all(hello);
        EXPECT_TRUE(written.has_value());
        auto finished = co_await s->first.finish();
        EXPECT_TRUE(finished.has_value());
        auto back = co_await s->second.read_to_end(1024);
        // A failed read becomes an empty vector, which differs from the greeting, so one check
        // covers failure and wrong bytes.
        EXPECT_EQ(back.value_or(std::vector<std::uint8_t>{}), hello);
      }
    }
  }
  if (client) co_await client->close();
  co_await server->close();
}

// Steps the context by at most 10 ms at a time, so the 120 s limit is looked at even while nothing
// is ready to run.
template <class F>
void run_bounded(F task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, task(), asio::use_future);
  auto until = std::chrono::steady_clock::now() + 120s;
  while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "timed out";
  // Rethrows what the coroutine threw; unasked, the future would keep the exception to itself and
  // the test would pass.
  future.get();
  // Gives detached work, such as the echo task, 200 ms to wind up before the context is destroyed.
  auto settle = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < settle) io.run_one_for(10ms);
}

TEST(RelayTransportEcho, FourMegabytesThroughTheRelayComeBackIntact) {
  relay::test::TestRelay relay;
  run_bounded([&] { return relay_echo(relay); });
}

TEST(RelayTransportEcho, ANewRelayMapMovesTheHomeRelayWithoutARestart) {
  relay::test::TestRelay first, second;
  run_bounded([&] { return relay_map_change(first, second); });
}

}  // namespace
}  // namespace yw::peer::transports

// Hole punching between two homes behind their own routers (network namespaces, nftables),
// with the test relay between them. Needs root; in CI it fails without.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "peer/paths/test_routers.hpp"
#include "peer/test_support.hpp"
#include "peer/tls/blake3.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test::routers;
using test::sleep_ms;

using test::kAlpn;

bool may_run() { return test::may_run_namespace_tests(); }

// Runs per pair of the matrix: YW_HOLEPUNCH_RUNS, else 2.
int runs_per_pair() {
  const char* set = std::getenv("YW_HOLEPUNCH_RUNS");
  return set ? std::max(1, std::atoi(set)) : 2;
}

// Echoes one stream back as it comes; false when the connection failed midway.
Task<bool> echo_stream(quic::SendStream out, quic::RecvStream in) {
  std::vector<std::uint8_t> buffer(64 << 10);
  for (;;) {
    auto n = co_await in.read(buffer);
    if (!n || *n == 0) break;
    if (!co_await out.write_all(std::span(buffer).first(*n))) co_return false;
  }
  co_return (co_await out.finish()).has_value();
}

// Echoes every stream of the first connection until it ends.
Task<void> serve_stream(Endpoint e) {
  auto c = co_await test::accept_one(e);
  if (!c) co_return;
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s || !co_await echo_stream(s->first, s->second)) co_return;
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> data(n);
  std::mt19937 r(53);
  for (auto& b : data) b = static_cast<std::uint8_t>(r());
  return data;
}

EndpointAddress address_of_home(const Endpoint& e) { return e.addr(); }

// The 4 MiB echo starts over the relay, moves to the direct path, falls back to the relay while
// router A cuts the homes apart, and comes back once it mends them; every byte comes back.
struct Received {
  std::vector<std::uint8_t> bytes;
  bool done = false;
};

Task<void> read_all(quic::RecvStream r, std::shared_ptr<Received> into) {
  std::vector<std::uint8_t> buffer(64 << 10);
  for (;;) {
    auto n = co_await r.read(buffer);
    if (!n || *n == 0) break;
    into->bytes.insert(into->bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  into->done = true;
}

Task<void> relay_then_direct(World& world, Endpoint client, EndpointAddress target, std::function<bool()> server_direct) {
  auto c = co_await client.connect(target, kAlpn);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
  if (!c) co_return;
  EXPECT_EQ(path_kind(*c), 'r') << "behind two routers the handshake can only take the relay";
  auto s = co_await c->open_bi();
  EXPECT_TRUE(s.has_value());
  if (!s) co_return;
  auto data = random_bytes(4 << 20);
  auto back = std::make_shared<Received>();
  asio::co_spawn(co_await asio::this_coro::executor, read_all(s->second, back), test::ignore_end);

  std::size_t sent = 0;
  auto write = [&](std::size_t n) -> Task<bool> {
    n = std::min(n, data.size() - sent);
    if (n == 0) co_return true;
    auto written = co_await s->first.write_all(std::span(data).subspan(sent, n));
    sent += n;
    co_return written.has_value();
  };
  std::string seen;
  auto note = [&] {
    char k = path_kind(*c);
    if (seen.empty() || seen.back() != k) seen.push_back(k);
  };
  // Writes a little at a time until `kind` is selected, at most `limit`.
  auto trickle_until = [&](char kind, std::chrono::seconds limit) -> Task<bool> {
    auto until = now() + limit;
    while (path_kind(*c) != kind) {
      if (now() > until) co_return false;
      if (!co_await write(1024)) co_return false;
      note();
      co_await sleep_ms(20);
    }
    note();
    co_return true;
  };

  EXPECT_TRUE(co_await write(512 << 10));
  note();
  bool direct = co_await trickle_until('d', 20s);
  EXPECT_TRUE(direct) << "never went direct; paths seen " << seen;
  if (!direct) co_return;
  EXPECT_TRUE(co_await write(1 << 20));
  world.block_direct(true);
  bool fell_back = co_await trickle_until('r', 20s);
  EXPECT_TRUE(fell_back) << "stayed on the cut path; paths seen " << seen;
  EXPECT_TRUE(co_await write(512 << 10));
  world.block_direct(false);
  bool came_back = co_await trickle_until('d', 30s);
  EXPECT_TRUE(came_back) << "did not come back; paths seen " << seen;
  EXPECT_TRUE(co_await write(data.size()));
  EXPECT_TRUE((co_await s->first.finish()).has_value());
  // Named first: g++ 12 destroys a lambda inside a co_await expression twice.
  std::function<bool()> read_all_back = [back] { return back->done; };
  bool all_back = co_await test::eventually(read_all_back, 60s);
  EXPECT_TRUE(all_back);
  EXPECT_EQ(seen, "rdrd");
  EXPECT_EQ(back->bytes.size(), data.size());
  EXPECT_TRUE(blake3(back->bytes) == blake3(data)) << "the echo came back damaged";
  bool followed = co_await test::eventually(server_direct, 10s);
  EXPECT_TRUE(followed) << "the server's watcher did not follow its client";
  c->close(0, "done");
}

// The server's side of the connection, read from the client's loop.
struct Accepted {
  std::mutex lock;
  std::optional<Connection> c;
  bool direct() {
    std::lock_guard hold(lock);
    return c && path_kind(*c) == 'd';
  }
};

Task<void> serve_and_keep(Endpoint e, std::shared_ptr<Accepted> out) {
  auto c = co_await test::accept_one(e);
  if (!c) co_return;
  {
    std::lock_guard hold(out->lock);
    out->c = *c;
  }
  auto s = co_await c->accept_bi();
  if (!s || !co_await echo_stream(s->first, s->second)) co_return;
  (void)co_await c->closed();
}

TEST(HolePunching, RelayThenDirectThenFallbackAndBack) {
  if (!may_run()) GTEST_SKIP() << "not root";
  World world(Nat::kPortRestricted, Nat::kPortRestricted);
  Relay relay(world);
  Homes homes(world, relay, kAlpn);
  auto accepted = std::make_shared<Accepted>();
  auto served = homes.b.start(serve_and_keep(*homes.server, accepted));
  auto target = address_of_home(*homes.server);
  auto run = homes.a.start(relay_then_direct(world, *homes.client, target, [accepted] { return accepted->direct(); }));
  ASSERT_EQ(run.wait_for(120s), std::future_status::ready) << "timed out";
  run.get();
  (void)served.wait_for(10s);
}

struct Outcome {
  char first = '-';
  std::optional<std::chrono::nanoseconds> to_direct;
  std::uint64_t rounds_at_direct = 0;  // the client's punching rounds when it went direct
  bool echoed = false;
};

Task<Outcome> dial_once(Endpoint client, EndpointAddress target, std::chrono::milliseconds watch) {
  Outcome out;
  auto c = co_await client.connect(target, kAlpn);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
  if (!c) co_return out;
  out.first = path_kind(*c);
  out.to_direct = co_await until_direct(*c, watch);
  out.rounds_at_direct = internal::path_layer_of(client)->metrics().path_layer->holepunch_attempts.get();
  // Working, whichever path it took.
  auto s = co_await c->open_bi();
  if (s) {
    std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    if (co_await s->first.write_all(hello) && co_await s->first.finish()) {
      auto back = co_await s->second.read_to_end(1024);
      out.echoed = back && *back == hello;
    }
  }
  c->close(0, "done");
  co_return out;
}

TEST(HolePunching, NatMatrix) {
  if (!may_run()) GTEST_SKIP() << "not root";
  struct Pair {
    Nat client, server;
    bool direct;
  };
  const std::vector<Pair> pairs = {
      {Nat::kPortRestricted, Nat::kPortRestricted, true}, {Nat::kPortRestricted, Nat::kNone, true},
      {Nat::kNone, Nat::kPortRestricted, true},           {Nat::kSymmetric, Nat::kNone, true},
      {Nat::kNone, Nat::kSymmetric, true},                {Nat::kNone, Nat::kNone, true},
      {Nat::kPortRestricted, Nat::kSymmetric, false},     {Nat::kSymmetric, Nat::kPortRestricted, false},
      {Nat::kSymmetric, Nat::kSymmetric, false},
  };
  const int runs = runs_per_pair();
  int direct_runs = 0, first_round = 0;
  for (auto& pair : pairs) {
    std::string name = std::string(nat_name(pair.client)) + " x " + nat_name(pair.server);
    SCOPED_TRACE(name);
    World world(pair.client, pair.server);
    Relay relay(world);
    int went_direct = 0, first = 0;
    for (int run = 0; run < runs; ++run) {
      Homes homes(world, relay, kAlpn);
      auto served = homes.b.start(serve_stream(*homes.server));
      // A pair that can go direct does so within its first round of probes (1.4 s and a
      // round trip); one that cannot is watched past that round.
      auto dial = homes.a.start(dial_once(*homes.client, address_of_home(*homes.server), pair.direct ? 15s : 5s));
      ASSERT_EQ(dial.wait_for(60s), std::future_status::ready) << "timed out";
      auto out = dial.get();
      EXPECT_TRUE(out.echoed) << "run " << run;
      EXPECT_EQ(out.to_direct.has_value(), pair.direct) << "run " << run << ", first path " << out.first;
      if (out.to_direct) {
        ++went_direct;
        if (out.rounds_at_direct <= 1) ++first;
      }
    }
    if (pair.direct) {
      direct_runs += runs;
      first_round += first;
    }
    std::printf("%-34s direct %d/%d, on the first round %d\n", name.c_str(), went_direct, runs, first);
  }
  std::printf("direct on the first round: %d of %d runs that can go direct\n", first_round, direct_runs);
}

}  // namespace
}  // namespace yw::peer

/*
 * Runs relay actors against a test relay inside one io_context and checks delivery, the choice of
 * connection, idle closing, counters, logs and orderly stops. A test builds one or two Sides,
 * names a home relay, polls with `eventually` until the state it needs is there, then sends and
 * drains the receiver's queue. The actors share the io_context with the test coroutine, so a test
 * must suspend for them to make progress. Sides are stopped before the coroutine returns, so no
 * actor is left running behind a test body. The last test checks the backoff formula alone.
 */
#include "peer/relay/actor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/test_log.hpp"
#include "peer/relay/test_relay.hpp"
#include "peer/test_support.hpp"

namespace yw::peer::relay {
namespace {

using namespace std::chrono_literals;
using peer::test::run_within;
using test::TestRelay;
using test::TlsFiles;

// One endpoint's relay side: its actor, with the test relay as its home relay when asked.
struct Side {
  // Shared, so a test can keep the key and start a second Side with the same endpoint id after the
  // first is gone.
  std::shared_ptr<const SecretKey> key;
  CancelToken cancel;
  RelayActorHandle actor;

  // A null `files` leaves the client's TLS settings at their defaults, for plain ws relays; a null
  // `k` makes a fresh identity. The short default connect limit keeps a failed dial from using up
  // a test's time.
  Side(boost::asio::io_context& io, const TlsFiles* files, RelayTimings timings = {}, std::shared_ptr<const SecretKey> k = nullptr,
       std::chrono::milliseconds connect_limit = 5s)
      : key(k ? k : std::make_shared<const SecretKey>(SecretKey::generate())) {
    RelayActorConfig config;
    config.client.secret_key = key;
    if (files) config.client.tls = files->roots();
    config.client.connect_limit = connect_limit;
    config.timings = timings;
    actor = RelayActorHandle::start(io.get_executor(), std::move(config), cancel);
  }
  EndpointId id() const { return key->public_key(); }
  void home(const RelayUrl& url) { actor.send_command(NetReport{url}); }
  // With `segment` set, `bytes` is a batch to be cut at that size; without it, the bytes are one
  // datagram. A full or closed channel throws, so a test cannot go on waiting for something that
  // was not queued.
  void send(const RelayUrl& url, const EndpointId& to, std::string bytes, std::optional<std::uint16_t> segment = std::nullopt) {
    RelaySendItem item{url, to, Datagrams{0, segment, Bytes(std::move(bytes))}};
    if (actor.send.try_send(item) != SendStatus::kSent) throw std::runtime_error("send channel");
  }
};

// Suspends the coroutine, not the thread, so the actors on the same io_context keep running
// meanwhile.
Task<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

using peer::test::eventually;

// The side's home relay took it in: the relay forwards to it from then on.
bool connected(const Side& side) {
  // The status is empty at first, which counts as not connected, so this can be polled right after
  // the start.
  auto s = side.actor.home_relay_status.get();
  return s && s->state == RelayConnectionState::kConnected;
}

// Cancelling only asks the actor to end; the wait is what lets the caller destroy the Side or read
// the final log.
Task<void> stop(Side& side) {
  side.cancel.cancel();
  co_await side.actor.stopped();
}

// Sends numbered datagrams from `a` to `b` until `b` has seen `count` of them; the
// relay may go away and come back meanwhile (`between` runs after the first `count / 2`).
Task<std::size_t> exchange(Side& a, Side& b, const RelayUrl& url, std::size_t count, std::function<void()> between) {
  std::size_t got = 0;
  std::size_t sent = 0;
  bool past_middle = false;
  // Datagrams may be lost across a restart, so the loop has a deadline: the caller then sees a
  // count that is too low instead of a hang.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (got < count && std::chrono::steady_clock::now() < until) {
    RelaySendItem item{url, b.id(), Datagrams{0, std::nullopt, Bytes(std::to_string(sent))}};
    // A number is used up only once it was queued; with the channel full, the same number is tried
    // again on the next turn.
    if (a.actor.send.try_send(item) == SendStatus::kSent) ++sent;
    // Counts arrivals, whatever their numbers: gaps and reordering are accepted, but the sender
    // and the relay url must be right.
    while (auto item = b.actor.recv.try_recv()) {
      EXPECT_EQ(item->src, a.id());
      EXPECT_EQ(item->url, url);
      ++got;
    }
    // Runs `between` once. With a count of 200 it runs when `got` has reached 100, and the other
    // half must arrive afterwards.
    if (!past_middle && got >= count / 2) {
      past_middle = true;
      between();
    }
    // Besides pacing the sender, this hands the thread to the actors; without it nothing would be
    // sent or received.
    co_await sleep_for(2ms);
  }
  co_return got;
}

TEST(RelayActor, TwoEndpointsExchangeThroughTheRelayAcrossARestart) {
  TlsFiles files;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TestRelay relay({}, tls ? &files : nullptr);
    boost::asio::io_context io;
    Side a(io, &files), b(io, &files);
    auto url = relay.relay_url();
    a.home(url);
    b.home(url);
    auto got = run_within(io, 60s, [&]() -> Task<std::size_t> {
      co_await eventually([&] { return connected(b); });
      // The restart cuts both sides' connections halfway, so reaching 200 needs both to reconnect
      // without help from the test.
      auto n = co_await exchange(a, b, url, 200, [&] { relay.restart(); });
      EXPECT_GE(a.actor.metrics->relay_conns_success.get(), 2u);  // it came back
      co_await stop(a);
      co_await stop(b);
      co_return n;
    }());
    EXPECT_GE(got, 200u);
  }
}

TEST(RelayActor, ABigBatchGoesThroughInWholeSegments) {
  TestRelay relay;
  boost::asio::io_context io;
  Side a(io, nullptr), b(io, nullptr);
  auto url = relay.relay_url();
  a.home(url);
  b.home(url);
  std::string batch;
  // 64 segments of 1452 bytes make 92928 bytes. Neighbouring segments hold different letters, so a
  // swapped or missing one shows in the final comparison.
  for (int i = 0; i < 64; ++i) batch += std::string(1452, static_cast<char>('A' + i % 26));
  auto received = run_within(io, 60s, [&]() -> Task<std::string> {
    EXPECT_TRUE(co_await eventually([&] { return connected(a) && connected(b); }));
    a.send(url, b.id(), batch, 1452);
    std::string joined;
    // The predicate does the receiving: each poll drains the queue and appends. The batch may
    // arrive in several items, but an item must not end inside a segment, so its size has to
    // divide by 1452.
    co_await eventually([&] {
      while (auto item = b.actor.recv.try_recv()) {
        EXPECT_TRUE(item->datagrams.contents.size() % 1452 == 0);
        joined += item->datagrams.contents.view();
      }
      return joined.size() >= batch.size();
    });
    EXPECT_EQ(a.actor.metrics->relay_conns_closed.get(), 0u);  // the connection stayed up
    EXPECT_GE(a.actor.metrics->send_relay.get(), batch.size());
    co_await stop(a);
    co_await stop(b);
    co_return joined;
  }());
  EXPECT_EQ(received, batch);
}

TEST(RelayActor, DatagramsFollowTheRelayAPeerWasHeardOnEvenAfterItComesBack) {
  TestRelay relay;
  boost::asio::io_context io;
  Side a(io, nullptr);
  // Kept outside the Side, so that the second `b` is the same endpoint to `a`.
  auto b_key = std::make_shared<const SecretKey>(SecretKey::generate());
  auto b = std::make_unique<Side>(io, nullptr, RelayTimings{}, b_key);
  auto url = relay.relay_url();
  // A relay nobody serves: a datagram for it must go over the relay that knows the peer.
  auto elsewhere = *RelayUrl::parse("http://127.0.0.1:9");
  a.home(url);
  b->home(url);
  run_within(io, 60s, [&]() -> Task<bool> {
    EXPECT_TRUE(co_await eventually([&] { return connected(a) && connected(*b); }));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      b->send(url, a.id(), "from b");  // a hears b on the home relay
      // The predicate takes the datagram out of the queue, so the next round cannot be satisfied
      // by an old one.
      EXPECT_TRUE(co_await eventually([&] { return a.actor.recv.try_recv().has_value(); }));
      a.send(elsewhere, b->id(), "to b");
      EXPECT_TRUE(co_await eventually([&] { return b->actor.recv.try_recv().has_value(); }));
      // No connection to `elsewhere` was opened: the datagram went over the relay on which `a` had
      // heard `b`.
      EXPECT_EQ(a.actor.active_relays(), std::vector<std::string>{url.str()});
      if (round == 0) {
        // b leaves (the relay tells a it is gone) and comes back with the same key.
        co_await stop(*b);
        b.reset();
        // Leaves `a` time to learn that `b` is gone, so the second round starts from a forgotten
        // route, not from the first round's.
        co_await sleep_for(300ms);
        b = std::make_unique<Side>(io, nullptr, RelayTimings{}, b_key);
        b->home(url);
        EXPECT_TRUE(co_await eventually([&] { return connected(*b); }));
      }
    }
    co_await stop(a);
    co_await stop(*b);
    co_return true;
  }());
}

TEST(RelayActor, ANonHomeRelayEndsWhenIdleAndTheHomeRelayStays) {
  TestRelay home_relay, other_relay;
  boost::asio::io_context io;
  RelayTimings quick;
  // Only `a` gets the short limit; `b` keeps the default of 60 s, so its own connection cannot
  // idle out during the test.
  quick.inactive = 400ms;
  Side a(io, nullptr, quick), b(io, nullptr);
  a.home(home_relay.relay_url());
  b.home(other_relay.relay_url());
  run_within(io, 60s, [&]() -> Task<bool> {
    co_await eventually([&] { return b.actor.active_relays().size() == 1; });
    // Sending to a relay that is not the home relay is what opens the second connection.
    a.send(other_relay.relay_url(), b.id(), "hello");
    EXPECT_TRUE(co_await eventually([&] { return b.actor.recv.try_recv().has_value(); }));
    EXPECT_EQ(a.actor.active_relays().size(), 2u);
    EXPECT_TRUE(co_await eventually([&] { return a.actor.active_relays() == std::vector<std::string>{home_relay.relay_url().str()}; }));
    // Twice the idle limit of 400 ms, without traffic from the test.
    co_await sleep_for(800ms);  // the home relay never idles out
    EXPECT_EQ(a.actor.active_relays(), std::vector<std::string>{home_relay.relay_url().str()});
    co_await stop(a);
    co_await stop(b);
    co_return true;
  }());
}

TEST(RelayActor, ServerReportsAreCountedAndLogged) {
  yw::testing::CapturedLog log("socket=trace");
  TestRelay relay;
  boost::asio::io_context io;
  Side a(io, nullptr);
  a.home(relay.relay_url());
  run_within(io, 60s, [&]() -> Task<bool> {
    co_await eventually([&] { return connected(a); });
    co_await sleep_for(200ms);
    // The same status goes out twice, yet the rate limit counter below must end at 1. The restart
    // notice is last, so its log line serves as the sign that the reports before it were handled.
    for (const auto& command : {"status 2", "status 2", "status 7", "restart 1000 10000"}) relay.command(command);
    co_await eventually([&] { return log.text().find("Ignoring Restarting") != std::string::npos; });
    EXPECT_EQ(a.actor.metrics->relay_conns_ratelimited.get(), 1u);
    // Going from no home relay to the first one counts as a change.
    EXPECT_EQ(a.actor.metrics->relay_home_change.get(), 1u);
    co_await stop(a);
    co_return true;
  }());
  auto text = log.text();
  EXPECT_NE(text.find("Relay server reports problem: Unsupported health message (7)"), std::string::npos);
  EXPECT_NE(text.find("home is now relay " + relay.url() + ", was None"), std::string::npos);
  EXPECT_NE(text.find("1 active relay conns: relay-" + relay.url()), std::string::npos);
}

// A stop is orderly wherever the connection is: it says "Shutdown." at debug, ends its task
// without error, and the actor ends well within its shutdown limit.
TEST(RelayActor, AStopIsQuietWhileConnectedDialingOrWaitingToRetry) {
  enum class At { kConnected, kDialing, kRetryWait };
  struct Case {
    const char* name;
    At at;
  };
  for (auto c : {Case{"connected", At::kConnected}, Case{"dialing", At::kDialing}, Case{"waiting to retry", At::kRetryWait}}) {
    SCOPED_TRACE(c.name);
    yw::testing::CapturedLog log("socket=trace");
    // Started only for the connected case; the other two cases use the bare listener's port.
    std::optional<TestRelay> relay;
    boost::asio::io_context io;
    // Dialing: a listener that takes the connection and never answers the upgrade.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Holds the accepted connection open; if it were closed, the dial would fail instead of
    // staying in progress.
    boost::asio::ip::tcp::socket held(io);
    bool accepted = false;
    bool dial_closed = false;
    std::array<char, 256> buffer;
    silent.async_accept(held, [&](const boost::system::error_code& ec) { accepted = !ec; });
    RelayUrl url = *RelayUrl::parse("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    RelayTimings timings;
    if (c.at == At::kConnected) {
      relay.emplace();
      url = relay->relay_url();
    } else if (c.at == At::kRetryWait) {
      // The url was taken from the listener before this, so it names a port where nothing listens
      // any more.
      silent.close();  // refused: the dial fails and the retry is far off
      // Setting first and cap alike makes the first retry wait about a minute, so the stop surely
      // falls inside that wait.
      timings.backoff_first = timings.backoff_cap = 60s;
    }
    // Far beyond the test's waits: a dial left behind by the stop would outlast them.
    Side a(io, nullptr, timings, nullptr, 120s);
    a.home(url);
    run_within(io, 60s, [&]() -> Task<bool> {
      EXPECT_TRUE(co_await eventually([&] {
        switch (c.at) {
          case At::kConnected: {
            auto s = a.actor.home_relay_status.get();
            return s && s->state == RelayConnectionState::kConnected;
          }
          case At::kDialing: return accepted;
          // The log is the only sign used for this state: the line appears once the dial has
          // failed and the wait is chosen.
          case At::kRetryWait: return log.text().find("retry in ") != std::string::npos;
        }
        return false;
      }));
      auto began = std::chrono::steady_clock::now();
      co_await stop(a);
      // Below the default shutdown limit of 3 s, so an actor that merely ran into that limit fails
      // here.
      EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
      if (c.at == At::kDialing) {
        // The stop cancelled the dial and waited for it: its connection is closed.
        std::function<void()> read_on = [&] {
          // Reads past the upgrade request until an error reports that the dialing side has closed
          // its end.
          held.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t) {
            if (ec) dial_closed = true;
            else read_on();
          });
        };
        read_on();
        // 30 s is well under the dial's own limit of 120 s, so a close seen here comes from the
        // stop and not from a timeout.
        EXPECT_TRUE(co_await eventually([&] { return dial_closed; }, 30s));
        held.close();
      }
      co_return true;
    }());
    auto text = log.text();
    EXPECT_NE(text.find("Shutdown."), std::string::npos) << text;
    EXPECT_NE(text.find("exiting"), std::string::npos) << text;
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    EXPECT_EQ(text.find("Failed to shut down all ActiveRelayActors"), std::string::npos) << text;
  }
}

TEST(RelayActor, ADeniedHomeRelayPublishesTheReason) {
  // The relay is started so that it refuses authentication with this text, which must reach the
  // status unchanged.
  TestRelay relay({"--deny", "not on the list"});
  boost::asio::io_context io;
  Side a(io, nullptr);
  a.home(relay.relay_url());
  run_within(io, 60s, [&]() -> Task<bool> {
    EXPECT_TRUE(co_await eventually([&] {
      auto s = a.actor.home_relay_status.get();
      return s && s->state == RelayConnectionState::kDisconnected;
    }));
    auto s = a.actor.home_relay_status.get();
    EXPECT_EQ(s->auth_denied_reason, "not on the list");
    // The general failure text is filled in as well; the denial reason comes in addition to it.
    EXPECT_NE(s->last_failure.find("Failed to connect to relay server"), std::string::npos) << s->last_failure;
    co_await stop(a);
    co_return true;
  }());
}

// The delay is 10 ms times 2 to the power n - 1, up to the cap. For n = 11 that is 10 * 1024 =
// 10240 ms; n = 12 would give 20480 ms and is cut to 16 s. The cap must also hold for a large n
// such as 40.
TEST(RelayActor, BackoffDoublesFromTenMillisecondsToSixteenSeconds) {
  RelayTimings t;
  EXPECT_EQ(backoff_delay(t, 1), 10ms);
  EXPECT_EQ(backoff_delay(t, 2), 20ms);
  EXPECT_EQ(backoff_delay(t, 3), 40ms);
  EXPECT_EQ(backoff_delay(t, 11), 10240ms);
  EXPECT_EQ(backoff_delay(t, 12), 16s);
  EXPECT_EQ(backoff_delay(t, 40), 16s);
}

}  // namespace
}  // namespace yw::peer::relay

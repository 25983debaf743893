// The relay watchdog on a test clock, against an endpoint face whose addresses the test sets.
#include "peer/relay/watchdog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/test_log.hpp"
#include "peer/paths/remote_map.hpp"
#include "peer/test_support.hpp"

namespace yw::peer::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records the relay map changes in the order they are made, as text the tests compare whole;
// neither call suspends.
struct FakeEndpoint final : WatchdogEndpoint {
  // Starts without a relay, so the first outage begins as soon as the watchdog first runs.
  Watchable<EndpointAddress> addr{EndpointAddress{SecretKey::generate().public_key(), {}}};
  // One token plays three parts: it is handed to the address watchers, answers is_closing() and is
  // the shutdown signal.
  CancelToken closing;
  std::vector<std::string> calls;
  AddrWatcher watch_addr() const override { return AddrWatcher(addr, closing); }
  bool is_closing() const override { return closing.is_cancelled(); }
  const CancelToken& shutdown_signal() const override { return closing; }
  Task<void> insert_relay(RelayConfig config) override {
    calls.push_back("insert " + config.url.str());
    co_return;
  }
  Task<void> remove_relay(RelayUrl url) override {
    calls.push_back("remove " + url.str());
    co_return;
  }
  // nullopt leaves the address list empty.
  void show(std::optional<RelayUrl> relay) {
    addr.modify([&](EndpointAddress& a) {
      a.addrs.clear();
      if (relay) a.addrs.emplace_back(*relay);
    });
  }
};

// The watchdog coroutine refers to `endpoint`, `outages` and the probe's records, so it has to end
// before these members are destroyed; TearDown sees to that.
struct WatchdogTest : ::testing::Test {
  yw::testing::CapturedLog log{"yw_p2p=info"};
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RelayOutages outages;
  FakeEndpoint endpoint;
  RelayUrl ours = *RelayUrl::parse("https://relay.ours.test/");
  std::vector<bool> probe_answers;  // in turn; false once they run out
  std::vector<ActorClock::TimePoint> probed_at;
  bool ended = false;

  void SetUp() override {
    WatchdogSettings settings;
    settings.fallback = {RelayConfig{*RelayUrl::parse("https://a.public.test/"), {}, {}},
                         RelayConfig{*RelayUrl::parse("https://b.public.test/"), {}, {}}};
    settings.clock = clock;
    settings.outages = &outages;
    // The coroutine reaches `this` through the lambda object, which stays alive in the settings
    // held by the watchdog's frame. The time is noted before the answer is chosen, so failed
    // probes are recorded too.
    settings.probe = [this](RelayUrl) -> Task<bool> {
      probed_at.push_back(clock->now());
      bool answer = !probe_answers.empty() && probe_answers.front();
      if (!probe_answers.empty()) probe_answers.erase(probe_answers.begin());
      co_return answer;
    };
    asio::co_spawn(io, watchdog_task(endpoint, ours, std::move(settings)), [this](std::exception_ptr) { ended = true; });
    // Lets the watchdog reach its first wait, so a test's first clock step already meets a pending
    // sleep.
    settle();
  }
  // Cancelling here tests the shutdown from whatever phase the test left the loop in.
  void TearDown() override {
    endpoint.closing.cancel();
    settle();
    EXPECT_TRUE(ended) << "the watchdog ends with the endpoint, wherever it waits";
  }
  // Everything here is in-process: run until nothing is ready.
  void settle() {
    // A context that has run out of work is stopped, and poll() would then return 0 without
    // running anything.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // Moves the clock in steps of a second, letting the watchdog see each.
  void pass(std::chrono::seconds span) {
    // A single jump would distort sleeps that are set relative to the clock. With 600 s in one
    // step, the sleep due at 300 s would wake at 600 s and the next would be due at 900 s, giving
    // one probe instead of two.
    for (auto s = 0s; s < span; s += 1s) {
      clock->advance(1s);
      settle();
    }
  }
  std::size_t count(std::string_view text) {
    auto all = log.text();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> inserts() const { return {"insert https://a.public.test/", "insert https://b.public.test/"}; }
};

// The relay shows at 8 s, inside the 10 s grace. The 30 s after it would expose a deadline that
// was left running.
TEST_F(WatchdogTest, ARelayThatComesWithinTheGraceNeedsNoFallback) {
  pass(8s);
  endpoint.show(ours);
  settle();
  pass(30s);
  EXPECT_TRUE(endpoint.calls.empty());
  EXPECT_EQ(count("relay unreachable"), 0u);
}

// The first outage runs from 0 s to 6 s and the second starts at 6 s. The change at 11 s doesn't
// move that start, so nothing has happened at 15 s and the fallback comes at 16 s. A grace carried
// over from the first outage would end at 10 s, one restarted by the change at 21 s.
TEST_F(WatchdogTest, EachOutageGetsAFreshGraceAndMovesDuringOneDoNotRestartIt) {
  endpoint.show(ours);
  settle();
  endpoint.show(std::nullopt);
  settle();
  pass(6s);
  endpoint.show(ours);  // back: this outage is over
  settle();
  endpoint.show(std::nullopt);
  settle();
  pass(5s);
  endpoint.show(std::nullopt);  // a change without the relay keeps the outage's start
  settle();
  pass(4s);
  EXPECT_TRUE(endpoint.calls.empty());
  pass(1s);
  EXPECT_EQ(endpoint.calls, inserts());
}

// The relay is missing from the start, so the fallback comes at 10 s and the probes at 310 s
// (fails) and 610 s (answers).
TEST_F(WatchdogTest, PublicRelaysStandInUntilAProbeAnswersThenGo) {
  probe_answers = {false, true};
  pass(9s);
  EXPECT_TRUE(endpoint.calls.empty());
  pass(1s);
  EXPECT_EQ(endpoint.calls, inserts());
  EXPECT_EQ(count("relay unreachable, the public relays stand in relay=https://relay.ours.test/"), 1u) << log.text();
  const auto fell_back = clock->now();
  pass(600s);
  ASSERT_EQ(probed_at.size(), 2u);
  EXPECT_EQ(probed_at[0] - fell_back, 300s);
  EXPECT_EQ(probed_at[1] - fell_back, 600s);
  EXPECT_EQ(count("relay unreachable"), 1u) << "failed probes log nothing";
  auto expected = inserts();
  expected.push_back("remove https://a.public.test/");
  expected.push_back("remove https://b.public.test/");
  EXPECT_EQ(endpoint.calls, expected);
  EXPECT_EQ(count("relay reachable again relay=https://relay.ours.test/"), 1u) << log.text();
  // Still not in the addresses: a new outage with its own grace and warning.
  pass(9s);
  EXPECT_EQ(endpoint.calls.size(), 4u);
  pass(1s);
  EXPECT_EQ(endpoint.calls.size(), 6u);
  EXPECT_EQ(count("relay unreachable"), 2u);
}

// Runs on real time. The lower bound shows that the probe waits out its limit rather than giving
// up early; the 30 s only bound the test itself.
TEST(RelayProbeTest, ARelayThatNeverShowsIsUnreachableWithinTheLimit) {
  asio::io_context io;
  auto started = std::chrono::steady_clock::now();
  bool reachable = peer::test::run_within(io, 30s, relay_reachable(*RelayUrl::parse("http://127.0.0.1:1/"), 1s));
  EXPECT_FALSE(reachable);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace yw::peer::relay

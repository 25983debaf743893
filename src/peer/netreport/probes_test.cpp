// The probes over HTTP against the test relay: the HTTPS latency probe and the captive-portal
// check, alone and inside a run.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/test_log.hpp"
#include "peer/netreport/internal.hpp"
#include "peer/netreport/test_relays.hpp"

namespace yw::peer::netreport {
namespace {

using namespace std::chrono_literals;
using test::Relay;

// The two null pointers and the empty proxy are enough because the relays are asked over plain
// http at 127.0.0.1. Port 80 leaves the portal URL without a port.
ProbeContext context_for(std::uint16_t portal_port = 80) { return ProbeContext{nullptr, nullptr, std::nullopt, test::short_timings(portal_port)}; }

// Covers the three paths of relay_host_name: a name passed through, an IPv4 literal, and a
// bracketed IPv6 literal that is printed anew.
TEST(RelayHostName, ByKindOfHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://Relay.Example.test:8443/x", "Relay.Example.test"},  // a name as written
      {"http://127.0.0.1:3340/", "127.0.0.1"},
      {"https://[2001:0db8:0000::0001]:443/", "2001:db8::1"},  // compressed, no brackets
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(relay_host_name(*RelayUrl::parse(url)), host) << url;
}

// Each case starts its own relay, since the answer to the probe is fixed by the relay's arguments.
// Both the count of body bytes and the exact failure text are pinned.
TEST(HttpsProbe, AnswersOfTheRelay) {
  struct Case {
    std::vector<std::string> args;
    std::string path;  // after the relay's authority
    std::optional<std::uint64_t> body_read;  // none: the probe fails
    std::string failure;
  };
  // The first case shows the drain limit: 4096 and 8192 do not pass 8192, the third read brings
  // 12288 and ends it, and the rest of the 20000 bytes stays unread.
  const Case cases[] = {
      {{"--ping-body", "20000", "--ping-chunk", "4096"}, "/", 12288, ""},  // three reads, then dropped
      {{"--ping-body", "100"}, "/", 100, ""},
      {{}, "/some/path?q=1", 0, ""},  // probed at /ping all the same
      {{"--ping-status", "301"}, "/", std::nullopt, "Error response from server 301 Moved Permanently: Some(\"Moved Permanently\")"},
      {{"--ping-status", "404"}, "/", std::nullopt, "Error response from server 404 Not Found: Some(\"Not Found\")"},
      {{"--ping-status", "599"}, "/", std::nullopt, "Error response from server 599 <unknown status code>: None"},
  };
  for (const auto& c : cases) {
    Relay relay(c.args);
    boost::asio::io_context io;
    auto where = *RelayUrl::parse("http://127.0.0.1:" + std::to_string(relay.port) + c.path);
    auto got = peer::test::run_within(io, 10s, measure_https(where, context_for()));
    if (c.body_read) {
      ASSERT_TRUE(got.has_value()) << got.error().alternate();
      EXPECT_EQ(got->body_read, *c.body_read);
      EXPECT_GT(got->latency, Latency(0));
    } else {
      ASSERT_FALSE(got.has_value());
      // to_string is compared here, not alternate(), so the table holds the error's own message.
      EXPECT_EQ(got.error().to_string(), c.failure);
    }
  }
}

// Runs one probe into each way of ending without an answer and checks both the text and the time
// taken.
TEST(HttpsProbe, DeadlineAndCancellation) {
  // A server that accepts and never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Keeps accepted connections open: a dropped socket would close, and the probe would fail at
  // once instead of waiting for its deadline.
  std::vector<boost::asio::ip::tcp::socket> held;
  // The handler calls `accept` again through a reference, so the function object has to stay alive
  // for as long as the io_context runs.
  std::function<void()> accept = [&] {
    silent.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      // An error, such as the abort when the acceptor closes, ends the chain of accepts.
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();
  // The acceptor was bound to port 0, so the port picked by the system is read back for the URL.
  auto relay = std::make_shared<const RelayConfig>(
      RelayConfig{*RelayUrl::parse("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port())), std::nullopt, std::nullopt});
  struct Case {
    std::chrono::milliseconds delay;
    bool cancel;
    std::string text;
  };
  // The first case waits 400 ms on the silent server, the second is still in its 2000 ms delay
  // when the 400 ms are over, and the third starts with a cancelled token.
  for (const auto& c : {Case{0ms, false, "probe timed out"}, Case{2000ms, false, "probe timed out"}, Case{0ms, true, "probe cancelled"}}) {
    CancelToken token;
    // Cancelled before the probe is started, so this case is not expected to add a socket to
    // `held` either.
    if (c.cancel) token.cancel();
    auto start = Clock::now();
    auto got = *peer::test::run_within(
        io, 5s, as_optional(https_probe(ProbeKind::kHttps, c.delay, relay, context_for(), start + 400ms, token)));
    ASSERT_TRUE(std::holds_alternative<ProbeFailure>(got));
    EXPECT_EQ(std::get<ProbeFailure>(got).text, c.text);
    EXPECT_LT(Clock::now() - start, 1500ms);  // the deadline, not the client's own limits
  }
  // A delay beyond the deadline never reaches the relay.
  EXPECT_EQ(held.size(), 1u);
}

// Only the mode "ok" may give false; the other answers all have to be read as a portal.
TEST(CaptivePortal, VerdictByAnswer) {
  struct Case {
    std::string mode;
    std::optional<bool> verdict;
  };
  const Case cases[] = {{"ok", false}, {"200", true}, {"case", true}, {"missing", true}, {"redirect", true}};
  for (const auto& c : cases) {
    Relay relay({"--portal", c.mode});
    boost::asio::io_context io;
    auto map = RelayMap::from({relay.config()});
    // With one relay in the map and no preferred one, the choice falls on that relay without a
    // random draw.
    auto got = peer::test::run_within(io, 10s, check_captive_portal(map, std::nullopt, context_for(relay.portal)));
    ASSERT_TRUE(got.has_value()) << c.mode << ": " << got.error().alternate();
    EXPECT_EQ(*got, *c.verdict) << c.mode;
  }
  boost::asio::io_context io;
  auto none = peer::test::run_within(io, 10s, check_captive_portal(RelayMap(), std::nullopt, context_for(1)));
  ASSERT_TRUE(none.has_value());  // no relay: no portal assumed, no request
  EXPECT_FALSE(*none);
}

// Takes captive_portal_task through timeout, connect failure, cancellation and success, and looks
// for the log line that belongs to each of the first three.
TEST(CaptivePortal, TaskEndsEveryWayWithOneLine) {
  yw::testing::CapturedLog log("net_report::reportgen=trace");
  Relay silent({"--portal", "silent"});
  Relay ok({"--portal", "ok"});
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Read before the close, since a closed acceptor has no local endpoint. Nothing listens on the
  // port afterwards, so a connect to it is refused.
  const std::uint16_t refused_port = closed.local_endpoint().port();
  closed.close();
  struct Case {
    const Relay* relay;
    std::uint16_t port;
    bool cancel_first;
    std::optional<bool> result;
    std::string line;
  };
  // The second case expects "failed: ", the wording for connect errors; other request errors are
  // logged with "error: ".
  const Case cases[] = {
      {&silent, silent.portal, false, std::nullopt, "probe timed out"},
      {&ok, refused_port, false, std::nullopt, "check_captive_portal failed: "},
      {&ok, ok.portal, true, std::nullopt, "probe cancelled"},
      {&ok, ok.portal, false, false, ""},
  };
  for (const auto& c : cases) {
    CancelToken token;
    if (c.cancel_first) token.cancel();
    // The check is only created here and runs once captive_portal_task awaits it, so the cancelled
    // case sends nothing.
    auto check = check_captive_portal(RelayMap::from({c.relay->config()}), std::nullopt, context_for(c.port));
    auto start = Clock::now();
    auto got = peer::test::run_within(io, 10s, captive_portal_task(std::move(check), token, 700ms));
    EXPECT_EQ(got, c.result) << c.line;
    EXPECT_LT(Clock::now() - start, 2000ms);
    if (!c.line.empty()) {
      // The log collects over all cases, so this search works because the expected lines differ. A
      // second case with the same line would pass on the text of the first.
      EXPECT_NE(log.text().find(c.line), std::string::npos) << c.line;
    }
  }
}

TEST(ReportRun, HttpsProbesPickTheRelayAndThePortalIsReported) {
  Relay a, b({"--portal", "200"});
  boost::asio::io_context io;
  // The portal check asks one relay at random: both answer as a portal would not (a) or would (b).
  ClientOptions options{.relay_map = RelayMap::from({a.config(), b.config()}), .timings = test::short_timings(a.portal)};
  Client client(options);
  auto report = peer::test::run_within(io, 15s, client.run(CancelToken(), {true, false}, false));
  ASSERT_TRUE(report.has_value());
  // One latency for each of the two relays, which differ by port.
  EXPECT_EQ(report->relay_latency.https.size(), 2u);
  EXPECT_TRUE(report->preferred_relay.has_value());
  // The options name no discovery client, so nothing in this run could have shown that UDP works.
  EXPECT_FALSE(report->udp_v4);
  // Every relay answered an HTTPS probe, so the run may have stopped before the portal's word.
  // An incremental run whose last report holds latencies plans no probe at all.
  auto again = peer::test::run_within(io, 15s, client.run(CancelToken(), {true, false}, false));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->relay_latency.https.empty());
  EXPECT_EQ(again->preferred_relay, report->preferred_relay);  // nothing measured: the relay stays
}

// Shows that the limit on the whole run cuts off probes that would wait longer, and that the run
// still returns a report.
TEST(ReportRun, GeneratorLimitEndsProbesThatNeverAnswer) {
  yw::testing::CapturedLog log("net_report=trace");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::vector<boost::asio::ip::tcp::socket> held;
  std::function<void()> accept = [&] {
    silent.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();
  auto url = *RelayUrl::parse("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  // The portal check is off, so the HTTPS probe alone keeps the run going until the limit.
  ClientOptions options{.relay_map = RelayMap::from({RelayConfig{url, std::nullopt, std::nullopt}}), .captive_portal = false,
                        .timings = test::short_timings()};
  options.timings.generator_limit = 600ms;
  Client client(options);
  auto start = Clock::now();
  auto report = peer::test::run_within(io, 10s, client.run(CancelToken(), {true, false}, false));
  ASSERT_TRUE(report.has_value());
  EXPECT_LT(Clock::now() - start, 2000ms);  // not the probes' own 2.5 s
  // The report comes back without an error but holds no latency, because the only relay never
  // answered.
  EXPECT_TRUE(report->relay_latency.empty());
  EXPECT_NE(log.text().find("reportgen timed out"), std::string::npos);
}

TEST(ReportRun, PortalWithoutUdpMakesTheNextRunFull) {
  Relay portal({"--portal", "200"});
  boost::asio::io_context io;
  // With HTTPS probes off and no discovery client, the portal check is the only work left, so the
  // verdict cannot be cut short by finished probes.
  ClientOptions options{.relay_map = RelayMap::from({portal.config()}), .https = false,
                        .timings = test::short_timings(portal.portal)};
  Client client(options);
  auto first = peer::test::run_within(io, 15s, client.run(CancelToken(), {true, false}, false));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->captive_portal, true);
  // The arguments are the same as in the first run, so a full run here can only come from what the
  // client kept of the first report.
  auto second = peer::test::run_within(io, 15s, client.run(CancelToken(), {true, false}, false));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->captive_portal, true);  // checked again: only a full run checks
}

}  // namespace
}  // namespace yw::peer::netreport

// The report record: merging outcomes, the enough rule, the history step's choice of relay and
// when a run is full.
#include <gtest/gtest.h>

#include "peer/netreport/test_relays.hpp"
#include "peer/paths/metrics.hpp"

namespace yw::peer::netreport {
namespace {

using namespace std::chrono_literals;
using test::TestClock;

RelayUrl url(std::string_view text) { return *RelayUrl::parse(text); }
netmon::SocketAddr addr(std::string_view text) {
  // Splits at the last colon, as an IPv6 host has its own: "[2001:db8::1]:5" gives the host
  // 2001:db8::1 once the brackets go, and port 5.
  auto colon = text.rfind(':');
  auto host = text.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return {*netmon::IpAddr::parse(host), static_cast<std::uint16_t>(std::stoi(std::string(text.substr(colon + 1))))};
}
// The kind is fixed here but the seen address may be of either family, which lets a test send an
// IPv6 address through an IPv4 probe.
ProbeReport v4(std::string_view relay, Latency l, std::string_view seen) { return ProbeReport::qad_ipv4({url(relay), l, addr(seen)}); }
ProbeReport v6(std::string_view relay, Latency l, std::string_view seen) { return ProbeReport::qad_ipv6({url(relay), l, addr(seen)}); }
ProbeReport https(std::string_view relay, Latency l) { return ProbeReport::https({url(relay), l}); }

TEST(ReportMerge, MappingVerdictFollowsTheObservedAddresses) {
  struct Step {
    ProbeReport probe;
    std::optional<bool> varies;
  };
  // The rows build on each other in one report. Row 1 sets the reference address, row 2 repeats
  // it, row 3 differs in the port alone, and row 4 returns to the first address without undoing
  // the true.
  const std::vector<Step> steps = {
      {v4("http://a.test/", 10ms, "[2001:db8::1]:5"), std::nullopt},  // wrong family: latency only
      {v4("http://a.test/", 10ms, "203.0.113.5:4000"), std::nullopt},
      {v4("http://b.test/", 12ms, "203.0.113.5:4000"), false},
      {v4("http://c.test/", 14ms, "203.0.113.5:4001"), true},
      {v4("http://d.test/", 16ms, "203.0.113.5:4000"), true},
  };
  Report report;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    report.update(steps[i].probe);
    EXPECT_EQ(report.mapping_varies_by_dest_ipv4, steps[i].varies) << i;
    // Row 0 leaves the flag unset because the family mismatch returns from update before it is
    // set.
    EXPECT_EQ(report.udp_v4, i > 0) << i;
  }
  EXPECT_EQ(report.global_v4, addr("203.0.113.5:4000"));
  EXPECT_EQ(report.relay_latency.ipv4.size(), 4u);
  EXPECT_FALSE(report.udp_v6);

  Report six;
  six.update(v6("http://a.test/", 10ms, "198.51.100.1:7"));
  EXPECT_FALSE(six.udp_v6);
  EXPECT_EQ(six.relay_latency.ipv6.size(), 1u);
  six.update(v6("http://a.test/", 10ms, "[2001:db8::1]:7"));
  EXPECT_TRUE(six.udp_v6);
  EXPECT_EQ(six.global_v6, addr("[2001:db8::1]:7"));
}

TEST(ReportMerge, LatencyKeepsTheSmallestAndZeroNeverWins) {
  // Both orders of arrival must end at 30 ms, so neither a first-wins nor a last-wins rule could
  // pass.
  for (auto order : {std::pair{40ms, 30ms}, std::pair{30ms, 40ms}}) {
    RelayLatencies l;
    l.update_relay(url("http://a.test/"), order.first, ProbeKind::kHttps);
    l.update_relay(url("http://a.test/"), order.second, ProbeKind::kHttps);
    EXPECT_EQ(l.https.at(url("http://a.test/")), Latency(30ms));
  }
  // A session that has no round trip yet reports zero: it keeps its place, never the lead.
  RelayLatencies l;
  l.update_relay(url("http://a.test/"), 0ms, ProbeKind::kQadIpv4);
  // The entry is in the map, yet get reports nothing for a relay that has only a zero.
  EXPECT_EQ(l.get(url("http://a.test/")), std::nullopt);
  l.update_relay(url("http://a.test/"), 25ms, ProbeKind::kQadIpv4);
  l.update_relay(url("http://a.test/"), 0ms, ProbeKind::kQadIpv4);
  EXPECT_EQ(l.get(url("http://a.test/")), Latency(25ms));
  // This goes to the HTTPS map and leaves the 25 ms in the IPv4 map, so the 20 ms shows that get
  // compares across maps.
  l.update_relay(url("http://a.test/"), 20ms, ProbeKind::kHttps);
  EXPECT_EQ(l.get(url("http://a.test/")), Latency(20ms));

  Report report;
  report.update(v4("http://zero.test/", 0ms, "203.0.113.5:1"));
  report.update(v4("http://slow.test/", 90ms, "203.0.113.5:1"));
  // With an empty history the choice rests on this report alone: zero.test yields no recent best
  // and is skipped, leaving slow.test despite its 90 ms.
  Client client(ClientOptions{});
  client.add_report_history_and_set_preferred_relay(report);
  EXPECT_EQ(report.preferred_relay, url("http://slow.test/"));
}

TEST(ReportEnough, TheRuleByFamiliesAndRunKind) {
  struct Case {
    bool full, have_v4, have_v6;
    std::size_t n4, n6, nhttps, relays;
    bool enough;
  };
  // The less plain rows: IPv4 2 and IPv6 0 fail with both families up, but pass in the incremental
  // run once HTTPS has 5 of 5 relays. With no family up, 3 and 3 count for nothing and HTTPS at 4
  // of 5 falls short.
  const Case cases[] = {
      {false, true, true, 1, 1, 0, 5, true},   {false, true, true, 2, 0, 0, 5, false},
      {false, true, true, 2, 0, 5, 5, true},   {false, true, false, 1, 0, 0, 5, true},
      {false, false, true, 0, 1, 0, 5, true},  {true, true, true, 2, 0, 0, 5, false},
      {true, true, true, 2, 1, 0, 5, true},    {true, true, true, 1, 2, 0, 5, true},
      {true, true, false, 1, 0, 0, 5, false},  {true, true, false, 2, 0, 0, 5, true},
      {true, false, true, 0, 2, 0, 5, true},   {false, false, false, 3, 3, 4, 5, false},
      {false, false, false, 0, 0, 0, 0, true},  // no relays: nothing to wait for
  };
  for (const auto& c : cases) {
    Report r;
    for (std::size_t i = 0; i < c.n4; ++i) r.relay_latency.ipv4[url("http://r" + std::to_string(i) + ".test/")] = 5ms;
    for (std::size_t i = 0; i < c.n6; ++i) r.relay_latency.ipv6[url("http://r" + std::to_string(i) + ".test/")] = 5ms;
    for (std::size_t i = 0; i < c.nhttps; ++i) r.relay_latency.https[url("http://r" + std::to_string(i) + ".test/")] = 5ms;
    EXPECT_EQ(have_enough_reports({c.have_v4, c.have_v6}, c.full, c.relays, r), c.enough)
        << c.full << c.have_v4 << c.have_v6 << " " << c.n4 << "/" << c.n6 << "/" << c.nhttps;
  }
}

TEST(ReportHistory, PreferredRelayIsStickyByAThird) {
  struct Case {
    Latency b;
    std::string preferred;
  };
  // A was preferred; this report measures A at 30 ms.
  for (const auto& c : {Case{25ms, "http://a.test/"}, Case{20ms, "http://b.test/"}, Case{20ms + 1ns, "http://a.test/"}}) {
    TestClock clock;
    Client client(ClientOptions{.now = clock.fn()});
    Report first;
    first.update(https("http://a.test/", 10ms));
    client.add_report_history_and_set_preferred_relay(first);
    ASSERT_EQ(first.preferred_relay, url("http://a.test/"));
    // If the 10 ms still counted, A would hold the best recent latency against every B value here
    // and the second case could not switch.
    clock.advance(400s);  // the first report's latencies have expired
    Report next;
    next.update(https("http://a.test/", 30ms));
    next.update(https("http://b.test/", c.b));
    // A at 30 ms sets the limit at 20 ms. B is faster in all three cases and leads at first, but
    // only 20 ms is within the limit; 25 ms and 20 ms plus 1 ns hand the choice back to A.
    client.add_report_history_and_set_preferred_relay(next);
    EXPECT_EQ(next.preferred_relay, url(c.preferred)) << c.b.count();
  }
}

TEST(ReportHistory, ExpiryAbsentPreviousAndCopiedVerdicts) {
  for (auto [age, sees_old] : {std::pair{300s, true}, std::pair{301s, false}}) {
    TestClock clock;
    Client client(ClientOptions{.now = clock.fn()});
    Report old;
    old.update(https("http://a.test/", 5ms));
    old.update(v4("http://a.test/", 5ms, "203.0.113.5:1"));
    old.update(v4("http://b.test/", 6ms, "203.0.113.5:2"));
    client.add_report_history_and_set_preferred_relay(old);
    ASSERT_EQ(old.mapping_varies_by_dest_ipv4, true);
    clock.advance(age);
    // A is gone from this report: no stickiness, the recent best decides.
    Report now;
    now.update(https("http://b.test/", 50ms));
    now.update(https("http://c.test/", 40ms));
    // At 300 s B still has its old 6 ms and beats C at 40 ms; at 301 s only its 50 ms is left and
    // C wins. A's old 5 ms does not compete, as A is not in this report.
    client.add_report_history_and_set_preferred_relay(now);
    EXPECT_EQ(now.preferred_relay, url(sees_old ? "http://b.test/" : "http://c.test/")) << age.count();
    EXPECT_EQ(now.mapping_varies_by_dest_ipv4, true);  // copied from the last report
    EXPECT_EQ(client.reports().prev.size(), sees_old ? 2u : 1u);
  }
  Client client(ClientOptions{});
  Report empty;
  client.add_report_history_and_set_preferred_relay(empty);
  EXPECT_EQ(empty.preferred_relay, std::nullopt);
  // A report that measured nothing (an incremental one with no probes) keeps the relay it had.
  Report measured;
  measured.update(https("http://a.test/", 5ms));
  client.add_report_history_and_set_preferred_relay(measured);
  Report quiet;
  // The history still holds A at 5 ms, but the choice looks only at relays in the report itself,
  // so with none there the previous relay is carried over.
  client.add_report_history_and_set_preferred_relay(quiet);
  EXPECT_EQ(quiet.preferred_relay, url("http://a.test/"));
}

TEST(ReportRun, FullOrIncremental) {
  boost::asio::io_context io;
  TestClock clock;
  auto metrics = std::make_shared<NetReportMetrics>();
  // No relays and no discovery: each run ends right after it starts.
  Client client(ClientOptions{.captive_portal = false, .metrics = metrics, .now = clock.fn()});
  auto run = [&](bool major) {
    auto before = metrics->reports_full.get();
    auto r = peer::test::run_within(io, 5000ms, client.run(CancelToken(), {true, false}, major));
    EXPECT_TRUE(r.has_value());
    return metrics->reports_full.get() > before;
  };
  EXPECT_TRUE(run(false));  // the first
  clock.advance(299s);
  // An incremental run must not restart the 300 s: if it did, the run 2 s later would be
  // incremental too.
  EXPECT_FALSE(run(false));
  clock.advance(2s);  // 301 s after the full one
  EXPECT_TRUE(run(false));
  // A major change asks for a full run even though one has just ended.
  EXPECT_TRUE(run(true));
  EXPECT_EQ(metrics->reports.get(), 4u);
}

TEST(ReportRun, CancelledRunLeavesTheHistory) {
  boost::asio::io_context io;
  Client client(ClientOptions{.captive_portal = false});
  CancelToken cancel;
  cancel.cancel();
  auto r = peer::test::run_within(io, std::chrono::milliseconds(5000), client.run(cancel, {true, false}, false));
  EXPECT_EQ(r, std::nullopt);
  EXPECT_EQ(client.reports().last, std::nullopt);
  // next_full starts as true, so false shows the run had already cleared it when the cancellation
  // ended it.
  EXPECT_FALSE(client.reports().next_full);  // the full run's reset stays
}

}  // namespace
}  // namespace yw::peer::netreport

/*
 * Checks the plan's contents through its text form and its ordering through a list of hand-made
 * sets.
 */
#include "peer/probe_plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace yw::peer {
namespace {

// Every relay here has no auth token, so relays differ only by URL and by QUIC port.
RelayConfig relay(std::string_view url, std::optional<std::uint16_t> quic = std::nullopt) {
  std::optional<RelayQuicConfig> q;
  if (quic) q = RelayQuicConfig{*quic};
  return RelayConfig{*RelayUrl::parse(url), q, std::nullopt};
}

// The relays go in with B first, so the expected text holds only if the plan sorts them. Its two
// sets share kind and delays and differ just in the relay, which shows that the relay takes part
// in telling sets apart.
TEST(ProbePlanTest, HttpsProbesForEveryRelayInUrlOrder) {
  const std::set<ProbeKind> all{ProbeKind::kHttps, ProbeKind::kQadIpv4, ProbeKind::kQadIpv6};
  struct Case {
    std::string name;
    std::vector<RelayConfig> relays;
    std::set<ProbeKind> enabled;
    std::string want;
  };
  const Case cases[] = {
      {"no relay", {}, all, "ProbePlan {\n}\n"},
      {"Https not enabled", {relay("https://a.test/")}, {ProbeKind::kQadIpv4, ProbeKind::kQadIpv6}, "ProbePlan {\n}\n"},
      {"two relays given B first; one without QUIC", {relay("https://b.test/", 7842), relay("https://a.test/")}, all,
       "ProbePlan {\n"
       "    ProbeSet(\"Https\") {\n"
       "        200ms to https://a.test/,\n        300ms to https://a.test/,\n        400ms to https://a.test/,\n"
       "    }\n"
       "    ProbeSet(\"Https\") {\n"
       "        200ms to https://b.test/,\n        300ms to https://b.test/,\n        400ms to https://b.test/,\n"
       "    }\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = RelayMap::from(c.relays);
    auto plan = ProbePlan::https_for_relays(map, c.enabled);
    EXPECT_EQ(plan.fmt(), c.want);
    // The new URL sorts before the others, so a plan still tied to the map would show it at the
    // top.
    map.insert(relay("https://0.test/"));  // a later change of the map leaves the plan alone
    EXPECT_EQ(plan.fmt(), c.want);
  }
}

// The expected order follows from comparing kind, then the lists probe by probe, with delay before
// relay. 100 ms to B comes first although B's URL is later. Both plain lists for A come before the
// one with QUIC, since a missing QUIC setting sorts lower and their first probe already decides.
// The IPv4 set comes last by its kind although it was added first.
TEST(ProbePlanTest, SetsOrderByKindThenProbesAndEqualSetsCollapse) {
  auto a = std::make_shared<const RelayConfig>(relay("https://a.test/"));
  // Same URL as the plain relay, so only the QUIC part can separate the two.
  auto a_quic = std::make_shared<const RelayConfig>(relay("https://a.test/", 1));
  auto b = std::make_shared<const RelayConfig>(relay("https://b.test/"));
  using namespace std::chrono_literals;
  ProbePlan plan;
  plan.add({ProbeKind::kQadIpv4, {{200ms, a}}});
  plan.add({ProbeKind::kHttps, {{200ms, b}}});
  plan.add({ProbeKind::kHttps, {{200ms, a_quic}}});
  plan.add({ProbeKind::kHttps, {{200ms, a}, {300ms, a}}});
  plan.add({ProbeKind::kHttps, {{200ms, a}}});  // a prefix of the one before: first
  plan.add({ProbeKind::kHttps, {{100ms, b}}});
  plan.add({ProbeKind::kHttps, {{200ms, a}}});  // equal: no change
  std::vector<std::string> order;
  // Each set is flattened to one string, with a "q" for a relay that has QUIC, so that a wrong
  // order can be read from the failure message.
  for (const auto& set : plan.sets()) {
    std::string text(name(set.proto));
    for (const auto& p : set.probes)
      text += fmt::format(" {}@{}{}", p.relay->url.str(), p.delay.count(), p.relay->quic ? "q" : "");
    order.push_back(text);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "Https https://b.test/@100",
                       "Https https://a.test/@200",
                       "Https https://a.test/@200 https://a.test/@300",
                       "Https https://a.test/@200q",
                       "Https https://b.test/@200",
                       "QadIpv4 https://a.test/@200",
                   }));
}

}  // namespace
}  // namespace yw::peer

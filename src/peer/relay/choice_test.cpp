/*
 * Checks the relay choice, the completion of a peer's list and the outage clock with tables and
 * fixed time points. No network or waiting is involved: the outage test passes in its own times,
 * counted from one start.
 */
#include "peer/relay/choice.hpp"

#include <gtest/gtest.h>

namespace yw::peer::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayChoice, FromTheEnvironmentValue) {
  struct Case {
    const char* value;
    std::optional<std::string> url;
  };
  const std::string built_in(kBuiltInRelayUrl);
  // The match on "dare" is exact, so another case or a leading space falls through to URL parsing,
  // fails there and still ends as none. Only unset and invalid UTF-8 give the built-in relay.
  for (const auto& c : std::vector<Case>{{nullptr, built_in},
                                         {"\xff\xfe", built_in},
                                         {"dare", std::nullopt},
                                         {"DARE", std::nullopt},
                                         {" dare", std::nullopt},
                                         {"", std::nullopt},
                                         {"relay.example", std::nullopt},
                                         {"https://relay.example:8443/", "https://relay.example:8443/"}}) {
    auto got = relay_choice(c.value);
    EXPECT_EQ(got ? std::optional<std::string>(got->str()) : std::nullopt, c.url) << (c.value ? c.value : "(unset)");
  }
}

TEST(RelayChoice, APeersRelaysAreCompletedWithOurs) {
  auto url = [](const char* t) { return *RelayUrl::parse(t); };
  auto ours = url("https://ours.test/");
  auto theirs = url("https://theirs.test/");
  std::vector<RelayUrl> publics{url("https://p1.test/"), url("https://p2.test/")};
  struct Case {
    std::string name;
    std::vector<RelayUrl> peer;
    std::optional<RelayUrl> configured;
    std::vector<RelayUrl> own;
    std::vector<RelayUrl> want;
  };
  // The expected lists also fix the order: the peer's relays first, then the added ones. In the
  // last case our own relay differs from the configured one, which brings in the public relays.
  for (const auto& c : std::vector<Case>{
           {"public relays chosen", {}, std::nullopt, {}, publics},
           {"invite names a relay, we show ours", {theirs}, ours, {ours}, {theirs}},
           {"invite without relay, we show ours", {}, ours, {ours}, {ours}},
           {"no relay of our own yet", {}, ours, {}, {ours}},
           {"fallback on", {theirs}, ours, {publics[0]}, {theirs, publics[0], publics[1]}},
       }) {
    EXPECT_EQ(peer_relays_with_ours(c.peer, c.configured, c.own, publics), c.want) << c.name;
  }
}

TEST(RelayChoice, OutagesGiveTenSecondsFromTheFirstMiss) {
  RelayOutages outages;
  auto relay = *RelayUrl::parse("https://ours.test/");
  auto t0 = RelayOutages::Clock::now();
  EXPECT_EQ(outages.grace_left(relay, t0), 10s);
  EXPECT_EQ(outages.grace_left(relay, t0 + 4s), 6s);  // a later miss does not restart it
  // 10 s less 12 s would be negative; the result stops at zero.
  EXPECT_EQ(outages.grace_left(relay, t0 + 12s), 0s);
  outages.clear(relay);  // the relay was seen again: a new outage gets the full grace
  EXPECT_EQ(outages.grace_left(relay, t0 + 20s), 10s);
  outages.mark_unreachable(relay, t0 + 21s);
  EXPECT_EQ(outages.grace_left(relay, t0 + 22s), 0s);
  // Entries not missed for 300 s are forgotten.
  auto other = *RelayUrl::parse("https://other.test/");
  // The relay's last miss was at 22 s, 378 s earlier, so this call for another relay drops it and
  // leaves one entry.
  outages.grace_left(other, t0 + 400s);
  EXPECT_EQ(outages.size(), 1u);
  EXPECT_EQ(outages.grace_left(relay, t0 + 401s), 10s);
}

}  // namespace
}  // namespace yw::peer::relay

/*
 * Runs the default selector over a table of candidate lists and compares the returned address with
 * the expected one, then pins the selector's debug text. The cases share one selector but do not
 * affect each other, as it keeps no state between calls.
 */
#include "peer/paths/biased_rtt_path_selector.hpp"

#include <gtest/gtest.h>

namespace yw::peer {
namespace {

using namespace std::chrono_literals;
using transports::Addr;

Addr ip(const char* text, std::uint16_t port = 7) {
  return transports::IpPath{netmon::SocketAddr{*netmon::IpAddr::parse(text), port, 0, 0}, std::nullopt};
}
// Generates a new key at each call, so the test keeps one result and uses it as candidate, current
// path and expected address alike.
Addr relay() {
  return transports::RelayPath{*RelayUrl::parse("https://relay.example./"), SecretKey::generate().public_key()};
}
Addr custom(std::uint64_t id) { return transports::CustomPath{CustomAddr{id, {1, 2}}, std::nullopt}; }

TEST(BiasedRttPathSelector, RanksByBiasedRoundTripTypeAndThreshold) {
  const Addr v4 = ip("192.0.2.1"), v4b = ip("192.0.2.2"), v6 = ip("2001:db8::1"), r = relay(), c = custom(9);
  // Takes fractional milliseconds, so a case can sit just to one side of a limit; the cast drops
  // what is below a nanosecond.
  auto ns = [](double ms) { return std::optional<std::chrono::nanoseconds>(std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6))); };
  struct Case {
    const char* name;
    std::vector<PathCandidate> paths;
    std::optional<Addr> current;
    std::optional<Addr> want;  // none: stay
  };
  // The order of candidates matters where ranks tie: IPv6 at 12 ms less 3 equals IPv4 at 9 ms, and
  // the one listed first is returned. An expected none covers both staying on the current path and
  // having nothing measured to choose from.
  std::vector<Case> cases = {
      {"nothing measured", {{v4, std::nullopt}, {r, std::nullopt}}, v4, std::nullopt},
      {"no paths at all", {}, std::nullopt, std::nullopt},
      {"only the relay measured", {{v4, std::nullopt}, {r, ns(30)}}, std::nullopt, r},
      {"a slower direct path beats the relay in use", {{r, ns(10)}, {v4, ns(80)}}, r, v4},
      {"IPv4 10 ms against IPv6 12 ms selects IPv6", {{v4, ns(10)}, {v6, ns(12)}}, std::nullopt, v6},
      {"IPv4 more than 3 ms faster wins", {{v6, ns(12)}, {v4, ns(8.9)}}, std::nullopt, v4},
      {"exactly 3 ms apart: the first met stays", {{v4, ns(9)}, {v6, ns(12)}}, std::nullopt, v4},
      {"20 ms stays against 15.000001 ms", {{v4, ns(20)}, {v4b, ns(15.000001)}}, v4, std::nullopt},
      {"20 ms switches at 15 ms", {{v4, ns(20)}, {v4b, ns(15)}}, v4, v4b},
      {"the current path unmeasured: the best", {{v4, std::nullopt}, {v4b, ns(40)}}, v4, v4b},
      {"the current path twice: the better counts", {{v4, ns(30)}, {v4b, ns(27)}, {v4, ns(22)}}, v4, std::nullopt},
      {"a custom transport has no bias and is primary", {{r, ns(1)}, {c, ns(50)}}, r, c},
      {"the relay in use when direct is unmeasured", {{r, ns(20)}, {v4, std::nullopt}}, r, std::nullopt},
  };
  auto selector = BiasedRttPathSelector::with_defaults();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = selector->select(c.paths, c.current);
    EXPECT_EQ(got, c.want);
  }
}

// The entries follow the map's key order, which is the order of the TransportKind values, so
// reordering that enum changes this text as much as changing a default does.
TEST(BiasedRttPathSelector, DebugFormListsTheDefaults) {
  EXPECT_EQ(BiasedRttPathSelector::with_defaults()->debug(),
            "BiasedRttPathSelector { biases: { IpV4: TransportBias { rtt_bias: 0, transport_type: Primary }, "
            "IpV6: TransportBias { rtt_bias: -3000000, transport_type: Primary }, "
            "Relay: TransportBias { rtt_bias: 0, transport_type: Backup } } }");
}

}  // namespace
}  // namespace yw::peer

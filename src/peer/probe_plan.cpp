/*
 * Builds the plan of relay probes and defines the order that keeps its sets sorted and free of
 * duplicates. The builder copies each relay's configuration and gives the copy to three delayed
 * probes, and the plan's std::set places the result through the comparisons here. Two sets count
 * as the same when those comparisons find no difference in kind, delays or relay contents.
 */
#include "peer/probe_plan.hpp"

#include <compare>

namespace yw::peer {
namespace {

// An absent optional sorts before a present one, and the values are compared only when both are
// there, so neither is read while empty.
std::strong_ordering compare(const RelayConfig& a, const RelayConfig& b) {
  if (auto c = a.url <=> b.url; c != 0) return c;
  if (a.quic.has_value() != b.quic.has_value()) return a.quic.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (a.quic) {
    if (auto c = a.quic->port <=> b.quic->port; c != 0) return c;
  }
  if (a.auth_token.has_value() != b.auth_token.has_value())
    return a.auth_token.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (a.auth_token) return *a.auth_token <=> *b.auth_token;
  return std::strong_ordering::equal;
}

std::strong_ordering compare(const Probe& a, const Probe& b) {
  if (auto c = a.delay <=> b.delay; c != 0) return c;
  // Relays are compared by content and not by pointer, so separate copies of one configuration are
  // equal. The pointers must not be null.
  return compare(*a.relay, *b.relay);
}

}  // namespace

std::string_view name(ProbeKind kind) {
  switch (kind) {
    case ProbeKind::kHttps: return "Https";
    case ProbeKind::kQadIpv4: return "QadIpv4";
    case ProbeKind::kQadIpv6: return "QadIpv6";
  }
  return "Https";
}

bool ProbeSetLess::operator()(const ProbeSet& a, const ProbeSet& b) const {
  if (a.proto != b.proto) return a.proto < b.proto;
  // Element by element; a list that is a prefix of the other comes first.
  std::size_t n = std::min(a.probes.size(), b.probes.size());
  // The first difference decides, so lengths matter only when one list begins with the whole of
  // the other.
  for (std::size_t i = 0; i < n; ++i) {
    auto c = compare(a.probes[i], b.probes[i]);
    if (c != 0) return c < 0;
  }
  return a.probes.size() < b.probes.size();
}

ProbePlan ProbePlan::https_for_relays(const RelayMap& relays, const std::set<ProbeKind>& enabled) {
  ProbePlan plan;
  // A snapshot in URL order: a map changed later leaves this plan as it is.
  for (auto& config : relays.relays()) {
    // One copy is shared by the relay's three probes and owned by them.
    auto relay = std::make_shared<const RelayConfig>(config);
    ProbeSet set{ProbeKind::kHttps, {}};
    for (int ms : {200, 300, 400}) set.probes.push_back(Probe{std::chrono::milliseconds(ms), relay});
    // Without HTTPS enabled no set is added, and the plan stays empty whatever the map holds.
    if (enabled.contains(ProbeKind::kHttps)) plan.add(std::move(set));
  }
  return plan;
}

std::string ProbePlan::fmt() const {
  std::string out = "ProbePlan {\n";
  for (const auto& set : sets_) {
    out += "    ProbeSet(\"" + std::string(name(set.proto)) + "\") {\n";
    for (const auto& probe : set.probes)
      out += "        " + std::to_string(probe.delay.count()) + "ms to " + probe.relay->url.str() + ",\n";
    out += "    }\n";
  }
  return out + "}\n";
}

}  // namespace yw::peer

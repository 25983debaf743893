// probe_plan.hpp: which network-report probes run against which relay, and when. The one
// builder here plans HTTPS latency probes for every relay: three each, 200, 300 and 400 ms
// after probing starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "peer/relay_map.hpp"

namespace yw::peer {

enum class ProbeKind : std::uint8_t { kHttps = 0, kQadIpv4 = 1, kQadIpv6 = 2 };
std::string_view name(ProbeKind kind);  // "Https", "QadIpv4", "QadIpv6"

struct Probe {
  std::chrono::milliseconds delay{0};
  std::shared_ptr<const RelayConfig> relay;
};

struct ProbeSet {
  ProbeKind proto = ProbeKind::kHttps;
  std::vector<Probe> probes;
};

struct ProbeSetLess {
  bool operator()(const ProbeSet& a, const ProbeSet& b) const;
};

class ProbePlan final {
 public:
  static ProbePlan https_for_relays(const RelayMap& relays, const std::set<ProbeKind>& enabled);

  // A set equal to one already there leaves the plan unchanged.
  void add(ProbeSet set) { sets_.insert(std::move(set)); }
  const std::set<ProbeSet, ProbeSetLess>& sets() const { return sets_; }
  bool empty() const { return sets_.empty(); }
  std::string fmt() const;  // the text form the report generator logs

 private:
  std::set<ProbeSet, ProbeSetLess> sets_;
};

}  // namespace yw::peer

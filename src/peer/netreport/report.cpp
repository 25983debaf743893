/*
 * Folds probe outcomes into one network report and picks the relay to prefer. Report::update takes
 * one outcome at a time, files its latency by relay and probe kind and, for address discovery,
 * compares the seen address with the first one. have_enough_reports judges by how many entries
 * those latency maps hold, not by their values. The history step on Client merges in the latencies
 * of recent reports, chooses the relay and stores the result in reports_, where the next call
 * finds it as the previous report.
 */
#include "peer/netreport/report.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "peer/netreport/internal.hpp"

namespace yw::peer::netreport {
namespace {

constexpr std::string_view kReportTarget = "net_report::report";
// History entries older than this no longer count for the preferred relay.
constexpr auto kHistoryAge = std::chrono::seconds(300);

std::string opt_bool(const std::optional<bool>& v) { return v ? (*v ? "Some(true)" : "Some(false)") : "None"; }
std::string opt_addr(const std::optional<netmon::SocketAddr>& a) { return a ? "Some(" + a->to_string() + ")" : "None"; }

std::string map_debug(const RelayLatencies::Map& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [url, latency] : map) {
    out += fmt::format("{}\"{}\": {}", first ? "" : ", ", url.str(), duration_debug(latency));
    first = false;
  }
  return out + "}";
}

RelayLatencies::Map& map_of(RelayLatencies& l, ProbeKind kind) {
  switch (kind) {
    case ProbeKind::kHttps: return l.https;
    case ProbeKind::kQadIpv4: return l.ipv4;
    case ProbeKind::kQadIpv6: return l.ipv6;
  }
  return l.https;
}

// Two thirds of `d`: a third (seconds and nanoseconds with carry), doubled.
Latency two_thirds(Latency d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = d - secs;
  auto third_secs = secs.count() / 3;
  auto carry = secs.count() % 3;
  // Seconds left over by the division are carried into the nanoseconds: 10 s gives 3 s and carry
  // 1, so 3.333333333 s, doubled to 6.666666666 s.
  Latency third = std::chrono::seconds(third_secs) + Latency((carry * 1'000'000'000 + nanos.count()) / 3);
  return third * 2;
}

}  // namespace

std::string duration_debug(Latency d) {
  auto n = d.count();
  auto scaled = [](std::int64_t value, std::int64_t unit, std::string_view suffix) {
    std::string out = std::to_string(value / unit);
    if (auto rest = value % unit; rest != 0) {
      // The remainder is padded to the digits of the unit, or leading zeros would be lost:
      // 1,050,000 ns leaves 50000, becomes "050000", then "05" once the end zeros go, and prints
      // as 1.05ms.
      std::string frac = fmt::format("{:0{}}", rest, std::to_string(unit).size() - 1);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + std::string(suffix);
  };
  if (n >= 1'000'000'000) return scaled(n, 1'000'000'000, "s");
  if (n >= 1'000'000) return scaled(n, 1'000'000, "ms");
  if (n >= 1'000) return scaled(n, 1'000, "µs");
  return std::to_string(n) + "ns";
}

// A zero latency is an unknown one (a discovery session with no round trip timed yet): it
// holds the relay's place but never replaces a measured value, and never wins.
void RelayLatencies::update_relay(const RelayUrl& relay, Latency latency, ProbeKind kind) {
  auto& map = map_of(*this, kind);
  // try_emplace stores even a zero for a new relay and leaves a known one alone, so the next line
  // decides about replacing. After 0, 25 ms, 0 and 20 ms the entry reads 0, 25, 25 and 20 ms.
  auto [at, inserted] = map.try_emplace(relay, latency);
  if (!inserted && latency != Latency(0) && (at->second == Latency(0) || latency < at->second)) at->second = latency;
}

void RelayLatencies::merge(const RelayLatencies& other) {
  for (const auto& [url, l] : other.https) update_relay(url, l, ProbeKind::kHttps);
  for (const auto& [url, l] : other.ipv4) update_relay(url, l, ProbeKind::kQadIpv4);
  for (const auto& [url, l] : other.ipv6) update_relay(url, l, ProbeKind::kQadIpv6);
}

std::optional<Latency> RelayLatencies::get(const RelayUrl& relay) const {
  std::optional<Latency> best;
  for (const Map* map : {&https, &ipv4, &ipv6}) {
    auto found = map->find(relay);
    if (found == map->end() || found->second == Latency(0)) continue;
    if (!best || found->second < *best) best = found->second;
  }
  return best;
}

std::vector<std::pair<RelayUrl, Latency>> RelayLatencies::iter() const {
  std::vector<std::pair<RelayUrl, Latency>> out;
  for (const Map* map : {&https, &ipv4, &ipv6})
    for (const auto& entry : *map) out.push_back(entry);
  return out;
}

std::string ProbeReport::debug() const {
  if (const auto* h = std::get_if<HttpsProbeReport>(&report))
    return fmt::format("Https(HttpsProbeReport {{ relay: \"{}\", latency: {} }})", h->relay.str(), duration_debug(h->latency));
  const auto& q = std::get<QadProbeReport>(report);
  return fmt::format("{}(QadProbeReport {{ relay: \"{}\", latency: {}, addr: {} }})", name(kind), q.relay.str(),
                     duration_debug(q.latency), q.addr.to_string());
}

void Report::update(const ProbeReport& probe) {
  if (const auto* h = std::get_if<HttpsProbeReport>(&probe.report)) {
    relay_latency.update_relay(h->relay, h->latency, ProbeKind::kHttps);
    return;
  }
  const auto& q = std::get<QadProbeReport>(probe.report);
  const bool v4 = probe.kind == ProbeKind::kQadIpv4;
  // The latency is filed before the family check below, so an answer with an address of the wrong
  // family still counts for have_enough_reports but sets neither the UDP flag nor the address.
  relay_latency.update_relay(q.relay, q.latency, v4 ? ProbeKind::kQadIpv4 : ProbeKind::kQadIpv6);
  if (q.addr.ip.is_v4() != v4) {
    log::warn(kReportTarget, std::string(v4 ? "received IPv6 address from IPv4 QAD: " : "received IPv4 address from IPv6 QAD: ") +
                                 q.addr.to_string());
    return;
  }
  auto& udp = v4 ? udp_v4 : udp_v6;
  auto& global = v4 ? global_v4 : global_v6;
  auto& varies = v4 ? mapping_varies_by_dest_ipv4 : mapping_varies_by_dest_ipv6;
  udp = true;
  if (!global) {
    global = q.addr;
  } else if (*global == q.addr) {
    // Tests whether a verdict exists, not its value, so a true is not turned back to false. One
    // sighting leaves the verdict empty; the same address again gives false, a different one true.
    if (!varies) varies = false;
  } else {
    varies = true;
    log::warn(kReportTarget, v4 ? "IPv4 address detected by QAD varies by destination"
                                : "IPv6 address detected by QAD varies by destination");
  }
  log::trace(kReportTarget, "stored report",
             {{v4 ? "self.global_v4" : "self.global_v6", opt_addr(global)},
              {v4 ? "self.mapping_varies_by_dest_ipv4" : "self.mapping_varies_by_dest_ipv6", opt_bool(varies)},
              {"ipp", q.addr.to_string()}});
}

std::string Report::debug() const {
  return fmt::format(
      "Report {{ udp_v4: {}, udp_v6: {}, mapping_varies_by_dest_ipv4: {}, mapping_varies_by_dest_ipv6: {}, "
      "preferred_relay: {}, relay_latency: RelayLatencies {{ ipv4: {}, ipv6: {}, https: {} }}, global_v4: {}, "
      "global_v6: {}, captive_portal: {} }}",
      udp_v4, udp_v6, opt_bool(mapping_varies_by_dest_ipv4), opt_bool(mapping_varies_by_dest_ipv6),
      preferred_relay ? "Some(\"" + preferred_relay->str() + "\")" : std::string("None"), map_debug(relay_latency.ipv4),
      map_debug(relay_latency.ipv6), map_debug(relay_latency.https), opt_addr(global_v4), opt_addr(global_v6),
      opt_bool(captive_portal));
}

std::string IfStateDetails::debug() const {
  return fmt::format("IfStateDetails {{ have_v4: {}, have_v6: {} }}", have_v4, have_v6);
}

bool have_enough_reports(const IfStateDetails& s, bool full, std::size_t relay_count, const Report& report) {
  const auto v4 = report.relay_latency.ipv4.size();
  const auto v6 = report.relay_latency.ipv6.size();
  bool enough = false;
  if (!full) {
    if (s.have_v4 && s.have_v6) enough = v4 >= 1 && v6 >= 1;
    else if (s.have_v4) enough = v4 >= 1;
    else if (s.have_v6) enough = v6 >= 1;
  } else {
    // A full run over both families needs three entries with neither family at zero: 2 and 1 will
    // do, 2 and 0 or 1 and 1 will not.
    if (s.have_v4 && s.have_v6) enough = (v4 >= 2 && v6 >= 1) || (v4 >= 1 && v6 >= 2);
    else if (s.have_v4) enough = v4 >= 2;
    else if (s.have_v6) enough = v6 >= 2;
  }
  // HTTPS answers from the whole map end the wait whatever the families say. With no family up
  // this is the only way to be done, and a relay_count of 0 is met at once.
  return enough || report.relay_latency.https.size() >= relay_count;
}

void Client::add_report_history_and_set_preferred_relay(Report& report) {
  std::optional<RelayUrl> prev_relay;
  if (reports_.last) {
    prev_relay = reports_.last->preferred_relay;
    // Only a missing verdict is filled in, so a fresh one wins. No age limit applies to the copy
    // here.
    if (!report.mapping_varies_by_dest_ipv4) report.mapping_varies_by_dest_ipv4 = reports_.last->mapping_varies_by_dest_ipv4;
    if (!report.mapping_varies_by_dest_ipv6) report.mapping_varies_by_dest_ipv6 = reports_.last->mapping_varies_by_dest_ipv6;
  }
  const auto now = this->now();
  RelayLatencies best_recent;
  std::vector<Clock::time_point> expired;
  for (const auto& [at, old] : reports_.prev) {
    // An age of exactly 300 s still counts. Expired keys are erased after the loop because erasing
    // during it would invalidate the loop's iterator.
    if (now - at > kHistoryAge) expired.push_back(at);
    else best_recent.merge(old.relay_latency);
  }
  best_recent.merge(report.relay_latency);
  for (const auto& at : expired) reports_.prev.erase(at);

  // Stays zero when this report has no measurement of the previous relay, which turns off the
  // two-thirds test below. With the previous relay at 9 ms the limit is 6 ms: a rival at 6 ms
  // takes over, one at 7 ms does not.
  Latency prev_latency{0};
  Latency best_any{0};
  // Only relays heard in this report can be chosen here; history merely lowers the latency they
  // compete with.
  for (const auto& [url, latency] : report.relay_latency.iter()) {
    if (prev_relay && url == *prev_relay) prev_latency = latency;
    auto best = best_recent.get(url);
    if (!best) continue;
    // Expects a report that comes in without a preferred relay: the first candidate is taken
    // because the field is empty, so the starting zero of best_any is not compared. Ties keep the
    // earlier entry.
    if (!report.preferred_relay || *best < best_any) {
      report.preferred_relay = url;
      best_any = *best;
    }
  }
  // A new relay must be a third faster than the old one to take over.
  if (prev_relay && report.preferred_relay && !(*report.preferred_relay == *prev_relay) && prev_latency != Latency(0) &&
      best_any > two_thirds(prev_latency))
    report.preferred_relay = prev_relay;

  // Nothing measured is no reason to drop the relay we have.
  if (!report.preferred_relay && report.relay_latency.empty()) report.preferred_relay = prev_relay;

  // Recorded last, so both copies carry the chosen relay and the verdicts the next call will read.
  reports_.prev.insert_or_assign(now, report);
  reports_.last = report;
}

std::set<ProbeKind> Client::enabled_probes() const {
  std::set<ProbeKind> out;
  // Without a discovery client both QAD kinds stay out, whatever their own switches say.
  if (options_.qad) {
    if (options_.qad_ipv4) out.insert(ProbeKind::kQadIpv4);
    if (options_.qad_ipv6) out.insert(ProbeKind::kQadIpv6);
  }
  if (options_.https) out.insert(ProbeKind::kHttps);
  return out;
}

}  // namespace yw::peer::netreport

// report.hpp: the network report: which address families reach the relays over UDP, the
// public addresses the relays see, how far each relay is, which one should be home and
// whether a captive portal is in the way. `Client::run` makes one report; the path layer
// holds one `Client` and runs at most one report at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/probe_plan.hpp"
#include "peer/relay_map.hpp"

namespace yw {
class HttpsTlsConfig;
}

namespace yw::peer {
class DnsResolver;
struct NetReportMetrics;
}  // namespace yw::peer

namespace yw::peer::netreport {

using peer::ProbeKind;
using Latency = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Latencies per relay and probe kind; each keeps the smallest value measured.
class RelayLatencies final {
 public:
  using Map = std::map<RelayUrl, Latency>;
  void update_relay(const RelayUrl& relay, Latency latency, ProbeKind kind);
  void merge(const RelayLatencies& other);
  // The smallest latency of `relay` in any of the three maps.
  std::optional<Latency> get(const RelayUrl& relay) const;
  // https, then ipv4, then ipv6, each in URL order; a relay comes once per map it is in.
  std::vector<std::pair<RelayUrl, Latency>> iter() const;
  bool empty() const { return ipv4.empty() && ipv6.empty() && https.empty(); }
  bool operator==(const RelayLatencies&) const = default;

  Map ipv4, ipv6, https;
};

// What one address-discovery exchange with a relay learnt: `addr` is our address as it saw it.
struct QadProbeReport {
  RelayUrl relay;
  Latency latency{0};
  netmon::SocketAddr addr;
  bool operator==(const QadProbeReport&) const = default;
};

struct HttpsProbeReport {
  RelayUrl relay;
  Latency latency{0};
  bool operator==(const HttpsProbeReport&) const = default;
};

// One probe outcome: kind Https carries an HttpsProbeReport, QadIpv4 and QadIpv6 a QadProbeReport.
struct ProbeReport {
  ProbeKind kind = ProbeKind::kHttps;
  std::variant<HttpsProbeReport, QadProbeReport> report;

  static ProbeReport https(HttpsProbeReport r) { return {ProbeKind::kHttps, std::move(r)}; }
  static ProbeReport qad_ipv4(QadProbeReport r) { return {ProbeKind::kQadIpv4, std::move(r)}; }
  static ProbeReport qad_ipv6(QadProbeReport r) { return {ProbeKind::kQadIpv6, std::move(r)}; }
  std::string debug() const;
};

struct Report {
  bool udp_v4 = false;
  bool udp_v6 = false;
  std::optional<bool> mapping_varies_by_dest_ipv4;
  std::optional<bool> mapping_varies_by_dest_ipv6;
  std::optional<RelayUrl> preferred_relay;
  RelayLatencies relay_latency;
  std::optional<netmon::SocketAddr> global_v4;
  std::optional<netmon::SocketAddr> global_v6;
  std::optional<bool> captive_portal;

  // Merges one probe outcome.
  void update(const ProbeReport& probe);
  std::string debug() const;
  bool operator==(const Report&) const = default;
};

struct IfStateDetails {
  bool have_v4 = false;
  bool have_v6 = false;
  std::string debug() const;
};

// Whether a running report has heard enough to stop probing; `relay_count` is the whole map's.
bool have_enough_reports(const IfStateDetails& if_state, bool full, std::size_t relay_count, const Report& report);

struct Reports {
  bool next_full = true;
  std::optional<Report> last;
  Clock::time_point last_full{};
  std::map<Clock::time_point, Report> prev;  // the reports of the last 300 s, by their finish
};

class QadClient;  // address discovery over the relays' discovery port (qad.hpp)

// How long the parts of a report may take; tests shorten them.
struct Timings {
  std::chrono::milliseconds generator_limit{5000};      // the report generator as a whole
  std::chrono::milliseconds probe_limit{3000};          // one HTTPS or discovery probe
  std::chrono::milliseconds portal_delay{200};          // before the captive-portal request
  std::chrono::milliseconds portal_limit{2000};         // the captive-portal request
  std::chrono::milliseconds http_connect_limit{5000};
  std::chrono::milliseconds http_request_limit{10000};
  std::uint16_t portal_port = 80;                       // plain HTTP; only tests move it
};

struct ClientOptions {
  RelayMap relay_map{};
  std::shared_ptr<const DnsResolver> dns{};            // relay names; none: c-ares with the system's configuration
  std::shared_ptr<const HttpsTlsConfig> relay_tls{};   // HTTPS probes; none: https relays fail their probe
  std::optional<std::string> proxy_url{};
  std::shared_ptr<QadClient> qad{};                    // none: no address discovery
  bool qad_ipv4 = true;
  bool qad_ipv6 = true;
  bool https = true;
  bool captive_portal = true;
  std::shared_ptr<NetReportMetrics> metrics{};         // none: counted nowhere
  std::function<Clock::time_point()> now{};            // none: the steady clock
  Timings timings{};
};

// The network report state of one path layer.
class Client final {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One report from start to finish. The caller bounds it: cancelling `cancel` (or the
  // coroutine's own cancellation) ends it at once with no report, the history untouched.
  // Never fails otherwise: a report that heard nothing is still a report.
  Task<std::optional<Report>> run(CancelToken cancel, IfStateDetails if_state, bool major_change);

  // The history step: completes `report` (the preferred relay, the kept mapping verdicts) and
  // records it.
  void add_report_history_and_set_preferred_relay(Report& report);

  const Reports& reports() const { return reports_; }
  std::set<ProbeKind> enabled_probes() const;
  const ClientOptions& options() const { return options_; }
  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

  struct Qad;  // the kept discovery sessions

 private:
  Task<std::optional<Report>> run_on_strand(CancelToken cancel, IfStateDetails if_state, bool major_change);
  ClientOptions options_;
  Reports reports_;
  std::unique_ptr<Qad> qad_;
};

}  // namespace yw::peer::netreport

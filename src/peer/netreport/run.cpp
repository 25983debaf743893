#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "peer/netreport/internal.hpp"
#include "peer/socket/metrics.hpp"

namespace yw::peer::netreport {

struct Client::Qad {};

Client::Client(ClientOptions options) : options_(std::move(options)), qad_(std::make_unique<Qad>()) {
  reports_.last_full = now();
}

Client::~Client() = default;

Task<std::optional<Report>> Client::run(CancelToken cancel, IfStateDetails if_state, bool major_change) {
  const auto start = now();
  bool full = major_change || reports_.next_full || start - reports_.last_full > std::chrono::seconds(300);
  log::debug(kTarget, "net_report starting", {{"do_full", full ? "true" : "false"}});
  if (!full && reports_.last && !reports_.last->udp_v4 && !reports_.last->udp_v6 && reports_.last->captive_portal == true)
    full = true;
  if (full) {
    reports_.last.reset();
    reports_.next_full = false;
    reports_.last_full = start;
    if (options_.metrics) options_.metrics->reports_full.inc();
  }
  if (options_.metrics) options_.metrics->reports.inc();
  (void)if_state;
  if (cancel.is_cancelled()) co_return std::nullopt;
  Report report;
  add_report_history_and_set_preferred_relay(report);
  co_return report;
}

}  // namespace yw::peer::netreport

// actor.hpp: what the path layer actor works with besides the path layer: why a network report
// runs, the messages of its inbox, the port mapper it drives, and its clocks (the report
// period and the wait for a usable route after a network change).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "core/watchable.hpp"
#include "netmon/interfaces.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/paths/direct_addrs.hpp"

namespace yw::peer {

enum class NetReportReason : std::uint8_t {
  kNone,
  kPeriodic,
  kPortmapUpdated,
  kLinkChangeMajor,
  kLinkChangeMinor,
  kRelayMapChange,
};
std::string_view reason_name(NetReportReason reason);
// A full report is asked for after a major link change or a new relay map.
bool is_full_report(NetReportReason reason);

enum class ActorMessage : std::uint8_t { kNetworkChange, kRelayMapChange, kDirectAddrRefresh };
std::string_view message_name(ActorMessage message);

struct IfStateDetails {
  bool have_v4 = false;
  bool have_v6 = false;
};

// Runs one network report; none when it found nothing to report. A cancelled `cancel` (the
// path layer closing) ends it at once.
using NetReporter =
    std::function<Task<std::optional<ReportSummary>>(IfStateDetails details, bool is_full, CancelToken cancel)>;

// The port-mapping client: told the local UDP port once, asked to procure a mapping before each
// network report; what it obtained comes back through `external`. Nothing here waits.
class PortMapper {
 public:
  virtual ~PortMapper() = default;
  virtual void set_local_port(std::uint16_t port) = 0;
  virtual void procure() = 0;
  // Gives the mapping up (deleted on the router).
  virtual void deactivate() = 0;
  virtual Watchable<std::optional<netmon::SocketAddr>> external() const = 0;
  // Deletes the mapping on the router and ends the client's task.
  virtual Task<void> close() = 0;
};

// The period of the report timer: uniformly from 20 s to 26 s, both included.
std::chrono::nanoseconds draw_report_period(std::mt19937_64& random);

// The wait for a usable route after a network change: checks after 100 ms, the interval
// doubling up to 1 s, until the route is there or 5 s have passed.
struct NoRouteWait {
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint deadline;
  std::chrono::milliseconds interval{100};
  TimePoint started_at;
  bool is_major = false;

  static NoRouteWait start(TimePoint now, bool is_major);
  // At the deadline: true when the wait is over (usable, or given up), else the next deadline is set.
  bool check(TimePoint now, bool usable);
};

// Usable: a default route and an address of either family.
bool has_usable_route(const netmon::interfaces::State& state);

}  // namespace yw::peer

namespace yw::peer {
// The port-mapping client over UPnP IGD, PCP and NAT-PMP on the default gateway.
std::shared_ptr<PortMapper> make_port_mapper(boost::asio::any_io_executor executor);
}  // namespace yw::peer

/*
 * Gives the path layer actor its names for reasons and messages, a random gap between periodic
 * reports, and a route wait with back-off, in which start sets the first deadline and check,
 * called at each deadline, ends the wait or moves it on.
 */
#include "peer/paths/actor.hpp"

#include <algorithm>

namespace yw::peer {

std::string_view reason_name(NetReportReason reason) {
  switch (reason) {
    case NetReportReason::kNone: return "None";
    case NetReportReason::kPeriodic: return "Periodic";
    case NetReportReason::kPortmapUpdated: return "PortmapUpdated";
    case NetReportReason::kLinkChangeMajor: return "LinkChangeMajor";
    case NetReportReason::kLinkChangeMinor: return "LinkChangeMinor";
    case NetReportReason::kRelayMapChange: return "RelayMapChange";
  }
  return "None";
}

bool is_full_report(NetReportReason reason) {
  return reason == NetReportReason::kLinkChangeMajor || reason == NetReportReason::kRelayMapChange;
}

std::string_view message_name(ActorMessage message) {
  switch (message) {
    case ActorMessage::kNetworkChange: return "NetworkChange";
    case ActorMessage::kRelayMapChange: return "RelayMapChange";
    case ActorMessage::kDirectAddrRefresh: return "DirectAddrRefresh";
  }
  return "NetworkChange";
}

std::chrono::nanoseconds draw_report_period(std::mt19937_64& random) {
  using namespace std::chrono;
  // Drawn in nanoseconds, so the period is not rounded to whole seconds or milliseconds.
  std::uniform_int_distribution<std::int64_t> pick(nanoseconds(20s).count(), nanoseconds(26s).count());
  return nanoseconds(pick(random));
}

NoRouteWait NoRouteWait::start(TimePoint now, bool is_major) {
  NoRouteWait w;
  w.interval = std::chrono::milliseconds(100);
  w.deadline = now + w.interval;
  w.started_at = now;
  w.is_major = is_major;
  return w;
}

bool NoRouteWait::check(TimePoint now, bool usable) {
  // Tested before the next deadline is set. Without a route the checks fall at 100, 300, 700,
  // 1500, 2500, 3500, 4500 and 5500 ms; the last is the first past 5 s and gives up.
  if (usable || now - started_at >= std::chrono::seconds(5)) return true;
  interval = std::min(interval * 2, std::chrono::milliseconds(1000));
  deadline = now + interval;
  return false;
}

bool has_usable_route(const netmon::interfaces::State& state) {
  return state.default_route_interface.has_value() && (state.have_v4 || state.have_v6);
}

}  // namespace yw::peer

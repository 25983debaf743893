/*
 * Renders the counter groups as one line of text for logs. Each debug() lists its counters as
 * pairs of name and pointer, and form() joins them in the order given; EndpointMetrics puts the
 * two groups and the address lookup counts together.
 */
#include "peer/paths/metrics.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace yw::peer {
namespace {
using Field = std::pair<std::string_view, const Counter*>;

// Counters are read one after another with relaxed loads, so with other threads counting, the line
// is not a snapshot of a single moment. An empty list would give "Metrics {  }".
std::string form(std::initializer_list<Field> fields) {
  std::string out = "Metrics { ";
  bool first = true;
  for (auto& [name, counter] : fields) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    out += std::to_string(counter->get());
  }
  out += " }";
  return out;
}
}  // namespace

// The label is the member's own name, so the two cannot drift apart when one is renamed. It takes
// the address of a member, so it works only inside that struct's member functions.
#define YW_FIELD(name) Field{#name, &name}

// The list is kept by hand: a counter added to the struct does not show up until it is added here
// as well.
std::string PathLayerMetrics::debug() const {
  return form({YW_FIELD(update_direct_addrs), YW_FIELD(send_ipv4), YW_FIELD(send_ipv6), YW_FIELD(send_relay),
               YW_FIELD(recv_data_relay), YW_FIELD(recv_data_custom), YW_FIELD(recv_data_ipv4),
               YW_FIELD(recv_data_ipv6), YW_FIELD(recv_datagrams), YW_FIELD(recv_gro_datagrams),
               YW_FIELD(relay_home_change), YW_FIELD(relay_conns_success), YW_FIELD(relay_conns_failed),
               YW_FIELD(relay_conns_closed), YW_FIELD(relay_conns_ratelimited), YW_FIELD(holepunch_attempts),
               YW_FIELD(paths_direct), YW_FIELD(paths_relay), YW_FIELD(paths_custom), YW_FIELD(num_conns_direct),
               YW_FIELD(num_conns_opened), YW_FIELD(num_conns_closed), YW_FIELD(transport_ip_paths_added),
               YW_FIELD(transport_ip_paths_removed), YW_FIELD(transport_relay_paths_added),
               YW_FIELD(transport_relay_paths_removed), YW_FIELD(transport_custom_paths_added),
               YW_FIELD(transport_custom_paths_removed), YW_FIELD(actor_tick_main), YW_FIELD(actor_tick_msg),
               YW_FIELD(actor_tick_re_stun), YW_FIELD(actor_tick_portmap_changed),
               YW_FIELD(actor_tick_direct_addr_heartbeat), YW_FIELD(actor_link_change),
               YW_FIELD(actor_tick_other)});
}

std::string NetReportMetrics::debug() const {
  return form({YW_FIELD(reports), YW_FIELD(reports_full), YW_FIELD(portmap_attempts),
               YW_FIELD(portmap_external_address_updated)});
}


#undef YW_FIELD

// Both group pointers are dereferenced unchecked, so whoever replaces the default groups must not
// leave one null.
std::string EndpointMetrics::debug() const {
  // The group keeps its name "socket" in the debug form, as logs have always shown it.
  return "EndpointMetrics { socket: " + path_layer->debug() + ", net_report: " + net_report->debug() +
         ", address_lookup: Metrics { lookups: " + std::to_string(address_lookup.metrics().lookups.load()) +
         ", lookups_failed: " + std::to_string(address_lookup.metrics().lookups_failed.load()) + " } }";
}

}  // namespace yw::peer

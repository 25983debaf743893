// metrics.hpp: the path layer's event counters, shared by every component that counts into
// them. Counters only grow; their debug form lists them in a fixed order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "peer/lookup/address_lookup.hpp"

namespace yw::peer {

class Counter final {
 public:
  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void add(std::uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct PathLayerMetrics {
  Counter update_direct_addrs, send_ipv4, send_ipv6, send_relay;
  Counter recv_data_relay, recv_data_custom, recv_data_ipv4, recv_data_ipv6;
  Counter recv_datagrams, recv_gro_datagrams;
  Counter relay_home_change, relay_conns_success, relay_conns_failed, relay_conns_closed, relay_conns_ratelimited;
  Counter holepunch_attempts, paths_direct, paths_relay, paths_custom;
  Counter num_conns_direct, num_conns_opened, num_conns_closed;
  Counter transport_ip_paths_added, transport_ip_paths_removed, transport_relay_paths_added,
      transport_relay_paths_removed, transport_custom_paths_added, transport_custom_paths_removed;
  Counter actor_tick_main, actor_tick_msg, actor_tick_re_stun, actor_tick_portmap_changed,
      actor_tick_direct_addr_heartbeat, actor_link_change, actor_tick_other;

  // "Metrics { name: value, ... }" in the order above.
  std::string debug() const;
};

struct NetReportMetrics {
  Counter reports, reports_full, portmap_attempts, portmap_external_address_updated;
  std::string debug() const;
};

// One group per component, each shared by reference.
struct EndpointMetrics {
  std::shared_ptr<PathLayerMetrics> path_layer = std::make_shared<PathLayerMetrics>();
  std::shared_ptr<NetReportMetrics> net_report = std::make_shared<NetReportMetrics>();
  AddressLookupServices address_lookup;  // its registry's counters
  std::string debug() const;
};

}  // namespace yw::peer

// internal/testing.hpp: what the peer library's own tests reach inside an endpoint: the path
// layer and its knobs for outgoing datagrams, a rebind of its sockets, the QUIC engine's
// counters, a step run within the close, and the QUIC connection under a connection (the
// router reads a handshake's ALPN there).
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "peer/endpoint.hpp"
#include "peer/quic/engine.hpp"
#include "peer/paths/path_layer.hpp"

namespace yw::peer::internal {

struct Access {
  static void set_test_knobs(const Endpoint& endpoint, TestKnobs knobs);
  static quic::Engine::Counters quic_counters(const Endpoint& endpoint);
  // Binds every UDP socket anew at its configured address, as after a network change.
  static std::expected<void, std::string> rebind_sockets(const Endpoint& endpoint);
  // Binds every UDP socket anew on a new port, as a NAT's new mapping looks to the peer.
  static std::expected<void, std::string> rebind_on_new_ports(const Endpoint& endpoint);
  static std::shared_ptr<PathLayer> path_layer_of(const Endpoint& endpoint);
  // Runs `step` within the close, just before the path layer is released.
  static void before_release(const Endpoint& endpoint, std::function<void()> step);
  static quic::QuicConnection quic_of(const Connection& connection);
  static quic::QuicConnection quic_of(const Connecting& connecting);
};

inline void set_test_knobs(const Endpoint& endpoint, TestKnobs knobs) { Access::set_test_knobs(endpoint, knobs); }
inline quic::Engine::Counters quic_counters(const Endpoint& endpoint) { return Access::quic_counters(endpoint); }
inline std::expected<void, std::string> rebind_sockets(const Endpoint& endpoint) { return Access::rebind_sockets(endpoint); }
inline std::expected<void, std::string> rebind_on_new_ports(const Endpoint& endpoint) {
  return Access::rebind_on_new_ports(endpoint);
}
inline std::shared_ptr<PathLayer> path_layer_of(const Endpoint& endpoint) { return Access::path_layer_of(endpoint); }
inline quic::QuicConnection quic_of(const Connection& connection) { return Access::quic_of(connection); }
inline quic::QuicConnection quic_of(const Connecting& connecting) { return Access::quic_of(connecting); }

}  // namespace yw::peer::internal

// relay_transport.hpp: the path layer's side of the relays: one transport over the relay actor.
// Sending hands a transmit to the actor without waiting; receiving cuts each received batch
// to the QUIC side's buffers, keeping the rest for the next buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "core/watchable.hpp"
#include "peer/relay/actor.hpp"
#include "peer/paths/transports.hpp"

namespace yw::peer::transports {

class RelayTransport final : public Transport {
 public:
  // Starts the relay actor; it ends when `cancel` is cancelled.
  static std::shared_ptr<RelayTransport> start(boost::asio::any_io_executor executor, relay::RelayActorConfig config,
                                               CancelToken cancel, EndpointId me);
  // Over an actor already started (tests feed its queues).
  RelayTransport(relay::RelayActorHandle actor, EndpointId me, CancelToken cancel);

  Kind kind() const override { return Kind::kRelay; }
  Task<std::expected<std::size_t, netmon::IoError>> recv(std::span<std::span<std::uint8_t>> buffers,
                                                          std::span<netmon::udp::RecvMeta> metas,
                                                          std::span<Addr> sources) override;
  // Without waiting: what cannot be taken now is filled from whatever is queued already.
  std::expected<std::size_t, netmon::IoError> try_recv(std::span<std::span<std::uint8_t>> buffers,
                                                        std::span<netmon::udp::RecvMeta> metas, std::span<Addr> sources);
  SendResult try_send(const Addr& to, const Transmit& transmit) override;
  // A send fails only once the relay actor has ended.
  netmon::IoError send_failure() const override {
    return {netmon::IoError::Kind::kConnectionReset, 0, "channel to actor is closed"};
  }
  Watchable<std::vector<Addr>> local_addrs() const override { return local_; }
  void on_rebind() override { send_command(relay::Rebound{}); }

  // Offers a command to the relay actor without waiting; a full or closed channel drops it.
  void send_command(relay::RelayActorCommand command) const;
  const relay::RelayActorHandle& actor() const { return actor_; }
  // The home relay, while there is one.
  std::optional<RelayUrl> home_relay() const { return actor_.my_relay.get(); }

 private:
  void closed_log() const;

  relay::RelayActorHandle actor_;
  EndpointId me_;
  CancelToken cancel_;
  std::optional<relay::RelayRecvDatagram> pending_;
  Watchable<std::vector<Addr>> local_{std::vector<Addr>{}};
};

}  // namespace yw::peer::transports

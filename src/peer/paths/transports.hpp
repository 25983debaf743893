// transports.hpp: what the path layer sends and receives through. The IP transports (one
// rebinding netmon UDP socket per configuration) are built in; a relay or a custom transport
// is one more `Transport`. Sending picks the transport by the destination's kind; receiving
// accounts every buffer and gives QUIC the mapped source of relay and custom traffic.
#pragma once

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/watchable.hpp"
#include "netmon/io_error.hpp"
#include "netmon/udp_types.hpp"
#include "peer/builder.hpp"
#include "peer/paths/mapped_addrs.hpp"
#include "peer/paths/metrics.hpp"

namespace yw::netmon::udp {
class UdpSocket;
}

namespace yw::peer::transports {

struct Transmit {
  std::span<const std::uint8_t> contents;
  netmon::udp::Ecn ecn = netmon::udp::Ecn::kNotEct;
  std::optional<std::size_t> segment_size;
};

enum class SendResult { kSent, kPending, kFailed, kNoTransport };

// A transport other than the built-in IP ones (a relay, a custom transport).
class Transport {
 public:
  enum class Kind { kRelay, kCustom };
  virtual ~Transport() = default;
  virtual Kind kind() const = 0;
  // Waits until datagrams arrive: fills buffers, their metas and their sources, returns how
  // many buffers were filled.
  virtual Task<std::expected<std::size_t, netmon::IoError>> recv(std::span<std::span<std::uint8_t>> buffers,
                                                                  std::span<netmon::udp::RecvMeta> metas,
                                                                  std::span<Addr> sources) = 0;
  // Never waits: kPending when it cannot take the transmit now, kNoTransport when `to` is
  // none of its addresses.
  virtual SendResult try_send(const Addr& to, const Transmit& transmit) = 0;
  // Why a send came back kFailed, for the log.
  virtual netmon::IoError send_failure() const { return netmon::IoError::other("send failed"); }
  // Its local addresses (a relay: its home relay with our id, while it has one).
  virtual Watchable<std::vector<Addr>> local_addrs() const = 0;
  // A custom transport limits the segments of one transmit; relays do not.
  virtual std::optional<std::size_t> max_transmit_segments() const { return std::nullopt; }
  // After the IP sockets were rebound; must not wait.
  virtual void on_rebind() {}
};

// Whether an IP transport of `config` may send from `local` (when given) or to `remote`.
bool is_valid_send_addr(const IpConfig& config, const std::optional<netmon::IpAddr>& local,
                        const netmon::SocketAddr& remote);
// The index of the transport of `family` (ordered longest prefix first) that sends to
// `remote`, else the family's default when it fits; none when no transport does.
std::optional<std::size_t> choose_ip_sender(const std::vector<IpConfig>& family, std::optional<std::size_t> default_index,
                                            const netmon::SocketAddr& remote, const std::optional<netmon::IpAddr>& local);
// The local address QUIC is told: the first IPv6 one, else the first IPv4 one in IPv4-mapped
// form, else, with a relay or custom transport, the mapped placeholder.
std::expected<netmon::SocketAddr, netmon::IoError> quic_local_addr(const std::vector<netmon::SocketAddr>& ip_local,
                                                                   bool has_other_transports);

// Debug forms for the path layer's log lines: a list of addresses as "[a, b]", a monotonic
// instant as "Instant { secs: S, nanos: N }".
std::string to_string(const std::vector<Addr>& addrs);
std::string instant_text(std::chrono::steady_clock::time_point at);

// Counts the received buffers and rewrites relay and custom sources to their mapped address;
// a buffer whose source finds no room in its full table is emptied (length 0), so that
// nothing of it is delivered. Returns the number of datagrams.
std::size_t process_datagrams(std::span<netmon::udp::RecvMeta> metas, std::span<const Addr> sources,
                              MappedAddrs& mapped, PathLayerMetrics& metrics);

struct IpTransport {
  IpConfig config;
  std::shared_ptr<netmon::udp::UdpSocket> socket;
  Watchable<netmon::SocketAddr> local_addr{netmon::SocketAddr{}};
};

class Transports final {
 public:
  // Binds the IP entries in order: an optional one that fails is skipped, a required one
  // fails the whole bind; each family is then ordered by prefix length, longest first.
  static std::expected<std::shared_ptr<Transports>, netmon::IoError> bind(
      const boost::asio::any_io_executor& io, const std::vector<IpConfig>& configs,
      std::vector<std::shared_ptr<Transport>> others, std::shared_ptr<PathLayerMetrics> metrics);

  // The transmit goes to `to` through the transport that takes it; a failure's cause goes to
  // `cause` when given.
  Task<SendResult> send(const Addr& to, const Transmit& transmit, netmon::IoError* cause = nullptr);
  std::size_t max_transmit_segments() const;
  std::expected<netmon::SocketAddr, netmon::IoError> quic_local_addr() const;
  // The IP transports' local addresses (IPv4 first), then the others'.
  std::vector<Addr> local_addrs() const;
  std::vector<netmon::SocketAddr> ip_local_addrs() const;
  // Rebinds every IP socket, then tells the other transports; the last failure is returned.
  std::expected<void, netmon::IoError> rebind();
  Task<void> close();

  const std::vector<std::shared_ptr<IpTransport>>& v4() const { return v4_; }
  const std::vector<std::shared_ptr<IpTransport>>& v6() const { return v6_; }
  const std::vector<std::shared_ptr<Transport>>& others() const { return others_; }
  const std::shared_ptr<PathLayerMetrics>& metrics() const { return metrics_; }

 private:
  Transports() = default;
  Task<SendResult> send_ip(const IpPath& to, const Transmit& transmit, netmon::IoError* cause);
  std::vector<std::shared_ptr<IpTransport>> v4_, v6_;
  std::optional<std::size_t> default_v4_, default_v6_;
  std::vector<IpConfig> v4_configs_, v6_configs_;
  std::vector<std::shared_ptr<Transport>> others_;
  std::shared_ptr<PathLayerMetrics> metrics_;
};

}  // namespace yw::peer::transports

// udp_socket.hpp: the UDP socket under the peer socket's transports. Its handle can be
// replaced in place: when the network changes, or when the system reports the handle unusable,
// it is closed and bound again to the same local address and port, while the object and every
// reference to it stay. The receive and send paths repair a socket marked broken before they
// use it, and decide error by error whether to mark it, skip the error or report it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <variant>

#include "core/asio_fwd.hpp"
#include "core/watchable.hpp"
#include "netmon/io_error.hpp"
#include "netmon/ip_addr.hpp"
#include "netmon/udp_types.hpp"

namespace yw::netmon::udp {

namespace internal {
class UdpLayer;
struct Handle;
struct OneShot;
}  // namespace internal

// Buffer requests for receiving and sending.
inline constexpr int kSocketBufferBytes = 7 * 1024 * 1024;

// Connected: an open handle with its UDP-layer state. Closed: what the handle left behind.
struct Connected {
  std::shared_ptr<internal::Handle> handle;
  SocketAddr addr;
};
struct Closed {
  SocketAddr addr;
  std::size_t last_max_gso_segments = 1;
  std::size_t last_gro_segments = 64;
  bool last_may_fragment = false;
};
using SocketState = std::variant<Connected, Closed>;

// Binds a fresh handle: buffers, IPv6-only for IPv6, non-blocking, registered with `io`.
std::expected<Connected, IoError> udp_socket_bind(const boost::asio::any_io_executor& io, const SocketAddr& address);

class UdpSocket final : public std::enable_shared_from_this<UdpSocket> {
 public:
  // `blocking` runs the closing of handles.
  static std::expected<std::shared_ptr<UdpSocket>, IoError> bind(const boost::asio::any_io_executor& io,
                                                                 const boost::asio::any_io_executor& blocking,
                                                                 const SocketAddr& address);
  ~UdpSocket();  // the release: the handle is closed without waking anyone
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Closes the handle and binds to the same address anew; wakes every waiting path.
  std::expected<void, IoError> rebind();
  // For tests: binds anew on a port the system picks, as a NAT's new mapping looks to a peer.
  std::expected<void, IoError> rebind_on_new_port();
  // Rebinds only when the socket is marked broken.
  std::expected<void, IoError> maybe_rebind();

  // Receives as many datagram groups as are there, one per buffer, waiting until one is.
  Task<std::expected<std::size_t, IoError>> recv(std::span<std::span<std::uint8_t>> buffers,
                                                 std::span<RecvMeta> metas);
  // Waits until the socket can send.
  Task<std::expected<void, IoError>> writable();
  // The QUIC sender's send: waits to be writable, then hands the transmit whole to the UDP
  // layer. Any failure but a full buffer is logged and dropped: the sender sees success.
  Task<std::expected<void, IoError>> send(const Transmit& transmit);
  // One datagram on a connected socket.
  Task<std::expected<std::size_t, IoError>> send_one(std::span<const std::uint8_t> datagram);
  Task<std::expected<std::size_t, IoError>> recv_one(std::span<std::uint8_t> buffer);

  std::expected<void, IoError> connect(const SocketAddr& remote);
  std::expected<SocketAddr, IoError> local_addr();
  std::size_t max_transmit_segments();
  std::size_t max_receive_segments();
  bool may_fragment();
  bool is_broken() const { return is_broken_.load(); }

  // Closes the handle on the blocking pool and waits for it; the socket stays closed until a
  // requested rebind.
  Task<void> close();

  // For tests: the next receive or send system call on this socket fails with `code`.
  void inject_recv_error(int code) { injected_recv_.store(code); }
  void inject_send_error(int code) { injected_send_.store(code); }
  // For tests: the next offloaded send on the current handle fails with `code` in place of the
  // system call, as a device without segmentation offload answers.
  void inject_offload_error(int code);

 private:
  UdpSocket(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking, Connected state);

  enum class Waker { kRecv, kSend };
  // A shared hold without waiting, or none while a writer changes the handle.
  std::optional<std::shared_lock<std::shared_mutex>> try_state_read();
  // Until the writer that held the lock is done.
  Task<void> state_changed(std::uint64_t seen);
  struct Pass;
  // Repairs a broken socket when `repair`, then takes the pass's hold and handle.
  std::expected<Pass, IoError> begin_pass(bool repair);
  static std::shared_ptr<internal::OneShot> wait_then_release(Pass& pass, bool write);
  std::expected<void, IoError> rebind_locked();
  std::expected<std::shared_ptr<internal::Handle>, IoError> require_connected() const;
  void wake_all() { generation_.modify([](std::uint64_t& n) { ++n; }); }
  Task<std::expected<void, IoError>> ready(const std::shared_ptr<internal::Handle>& handle, bool write);

  struct Io;
  std::unique_ptr<Io> io_;
  mutable std::shared_mutex lock_;
  SocketState state_;
  std::atomic<bool> is_broken_{false};
  // Advances whenever the handle changes: rebind and close wake both paths through it.
  Watchable<std::uint64_t> generation_{0};
  std::atomic<int> injected_recv_{0};
  std::atomic<int> injected_send_{0};
};

}  // namespace yw::netmon::udp

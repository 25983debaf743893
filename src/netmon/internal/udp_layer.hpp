// udp_layer.hpp: the QUIC transport's view of one bound UDP handle: segmentation offload,
// coalesced receive, ECN and packet information, set up on the handle and used by the
// socket's receive and send paths through plain non-blocking system calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>

#include "netmon/io_error.hpp"
#include "netmon/udp_types.hpp"

namespace yw::netmon::udp::internal {

class UdpLayer final {
 public:
  // Sets the layer's options on a bound handle: don't-fragment, packet information, ECN
  // reception and coalesced receive. Fails only when the handle refuses the basic ones.
  static std::expected<UdpLayer, IoError> create(int fd, bool v6);

  UdpLayer(UdpLayer&& other) noexcept;
  UdpLayer& operator=(UdpLayer&&) = delete;

  std::size_t max_transmit_segments() const { return max_segments_.load(std::memory_order_relaxed); }
  static constexpr std::size_t kReceiveSegments = 64;
  bool may_fragment() const { return may_fragment_; }

  // One transmit, whole: a segment size asks the kernel to split it. A handle or device that
  // cannot offload (EIO) switches this layer to one segment per call and sends it that way.
  std::expected<void, IoError> send(int fd, const Transmit& transmit);
  // As many datagram groups as arrive, one per buffer, without waiting.
  std::expected<std::size_t, IoError> recv(int fd, std::span<std::span<std::uint8_t>> buffers,
                                           std::span<RecvMeta> metas);

  // For tests: the next offloaded send system call fails with `code` (a device that cannot
  // offload answers EIO).
  void inject_offload_error(int code) { injected_offload_.store(code, std::memory_order_relaxed); }

  // Records a send failure at debug level at most once a minute.
  void log_send_error(const IoError& error);

 private:
  UdpLayer(bool v6, std::size_t max_segments, bool may_fragment, bool gro)
      : v6_(v6), max_segments_(max_segments), may_fragment_(may_fragment), gro_(gro) {}
  std::expected<void, IoError> send_one(int fd, const Transmit& transmit, std::span<const std::uint8_t> contents,
                                        std::size_t segment);

  bool v6_;
  std::atomic<std::size_t> max_segments_;
  std::atomic<int> injected_offload_{0};
  bool may_fragment_;
  bool gro_;
  std::mutex log_lock_;
  std::chrono::steady_clock::time_point last_log_{};
  bool logged_ = false;
};

// Whether this system accepts segmentation offload on a UDP socket; probed once per process.
std::size_t probe_max_segments();

}  // namespace yw::netmon::udp::internal

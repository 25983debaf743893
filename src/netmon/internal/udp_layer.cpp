/*
 * Sends and receives UDP datagrams on a socket the caller passes in, letting the kernel batch them
 * where it can. create sets the socket options the rest builds on, and v6_ then decides which
 * control messages are sent. send makes either one offloaded send_one call or one call per
 * segment, and an EIO switches the layer to the second way by setting max_segments_ to 1. recv
 * takes several messages at once and turns the control messages that create asked for into
 * RecvMeta fields. Both directions use MSG_DONTWAIT, so a socket that is not ready comes back as
 * an error instead of blocking.
 */
#include "netmon/internal/udp_layer.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.hpp"

#ifndef UDP_SEGMENT
// System headers may lack these names even where the running kernel knows the options; whether
// they work is found out at run time.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace yw::netmon::udp::internal {

namespace {

constexpr std::string_view kTarget = "netmon::udp";
// The kernel's own ceiling on segments per offloaded send.
constexpr std::size_t kKernelMaxSegments = 64;
// Must hold the largest set of control messages. On 64-bit Linux an IPv6 receive can take 24 bytes
// for the traffic class, 40 for the packet info, 24 for UDP_GRO and 32 for the timestamp, 120 in
// all; an IPv6 send needs at most 88. Enabling another option means redoing this sum.
constexpr std::size_t kControlSpace = 160;

bool set_int(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Tries the option on a temporary socket. Any failure, even to open the socket, counts as no
// offload, so the result is 1 or 64.
std::size_t probe() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return 1;
  bool ok = set_int(fd, SOL_UDP, UDP_SEGMENT, 1200);
  close(fd);
  return ok ? kKernelMaxSegments : 1;
}

// ECN is the low two bits of the byte and the rest is DSCP: 0xBA gives 2.
Ecn ecn_from_tos(int tos) { return static_cast<Ecn>(tos & 0x3); }

}  // namespace

std::size_t probe_max_segments() {
  // A static local is initialized once, even with several threads, so the process probes a single
  // time.
  static const std::size_t segments = probe();
  return segments;
}

std::expected<UdpLayer, IoError> UdpLayer::create(int fd, bool v6) {
  bool df;
  if (v6) {
    df = set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
    // Without packet info recv could not fill in dst_ip, so this failure ends create. Failing to
    // get the don't-fragment, traffic class or GRO option is tolerated.
    if (!set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) return std::unexpected(IoError::from_errno(errno));
    set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
  } else {
    df = set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    if (!set_int(fd, IPPROTO_IP, IP_PKTINFO, 1)) return std::unexpected(IoError::from_errno(errno));
    set_int(fd, IPPROTO_IP, IP_RECVTOS, 1);
  }
  // With GRO on, one receive buffer may hold several datagrams, which the caller separates by
  // RecvMeta::stride.
  bool gro = set_int(fd, SOL_UDP, UDP_GRO, 1);
  // When a datagram arrived, not when a busy thread got to it: round trips are timed by it.
  set_int(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
  return UdpLayer(v6, probe_max_segments(), !df, gro);
}

// Atomics cannot be moved, so their values are loaded one by one; no other thread should be using
// the source meanwhile. The logging state is not carried over.
UdpLayer::UdpLayer(UdpLayer&& other) noexcept
    : v6_(other.v6_),
      max_segments_(other.max_segments_.load()),
      injected_offload_(other.injected_offload_.load()),
      may_fragment_(other.may_fragment_),
      gro_(other.gro_) {}

std::expected<void, IoError> UdpLayer::send_one(int fd, const Transmit& transmit,
                                                std::span<const std::uint8_t> contents, std::size_t segment) {
  sockaddr_storage to;
  unsigned to_len = transmit.destination.to_sockaddr(to);
  iovec iov{const_cast<std::uint8_t*>(contents.data()), contents.size()};
  // Zeroed because CMSG_NXTHDR may read the length field of the next header before it has been
  // written.
  alignas(cmsghdr) char control[kControlSpace] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // The full size is set first because the CMSG macros use it as their bound; it is cut to the
  // bytes used just before sending.
  msg.msg_controllen = sizeof control;
  std::size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  auto add = [&](int level, int type, const void* data, std::size_t n) {
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(n);
    std::memcpy(CMSG_DATA(c), data, n);
    used += CMSG_SPACE(n);
    c = CMSG_NXTHDR(&msg, c);
  };
  int tos = static_cast<int>(transmit.ecn);
  if (v6_) {
    add(IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  } else {
    add(IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  }
  // A source address of the other family than the socket is left out, and the kernel then picks
  // the source itself.
  if (transmit.source) {
    if (v6_ && !transmit.source->is_v4()) {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, transmit.source->bytes.data(), 16);
      add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    } else if (!v6_ && transmit.source->is_v4()) {
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst, transmit.source->bytes.data(), 4);
      add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    }
  }
  if (segment != 0 && contents.size() > segment) {
    // The option takes 16 bits, so a segment has to be below 65536.
    std::uint16_t size = static_cast<std::uint16_t>(segment);
    add(SOL_UDP, UDP_SEGMENT, &size, sizeof size);
  }
  msg.msg_controllen = used;
  for (;;) {
    if (sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> UdpLayer::send(int fd, const Transmit& transmit) {
  std::size_t segment = transmit.segment_size.value_or(0);
  if (segment == 0 || transmit.contents.size() <= segment) return send_one(fd, transmit, transmit.contents, 0);
  if (max_transmit_segments() > 1) {
    std::expected<void, IoError> sent;
    // A stored errno replaces one offloaded send. exchange clears it, so the next send reaches the
    // kernel again.
    if (injected_offload_.load(std::memory_order_relaxed) != 0) {
      sent = std::unexpected(IoError::from_errno(injected_offload_.exchange(0)));
    } else {
      sent = send_one(fd, transmit, transmit.contents, segment);
    }
    // Only EIO goes on to the loop below, which sends the whole contents again in pieces. Other
    // errors, such as EAGAIN, are returned and leave offload enabled.
    if (sent || sent.error().code != EIO) return sent;
    // The device cannot offload: from now on one datagram per call.
    max_segments_.store(1, std::memory_order_relaxed);
    log::debug(kTarget, "segmentation offload failed, sending one datagram at a time");
  }
  // With 3000 bytes and a segment of 1200 this sends 1200, 1200 and 600. An error ends the loop
  // with the earlier pieces already sent.
  for (std::size_t at = 0; at < transmit.contents.size(); at += segment) {
    auto part = transmit.contents.subspan(at, std::min(segment, transmit.contents.size() - at));
    if (auto sent = send_one(fd, transmit, part, 0); !sent) return sent;
  }
  return {};
}

std::expected<std::size_t, IoError> UdpLayer::recv(int fd, std::span<std::span<std::uint8_t>> buffers,
                                                   std::span<RecvMeta> metas) {
  std::size_t n = std::min(buffers.size(), metas.size());
  if (n == 0) return 0;
  struct Control {
    alignas(cmsghdr) char bytes[kControlSpace];
  };
  // Scratch space kept per thread: a receive allocates nothing once warm.
  thread_local std::vector<mmsghdr> messages;
  thread_local std::vector<iovec> iovs;
  thread_local std::vector<sockaddr_storage> from;
  thread_local std::vector<Control> controls;
  // The four vectors grow together and never shrink, so checking one of them is enough.
  if (messages.size() < n) {
    messages.resize(n);
    iovs.resize(n);
    from.resize(n);
    controls.resize(n);
  }
  // Filled in again for every call, because the kernel overwrites the name and control lengths and
  // the caller's buffers may differ.
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = {buffers[i].data(), buffers[i].size()};
    msghdr& m = messages[i].msg_hdr;
    m = {};
    m.msg_name = &from[i];
    m.msg_namelen = sizeof(sockaddr_storage);
    m.msg_iov = &iovs[i];
    m.msg_iovlen = 1;
    m.msg_control = controls[i].bytes;
    m.msg_controllen = kControlSpace;
  }
  int got;
  do {
    got = recvmmsg(fd, messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(IoError::from_errno(errno));
  for (int i = 0; i < got; ++i) {
    msghdr& m = messages[i].msg_hdr;
    RecvMeta meta;
    if (auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from[i]), m.msg_namelen))
      meta.addr = *addr;
    meta.len = messages[i].msg_len;
    // Without a UDP_GRO message the buffer holds one datagram. With one, a length of 3000 and a
    // stride of 1200 mean datagrams of 1200, 1200 and 600 bytes.
    meta.stride = meta.len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int stride = 0;
        std::memcpy(&stride, CMSG_DATA(c), sizeof stride);
        meta.stride = static_cast<std::size_t>(stride);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        IpAddr dst;
        // ipi_addr is the destination from the packet's header, whereas send_one sets the source
        // through ipi_spec_dst.
        std::memcpy(dst.bytes.data(), &info.ipi_addr, 4);
        meta.dst_ip = dst;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &info.ipi6_addr, 16);
        meta.dst_ip = IpAddr::v6(bytes);
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at;
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        // The kernel stamps with the real-time clock, hence system_clock; it cannot be compared
        // with steady_clock times.
        meta.arrived = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
      } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
                 (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
        // IP_TOS arrives as one byte, IPV6_TCLASS as an int.
        int tos = c->cmsg_len >= CMSG_LEN(sizeof(int)) ? *reinterpret_cast<int*>(CMSG_DATA(c))
                                                        : *reinterpret_cast<std::uint8_t*>(CMSG_DATA(c));
        meta.ecn = ecn_from_tos(tos);
      }
    }
    metas[i] = meta;
  }
  return static_cast<std::size_t>(got);
}

// Writes at most one line per 60 seconds for this layer and drops the errors in between. logged_
// lets the first one through, and the lock keeps two threads from both passing the check.
void UdpLayer::log_send_error(const IoError& error) {
  std::lock_guard guard(log_lock_);
  auto now = std::chrono::steady_clock::now();
  if (logged_ && now - last_log_ < std::chrono::seconds(60)) return;
  logged_ = true;
  last_log_ = now;
  log::debug(kTarget, fmt::format("sendmsg error: {}", error.message));
}

}  // namespace yw::netmon::udp::internal

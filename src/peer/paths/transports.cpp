/*
 * Carries the path layer's datagrams to and from the network over IP sockets and pluggable other
 * transports. Binding builds each address family's list, sorts it by prefix length and only then
 * records the configs and default index that sending looks up, so these stay parallel and must not
 * be reordered afterwards. A send branches on the destination's kind: IP destinations pick one
 * socket through the sender rules, others are offered to the remaining transports in turn.
 * Received buffers go through a separate accounting step that updates the metrics and replaces
 * relay and custom sources by mapped addresses.
 */
#include "peer/paths/transports.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/log.hpp"
#include "netmon/udp_socket.hpp"

namespace yw::peer::transports {
namespace {
constexpr std::string_view kTarget = "yw_peer::socket::transports";
constexpr std::string_view kIpTarget = "yw_peer::socket::transports::ip";
constexpr std::string_view kRecvTarget = "yw_peer::socket";

bool is_unspecified(const netmon::IpAddr& ip) {
  // An IPv4 address is judged by its first four bytes alone, whatever the rest of the array holds.
  std::size_t width = ip.is_v4() ? 4 : 16;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + width, [](std::uint8_t b) { return b == 0; });
}

// Whether `ip` lies in the network of `net` with `prefix` bits.
bool in_network(const netmon::IpAddr& net, std::uint8_t prefix, const netmon::IpAddr& ip) {
  // The width comes from `net` only, so the caller must have checked that both addresses are of
  // one family.
  std::size_t width = net.is_v4() ? 4 : 16;
  // A prefix longer than the address is clamped, so 40 on IPv4 compares all 32 bits. A prefix of 0
  // leaves each mask at zero and matches everything.
  std::size_t bits = std::min<std::size_t>(prefix, width * 8);
  for (std::size_t i = 0; i < width; ++i) {
    std::size_t take = bits >= 8 ? 8 : bits;
    bits -= take;
    // The cast cuts the shifted value back to one byte. With prefix 12 the first byte takes 8 bits
    // (mask 0xff), the second 4 (0xff << 4, cut to 0xf0) and the others none.
    auto mask = static_cast<std::uint8_t>(take == 0 ? 0 : 0xff << (8 - take));
    if ((net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

// Matches fe80::/10: the second byte counts with its top two bits only, so fe80 through febf
// qualify.
bool is_link_local_v6(const netmon::IpAddr& ip) { return !ip.is_v4() && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80; }

// A full table whose entries are all in use has no mapped address for a new source: QUIC
// would otherwise take the datagram as from the unset address.
void drop_unmapped(netmon::udp::RecvMeta& m, const Addr& source) {
  log::debug(kRecvTarget, "dropping received datagram: no mapped address for its source",
             {{"src", to_string(source)}, {"len", std::to_string(m.len)}});
  // Only the length is cleared. The byte counters were raised before this call, so they include
  // the dropped datagram.
  m.len = 0;
}
}  // namespace

bool is_valid_send_addr(const IpConfig& config, const std::optional<netmon::IpAddr>& local, const netmon::SocketAddr& remote) {
  // A given source decides alone and the remote is not looked at: the config must be bound to
  // exactly that address or to the unspecified one of the same family.
  if (local) {
    if (local->is_v4() != config.ip.is_v4()) return false;
    return config.ip == *local || is_unspecified(config.ip);
  }
  if (remote.ip.is_v4() != config.ip.is_v4()) return false;
  if (in_network(config.ip, config.prefix_len, remote.ip)) return true;
  // A link-local remote lies outside a config's global prefix but is still reachable on its
  // interface, hence the scope comparison: fe80::1 with scope 7 fits a 2001:db8::/32 config of
  // scope 7, not one of scope 8.
  return !remote.ip.is_v4() && is_link_local_v6(remote.ip) && remote.scope_id == config.scope_id;
}

std::optional<std::size_t> choose_ip_sender(const std::vector<IpConfig>& family, std::optional<std::size_t> default_index,
                                            const netmon::SocketAddr& remote, const std::optional<netmon::IpAddr>& local) {
  // The first match wins, which is the most specific one only because the list is sorted longest
  // prefix first.
  for (std::size_t i = 0; i < family.size(); ++i)
    if (is_valid_send_addr(family[i], local, remote)) return i;
  if (!default_index || *default_index >= family.size()) return std::nullopt;
  const IpConfig& d = family[*default_index];
  // The family wanted follows the source when there is one, otherwise the remote.
  bool want_v4 = local ? local->is_v4() : remote.ip.is_v4();
  // The index alone is not enough: the entry it names must also carry the default flag.
  if (d.ip.is_v4() == want_v4 && d.is_default) return default_index;
  return std::nullopt;
}

std::expected<netmon::SocketAddr, netmon::IoError> quic_local_addr(const std::vector<netmon::SocketAddr>& ip_local,
                                                                   bool has_other_transports) {
  // Two passes rather than one, so an IPv6 address wins even when it stands behind an IPv4 one in
  // the list.
  for (auto& a : ip_local)
    if (!a.ip.is_v4()) return a;
  for (auto& a : ip_local)
    if (a.ip.is_v4()) return to_v6_form(a);
  if (has_other_transports) {
    std::array<std::uint8_t, 16> b = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return netmon::SocketAddr{netmon::IpAddr::v6(b), kMappedAddrPort, 0, 0};
  }
  return std::unexpected(netmon::IoError::other("no valid address available"));
}

// Both spans run in parallel: `sources` needs at least as many entries as `metas`. The metas are
// changed in place.
std::size_t process_datagrams(std::span<netmon::udp::RecvMeta> metas, std::span<const Addr> sources, MappedAddrs& mapped,
                              PathLayerMetrics& metrics) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    auto& m = metas[i];
    const Addr& source = sources[i];
    std::size_t count = 1;
    if (m.stride != 0) {
      // Rounds up, as the last datagram may be shorter than the stride: 3000 bytes at stride 1200
      // are two full ones and a rest of 600, so 3.
      count = m.len / m.stride + (m.len % m.stride != 0 ? 1 : 0);
    } else if (m.len != 0) {
      log::warn(kRecvTarget, "received datagram with stride=0 but len>0",
                {{"src", to_string(source)}, {"len", std::to_string(m.len)}});
      // Without a stride the data cannot be split into datagrams, so the buffer is emptied. It
      // still counts as one datagram, but adds no bytes below.
      m.len = 0;
    }
    metrics.recv_datagrams.add(count);
    total += count;
    // Holds only for several datagrams in one buffer. A stride of 0 never gets here, since its
    // length is 0 by now.
    if (m.len > m.stride) {
      if (log::enabled(log::Level::kTrace, kRecvTarget))
        log::trace(kRecvTarget, "GRO datagram received",
                   {{"src", to_string(source)}, {"len", std::to_string(m.len)}, {"stride", std::to_string(m.stride)},
                    {"datagram_count", std::to_string(count)}});
      metrics.recv_gro_datagrams.inc();
    } else if (log::enabled(log::Level::kTrace, kRecvTarget)) {
      log::trace(kRecvTarget, "datagram received", {{"src", to_string(source)}, {"len", std::to_string(m.len)}});
    }
    // The source's kind picks the byte counter. For IP sources the meta's address stays as
    // received.
    if (auto* ip = std::get_if<IpPath>(&source)) {
      (ip->remote.ip.is_v4() ? metrics.recv_data_ipv4 : metrics.recv_data_ipv6).add(m.len);
    } else if (auto* relay = std::get_if<RelayPath>(&source)) {
      metrics.recv_data_relay.add(m.len);
      if (auto a = mapped.relay_addrs.get_or_create(RelayKey{relay->url, relay->endpoint_id})) m.addr = a->socket_addr();
      else drop_unmapped(m, source);
    } else if (auto* custom = std::get_if<CustomPath>(&source)) {
      metrics.recv_data_custom.add(m.len);
      if (auto a = mapped.custom_addrs.get_or_create(custom->remote)) m.addr = a->socket_addr();
      else drop_unmapped(m, source);
      // The local side is optional: when it gets no mapped address, `dst_ip` keeps its value and
      // the datagram is still delivered.
      if (custom->local)
        if (auto l = mapped.custom_addrs.get_or_create(*custom->local)) m.dst_ip = l->ip();
    }
  }
  return total;
}

std::expected<std::shared_ptr<Transports>, netmon::IoError> Transports::bind(const boost::asio::any_io_executor& io,
                                                                             const std::vector<IpConfig>& configs,
                                                                             std::vector<std::shared_ptr<Transport>> others,
                                                                             std::shared_ptr<PathLayerMetrics> metrics) {
  // The constructor is private, so make_shared cannot be used here.
  auto out = std::shared_ptr<Transports>(new Transports());
  out->others_ = std::move(others);
  out->metrics_ = std::move(metrics);
  bool default_v4 = false, default_v6 = false;
  for (auto& c : configs) {
    netmon::SocketAddr addr{c.ip, c.port, 0, c.ip.is_v4() ? 0 : c.scope_id};
    log::debug(kIpTarget, "binding", {{"addr", addr.to_string()}});
    auto bound = netmon::udp::UdpSocket::bind(io, io, addr);
    // Folds a failed bind and a failed address query into one result, so both are handled the same
    // way below.
    std::expected<netmon::SocketAddr, netmon::IoError> local = bound ? (*bound)->local_addr() : std::unexpected(bound.error());
    if (!local) {
      log::debug(kIpTarget, "failed to bind: " + local.error().message, {{"addr", addr.to_string()}});
      if (c.is_required) return std::unexpected(local.error());
      log::info(kIpTarget, "ignoring non required bind failure: " + local.error().message);
      continue;
    }
    log::debug(kIpTarget, "successfully bound", {{"addr", addr.to_string()}, {"local_addr", local->to_string()}});
    // Reached only after a successful bind, so an optional default that failed to bind does not
    // block a later default of its family. A second bound default fails the whole call, even when
    // it is optional.
    bool& seen_default = c.ip.is_v4() ? default_v4 : default_v6;
    if (c.is_default) {
      if (seen_default)
        return std::unexpected(netmon::IoError::other(c.ip.is_v4() ? "can only have a single IPv4 default transport"
                                                                    : "can only have a single IPv6 default transport"));
      seen_default = true;
    }
    auto t = std::make_shared<IpTransport>();
    t->config = c;
    t->socket = *bound;
    t->local_addr.set(*local);
    (c.ip.is_v4() ? out->v4_ : out->v6_).push_back(std::move(t));
  }
  for (auto* list : {&out->v4_, &out->v6_}) {
    // Stable, so entries with equal prefix lengths keep their configured order.
    std::stable_sort(list->begin(), list->end(),
                     [](const auto& a, const auto& b) { return a->config.prefix_len > b->config.prefix_len; });
  }
  // Must run after the sort: the default index is a position in the sorted list, and the config
  // copies must line up with the sockets, because the index chosen from one is used on the other.
  auto fill = [](const std::vector<std::shared_ptr<IpTransport>>& list, std::vector<IpConfig>& configs_out,
                 std::optional<std::size_t>& default_out) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      configs_out.push_back(list[i]->config);
      if (list[i]->config.is_default && !default_out) default_out = i;
    }
  };
  fill(out->v4_, out->v4_configs_, out->default_v4_);
  fill(out->v6_, out->v6_configs_, out->default_v6_);
  return out;
}

Task<SendResult> Transports::send_ip(const IpPath& to, const Transmit& transmit, netmon::IoError* cause) {
  // An IPv4-mapped IPv6 destination becomes plain IPv4 here, before the family is chosen, so it
  // goes out through an IPv4 socket.
  auto remote = canonical_addr(to.remote);
  remote.scope_id = to.remote.ip.is_v4() ? 0 : to.remote.scope_id;
  bool v4 = remote.ip.is_v4();
  auto index = choose_ip_sender(v4 ? v4_configs_ : v6_configs_, v4 ? default_v4_ : default_v6_, remote, to.local);
  if (!index) co_return SendResult::kNoTransport;
  auto& t = (v4 ? v4_ : v6_)[*index];
  netmon::udp::Transmit out{remote, transmit.contents, transmit.segment_size, transmit.ecn, to.local};
  auto sent = co_await t->socket->send(out);
  // On failure nothing is counted. On success the full payload is added once, however many
  // segments it was split into.
  if (!sent) {
    if (cause) *cause = sent.error();
    co_return SendResult::kFailed;
  }
  (v4 ? metrics_->send_ipv4 : metrics_->send_ipv6).add(transmit.contents.size());
  co_return SendResult::kSent;
}

// A coroutine holding references: the destination, the transmit with the bytes it spans, and
// `cause` must outlive the awaited send.
Task<SendResult> Transports::send(const Addr& to, const Transmit& transmit, netmon::IoError* cause) {
  SendResult result = SendResult::kNoTransport;
  if (auto* ip = std::get_if<IpPath>(&to)) {
    result = co_await send_ip(*ip, transmit, cause);
  } else {
    bool pending = false;
    for (auto& t : others_) {
      auto r = t->try_send(to, transmit);
      // Not this transport's address, so the next one is asked.
      if (r == SendResult::kNoTransport) continue;
      if (r == SendResult::kPending) {
        // A busy transport does not end the search, as a later one may take the transmit. The
        // first one that sends or fails does end it.
        pending = true;
        continue;
      }
      result = r;
      if (r == SendResult::kFailed && cause) *cause = t->send_failure();
      break;
    }
    // Busy is reported only when no transport gave a final answer, so the caller can tell "not
    // now" from "nowhere".
    if (result == SendResult::kNoTransport && pending) result = SendResult::kPending;
  }
  if (result == SendResult::kNoTransport && log::enabled(log::Level::kTrace, kTarget))
    log::trace(kTarget, "no valid transport available", {{"network_path", to_string(to)}});
  co_return result;
}

std::string to_string(const std::vector<Addr>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) out += (i ? ", " : "") + to_string(addrs[i]);
  return out + "]";
}

std::string instant_text(std::chrono::steady_clock::time_point at) {
  auto since = at.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The remainder after whole seconds: 12.5 s gives secs 12 and nanos 500000000.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return "Instant { secs: " + std::to_string(secs.count()) + ", nanos: " + std::to_string(nanos.count()) + " }";
}

// The smallest limit of all transports applies, as one transmit may go through whichever fits:
// limits of 64 and 10 give 10. Transports without a limit are passed over, and the result is at
// least 1.
std::size_t Transports::max_transmit_segments() const {
  std::optional<std::size_t> n;
  for (auto* list : {&v4_, &v6_})
    for (auto& t : *list) n = std::min(n.value_or(SIZE_MAX), t->socket->max_transmit_segments());
  for (auto& t : others_)
    if (auto m = t->max_transmit_segments()) n = std::min(n.value_or(SIZE_MAX), *m);
  return std::max<std::size_t>(n.value_or(1), 1);
}

std::vector<netmon::SocketAddr> Transports::ip_local_addrs() const {
  std::vector<netmon::SocketAddr> out;
  for (auto* list : {&v4_, &v6_})
    for (auto& t : *list) out.push_back(t->local_addr.get());
  return out;
}

std::expected<netmon::SocketAddr, netmon::IoError> Transports::quic_local_addr() const {
  // The qualified name is needed, because the member of the same name hides the free function.
  return transports::quic_local_addr(ip_local_addrs(), !others_.empty());
}

std::vector<Addr> Transports::local_addrs() const {
  std::vector<Addr> out;
  for (auto& a : ip_local_addrs()) out.emplace_back(IpPath{a, std::nullopt});
  for (auto& t : others_)
    for (auto& a : t->local_addrs().get()) out.push_back(a);
  return out;
}

std::expected<void, netmon::IoError> Transports::rebind() {
  // Starts as success. Each failure overwrites the one before, and the loop goes on so that one
  // bad socket does not keep the others from being rebound.
  std::expected<void, netmon::IoError> result;
  for (auto* list : {&v4_, &v6_}) {
    for (auto& t : *list) {
      auto old = t->local_addr.get();
      auto r = t->socket->rebind();
      std::expected<netmon::SocketAddr, netmon::IoError> now = r ? t->socket->local_addr() : std::unexpected(r.error());
      if (!now) {
        log::warn(kTarget, "failed to rebind " + now.error().message);
        result = std::unexpected(now.error());
        // The failed transport keeps its former local address in the watchable.
        continue;
      }
      // Set only on a real change, so a rebind that lands on the same address leaves the watchable
      // alone.
      if (!(t->local_addr.get() == *now)) t->local_addr.set(*now);
      log::trace(kTarget, "rebound from " + old.to_string() + " to " + now->to_string());
    }
  }
  // Runs even when some sockets failed, and only after all of them were tried.
  for (auto& t : others_) t->on_rebind();
  return result;
}

// Closes the IP sockets one after another, each awaited before the next; the object must stay
// alive until this finishes.
Task<void> Transports::close() {
  for (auto* list : {&v4_, &v6_})
    for (auto& t : *list) co_await t->socket->close();
}

}  // namespace yw::peer::transports

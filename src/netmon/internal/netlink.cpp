/*
 * Reads links, addresses and routes from the kernel over NETLINK_ROUTE sockets and turns them into
 * adapter records and default routes. dump sends one request on a fresh socket and copies out the
 * messages of the answer, which body_of and attributes then take apart. list_adapters makes the
 * records from the links first, because addresses and gateways are attached to them by interface
 * index. The dumps are separate, so the system may change between them, and an index not found
 * among the links is skipped. A failed link or address dump fails list_adapters, whereas a failed
 * route dump only leaves the gateways empty.
 */
#include "netmon/internal/netlink.hpp"

#include <net/if.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace yw::netmon::internal {

namespace {

// One dump request and every message of its answer.
std::expected<std::vector<std::vector<char>>, IoError> dump(int type, unsigned char family) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // Closes the socket on every return below. The returned error is built before this destructor
  // runs, so close cannot disturb the errno it was made from.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = static_cast<unsigned short>(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  if (send(fd, &request, sizeof request, 0) < 0) return std::unexpected(IoError::from_errno(errno));
  std::vector<std::vector<char>> messages;
  // One recv takes one datagram, which may hold many messages; whatever did not fit in the buffer
  // would be cut off.
  std::vector<char> buffer(1 << 16);
  // A dump may span several datagrams, so reading goes on until NLMSG_DONE or an error.
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // NLMSG_NEXT also lowers n by the aligned length of the message, so NLMSG_OK checks against
    // the bytes that remain.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return messages;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negated errno here: -13 becomes 13, EACCES.
        return std::unexpected(IoError::from_errno(-e->error));
      }
      const char* start = reinterpret_cast<const char*>(h);
      // Copied out because the next recv overwrites the buffer.
      messages.emplace_back(start, start + h->nlmsg_len);
    }
  }
}

// The cast is unchecked, so callers compare nlmsg_type before trusting the body. The pointer leads
// into the message and is valid only as long as that vector is.
template <class Body>
const Body* body_of(const std::vector<char>& message) {
  return static_cast<const Body*>(NLMSG_DATA(reinterpret_cast<const nlmsghdr*>(message.data())));
}

// Calls `each(type, data, length)` for every attribute after the body.
template <class Body, class Each>
void attributes(const std::vector<char>& message, Each each) {
  const auto* h = reinterpret_cast<const nlmsghdr*>(message.data());
  // What remains after the header and body. For ifaddrmsg, NLMSG_LENGTH(8) is 24, so a message of
  // 32 bytes has 8 bytes of attributes.
  int length = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(Body)));
  const auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(Body)));
  for (; length > 0 && RTA_OK(a, length); a = RTA_NEXT(a, length))
    each(a->rta_type, static_cast<const std::uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a));
}

// The flag bits follow the link's type, as the bits of the adapter list do.
std::uint32_t flags_for(unsigned short type, unsigned link_flags) {
  std::uint32_t flags = 0;
  // Up when enabled and running: loopback reports its operational state as unknown.
  if ((link_flags & IFF_UP) && (link_flags & IFF_RUNNING)) flags |= interfaces::kFlagUp;
  switch (type) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE802_TR:
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
    case ARPHRD_IEEE1394:
      flags |= interfaces::kFlagBroadcast | interfaces::kFlagMulticast;
      break;
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:  // tun devices
      flags |= interfaces::kFlagPointToPoint | interfaces::kFlagMulticast;
      break;
    case ARPHRD_LOOPBACK:
      flags |= interfaces::kFlagLoopback | interfaces::kFlagMulticast;
      break;
    case ARPHRD_ATM:
      flags |= interfaces::kFlagBroadcast | interfaces::kFlagPointToPoint | interfaces::kFlagMulticast;
      break;
    // A type not listed above keeps at most the up bit.
    default:
      break;
  }
  return flags;
}

std::string valid_name(const std::uint8_t* data, std::size_t n) {
  // Stops at the first NUL or after n bytes, whichever comes first, so the terminator in the
  // attribute does not end up in the name.
  std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), n));
  // Keep the text valid: anything but printable ASCII becomes U+FFFD.
  std::string out;
  // Works byte by byte, so one two-byte UTF-8 character turns into two replacement characters.
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) out += c;
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace

std::expected<std::vector<interfaces::AdapterRecord>, IoError> list_adapters() {
  auto links = dump(RTM_GETLINK, AF_UNSPEC);
  if (!links) return std::unexpected(links.error());
  std::vector<interfaces::AdapterRecord> adapters;
  // Holds positions rather than pointers, because push_back may move the records while the links
  // are still being read.
  std::map<int, std::size_t> by_index;
  for (const auto& message : *links) {
    if (reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_type != RTM_NEWLINK) continue;
    const auto* info = body_of<ifinfomsg>(message);
    interfaces::AdapterRecord record;
    record.index = static_cast<std::uint32_t>(info->ifi_index);
    record.flags = flags_for(info->ifi_type, info->ifi_flags);
    attributes<ifinfomsg>(message, [&](unsigned short type, const std::uint8_t* data, std::size_t n) {
      if (type == IFLA_IFNAME) record.name = valid_name(data, n);
      // Hardware addresses of other lengths, such as the 4 bytes of an IPv4 tunnel, leave mac
      // empty.
      if (type == IFLA_ADDRESS && n == 6) {
        std::array<std::uint8_t, 6> mac;
        std::copy_n(data, 6, mac.begin());
        record.mac = mac;
      }
    });
    // The size before push_back is the position the record is about to take.
    by_index[info->ifi_index] = adapters.size();
    adapters.push_back(std::move(record));
  }
  auto addresses = dump(RTM_GETADDR, AF_UNSPEC);
  if (!addresses) return std::unexpected(addresses.error());
  for (const auto& message : *addresses) {
    if (reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_type != RTM_NEWADDR) continue;
    const auto* info = body_of<ifaddrmsg>(message);
    auto it = by_index.find(static_cast<int>(info->ifa_index));
    if (it == by_index.end()) continue;
    // The reference stays valid because adapters no longer grows from here on.
    interfaces::AdapterRecord& record = adapters[it->second];
    std::optional<IpAddr> address, local;
    // The header field has 8 bits. An IFA_FLAGS attribute, where present, replaces it with the
    // full 32-bit value.
    std::uint32_t flags = info->ifa_flags;
    attributes<ifaddrmsg>(message, [&](unsigned short type, const std::uint8_t* data, std::size_t n) {
      if (type == IFA_FLAGS && n == 4) {
        std::memcpy(&flags, data, 4);
        return;
      }
      if (type != IFA_ADDRESS && type != IFA_LOCAL) return;
      IpAddr ip;
      // The payload length must fit the family, or the attribute is ignored. This branch sets no
      // family and relies on a new IpAddr being IPv4.
      if (info->ifa_family == AF_INET && n == 4) {
        std::copy_n(data, 4, ip.bytes.begin());
      } else if (info->ifa_family == AF_INET6 && n == 16) {
        ip.family = IpAddr::Family::kV6;
        std::copy_n(data, 16, ip.bytes.begin());
      } else {
        return;
      }
      (type == IFA_ADDRESS ? address : local) = ip;
    });
    // On a point-to-point link IFA_ADDRESS is the other end; IFA_LOCAL is ours.
    std::optional<IpAddr> own = local ? local : address;
    if (!own) continue;
    if (info->ifa_family == AF_INET) {
      if (info->ifa_prefixlen <= 32) record.ipv4.push_back({*own, info->ifa_prefixlen});
    } else if (info->ifa_family == AF_INET6 && info->ifa_prefixlen <= 128) {
      // The address, scope id and flags are pushed in the same branch, after the prefix check, so
      // the three vectors keep matching indexes.
      record.ipv6.push_back({*own, info->ifa_prefixlen});
      // A link-local address is scoped to its interface.
      record.ipv6_scope_ids.push_back(info->ifa_scope == RT_SCOPE_LINK ? info->ifa_index : 0);
      interfaces::Ipv6AddrFlags f;
      f.deprecated = flags & IFA_F_DEPRECATED;
      // This bit is shared with IFA_F_SECONDARY, its meaning for IPv4; only IPv6 addresses reach
      // this line.
      f.temporary = flags & IFA_F_TEMPORARY;
      f.tentative = flags & IFA_F_TENTATIVE;
      f.duplicated = flags & IFA_F_DADFAILED;
      f.permanent = flags & IFA_F_PERMANENT;
      record.ipv6_flags.push_back(f);
    }
  }
  // An adapter with two default routes gets two gateways, and a route without a gateway adds none.
  if (auto routes = list_default_routes())
    for (const DefaultRoute& route : *routes) {
      auto it = by_index.find(static_cast<int>(route.oif));
      if (it != by_index.end() && route.gateway) adapters[it->second].gateways.push_back(*route.gateway);
    }
  return adapters;
}

std::expected<std::vector<DefaultRoute>, IoError> list_default_routes() {
  std::vector<DefaultRoute> routes;
  for (unsigned char family : {static_cast<unsigned char>(AF_INET), static_cast<unsigned char>(AF_INET6)}) {
    auto messages = dump(RTM_GETROUTE, family);
    if (!messages) return std::unexpected(messages.error());
    for (const auto& message : *messages) {
      if (reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* info = body_of<rtmsg>(message);
      if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) continue;
      // rtm_table is only 8 bits wide; a table number such as 1000 arrives in RTA_TABLE, which
      // then overrides it.
      std::uint32_t table = info->rtm_table;
      DefaultRoute route;
      route.family = family == AF_INET ? IpAddr::Family::kV4 : IpAddr::Family::kV6;
      attributes<rtmsg>(message, [&](unsigned short type, const std::uint8_t* data, std::size_t n) {
        if (type == RTA_TABLE && n == 4) std::memcpy(&table, data, 4);
        if (type == RTA_OIF && n == 4) std::memcpy(&route.oif, data, 4);
        // The payload length decides the family of the gateway: 4 bytes for IPv4, 16 for IPv6.
        if (type == RTA_GATEWAY && (n == 4 || n == 16)) {
          IpAddr gw;
          if (n == 16) gw.family = IpAddr::Family::kV6;
          std::copy_n(data, n, gw.bytes.begin());
          route.gateway = gw;
        }
        if (type == RTA_MULTIPATH && route.oif == 0 && n >= sizeof(rtnexthop)) {
          // A route over several hops: the first hop names the interface.
          const auto* hop = reinterpret_cast<const rtnexthop*>(data);
          route.oif = static_cast<std::uint32_t>(hop->rtnh_ifindex);
        }
      });
      // Tested after the attributes, since they may replace the table and supply the interface.
      if (table != RT_TABLE_MAIN || route.oif == 0) continue;
      routes.push_back(route);
    }
  }
  return routes;
}

}  // namespace yw::netmon::internal

// dns_resolver.hpp: the peer stack's DNS resolver over c-ares. Its name servers and per-query
// limits can be set, so tests point it at a server of their own; every query runs on its own
// c-ares channel, so queries share nothing and a dropped query leaves nothing behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/http_client.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/error.hpp"

namespace yw::peer {

struct DnsResolverOptions {
  std::vector<netmon::SocketAddr> servers;       // empty: the system's configuration
  std::chrono::milliseconds query_timeout{0};    // per try; zero: the library's default
  int tries = 0;                                 // zero: the library's default
};

// One TXT record of an answer: its owner name (absolute, with the trailing dot) and strings.
struct TxtRecord {
  std::string name;
  std::vector<std::string> strings;
};

class DnsResolver final {
 public:
  explicit DnsResolver(DnsResolverOptions options = {});

  // The TXT records that answer `name`; a failure is the resolver's error ("ResolveError").
  Task<std::expected<std::vector<TxtRecord>, ExternalError>> lookup_txt(std::string name) const;
  // The IPv4 and IPv6 addresses of `host` (hosts file first, then DNS).
  Task<std::expected<std::vector<netmon::IpAddr>, ExternalError>> lookup_ip(std::string host) const;

  const DnsResolverOptions& options() const { return options_; }
  std::string debug() const;

 private:
  DnsResolverOptions options_;
};

// The start delays of a staggered lookup's seven attempts, counted from its start.
inline constexpr std::chrono::milliseconds kStaggerDelays[] = {
    std::chrono::milliseconds(0),    std::chrono::milliseconds(200),  std::chrono::milliseconds(300),
    std::chrono::milliseconds(600),  std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(3000)};

// Runs `attempt` once per delay, concurrently; the first success wins and every other attempt
// is cancelled, and over before the lookup returns. When all fail, the error lists their errors
// in the order they failed. With a `limit`, an attempt that takes longer fails with a time-out
// error.
template <class T>
using DnsAttempt = std::function<Task<std::expected<T, ExternalError>>()>;

Task<std::expected<std::vector<TxtRecord>, StaggeredError>> staggered_txt(
    DnsAttempt<std::vector<TxtRecord>> attempt, std::chrono::milliseconds limit = {});
Task<std::expected<std::vector<netmon::IpAddr>, StaggeredError>> staggered_ip(
    DnsAttempt<std::vector<netmon::IpAddr>> attempt, std::chrono::milliseconds limit = {});

// The host lookup of the HTTP clients: both families, staggered, 3 seconds per attempt.
Task<std::expected<std::vector<netmon::IpAddr>, StaggeredError>> lookup_host_staggered(
    std::shared_ptr<const DnsResolver> resolver, std::string host);

// The same as the HTTP client's host lookup: its names go through the peer stack's resolver.
HostLookup staggered_host_lookup(std::shared_ptr<const DnsResolver> resolver);

}  // namespace yw::peer

/*
 * Picks the direct or relay entries out of an address's variant list, in list order, and lets a
 * caller wait for the endpoint's own address to change by comparing the epoch it last returned
 * with the current one.
 */
#include "peer/endpoint_address.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async_wake.hpp"

namespace yw::peer {

using namespace boost::asio::experimental::awaitable_operators;

std::vector<netmon::SocketAddr> EndpointAddress::ip_addrs() const {
  std::vector<netmon::SocketAddr> out;
  for (auto& a : addrs)
    if (auto* ip = std::get_if<netmon::SocketAddr>(&a)) out.push_back(*ip);
  return out;
}

std::optional<RelayUrl> EndpointAddress::first_relay() const {
  for (auto& a : addrs)
    if (auto* url = std::get_if<RelayUrl>(&a)) return *url;
  return std::nullopt;
}

AddrWatcher::AddrWatcher(Watchable<EndpointAddress> value, CancelToken closing)
    : value_(std::move(value)), closing_(std::move(closing)), seen_(value_.epoch()) {}

EndpointAddress AddrWatcher::get() const { return value_.get(); }

Task<std::optional<EndpointAddress>> AddrWatcher::updated() {
  for (;;) {
    // Tested before the epoch on each pass, so closing wins over a change not yet returned.
    if (closing_.is_cancelled()) co_return std::nullopt;
    auto [value, epoch] = value_.get_with_epoch();
    if (epoch != seen_) {
      seen_ = epoch;
      co_return value;
    }
    co_await (changed(value_, epoch) || cancelled(closing_));
  }
}

}  // namespace yw::peer

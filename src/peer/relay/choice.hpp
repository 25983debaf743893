// choice.hpp: which relay this computer uses for the phone link, and the watchdog's record of
// relay outages. YW_RELAY_URL can name another relay server, or "dare" for the peer
// network's public relays.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer/relay_map.hpp"

namespace yw::peer::relay {

// The service's own relay server. No operator's host name ships with the source: a `.invalid`
// name never resolves, so a relay that answers is one named by YW_RELAY_URL.
inline constexpr std::string_view kBuiltInRelayUrl = "https://relay.yarrowells.invalid/";

// The configured relay from a value of YW_RELAY_URL (none: unset): unset or not UTF-8 gives
// the built-in relay; "dare" and anything that is no absolute URL give none (the public relays).
std::optional<RelayUrl> relay_choice(const char* value);
// The same, reading YW_RELAY_URL on every call.
std::optional<RelayUrl> configured_relay_url();

// A peer's relays completed with those this computer can be reached through (the relay URLs
// of an invite's address, before dialling it).
std::vector<RelayUrl> peer_relays_with_ours(std::vector<RelayUrl> peer, const std::optional<RelayUrl>& configured,
                                            const std::vector<RelayUrl>& own, const std::vector<RelayUrl>& public_relays);

// When each relay went missing: one table for the whole process.
class RelayOutages final {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kGrace = std::chrono::seconds(10);
  static constexpr auto kEntryLifetime = std::chrono::seconds(300);

  static RelayOutages& global();
  // What is left of the relay's grace; the outage counts from its first miss.
  Clock::duration grace_left(const RelayUrl& url, Clock::time_point now);
  // The grace is used up.
  void mark_unreachable(const RelayUrl& url, Clock::time_point now);
  void clear(const RelayUrl& url);
  std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point missing_since;
    Clock::time_point last_missing;
  };
  mutable std::mutex lock_;
  std::map<RelayUrl, Entry> entries_;
};

}  // namespace yw::peer::relay

/*
 * Picks the relay URL this computer uses, completes a peer's relay list with reachable ones, and
 * keeps a clock of outages per relay. The URL functions keep no state. The outage table is guarded
 * by a mutex and takes the current time from its callers.
 */
#include "peer/relay/choice.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/text.hpp"

namespace yw::peer::relay {

std::optional<RelayUrl> relay_choice(const char* value) {
  if (!value || !text::is_valid_utf8(value)) return RelayUrl::parse(kBuiltInRelayUrl);
  std::string_view text(value);
  if (text == "dare") return std::nullopt;
  return RelayUrl::parse(text);
}

std::optional<RelayUrl> configured_relay_url() { return relay_choice(std::getenv("YW_RELAY_URL")); }

std::vector<RelayUrl> peer_relays_with_ours(std::vector<RelayUrl> peer, const std::optional<RelayUrl>& configured,
                                            const std::vector<RelayUrl>& own, const std::vector<RelayUrl>& public_relays) {
  auto add = [&peer](const RelayUrl& url) {
    // Relays the peer already lists keep their place; new ones go to the end.
    if (std::find(peer.begin(), peer.end(), url) == peer.end()) peer.push_back(url);
  };
  if (peer.empty() && configured) add(*configured);
  if (!configured) {
    for (const auto& url : public_relays) add(url);
    return peer;
  }
  // With no relay of our own yet, nothing shows that the fallback is on, so the public relays stay
  // out.
  if (own.empty()) return peer;
  if (std::find(own.begin(), own.end(), *configured) != own.end()) return peer;
  // Reached through other relays: the watchdog's fallback is on.
  for (const auto& url : public_relays) add(url);
  return peer;
}

RelayOutages& RelayOutages::global() {
  static RelayOutages outages;
  return outages;
}

RelayOutages::Clock::duration RelayOutages::grace_left(const RelayUrl& url, Clock::time_point now) {
  std::lock_guard hold(lock_);
  // Stale entries go before the lookup, so a relay last missed 300 s ago starts a new outage.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.last_missing >= kEntryLifetime; });
  // An existing entry keeps its first miss: missed at 0 s and asked again at 4 s, 6 s are left.
  auto [it, fresh] = entries_.try_emplace(url, Entry{now, now});
  it->second.last_missing = now;
  auto left = kGrace - (now - it->second.missing_since);
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

void RelayOutages::mark_unreachable(const RelayUrl& url, Clock::time_point now) {
  std::lock_guard hold(lock_);
  // Backdating the first miss by the whole grace makes `grace_left` return zero.
  entries_.insert_or_assign(url, Entry{now - kGrace, now});
}

void RelayOutages::clear(const RelayUrl& url) {
  std::lock_guard hold(lock_);
  entries_.erase(url);
}

std::size_t RelayOutages::size() const {
  std::lock_guard hold(lock_);
  return entries_.size();
}

}  // namespace yw::peer::relay

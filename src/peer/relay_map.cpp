/*
 * Parses relay URLs, keeps the shared table of relays and turns a relay choice into such a table.
 * A RelayMap is a handle to one locked State, so copies see each other's changes, while relays()
 * gives out copies that later changes don't reach. The built-in maps and the single-relay map take
 * their entries from the same default settings. The default choice depends on an environment
 * variable.
 */
#include "peer/relay_map.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/error.hpp"
#include "core/text.hpp"

namespace yw::peer {

std::optional<RelayUrl> RelayUrl::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  return RelayUrl(std::string(parsed->buffer()));
}

struct RelayMap::State {
  mutable std::shared_mutex lock;
  // The configs are const: an insert swaps in a new object and doesn't alter the old one.
  std::map<RelayUrl, std::shared_ptr<const RelayConfig>> relays;
};

RelayMap::RelayMap() : state_(std::make_shared<State>()) {}

// Of several configs with the same URL the last one wins.
RelayMap RelayMap::from(std::vector<RelayConfig> configs) {
  RelayMap map;
  for (auto& c : configs) map.insert(std::move(c));
  return map;
}

void RelayMap::insert(RelayConfig config) {
  std::unique_lock hold(state_->lock);
  // Copied first, because `config` is moved from in the next statement.
  RelayUrl url = config.url;
  state_->relays.insert_or_assign(url, std::make_shared<const RelayConfig>(std::move(config)));
}

void RelayMap::remove(const RelayUrl& url) {
  std::unique_lock hold(state_->lock);
  state_->relays.erase(url);
}

// A snapshot taken under the shared lock; the caller can go through it while others change the
// map.
std::vector<RelayConfig> RelayMap::relays() const {
  std::shared_lock hold(state_->lock);
  std::vector<RelayConfig> out;
  for (const auto& [url, config] : state_->relays) out.push_back(*config);
  return out;
}

std::size_t RelayMap::size() const {
  std::shared_lock hold(state_->lock);
  return state_->relays.size();
}

const RelayHosts& default_relay_hosts() {
  // No operator's public host names ship with the source: `.invalid` names never resolve, so
  // these relays never answer and a working one comes from YW_RELAY_URL.
  static const RelayHosts hosts{
      {"use1-1.relay.yarrowells.invalid.", "usw1-1.relay.yarrowells.invalid.",
       "euc1-1.relay.yarrowells.invalid.", "aps1-1.relay.yarrowells.invalid."},
      {"use1-1.staging-relay.yarrowells.invalid.", "euc1-1.staging-relay.yarrowells.invalid."},
  };
  return hosts;
}

namespace {

RelayConfig default_settings(RelayUrl url) { return {std::move(url), RelayQuicConfig{kDefaultRelayQuicPort}, std::nullopt}; }

// Builds a new State per call, so a change to one returned map doesn't reach the next caller's.
RelayMap built_in(const std::vector<std::string>& hosts) {
  std::vector<RelayConfig> configs;
  for (const auto& host : hosts) {
    auto url = RelayUrl::parse("https://" + host);
    // Must come before `*url`, which needs a value.
    check(url.has_value(), "a built-in relay host must form a URL");
    configs.push_back(default_settings(*url));
  }
  return RelayMap::from(std::move(configs));
}

}  // namespace

RelayMap relay_map_from_url(RelayUrl url) { return RelayMap::from({default_settings(std::move(url))}); }

RelayMap RelayChoice::relay_map() const {
  switch (kind) {
    case RelayChoiceKind::kDisabled: return RelayMap();
    case RelayChoiceKind::kDefault: return defaults::production_relay_map();
    case RelayChoiceKind::kStaging: return defaults::staging_relay_map();
    case RelayChoiceKind::kCustom: return custom;
  }
  // Reached only with a `kind` outside the enumerators; it yields an empty map.
  return RelayMap();
}

namespace defaults {

bool force_staging_relays() {
  const char* v = std::getenv("DARE_FORCE_STAGING_RELAYS");
  // The null test has to come first. The content is not interpreted, so "0" turns staging on as
  // well.
  return v != nullptr && *v != 0 && text::is_valid_utf8(v);
}

RelayChoice default_relay_choice() {
  return force_staging_relays() ? RelayChoice::staging() : RelayChoice::default_relays();
}

RelayMap production_relay_map() { return built_in(default_relay_hosts().production); }
RelayMap staging_relay_map() { return built_in(default_relay_hosts().staging); }

}  // namespace defaults
}  // namespace yw::peer

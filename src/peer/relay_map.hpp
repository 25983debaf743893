// relay_map.hpp: the relays an endpoint may use, and the built-in production and staging maps.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yw::peer {

// An absolute URL of a relay server; compares and sorts by its text.
class RelayUrl final {
 public:
  static std::optional<RelayUrl> parse(std::string_view text);
  const std::string& str() const { return *text_; }
  bool operator==(const RelayUrl& o) const { return str() == o.str(); }
  std::strong_ordering operator<=>(const RelayUrl& o) const { return str() <=> o.str(); }

 private:
  explicit RelayUrl(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  std::shared_ptr<const std::string> text_;
};

struct RelayQuicConfig {
  std::uint16_t port = 0;
  bool operator==(const RelayQuicConfig&) const = default;
};

struct RelayConfig {
  RelayUrl url;
  std::optional<RelayQuicConfig> quic;  // absent: no QUIC address discovery
  std::optional<std::string> auth_token;
};

// Shared by every copy: a change through one is seen by all. Sorted by URL, one entry per URL.
class RelayMap final {
 public:
  RelayMap();  // empty: no relay is used
  static RelayMap from(std::vector<RelayConfig> configs);

  void insert(RelayConfig config);  // replaces the entry of the same URL
  void remove(const RelayUrl& url);
  std::vector<RelayConfig> relays() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Whether the two handles share one map.
  bool same_map(const RelayMap& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline constexpr std::uint16_t kDefaultRelayQuicPort = 7842;

// A map of the one relay, with the settings the built-in relays have (discovery on the default
// port): a relay named by its URL alone is asked for the computer's public address too.
RelayMap relay_map_from_url(RelayUrl url);

// The relay operator's host names, as absolute DNS names with a trailing dot.
struct RelayHosts {
  std::vector<std::string> production;  // NA east, NA west, EU central, AP south
  std::vector<std::string> staging;     // NA east, EU central
};
const RelayHosts& default_relay_hosts();

enum class RelayChoiceKind { kDisabled, kDefault, kStaging, kCustom };

struct RelayChoice {
  RelayChoiceKind kind = RelayChoiceKind::kDefault;
  RelayMap custom;  // for kCustom

  static RelayChoice disabled() { return {RelayChoiceKind::kDisabled, {}}; }
  static RelayChoice default_relays() { return {RelayChoiceKind::kDefault, {}}; }
  static RelayChoice staging() { return {RelayChoiceKind::kStaging, {}}; }
  static RelayChoice custom_map(RelayMap map) { return {RelayChoiceKind::kCustom, std::move(map)}; }
  // A new map for Disabled, Default and Staging; the very given map for Custom.
  RelayMap relay_map() const;
};

namespace defaults {
// DARE_FORCE_STAGING_RELAYS set, valid UTF-8 and not empty; read on every call.
bool force_staging_relays();
RelayChoice default_relay_choice();
RelayMap production_relay_map();
RelayMap staging_relay_map();
}  // namespace defaults

}  // namespace yw::peer

// list_search.hpp: plain passes over lists that other parts of the service need: the trust
// rule for a folder and command, whether a timeline touched a file, and the remembered
// computer that a joining one claims to be. Each takes its list and keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/timeline_item.hpp"

namespace yw::protocol {

namespace trust {

// The first rule for exactly this folder and command. A rule without a folder matches only a
// search without one, never a rule for some folder with the same command. `Rule` is any record
// with `std::optional<std::string> cwd` and `std::string command`.
template <class Rule>
std::optional<Rule> find_rule(std::vector<Rule> rules, const std::optional<std::string>& folder,
                              std::string_view command) {
  for (Rule& rule : rules) {
    if (rule.cwd == folder && rule.command == command) return std::move(rule);
  }
  return std::nullopt;
}

}  // namespace trust

namespace agents {

// True when one of the items is a tool call that read, edited or wrote exactly `path`.
bool timeline_mentions_file(const std::vector<TimelineItem>& items, std::string_view path);

}  // namespace agents

namespace share {

// The first stored computer, other than the one with the joining key, that has had a session,
// is not blocked, has a nickname and whose claimed name, put through `normalize` (the sharing
// service's cleaning to 60 characters, then lower-casing), equals `claimed_name`, which the
// caller normalized already. `Peer` is a stored computer with `key`, `nickname`,
// `claimed_name`, `sessions` and `blocked`.
template <class Peer, class Normalize>
std::optional<Peer> find_known_peer(std::vector<Peer> peers, std::string_view joining_key,
                                    std::string_view claimed_name, Normalize normalize) {
  for (Peer& peer : peers) {
    if (peer.key == joining_key || peer.sessions == 0 || peer.blocked || peer.nickname.empty()) continue;
    if (normalize(std::string_view(peer.claimed_name)) == claimed_name) return std::move(peer);
  }
  return std::nullopt;
}

}  // namespace share
}  // namespace yw::protocol

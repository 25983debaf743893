// providers_config.hpp: the `providers` table of "config.toml": where Claude Code and Codex
// are and which environment they get, and the further agents that speak ACP.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yw::config {

struct ProviderConfig {
  // Used instead of what detection would find; an empty or missing file counts as not found.
  std::optional<std::string> binary;
  std::map<std::string, std::string> env;

  bool operator==(const ProviderConfig&) const = default;
};

struct AcpAgentConfig {
  std::string id;
  std::optional<std::string> name;
  // A path, or a program name looked up on the search path.
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(const AcpAgentConfig&) const = default;
};

struct ProvidersConfig {
  ProviderConfig claude;
  ProviderConfig codex;
  // In file order: the first entry with an id is the one lookups find.
  std::vector<AcpAgentConfig> acp;

  bool operator==(const ProvidersConfig&) const = default;
};

// The start-up check of the `acp` entries: warns about each entry whose id cannot name an ACP
// agent (`ProviderId::is_acp_agent_id`), and returns the usable ids in file order, each once.
std::vector<std::string> checked_acp_ids(const ProvidersConfig& providers);

}  // namespace yw::config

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

// 1 to 40 characters of a-z, 0-9, "_" and "-", and not a built-in provider's name.
bool is_acp_agent_id(std::string_view id);

// The start-up check of the `acp` entries: warns about each entry whose id cannot name an ACP
// agent, and returns the usable ids in file order, each once.
std::vector<std::string> checked_acp_ids(const ProvidersConfig& providers);

}  // namespace yw::config

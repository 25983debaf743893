/*
 * Reads the providers table from parsed TOML into ProvidersConfig, writes it back as TOML
 * sections, and picks the usable ACP ids. Reading is driven by tables that pair each key with a
 * function storing its value; the outer table hands claude, codex and acp to readers with tables
 * of their own. A key added to a table also needs a line in the writing half, or it is lost when
 * the settings are written out.
 */
#include "daemon/providers_config.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "daemon/internal/providers_toml.hpp"
#include "protocol/provider_id.hpp"

namespace yw::config {

std::vector<std::string> checked_acp_ids(const ProvidersConfig& providers) {
  std::vector<std::string> ids;
  for (const AcpAgentConfig& entry : providers.acp) {
    // Validity comes before the duplicate check, so a bad id that appears twice is warned about
    // twice, while a repeated good id is dropped silently.
    if (!protocol::ProviderId::is_acp_agent_id(entry.id)) {
      log::warn("yarro_wells::providers", "ignoring [[providers.acp]] entry: invalid id", {{"id", entry.id}});
      continue;
    }
    if (std::find(ids.begin(), ids.end(), entry.id) == ids.end()) ids.push_back(entry.id);
  }
  return ids;
}

}  // namespace yw::config

namespace yw::daemon::toml_reading {

namespace {

using config::AcpAgentConfig;
using config::ProviderConfig;
using config::ProvidersConfig;

// The array's count must follow its rows: too small does not compile, too large leaves an empty
// row at the end.
const std::array<Field<ProviderConfig>, 2> kProviderFields{{
    {"binary", [](const toml::node& v, ProviderConfig& c) { return assign(c.binary, string(v)); }},
    {"env", [](const toml::node& v, ProviderConfig& c) { return assign(c.env, string_map(v)); }},
}};

const std::array<Field<AcpAgentConfig>, 5> kAcpFields{{
    {"id", [](const toml::node& v, AcpAgentConfig& c) { return assign(c.id, string(v)); }},
    {"name", [](const toml::node& v, AcpAgentConfig& c) { return assign(c.name, string(v)); }},
    {"command", [](const toml::node& v, AcpAgentConfig& c) { return assign(c.command, string(v)); }},
    {"args", [](const toml::node& v, AcpAgentConfig& c) { return assign(c.args, strings(v)); }},
    {"env", [](const toml::node& v, AcpAgentConfig& c) { return assign(c.env, string_map(v)); }},
}};

Read<void> read_provider(const toml::node& value, ProviderConfig& into) {
  auto t = table(value);
  if (!t) return std::unexpected(std::move(t.error()));
  return read_fields<ProviderConfig>(**t, kProviderFields, into);
}

// Stops at the first bad entry and returns its error; entries read before it have already been
// appended to into.
Read<void> read_acp(const toml::node& value, std::vector<AcpAgentConfig>& into) {
  auto entries = array(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const toml::node& item : **entries) {
    auto t = table(item);
    if (!t) return std::unexpected(std::move(t.error()));
    AcpAgentConfig entry;
    if (auto read = read_fields<AcpAgentConfig>(**t, kAcpFields, entry); !read) return read;
    // Asks the table itself, since a missing key leaves the field an empty string. A key written
    // as "" passes here, and an empty id is turned down later by checked_acp_ids.
    for (std::string_view required : {"id", "command"})
      if (!(*t)->contains(required)) return std::unexpected(missing_field(item, required));
    into.push_back(std::move(entry));
  }
  return {};
}

const std::array<Field<ProvidersConfig>, 3> kProvidersFields{{
    {"claude", [](const toml::node& v, ProvidersConfig& c) { return read_provider(v, c.claude); }},
    {"codex", [](const toml::node& v, ProvidersConfig& c) { return read_provider(v, c.codex); }},
    {"acp", [](const toml::node& v, ProvidersConfig& c) { return read_acp(v, c.acp); }},
}};

// The map iterates in name order, so equal environments give equal text; an empty one gives no
// lines.
std::string env_lines(const std::map<std::string, std::string>& env) {
  std::string out;
  for (const auto& [name, value] : env) out += key_text(name) + " = " + toml_string(value) + "\n";
  return out;
}

// The env section is written even when empty, the main one only when a binary is set. Codex with
// neither gives just "[providers.codex.env]", which in TOML also implies its parent table.
void provider_sections(std::string_view name, const ProviderConfig& provider, std::vector<std::string>& out) {
  std::string path = "providers." + std::string(name);
  if (provider.binary) out.push_back("[" + path + "]\nbinary = " + toml_string(*provider.binary) + "\n");
  out.push_back("[" + path + ".env]\n" + env_lines(provider.env));
}

}  // namespace

Read<void> read_providers(const toml::node& value, ProvidersConfig& into) {
  auto t = table(value);
  if (!t) return std::unexpected(std::move(t.error()));
  return read_fields<ProvidersConfig>(**t, kProvidersFields, into);
}

// Each string is one section ending in a newline, and their order matters: in TOML,
// [providers.acp.env] belongs to the latest [[providers.acp]] above it, so each env section must
// directly follow its own entry.
std::vector<std::string> providers_sections(const ProvidersConfig& providers) {
  std::vector<std::string> out;
  provider_sections("claude", providers.claude, out);
  provider_sections("codex", providers.codex, out);
  for (const AcpAgentConfig& entry : providers.acp) {
    std::string section = "[[providers.acp]]\nid = " + toml_string(entry.id) + "\n";
    if (entry.name) section += "name = " + toml_string(*entry.name) + "\n";
    section += "command = " + toml_string(entry.command) + "\n";
    section += "args = " + string_array(entry.args) + "\n";
    out.push_back(std::move(section));
    out.push_back("[providers.acp.env]\n" + env_lines(entry.env));
  }
  return out;
}

}  // namespace yw::daemon::toml_reading

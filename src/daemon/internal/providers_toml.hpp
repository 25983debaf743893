// providers_toml.hpp: reading and writing the `providers` table, for config.cpp.
#pragma once

#include <string>
#include <vector>

#include "daemon/internal/toml_reading.hpp"

// Defined by providers_config.hpp, which sits above this folder.
namespace yw::config {
struct ProvidersConfig;
}  // namespace yw::config

namespace yw::daemon::toml_reading {

Read<void> read_providers(const toml::node& value, config::ProvidersConfig& into);

// The sections of the table, each starting with its header line.
std::vector<std::string> providers_sections(const config::ProvidersConfig& providers);

}  // namespace yw::daemon::toml_reading

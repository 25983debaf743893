// catalog.hpp: the ACP agents known by id, with the program to look for and the
// arguments that start it in ACP mode.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace yw::agent::acp {

struct AcpCatalogEntry {
  std::string_view id;
  std::string_view name;
  std::string_view command;
  std::span<const std::string_view> args;
};

// All entries, in the order providers are listed.
std::span<const AcpCatalogEntry> catalog();

// The entry whose id is exactly `id` (letter case included).
std::optional<AcpCatalogEntry> known_agent(std::string_view id);

}  // namespace yw::agent::acp

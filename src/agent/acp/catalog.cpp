/*
 * Keeps a fixed table built at compile time, hands it out as a view without copying, and looks
 * entries up by a linear scan.
 */
#include "agent/acp/catalog.hpp"

#include <array>

namespace yw::agent::acp {
namespace {

constexpr std::string_view kAcp[] = {"acp"};
constexpr std::string_view kDashAcp[] = {"--acp"};
constexpr std::string_view kDroid[] = {"exec", "--output-format", "acp-daemon"};

// The row count is part of the type: a twelfth row does not compile until the 11 is raised, while
// a count that is too high compiles and leaves blank entries at the end of what catalog() returns.
constexpr std::array<AcpCatalogEntry, 11> kCatalog{{
    {"jcode", "jcode", "jcode", kAcp},
    {"gemini", "Gemini CLI", "gemini", kDashAcp},
    {"opencode", "OpenCode", "opencode", kAcp},
    {"goose", "goose", "goose", kAcp},
    {"qwen", "Qwen Code", "qwen", kDashAcp},
    {"kimi", "Kimi CLI", "kimi", kAcp},
    {"copilot", "GitHub Copilot", "copilot", kDashAcp},
    {"cursor", "Cursor", "cursor-agent", kAcp},
    {"cline", "Cline", "cline", kDashAcp},
    {"auggie", "Auggie", "auggie", kDashAcp},
    {"droid", "Factory Droid", "droid", kDroid},
}};

}  // namespace

std::span<const AcpCatalogEntry> catalog() { return kCatalog; }

std::optional<AcpCatalogEntry> known_agent(std::string_view id) {
  for (const auto& entry : kCatalog) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

}  // namespace yw::agent::acp

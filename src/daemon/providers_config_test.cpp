/*
 * Runs checked_acp_ids over good, malformed and repeated ids: 40 letters pass and 41 fail, "codex"
 * and "claude" are refused, and the second "gem" is dropped.
 */
#include "daemon/providers_config.hpp"

#include <gtest/gtest.h>

namespace yw::config {
namespace {

TEST(ProvidersConfig, StartUpCheckKeepsValidIdsOnce) {
  ProvidersConfig p;
  for (const std::string& id : std::vector<std::string>{"gem", "Gem", std::string(41, 'a'), std::string(40, 'a'), "codex", "claude", "gem",
                         "", "x_y-1", "a.b"})
    p.acp.push_back({.id = id, .name = {}, .command = "c", .args = {}, .env = {}});
  EXPECT_EQ(checked_acp_ids(p), (std::vector<std::string>{"gem", std::string(40, 'a'), "x_y-1"}));
}

}  // namespace
}  // namespace yw::config

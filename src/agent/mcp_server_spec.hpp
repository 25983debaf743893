// mcp_server_spec.hpp: an MCP server that an agent program is told to start for its session
// (our computer-tools server, for one). The server's environment is not passed on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace yw::agent {

struct McpServerSpec {
  std::string name;
  std::filesystem::path command;
  std::vector<std::string> args;
  // Tools that Claude Code may run without asking.
  std::vector<std::string> tools;
  friend bool operator==(const McpServerSpec&, const McpServerSpec&) = default;
};

}  // namespace yw::agent

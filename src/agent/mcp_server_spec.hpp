// mcp_server_spec.hpp: an MCP server that an agent program is told to start for its session
// (our computer-tools server, for one).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace yw::agent {

struct McpServerSpec {
  std::string name;
  std::filesystem::path command;
  std::vector<std::string> args;
  // Tools that Claude Code may run without asking.
  std::vector<std::string> tools;
  // Variables the server must see. Their values also stand in the program's own environment,
  // which its servers inherit; a runner names them on a command line but never writes a value
  // there (other local users can read command lines).
  std::vector<std::pair<std::string, std::string>> env{};
  friend bool operator==(const McpServerSpec&, const McpServerSpec&) = default;
};

}  // namespace yw::agent

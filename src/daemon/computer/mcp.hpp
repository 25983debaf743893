// mcp.hpp: the computer-tools MCP server that each agent program starts as a child
// (`yarro-wells mcp`): JSON-RPC 2.0, one JSON object per line, on standard input and output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp_server_spec.hpp"
#include "daemon/computer/consent.hpp"
#include "daemon/computer/tools.hpp"
#include "platform/environment.hpp"
#include "protocol/enums.hpp"
#include "daemon/config.hpp"
#include "json/value.hpp"

namespace yw::daemon::computer {

inline constexpr std::string_view kReadOnlyTools[] = {"apps", "snapshot", "find", "read", "screenshot"};
inline constexpr std::string_view kReadOnlyText =
    "This chat is read-only: the computer tools can look but not act. Ask the person to switch the chat to a mode "
    "that allows changes.";

// The ten tools as `tools/list` gives them.
json::Value tool_list();
// Keeps, in order, the descriptors of the tools that only look (objects whose "name" is one
// of kReadOnlyTools); every other entry goes.
void keep_read_only_tools(json::Array& tools);

// What one server process keeps between requests.
struct McpSession {
  bool read_only = false;
  config::Config config;
  UiaStarter start_uia = start_desktop_uia;
  std::shared_ptr<const ConsentClient> consent;  // none without an approval handle
  std::unique_ptr<ComputerTools> tools;  // none until the first tools/call and after an idle wait
};

// The answer to a message that passed the gate; none for notifications and non-objects.
std::optional<json::Value> handle_request(McpSession& session, const json::Value& request);

// Whether an MCP peer may call `method`: the client sessions' peer gate, handed in by the
// command that starts the server, as the sessions sit above this room. None lets every
// request through to the server's own dispatch.
using MethodGate = std::function<bool(std::string_view method)>;

struct ServeOptions {
  std::chrono::milliseconds idle = std::chrono::seconds(180);
  MethodGate gate{};
};
// Serves requests from `in_fd` on `out_fd` until the input ends.
Result<void> serve(McpSession& session, int in_fd, int out_fd, const ServeOptions& options = {});
// The `mcp` command's body.
Result<void> serve_stdio(bool read_only, const config::Config& config, const std::optional<std::string>& approval_handle,
                         MethodGate gate);

// The server entry an agent program is told to start; empty when the tools are off. The
// handle travels in the server's environment (kApprovalHandleEnv), never on its command line.
std::vector<agent::McpServerSpec> mcp_server_args(bool enabled, protocol::AccessMode mode,
                                                  const std::string& approval_handle,
                                                  std::optional<std::filesystem::path> program = std::nullopt);
// Puts the handle into an agent program's environment, which its servers inherit.
void add_approval_handle(platform::Environment& env, const std::vector<agent::McpServerSpec>& servers);

}  // namespace yw::daemon::computer

// consent.hpp: POST "/internal/computer-consent", where an agent's computer-tools process asks
// whether its agent may look at or operate an application. The caller proves its agent with
// the approval handle as a bearer value; the agent's actor decides. The answer is a status
// only: 204 allowed, 400 invalid application, 401 no known handle, 403 refused.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/asio_fwd.hpp"
#include "daemon/http/message.hpp"
#include "protocol/http_body.hpp"

namespace yw::daemon::agents {
class AgentManager;
class ApprovalHandles;
}  // namespace yw::daemon::agents

namespace yw::daemon::http {

// What the route asks: which agent an approval handle was issued to, and that agent's actor.
struct ConsentServices {
  std::shared_ptr<const agents::ApprovalHandles> handles;
  std::shared_ptr<agents::AgentManager> agents;  // none: every application is refused
};

// The handle of an Authorization value "Bearer " + handle, exactly as sent (not trimmed); none
// when the value is empty, holds a byte outside visible ASCII and tab, or lacks that prefix.
std::optional<std::string> bearer_handle(std::optional<std::string_view> authorization);

// The status for a request whose body was already read. `limit` replaces the manager's wait
// for the actor's answer (tests); none keeps it.
Task<unsigned> computer_consent(const Request& request, ConsentServices services, protocol::Request body,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace yw::daemon::http

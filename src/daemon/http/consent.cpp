/*
 * Turns a consent question into a bare HTTP status. The caller's origin and handle are checked
 * before the application it names, so a caller without a known handle learns nothing about its
 * body, and the agent is asked last.
 */
#include "daemon/http/consent.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/agents/approval_handles.hpp"
#include "daemon/agents/commands.hpp"
#include "daemon/agents/manager.hpp"
#include "daemon/http/request_rules.hpp"

namespace yw::daemon::http {

namespace {

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

std::optional<std::string> bearer_handle(std::optional<std::string_view> authorization) {
  if (!authorization || authorization->empty() || !auth::visible_ascii(*authorization)) return std::nullopt;
  // The match is exact: "bearer x" is refused, and "Bearer " alone yields an empty handle, left
  // for the lookup to judge.
  if (!authorization->starts_with(kBearer)) return std::nullopt;
  return std::string(authorization->substr(kBearer.size()));
}

// `request` is held by reference and must outlive the task until it has run its checks; the other
// arguments are kept in the coroutine itself.
Task<unsigned> computer_consent(const Request& request, ConsentServices services, protocol::Request body,
                                std::optional<std::chrono::milliseconds> limit) {
  if (!auth::is_local_request(request)) co_return 403;
  // Browsers send an Origin; the computer-tools process never does.
  if (request.header("origin")) co_return 403;
  const std::optional<std::string> handle = bearer_handle(request.header("authorization"));
  if (!handle) co_return 401;
  if (!services.handles) co_return 401;
  const std::optional<std::string> agent_id = services.handles->lookup(*handle);
  if (!agent_id) co_return 401;
  agents::AppIdentity identity{.identity = std::move(body.identity), .name = std::move(body.name), .control = body.control};
  if (!agents::validate(identity)) co_return 400;
  if (!services.agents) co_return 403;
  auto asking = limit ? services.agents->computer_consent(*agent_id, std::move(identity), *limit)
                      : services.agents->computer_consent(*agent_id, std::move(identity));
  const bool allowed = co_await std::move(asking);
  co_return allowed ? 204 : 403;
}

}  // namespace yw::daemon::http

// router.hpp: the local HTTP server's route table and the guards around it: the Host and
// Origin guard with the security headers outermost, the panel-session guard on the routes
// that need a signed-in browser, the JSON-body refusals, and the login routes. Routes are
// plain functions of a Request, so they are tested without a server.
#pragma once

#include "daemon/http/setup.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio_fwd.hpp"
#include "daemon/config.hpp"
#include "daemon/http/consent.hpp"
#include "daemon/http/message.hpp"
#include "daemon/http/server.hpp"
#include "store/store.hpp"

namespace yw::daemon::auth {
class Auth;
}  // namespace yw::daemon::auth

namespace yw::daemon::phone {
class Pairing;
}  // namespace yw::daemon::phone

namespace yw::daemon::update {
class Updater;
}  // namespace yw::daemon::update

namespace yw::daemon::http {

// Runs blocking work (password hashing) off the asynchronous workers and resumes the caller
// where it was; none when the work could not run.
using RunBlocking = std::function<Task<std::optional<bool>>(std::function<bool()>)>;

// What the routes are handed from; built once at start-up. The router hands each route only
// the services it calls.
struct HttpState {
  std::string content_security_policy;
  config::Config config;  // as read at start-up: the allowed hosts and origins, the proxy rule
  std::shared_ptr<auth::Auth> auth;
  std::optional<store::Store> store;         // the password hash and the audit of failed logins
  std::shared_ptr<update::Updater> updater;  // "/api/update/*"; none: the empty status
  std::shared_ptr<phone::Pairing> pairing;   // "/api/pair/*"; none (no endpoint): 404
  ConsentServices consent;                   // "/internal/computer-consent"
  RunBlocking run_blocking;
  // GET "/ws" after the guards: the WebSocket route, set once the session layer exists.
  std::function<Response(const Request&)> websocket;
  // "/api/setup/status" and "/api/setup/action".
  std::shared_ptr<SetupContext> setup;
  // How long the consent route waits for the agent's answer; none: the agent manager's 75 s.
  std::optional<std::chrono::milliseconds> consent_limit;
};

// The policy text, from the inline scripts of the panel's entry page (none when the page is
// not built).
std::string content_security_policy();
std::string content_security_policy_for(std::string_view entry_page);

// The outer guard: 421 "unknown host" or 403 "cross-origin request refused", or none when
// the request may go on.
std::optional<Response> guard_host_origin(const config::Config& config, const Request& request);
// The security headers the outer guard puts on every answer that passed it, with the policy
// text of the state.
void add_security_headers(std::string_view policy, Response& response);

// GET "/api/health".
Response health();

// What the server calls: the route table behind the guards.
struct Routes {
  Admit admit;
  Handler handle;
};
Routes router(std::shared_ptr<HttpState> state);

// 204 with the session cookie of `token`; "; Secure" behind an https proxy.
Response session_cookie(std::chrono::seconds lifetime, const Request& request, std::string_view token);

}  // namespace yw::daemon::http

/*
 * Takes an HTTP request from its head to its response. admit sees the head alone, before the body
 * is read, and either answers at once or gives the body limit; handle then gets the whole request,
 * finds its row of kRoutes through match and lets answer_route call the service behind it. Both
 * start with guard_host_origin, so the Host and Origin rules come before any routing. A row
 * carries what both phases need: the session guard, the kind of body and its limit. The services
 * sit in HttpState, which a running request holds by shared_ptr.
 */
#include "daemon/http/router.hpp"

#include <openssl/sha.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cmath>
#include <variant>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "daemon/config.hpp"
#include "daemon/http/auth.hpp"
#include "daemon/http/consent.hpp"
#include "daemon/http/panel.hpp"
#include "daemon/http/password.hpp"
#include "daemon/http/request_rules.hpp"
#include "daemon/phone/pairing.hpp"
#include "daemon/update/updater.hpp"
#include "json/record.hpp"
#include "protocol/device_params.hpp"
#include "protocol/http_body.hpp"

namespace yw::daemon::http {

namespace {

constexpr std::string_view kPasswordHash = "auth.password_hash";
// 2 MiB, or 2,097,152 bytes; admit also gives it to the fallback, which has no row.
constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
constexpr std::size_t kConsentBodyLimit = 2048;

// A new id needs both a row in kRoutes and a case in answer_route; without the case it ends in the
// 404 there.
enum class RouteId {
  kWebSocket, kConsent, kHealth, kSession, kTicket, kLogin, kLogout, kSetupStatus, kSetupAction, kUpdateLook, kUpdateCheck,
  kPairOffer, kPairOfferRenew, kPairPending, kPairConfirm, kPairRefuse
};

struct Route {
  std::string_view method;
  std::string_view path;
  RouteId id;
  bool guarded;    // behind the panel-session guard
  bool json_body;  // reads a JSON body
  std::size_t body_limit;
};

// In the order of registration. The pairing and update routes join this table with their
// services.
constexpr Route kRoutes[] = {
    {"GET", "/api/setup/status", RouteId::kSetupStatus, true, false, kDefaultBodyLimit},
    {"POST", "/api/setup/action", RouteId::kSetupAction, true, true, kDefaultBodyLimit},
    {"GET", "/ws", RouteId::kWebSocket, true, false, kDefaultBodyLimit},
    {"POST", "/internal/computer-consent", RouteId::kConsent, false, true, kConsentBodyLimit},
    {"GET", "/api/health", RouteId::kHealth, false, false, kDefaultBodyLimit},
    {"GET", "/api/auth/session", RouteId::kSession, false, false, kDefaultBodyLimit},
    {"POST", "/api/auth/ticket", RouteId::kTicket, false, true, kDefaultBodyLimit},
    {"POST", "/api/auth/login", RouteId::kLogin, false, true, kDefaultBodyLimit},
    {"POST", "/api/auth/logout", RouteId::kLogout, false, false, kDefaultBodyLimit},
    {"POST", "/api/update/look", RouteId::kUpdateLook, true, false, kDefaultBodyLimit},
    {"POST", "/api/update/check", RouteId::kUpdateCheck, true, false, kDefaultBodyLimit},
    {"GET", "/api/pair/offer", RouteId::kPairOffer, true, false, kDefaultBodyLimit},
    {"POST", "/api/pair/offer", RouteId::kPairOfferRenew, true, false, kDefaultBodyLimit},
    {"GET", "/api/pair/pending", RouteId::kPairPending, true, false, kDefaultBodyLimit},
    {"POST", "/api/pair/confirm", RouteId::kPairConfirm, true, true, kDefaultBodyLimit},
    {"POST", "/api/pair/refuse", RouteId::kPairRefuse, true, true, kDefaultBodyLimit},
};

// A route, the fallback (null route, no refusal), or the method-not-allowed answer.
struct Match {
  // Points into the constant kRoutes table, so it stays valid after match returns and while a
  // route is suspended.
  const Route* route = nullptr;
  std::optional<Response> refusal;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares paths exactly and collects the methods of rows that share the path but not the method.
// DELETE on /api/pair/offer gathers "GET,POST" and gets 405. An unknown path gets the fallback for
// GET or HEAD, and 405 with "GET,HEAD" for other methods.
Match match(const Request& request) {
  const std::string_view path = request.path();
  // HEAD is answered as GET is, without the body.
  const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
  std::string allowed;
  for (const Route& route : kRoutes) {
    if (route.path != path) continue;
    if (route.method == method) return {&route, std::nullopt};
    allowed += allowed.empty() ? std::string(route.method) : "," + std::string(route.method);
  }
  if (allowed.empty() && method == "GET") return {};
  Response refused = empty_response(405);
  refused.set_header("allow", allowed.empty() ? "GET,HEAD" : allowed);
  return {nullptr, std::move(refused)};
}

bool is_websocket(const Request& request) {
  auto upgrade = request.header("upgrade");
  // "websocket" has nine characters, so a list of several protocols does not count.
  // guard_host_origin uses the result to demand an Origin even of a GET.
  if (!upgrade || upgrade->size() != 9) return false;
  std::string word(*upgrade);
  for (char& c : word) c = lower(c);
  return word == "websocket";
}

// "application/json", or an application type with a "+json" suffix; parameters ignored.
bool json_content_type(const Request& request) {
  auto value = request.header("content-type");
  if (!value) return false;
  std::string type(value->substr(0, value->find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (char& c : type) c = lower(c);
  if (!type.starts_with("application/")) return false;
  // 12 is the length of "application/"; the size test below keeps out a bare "+json" with nothing
  // before it.
  const std::string_view subtype = std::string_view(type).substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// What a body that does not fit its record is told: the member's path, the reader's message
// and where reading stopped. `quiet` keeps the found value out of the message, for bodies
// that may hold a password.
std::string body_failure(json::ReadError error, bool quiet) {
  if (quiet && (error.message.starts_with("invalid type: ") || error.message.starts_with("invalid value: "))) {
    // Only the part before ", expected" is searched, as that is where the found value stands. A
    // message starting invalid type: string "abc", expected has a quote there and shrinks to
    // "invalid value"; one that names just null has none and stays whole.
    const std::string_view found = std::string_view(error.message).substr(0, error.message.find(", expected"));
    if (found.find_first_of("\"`") != std::string_view::npos) error.message = "invalid value";
  }
  std::string text = error.path.empty() ? std::string() : error.path + ": ";
  return text + error.text();
}

// The JSON-body step of a route: the record, or the refusal. The text is parsed once on its
// own first, so that JSON that is not well formed is told apart from JSON that does not fit.
template <class Body>
std::variant<Body, Response> read_json_body(const Request& request, bool quiet) {
  // The order fixes the status: 415 for the type, 413 or 400 for a body that could not be read,
  // 400 for bad JSON, 422 for JSON of the wrong shape. Parsing before the body_error test would
  // blame the JSON for a body that never arrived whole.
  if (!json_content_type(request))
    return text_response(415, "Expected request with `Content-Type: application/json`");
  if (request.body_error) {
    const unsigned status = *request.body_error == "length limit exceeded" ? 413 : 400;
    return text_response(status, "Failed to buffer the request body: " + *request.body_error);
  }
  if (auto value = json::parse(request.body); !value)
    return text_response(400, "Failed to parse the request body as JSON: " + value.error().message());
  auto body = protocol::read_body<Body>(request.body);
  if (!body)
    return text_response(422, "Failed to deserialize the JSON body into the target type: " +
                                  body_failure(std::move(body.error()), quiet));
  return std::move(*body);
}

Response too_many_attempts(std::chrono::duration<double> wait) {
  Response response = text_response(429, "too many attempts");
  // Cut down to whole seconds and not below zero: 12.9 gives "12" and a negative wait gives "0".
  const auto seconds = static_cast<long long>(std::floor(std::max(0.0, wait.count())));
  response.set_header("retry-after", std::to_string(seconds));
  return response;
}

Response session_info(auth::Auth& auth, const store::Store& store, const Request& request) {
  const bool authenticated = auth.touch_session(request);
  auto hash = store.get_setting(kPasswordHash);
  // The outer level says whether the read worked, the inner one whether a hash is stored; a failed
  // read is reported as no password set.
  const bool password_set = hash && hash->has_value();
  const bool local = auth::is_local_request(request);
  auto text = [](bool b) { return b ? "true" : "false"; };
  Response response;
  response.body = std::string("{\"authenticated\":") + text(authenticated) + ",\"password_set\":" +
                  text(password_set) + ",\"local\":" + text(local) + "}";
  response.set_header("content-type", "application/json");
  return response;
}

Response logout(auth::Auth& auth, const Request& request) {
  if (auto token = auth::session_token_from_cookie(request)) auth.delete_session(*token);
  Response response = empty_response(204);
  // A browser replaces a cookie of the same name and path, so Path=/ has to match the one in
  // session_cookie; Max-Age=0 makes it drop the cookie at once.
  response.set_header("set-cookie", "yw_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  return response;
}

Response redeem_ticket(const config::Config& config, auth::Auth& auth, const Request& request) {
  auto body = read_json_body<protocol::TicketBody>(request, false);
  if (auto* refused = std::get_if<Response>(&body)) return std::move(*refused);
  const std::string address = auth::client_address(config, request);
  auto redeemed = auth.redeem_ticket(std::get<protocol::TicketBody>(body).ticket, address, auth::user_agent(request));
  if (auto* token = std::get_if<std::string>(&redeemed))
    return session_cookie(auth.lifetime(), request, *token);
  if (std::holds_alternative<auth::Auth::Refused>(redeemed)) return empty_response(401);
  return empty_response(500);
}

// What the login route calls; the router's state outlives the route.
struct LoginServices {
  const config::Config& config;
  auth::Auth& auth;
  const store::Store& store;
  const RunBlocking& run_blocking;
};

// Takes the request by value, so the coroutine still owns it when the cookie is built after the
// suspension. Once reserve_attempt has let the address in, each way out first calls one of
// attempt_unchecked, attempt_failed or attempt_succeeded; a new return path must do the same, or
// the reservation is left unsettled.
Task<Response> login(LoginServices services, Request request) {
  auto body = read_json_body<protocol::LoginBody>(request, true);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  std::string password = std::move(std::get<protocol::LoginBody>(body).password);
  const std::string address = auth::client_address(services.config, request);
  const auto agent = auth::user_agent(request);
  auth::Auth& login_state = services.auth;

  // The attempt holds its place in the limiter while the password is checked, so parallel
  // guesses cannot all pass it at once; only a wrong password is counted as a failure.
  if (auto wait = login_state.reserve_attempt(address)) co_return too_many_attempts(*wait);
  auto stored = services.store.get_setting(kPasswordHash);
  // A store that cannot be read gives 500 and a missing hash 409. Neither says anything about the
  // password, so the attempt is not counted as a failure.
  if (!stored || !*stored) {
    login_state.attempt_unchecked(address);
    if (!stored) co_return empty_response(500);
    co_return text_response(409, "no password set; run `yarro-wells set-password` on the machine");
  }
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  std::function<bool()> verify = [phc = std::move(**stored), password = std::move(password)] {
    // Both strings were moved into the closure, so the check depends on nothing in this frame
    // while it runs elsewhere.
    return auth::verify_password(phc, password);
  };
  auto verifying = services.run_blocking(std::move(verify));
  const std::optional<bool> verified = co_await std::move(verifying);
  // An empty result means the check gave no verdict, which must not count against the address as a
  // wrong password does.
  if (!verified) {
    login_state.attempt_unchecked(address);
    co_return empty_response(500);
  }
  if (!*verified) {
    login_state.attempt_failed(address);
    services.store.audit(address, "auth.login_failed", "");
    co_return text_response(401, "wrong password");
  }
  login_state.attempt_succeeded(address);
  auto token = login_state.create_session(address, agent);
  if (!token) co_return empty_response(500);
  co_return session_cookie(login_state.lifetime(), request, *token);
}

template <class T>
Response json_reply(const T& value) {
  Response response;
  response.body = json::to_text(value);
  response.set_header("content-type", "application/json");
  return response;
}

// One check now, without waiting for one already running; a failure is inside the status.
Task<Response> update_check(update::Updater* updater, const Request& request, bool install) {
  // A request that carries one of the proxy headers is not local, so it gets 403 here even with a
  // live session.
  if (!auth::is_local_request(request)) co_return text_response(403, "updates are checked from this computer");
  protocol::UpdateInfo info;
  // With no updater the reply is still a normal one, holding a default UpdateInfo.
  if (updater) {
    auto checking = updater->check_now(install, false);
    info = co_await std::move(checking);
  }
  co_return json_reply(info);
}

// GET shows the offer as it is; POST renews the code unless a phone waits.
Task<Response> pair_offer(phone::Pairing* pairing, bool renew) {
  if (!pairing) co_return empty_response(404);
  auto offer = co_await pairing->offer(renew, false);
  if (!offer) co_return text_response(500, offer.error().full());
  co_return json_reply(*offer);
}

// Serves both confirm and refuse, which differ in the body type and in accept. The body is judged
// before pairing is looked at, so a malformed one gets its own refusal even where no pairing
// service is set. An answer that pairing does not take gives 409 with its message.
template <class Body>
Response answer_pairing(phone::Pairing* pairing, const Request& request, bool accept) {
  auto body = read_json_body<Body>(request, false);
  if (auto* refused = std::get_if<Response>(&body)) return std::move(*refused);
  if (!pairing) return empty_response(404);
  auto answered = pairing->answer(std::get<Body>(body).id, accept);
  if (!answered) return text_response(409, answered.error().message());
  return empty_response(204);
}

// Hands each route what it calls; the state lives while the route runs.
Task<Response> answer_route(std::shared_ptr<HttpState> state, const Route* route, Request request) {
  // A request without a row goes to the panel ahead of the guard, so it needs no session.
  if (!route) co_return panel_route(request.target);
  // The guard comes before body errors are reported. It is needed besides the check in admit,
  // which looks only at requests that carry a body.
  if (route->guarded && !state->auth->touch_session(request)) co_return empty_response(401);
  // JSON routes are left out because read_json_body reports this itself, after it has looked at
  // the content type.
  if (request.body_error && !route->json_body) {
    const unsigned status = *request.body_error == "length limit exceeded" ? 413 : 400;
    co_return text_response(status, "Failed to buffer the request body: " + *request.body_error);
  }
  switch (route->id) {
    case RouteId::kWebSocket:
      // The handler may be unset, and the route then answers as if it did not exist.
      if (state->websocket) co_return state->websocket(request);
      co_return empty_response(404);
    case RouteId::kConsent: {
      // The body refusals come before any check of the caller.
      auto body = read_json_body<protocol::Request>(request, false);
      if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
      co_return empty_response(co_await computer_consent(request, state->consent, std::move(std::get<protocol::Request>(body)),
                                                         state->consent_limit));
    }
    case RouteId::kUpdateLook: co_return co_await update_check(state->updater.get(), request, false);
    case RouteId::kUpdateCheck: co_return co_await update_check(state->updater.get(), request, true);
    case RouteId::kHealth: co_return health();
    case RouteId::kSession:
      if (!state->store) co_return empty_response(500);
      co_return session_info(*state->auth, *state->store, request);
    case RouteId::kTicket: co_return redeem_ticket(state->config, *state->auth, request);
    case RouteId::kLogin: {
      if (!state->store) co_return empty_response(500);
      const LoginServices services{.config = state->config, .auth = *state->auth, .store = *state->store,
                                   .run_blocking = state->run_blocking};
      co_return co_await login(services, std::move(request));
    }
    case RouteId::kLogout: co_return logout(*state->auth, request);
    case RouteId::kPairOffer: co_return co_await pair_offer(state->pairing.get(), false);
    case RouteId::kPairOfferRenew: co_return co_await pair_offer(state->pairing.get(), true);
    case RouteId::kPairPending:
      if (!state->pairing) co_return empty_response(404);
      co_return json_reply(state->pairing->pending());
    case RouteId::kPairConfirm:
      co_return answer_pairing<protocol::ConfirmPairing>(state->pairing.get(), request, true);
    case RouteId::kPairRefuse:
      co_return answer_pairing<protocol::RefusePairing>(state->pairing.get(), request, false);
    // setup is dereferenced without a test, as auth is above, so HttpState must hold both; store,
    // pairing and updater may be null.
    case RouteId::kSetupStatus: co_return co_await setup_status(*state->setup);
    case RouteId::kSetupAction: {
      auto body = read_json_body<protocol::SetupActionBody>(request, false);
      if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
      co_return co_await setup_action(request, std::get<protocol::SetupActionBody>(body), *state->setup);
    }
  }
  co_return empty_response(404);
}

Task<Response> handle(std::shared_ptr<HttpState> state, Request request) {
  // The Host and Origin rules are applied again to the whole request, so handle does not depend on
  // admit having run.
  if (auto refused = guard_host_origin(state->config, request)) co_return std::move(*refused);
  Match found = match(request);
  Response response;
  if (found.refusal) response = std::move(*found.refusal);
  else response = co_await answer_route(state, found.route, std::move(request));
  add_security_headers(state->content_security_policy, response);
  co_return response;
}

bool carries_body(const Request& head) {
  if (head.header("transfer-encoding")) return true;
  auto length = head.header("content-length");
  // "Content-Length: 0" means no body. Any other text counts as one, which at most brings the
  // session check forward.
  return length && *length != "0";
}

Admission admit(const HttpState& state, const Request& head) {
  Admission admission{.answer = std::nullopt, .body_limit = kDefaultBodyLimit};
  if (auto refused = guard_host_origin(state.config, head)) {
    admission.answer = std::move(*refused);
    return admission;
  }
  Match found = match(head);
  if (found.refusal) {
    admission.answer = std::move(*found.refusal);
  } else if (found.route) {
    // A guarded JSON route with the wrong type is not given its 415 here, so a caller without a
    // session learns only the 401. With a session, read_json_body gives the 415 later.
    admission.body_limit = found.route->body_limit;
    // The Content-Type refusal comes before any of the body is read; so does the session guard
    // for a request that sends one, so nobody without a session makes the service buffer it.
    if (found.route->guarded && carries_body(head) && !state.auth->touch_session(head))
      admission.answer = empty_response(401);
    else if (found.route->json_body && !found.route->guarded && !json_content_type(head))
      admission.answer = text_response(415, "Expected request with `Content-Type: application/json`");
  }
  if (admission.answer) add_security_headers(state.content_security_policy, *admission.answer);
  return admission;
}

}  // namespace

// Lets the page's inline scripts run by listing their hashes, so script-src needs no
// 'unsafe-inline'. For "<script>a</script>" open is 0, tag_end 7 and close 9, so the hashed body
// is the one character "a" and the scan goes on at 18. A script that is never closed ends the
// scan, and the hashes found so far are kept.
std::string content_security_policy_for(std::string_view page_bytes) {
  // A browser hashes the decoded script as UTF-8, so the page must be valid UTF-8 before hashing
  // or the digests could differ.
  const std::string page = text::to_valid_utf8(page_bytes);
  std::string hashes;
  for (std::size_t from = 0;;) {
    const std::size_t open = page.find("<script", from);
    if (open == std::string::npos) break;
    const std::size_t tag_end = page.find('>', open);
    if (tag_end == std::string::npos) break;
    const std::size_t close = page.find("</script>", tag_end + 1);
    if (close == std::string::npos) break;
    const std::string_view tag = std::string_view(page).substr(open, tag_end - open);
    // A script with src gets no hash; it has to be allowed by its origin instead.
    if (tag.find(" src=") == std::string_view::npos) {
      // Taken byte for byte, blanks and line breaks included, since trimming would change the
      // digest.
      const std::string_view body = std::string_view(page).substr(tag_end + 1, close - tag_end - 1);
      std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
      SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data());
      hashes += " 'sha256-" + encoding::base64_encode(digest) + "'";
    }
    from = close + 9;
  }
  // 'wasm-unsafe-eval' permits compiling WebAssembly without permitting eval of script text. With
  // no inline scripts hashes is empty and the directive is still well formed.
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'" + hashes +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
}

std::string content_security_policy() {
  const PanelFile* entry = panel_lookup("index.html");
  return content_security_policy_for(entry ? entry->content : std::string_view());
}

// An empty result means the request may go on. A Host that is missing, unreadable or not listed
// gives 421 before Origin is looked at, and a failed Origin rule gives 403. The consent route
// skips only the Origin rule; its Host has been checked by then.
std::optional<Response> guard_host_origin(const config::Config& config, const Request& request) {
  auto host = request.header("host");
  if (!host || !auth::visible_ascii(*host) || !config::host_allowed(config.allowed_hosts, *host))
    return text_response(421, "unknown host");
  // An absolute-form target names the host asked for itself; the Host header does not overrule it.
  if (auto named = request.authority(); named && !config::host_allowed(config.allowed_hosts, *named))
    return text_response(421, "unknown host");
  const bool websocket = is_websocket(request);
  // The consent route authenticates its caller itself.
  if (request.method == "POST" && request.path() == "/internal/computer-consent") return std::nullopt;
  if (!auth::origin_allowed(config, request.method, request, websocket))
    return text_response(403, "cross-origin request refused");
  return std::nullopt;
}

void add_security_headers(std::string_view policy, Response& response) {
  response.set_header("x-content-type-options", "nosniff");
  response.set_header("x-frame-options", "DENY");
  response.set_header("referrer-policy", "no-referrer");
  if (auth::visible_ascii(policy)) response.set_header("content-security-policy", std::string(policy));
}

Response health() { return text_response(200, "ok"); }

// The token is written as it is, so it must not hold ";", where session_token_from_cookie would
// cut it. A lifetime of one hour gives Max-Age=3600.
Response session_cookie(std::chrono::seconds lifetime, const Request& request, std::string_view token) {
  Response response = empty_response(204);
  std::string cookie = "yw_session=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                       std::to_string(lifetime.count());
  // A browser may drop a Secure cookie that arrives over plain http, so the mark is added only
  // when the proxy header says https.
  if (auth::forwarded_https(request)) cookie += "; Secure";
  response.set_header("set-cookie", std::move(cookie));
  return response;
}

Routes router(std::shared_ptr<HttpState> state) {
  Routes routes;
  routes.admit = [state](const Request& head) { return admit(*state, head); };
  // The lambda is no coroutine itself; it passes a shared_ptr copy into handle, so a running
  // request keeps the state alive even after Routes is gone.
  routes.handle = [state](Request request) { return handle(state, std::move(request)); };
  return routes;
}

}  // namespace yw::daemon::http

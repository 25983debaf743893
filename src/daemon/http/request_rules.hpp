// request_rules.hpp: where an HTTP request comes from and whether the browser that sent it
// may: the Host allow-list, the Origin rule, the local-request rule, the client address the
// login limiter counts, and the session cookie. Pure functions of the request and the
// configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/http/message.hpp"
#include "daemon/socket_address.hpp"

namespace yw::config {
struct Config;

// "localhost", "127.0.0.1" and "[::1]" as written, or an entry of `allowed_hosts` of the same
// length equal ignoring ASCII case; the port of the value is not compared.
bool host_allowed(const std::vector<std::string>& allowed_hosts, std::string_view host);
}  // namespace yw::config

namespace yw::daemon::auth {

// Visible ASCII (space to "~") or tab only: what a header value must be to be read at all.
bool visible_ascii(std::string_view value);

// `text` without a trailing `suffix`, ASCII lower-cased.
std::string normalize_host(std::string_view text, std::string_view suffix);

// GET, HEAD and OPTIONS without a WebSocket upgrade pass; everything else needs an Origin
// naming an allowed host and matching the Host header.
bool origin_allowed(const config::Config& config, std::string_view method, const http::Request& request,
                    bool websocket);

// Straight from this computer: a loopback peer, none of the proxy headers, a loopback Host.
bool is_local_request(const http::Request& request);

// The address the login limiter, the session rows and the audit entries use: the peer, or
// with `trust_proxy_headers` and a loopback peer the first address of cf-connecting-ip or
// x-forwarded-for when it is a plain IP address. Written in its usual text form.
std::string client_address(const config::Config& config, const http::Request& request);

// The text form of an IP address without its port: "127.0.0.1", "::1".
std::string ip_text(const SocketAddress& address);

// The value of the first `yw_session` piece of any Cookie header.
std::optional<std::string> session_token_from_cookie(const http::Request& request);

// The first x-forwarded-proto is "https" in any letter case.
bool forwarded_https(const http::Request& request);

// The User-Agent when it is visible ASCII.
std::optional<std::string> user_agent(const http::Request& request);

}  // namespace yw::daemon::auth

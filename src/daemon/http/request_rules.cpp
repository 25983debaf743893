/*
 * Decides from a request's headers and peer address whether it may be served and what it says
 * about its sender. origin_allowed builds on host_allowed and then also demands that Origin and
 * Host name the same place. The request functions test a header with visible_ascii before they use
 * its content. client_address believes a proxy header only when the configuration says so and the
 * peer is loopback. Nothing here keeps state between calls.
 */
#include "daemon/http/request_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "daemon/config.hpp"

namespace yw::config {

bool host_allowed(const std::vector<std::string>& allowed_hosts, std::string_view host) {
  const std::string_view part = host_without_port(host);
  if (part == "localhost" || part == "127.0.0.1" || part == "[::1]") return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The host has lost its port while an entry is compared whole, so "mybox.lan:8443" matches the
  // entry "MyBox.lan".
  return std::ranges::any_of(allowed_hosts, [&](const std::string& entry) {
    return entry.size() == part.size() &&
           std::equal(entry.begin(), entry.end(), part.begin(), [&](char a, char b) { return lower(a) == lower(b); });
  });
}

}  // namespace yw::config

namespace yw::daemon::auth {

namespace {

// The presence of one of these, even with an empty value, makes a request not local;
// is_local_request does not look at the value.
constexpr std::array<std::string_view, 7> kProxyHeaders = {
    "x-forwarded-for", "x-forwarded-proto", "x-forwarded-host", "forwarded",
    "cf-connecting-ip", "x-real-ip", "tailscale-user-login"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// A header's value when it is present and readable; unreadable counts as empty.
std::string_view readable(const http::Request& request, std::string_view name) {
  auto value = request.header(name);
  if (!value || !visible_ascii(*value)) return {};
  return *value;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Rewrites an address in the one form inet_ntop gives, so "2001:DB8:0:0:0:0:0:1" and "2001:db8::1"
// come out equal. Text with a port or anything else added gives nullopt.
std::optional<std::string> plain_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    char out[INET6_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out));
  }
  return std::nullopt;
}

}  // namespace

bool visible_ascii(std::string_view value) {
  // Bytes from 0x80 up fail whether char is signed or not, and an empty value passes.
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

std::string normalize_host(std::string_view text, std::string_view suffix) {
  if (text.size() >= suffix.size() && text.ends_with(suffix)) text.remove_suffix(suffix.size());
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool origin_allowed(const config::Config& config, std::string_view method, const http::Request& request,
                    bool websocket) {
  if (!websocket && (method == "GET" || method == "HEAD" || method == "OPTIONS")) return true;
  auto origin = request.header("origin");
  if (!origin || !visible_ascii(*origin)) return false;
  // The scheme must be in lower case. An Origin of "null" has no "://" and ends in the refusal
  // below.
  const std::size_t scheme_end = origin->find("://");
  std::string_view suffix;
  if (scheme_end == 4 && origin->starts_with("http")) suffix = ":80";
  else if (scheme_end == 5 && origin->starts_with("https")) suffix = ":443";
  else return false;
  const std::string_view authority = origin->substr(scheme_end + 3);
  if (!config::host_allowed(config.allowed_hosts, authority)) return false;
  return normalize_host(authority, suffix) == normalize_host(readable(request, "host"), suffix);
}

bool is_local_request(const http::Request& request) {
  if (!request.peer.is_loopback()) return false;
  for (std::string_view name : kProxyHeaders)
    if (request.header(name)) return false;
  const std::string_view host = config::host_without_port(readable(request, "host"));
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string ip_text(const SocketAddress& address) {
  char out[INET6_ADDRSTRLEN];
  const int family = address.family == SocketAddress::Family::kIpv4 ? AF_INET : AF_INET6;
  return std::string(::inet_ntop(family, address.bytes.data(), out, sizeof out));
}

std::string client_address(const config::Config& config, const http::Request& request) {
  const std::string peer = ip_text(request.peer);
  if (!config.trust_proxy_headers || !request.peer.is_loopback()) return peer;
  auto value = request.header("cf-connecting-ip");
  // x-forwarded-for is consulted only when cf-connecting-ip is absent; a present but unusable one
  // leads to the peer address, not to the other header.
  if (!value) value = request.header("x-forwarded-for");
  if (!value || !visible_ascii(*value)) return peer;
  auto ip = plain_ip(trim_blanks(value->substr(0, value->find(','))));
  return ip ? *ip : peer;
}

std::optional<std::string> session_token_from_cookie(const http::Request& request) {
  for (const http::Header& header : request.headers) {
    if (!same_ignoring_case(header.name, "cookie") || !visible_ascii(header.value)) continue;
    std::string_view rest = header.value;
    for (;;) {
      const std::size_t end = rest.find(';');
      const std::string_view piece = trim_blanks(rest.substr(0, end));
      const std::size_t equals = piece.find('=');
      if (equals != std::string_view::npos && piece.substr(0, equals) == "yw_session")
        return std::string(piece.substr(equals + 1));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

bool forwarded_https(const http::Request& request) {
  auto value = request.header("x-forwarded-proto");
  // The whole value is compared, so "https, http" does not count.
  return value && visible_ascii(*value) && same_ignoring_case(*value, "https");
}

std::optional<std::string> user_agent(const http::Request& request) {
  auto value = request.header("user-agent");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace yw::daemon::auth

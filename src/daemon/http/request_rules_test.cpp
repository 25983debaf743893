/*
 * Checks the request rules with tables of cases, printing the row's name or host when one fails.
 * The helpers peer and request build a request in memory, so no socket or server is involved.
 * Unless a row says otherwise the request is a GET from a loopback address, which leaves the
 * header or address written in the row as the thing being tested.
 */
#include "daemon/http/request_rules.hpp"

#include <gtest/gtest.h>

#include "daemon/config.hpp"

namespace yw::daemon::auth {
namespace {

// The text must be an address with a port that parses, since the result is dereferenced without a
// test.
SocketAddress peer(std::string_view text) { return *parse_socket_address(text); }

http::Request request(std::vector<http::Header> headers, std::string_view from = "127.0.0.1:5000",
                      std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.target = "/";
  r.headers = std::move(headers);
  r.peer = peer(from);
  return r;
}

TEST(HostAllowed, LoopbackNamesAsWrittenAndConfiguredNamesIgnoringCase) {
  // One entry has a port and one has not. The tested host loses its port before the comparison, so
  // "mybox.lan:8443" matches "MyBox.lan", while "other.lan:8443" becomes "other.lan" and matches
  // nothing.
  const std::vector<std::string> allowed = {"MyBox.lan", "other.lan:8443"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost:7878", true},     {"127.0.0.1:7878", true}, {"[::1]:7878", true},   {"localhost", true},
      {"LOCALHOST", false},         {"example.org", false},   {"mybox.lan:8443", true}, {"MYBOX.LAN", true},
      {"other.lan:8443", false},  // an entry with a port never matches
      {"other.lan", false},         {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(config::host_allowed(allowed, c.host), c.allowed) << c.host;
  // The built-in loopback names are compared exactly, but the same name in the configured list is
  // compared ignoring case.
  EXPECT_TRUE(config::host_allowed({"localhost"}, "LOCALHOST"));
}

TEST(OriginAllowed, NeedsAMatchingOriginForWritesAndWebSockets) {
  config::Config config;
  config.allowed_hosts = {"MyBox"};
  struct Case {
    const char* name;
    std::string method;
    bool websocket;
    std::vector<http::Header> headers;
    bool allowed;
  } cases[] = {
      {"GET needs none", "GET", false, {{"Host", "localhost:7878"}}, true},
      {"POST without Origin", "POST", false, {{"Host", "localhost:7878"}}, false},
      {"WebSocket GET without Origin", "GET", true, {{"Host", "localhost:7878"}}, false},
      {"same port", "POST", false, {{"Host", "localhost:7878"}, {"Origin", "http://localhost:7878"}}, true},
      {"default http port", "POST", false, {{"Host", "localhost:80"}, {"Origin", "http://localhost"}}, true},
      {"https against :80", "POST", false, {{"Host", "localhost:80"}, {"Origin", "https://localhost"}}, false},
      {"capital scheme", "POST", false, {{"Host", "localhost"}, {"Origin", "HTTP://localhost"}}, false},
      {"null", "POST", false, {{"Host", "localhost"}, {"Origin", "null"}}, false},
      {"other port", "POST", false, {{"Host", "localhost:7879"}, {"Origin", "http://localhost:7878"}}, false},
      {"host outside the list", "POST", false, {{"Host", "evil.com"}, {"Origin", "http://evil.com"}}, false},
      {"configured name in capitals", "POST", false, {{"Host", "mybox:443"}, {"Origin", "https://MYBOX"}}, true},
  };
  for (const Case& c : cases) {
    http::Request r = request(c.headers, "127.0.0.1:5000", c.method);
    EXPECT_EQ(origin_allowed(config, c.method, r, c.websocket), c.allowed) << c.name;
  }
}

TEST(LocalRequest, LoopbackPeerNoProxyHeadersAndALoopbackHost) {
  struct Case {
    const char* name;
    const char* from;
    std::vector<http::Header> headers;
    bool local;
  } cases[] = {
      {"plain", "127.0.0.1:5000", {{"Host", "localhost:7878"}}, true},
      {"v6", "[::1]:5000", {{"Host", "[::1]:7878"}}, true},
      {"empty forwarding header", "127.0.0.1:5000", {{"Host", "localhost:7878"}, {"X-Forwarded-For", ""}}, false},
      {"tailscale header", "127.0.0.1:5000", {{"Host", "localhost"}, {"tailscale-user-login", "a"}}, false},
      {"upper-case host", "127.0.0.1:5000", {{"Host", "LOCALHOST:7878"}}, false},
      {"mapped loopback", "[::ffff:127.0.0.1]:5000", {{"Host", "localhost:7878"}}, false},
      {"other peer", "10.0.0.2:5000", {{"Host", "localhost"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_request(request(c.headers, c.from)), c.local) << c.name;
}

TEST(ClientAddress, ProxyHeadersOnlyFromALoopbackPeerThatTrustsThem) {
  // Left at its defaults, so the rows that use it also rely on trust_proxy_headers being on in a
  // fresh Config.
  config::Config trusting;
  config::Config wary;
  wary.trust_proxy_headers = false;
  struct Case {
    const char* name;
    const config::Config* config;
    const char* from;
    std::vector<http::Header> headers;
    std::string address;
  } cases[] = {
      {"first forwarded", &trusting, "127.0.0.1:1", {{"X-Forwarded-For", " 203.0.113.7 , 10.0.0.1"}}, "203.0.113.7"},
      {"with a port", &trusting, "127.0.0.1:1", {{"X-Forwarded-For", "203.0.113.7:5000"}}, "127.0.0.1"},
      {"cf wins", &trusting, "127.0.0.1:1", {{"X-Forwarded-For", "1.1.1.1"}, {"CF-Connecting-IP", "2001:db8::1"}},
       "2001:db8::1"},
      {"unusable cf", &trusting, "127.0.0.1:1", {{"X-Forwarded-For", "1.1.1.1"}, {"CF-Connecting-IP", "x"}}, "127.0.0.1"},
      {"not trusted", &wary, "127.0.0.1:1", {{"X-Forwarded-For", "1.1.1.1"}}, "127.0.0.1"},
      {"remote peer", &trusting, "10.1.2.3:1", {{"X-Forwarded-For", "1.1.1.1"}}, "10.1.2.3"},
      {"v6 peer", &trusting, "[::1]:1", {}, "::1"},
  };
  // The rows with a port or with "x" expect the peer: a value that is not a bare address is not
  // repaired, and a bad CF-Connecting-IP does not hand over to X-Forwarded-For.
  for (const Case& c : cases) EXPECT_EQ(client_address(*c.config, request(c.headers, c.from)), c.address) << c.name;
}

TEST(SessionCookie, FoundInAnyCookieHeaderByItsExactName) {
  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    std::optional<std::string> token;
  } cases[] = {
      {"after another", {{"Cookie", "theme=dark; yw_session=abc"}}, "abc"},
      {"second header", {{"Cookie", "a=1"}, {"cookie", "yw_session=def"}}, "def"},
      {"space before =", {{"Cookie", "yw_session =abc"}}, std::nullopt},
      {"empty value", {{"Cookie", "yw_session="}}, ""},
      {"other case", {{"Cookie", "YW_SESSION=abc"}}, std::nullopt},
      {"unreadable header skipped", {{"Cookie", "yw_session=\x01"}, {"Cookie", "yw_session=ok"}}, "ok"},
  };
  // Blanks are trimmed at the ends of a piece, not around "=", so "yw_session =abc" has a name
  // ending in a space and is passed over. An empty value is still a token, distinct from nullopt.
  for (const Case& c : cases) EXPECT_EQ(session_token_from_cookie(request(c.headers)), c.token) << c.name;
  EXPECT_TRUE(forwarded_https(request({{"X-Forwarded-Proto", "HTTPS"}})));
  // The first of two headers with the same name decides, so the later "https" has no effect.
  EXPECT_FALSE(forwarded_https(request({{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Proto", "https"}})));
}

}  // namespace
}  // namespace yw::daemon::auth

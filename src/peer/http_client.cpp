/*
 * Fetches one URL per call over a new TCP connection and hands back failures to connect, send or
 * receive as values. HttpClient::get parses the URL, then races Impl::run against a timer. run
 * dials the proxy or the host itself, asks a proxy for a tunnel, wraps the socket in TLS for https
 * and passes the stream to exchange, which sends the GET and reads the reply. The constructor
 * fills in Impl and later calls only read it, so overlapping requests can share it.
 */
#include "peer/http_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/dns_resolver.hpp"

namespace yw::peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct HttpsTlsConfig::Context {
  asio::ssl::context ssl{asio::ssl::context::tls_client};
};

HttpsTlsConfig::HttpsTlsConfig(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// Defined here because unique_ptr must see the whole of Context to delete it, and the header only
// declares it.
HttpsTlsConfig::~HttpsTlsConfig() = default;

namespace {

constexpr std::string_view kTarget = "yw_peer::http_client";

ExternalError client_error(std::string message) { return ExternalError("HttpClientError", std::move(message)); }

// Common start of the three factories: TLS 1.2 or later, with the peer's chain checked. It holds
// no trust anchors yet, so each factory has to add its own before handing it out.
std::unique_ptr<HttpsTlsConfig::Context> base_context() {
  auto context = std::make_unique<HttpsTlsConfig::Context>();
  context->ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
  // An OpenSSL client carries on after a failed chain check unless verify_peer is set; with it the
  // handshake itself fails.
  context->ssl.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// One parsed http or https URL, used for requests and for the proxy alike. The target member is
// the path with its query, as it goes on the request line.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string target;
};

std::expected<Target, std::string> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error().message()));
  Target out;
  std::string scheme(parsed->scheme());
  if (scheme == "https") {
    out.tls = true;
    out.port = 443;
  } else if (scheme == "http") {
    out.port = 80;
  } else {
    return std::unexpected(fmt::format("unsupported URL scheme: {}", scheme));
  }
  out.host = std::string(parsed->encoded_host_address());
  // The host is kept bare; host_header and open_tunnel put the brackets back around an IPv6
  // address.
  if (out.host.starts_with('[') && out.host.ends_with(']')) out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) return std::unexpected(std::string("URL without a host"));
  // port_number() yields 0 for an empty or too large port as well as for a written 0, so all three
  // are refused instead of falling back to the scheme's default.
  if (parsed->has_port()) {
    if (parsed->port_number() == 0) return std::unexpected(std::string("invalid port"));
    out.port = parsed->port_number();
  }
  out.target = std::string(parsed->encoded_target());
  if (out.target.empty()) out.target = "/";
  return out;
}

// A colon in the host marks an IPv6 address, since the port is held apart. The port is left out
// when it is the scheme's own: ::1 with TLS gives [::1] on 443 but [::1]:8443 on 8443.
std::string host_header(const Target& t) {
  bool v6 = t.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + t.host + "]" : t.host;
  bool default_port = t.port == (t.tls ? 443 : 80);
  return default_port ? host : host + ":" + std::to_string(t.port);
}

// Connects to `host:port`: an IP literal directly, a name through the staggered lookup.
Task<std::expected<tcp::socket, ExternalError>> connect_to(const std::shared_ptr<const DnsResolver>& resolver,
                                                           const std::string& host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<netmon::IpAddr> addrs;
  if (auto literal = netmon::IpAddr::parse(host)) {
    addrs.push_back(*literal);
  } else {
    auto found = co_await lookup_host_staggered(resolver, host);
    if (!found) co_return std::unexpected(client_error(fmt::format("dns error: {}", found.error().to_string())));
    addrs = std::move(*found);
  }
  boost::system::error_code last;
  // Addresses are tried one after another in the order given, and the first to connect wins. Each
  // try has its own socket, which closes when the loop moves on.
  for (const auto& ip : addrs) {
    tcp::socket socket(executor);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(ip.to_string(), ec);
    if (ec) continue;
    // as_tuple turns a failed connect into a value, so the loop reaches the next address instead
    // of leaving by an exception.
    auto [connect_ec] = co_await socket.async_connect(tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
    if (!connect_ec) co_return std::move(socket);
    last = connect_ec;
  }
  co_return std::unexpected(client_error(fmt::format("error trying to connect: {}", last.message())));
}

// Asks the proxy for a tunnel to `target`.
Task<std::expected<void, ExternalError>> open_tunnel(tcp::socket& socket, const Target& target) {
  bool v6 = target.host.find(':') != std::string::npos;
  // CONNECT needs the port spelled out even when it is the scheme's default, as in
  // example.org:443.
  std::string authority = (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  auto [write_ec, written] = co_await http::async_write(socket, request, asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return std::unexpected(client_error("proxy: " + write_ec.message()));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT reply has no body
  auto [read_ec, read] = co_await http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_ec) co_return std::unexpected(client_error("proxy: " + read_ec.message()));
  unsigned status = parser.get().result_int();
  // Any 2xx status opens the tunnel. From then on the socket's bytes go to and from the target,
  // and run uses it as if it had dialled the target itself.
  if (status < 200 || status > 299)
    co_return std::unexpected(client_error(fmt::format("proxy refused the tunnel with status {}", status)));
  co_return std::expected<void, ExternalError>{};
}

// Works on a plain socket and on a TLS stream alike. A body that fails to read is reported inside
// HttpReply::body and not as the outer error, so the caller still learns the status.
template <class Stream>
Task<std::expected<HttpReply, ExternalError>> exchange(Stream& stream, const Target& target) {
  http::request<http::empty_body> request{http::verb::get, target.target, 11};
  request.set(http::field::host, host_header(target));
  auto [write_ec, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return std::unexpected(client_error("error sending request: " + write_ec.message()));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Set before any reading, as the parser can hold a declared Content-Length against the limit
  // while it is still on the head.
  parser.body_limit(HttpClient::kBodyLimit);
  // The head is read on its own so that the status can decide about the body. The buffer may
  // already hold the first body bytes, so the later async_read must go on with the same buffer and
  // parser.
  auto [head_ec, head] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (head_ec) co_return std::unexpected(client_error("error reading response: " + head_ec.message()));
  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(parser.get().result_int());
  // Outside 200 to 299 the body keeps its empty default. The connection is not used again, so
  // unread bytes cannot spoil a later reply.
  if (reply.status < 200 || reply.status > 299) co_return reply;
  auto [body_ec, body] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (body_ec) {
    reply.body = std::unexpected(client_error("error decoding response body: " + body_ec.message()));
  } else {
    reply.body = std::move(parser.get().body());
  }
  co_return reply;
}

}  // namespace

std::expected<std::shared_ptr<const HttpsTlsConfig>, ExternalError> HttpsTlsConfig::system_roots() {
  auto context = base_context();
  boost::system::error_code ec;
  context->ssl.set_default_verify_paths(ec);
  if (ec) return std::unexpected(client_error("cannot load the system's CA store: " + ec.message()));
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<const HttpsTlsConfig>(new HttpsTlsConfig(std::move(context)));
}

std::expected<std::shared_ptr<const HttpsTlsConfig>, ExternalError> HttpsTlsConfig::from_ca_file(
    const std::filesystem::path& ca_file) {
  // The default CA locations are not added here, so a server under a public CA is refused unless
  // ca_file holds that CA.
  auto context = base_context();
  boost::system::error_code ec;
  context->ssl.load_verify_file(ca_file.string(), ec);
  if (ec) return std::unexpected(client_error(fmt::format("cannot load CA file {}: {}", ca_file.string(), ec.message())));
  return std::shared_ptr<const HttpsTlsConfig>(new HttpsTlsConfig(std::move(context)));
}

std::expected<std::shared_ptr<const HttpsTlsConfig>, ExternalError> HttpsTlsConfig::from_pem(
    const std::vector<std::string>& certificates) {
  // Without an anchor no chain could be verified, so an empty list is refused here, where the
  // cause is plain, and not at the first handshake.
  if (certificates.empty()) return std::unexpected(client_error("no CA root certificate given"));
  auto context = base_context();
  // One unusable certificate fails the whole configuration. The index in the message counts from
  // 0: a bad second entry is reported as CA root 1.
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    boost::system::error_code ec;
    context->ssl.add_certificate_authority(asio::buffer(certificates[i]), ec);
    if (ec) return std::unexpected(client_error(fmt::format("cannot use CA root {}: {}", i, ec.message())));
  }
  return std::shared_ptr<const HttpsTlsConfig>(new HttpsTlsConfig(std::move(context)));
}

// What all requests of a client share. tls may be null, and then only http URLs work; proxy stays
// empty unless the constructor accepted a proxy URL.
struct HttpClient::Impl {
  std::shared_ptr<const HttpsTlsConfig> tls;
  std::shared_ptr<const DnsResolver> resolver;
  std::optional<Target> proxy;

  Task<std::expected<HttpReply, ExternalError>> run(Target target) const {
    tcp::socket socket(co_await asio::this_coro::executor);
    // With a proxy only the proxy's own name is looked up here; the target's name travels as text
    // in the CONNECT request. Either branch leaves a socket that reaches the target.
    if (proxy) {
      auto connected = co_await connect_to(resolver, proxy->host, proxy->port);
      if (!connected) co_return std::unexpected(std::move(connected.error()));
      socket = std::move(*connected);
      auto tunnel = co_await open_tunnel(socket, target);
      if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
    } else {
      auto connected = co_await connect_to(resolver, target.host, target.port);
      if (!connected) co_return std::unexpected(std::move(connected.error()));
      socket = std::move(*connected);
    }
    if (!target.tls) co_return co_await exchange(socket, target);
    if (!tls) co_return std::unexpected(client_error("no TLS configuration for https"));
    // The context is only read here: OpenSSL contexts may be shared by sessions on any thread.
    auto& ssl_context = const_cast<asio::ssl::context&>(tls->context().ssl);
    // The stream takes over the socket with any tunnel already open, so the TLS session runs end
    // to end with the target and the proxy merely relays it.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl_context);
    // Server name indication carries DNS names only, so it is left out for an IP literal.
    bool literal = netmon::IpAddr::parse(target.host).has_value();
    if (!literal && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
      co_return std::unexpected(client_error("cannot set the TLS server name"));
    // The chain check alone would accept a certificate issued for some other host; this callback
    // ties it to the name or address asked for. It has to be in place before the handshake.
    stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
    auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hs_ec) co_return std::unexpected(client_error("tls handshake failed: " + hs_ec.message()));
    co_return co_await exchange(stream, target);
  }
};

HttpClient::HttpClient(std::shared_ptr<const HttpsTlsConfig> tls, std::shared_ptr<const DnsResolver> resolver,
                       std::optional<std::string> proxy_url, std::string_view proxy_warning)
    : impl_(std::make_shared<Impl>()) {
  impl_->tls = std::move(tls);
  impl_->resolver = std::move(resolver);
  if (proxy_url) {
    auto proxy = parse_target(*proxy_url);
    std::string problem;
    if (!proxy) {
      problem = proxy.error();
    } else if (proxy->tls) {
      problem = "only http proxies are supported";
    }
    if (problem.empty()) {
      impl_->proxy = std::move(*proxy);
    } else {
      log::warn(kTarget, std::string(proxy_warning) + problem, {{"proxy_url", *proxy_url}});
    }
  }
}

HttpClient::~HttpClient() = default;

bool HttpClient::has_proxy() const { return impl_->proxy.has_value(); }

Task<std::expected<HttpReply, ExternalError>> HttpClient::get(std::string url) const {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(client_error(target.error()));
  // This copy keeps the shared state alive if the client is destroyed while the request is
  // running.
  auto impl = impl_;
  // The clock starts before run, so lookup, connect, tunnel, handshake and exchange share the one
  // limit.
  asio::steady_timer limit(co_await asio::this_coro::executor, kRequestLimit);
  // Whichever side finishes first cancels the other; index 0 is run's result and 1 the timer. run
  // returns its errors as values, so a failed request also ends the race at once.
  auto raced = co_await (impl->run(std::move(*target)) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1)
    co_return std::unexpected(client_error(fmt::format("request timed out after {} s", kRequestLimit.count())));
  co_return std::move(std::get<0>(raced));
}

}  // namespace yw::peer

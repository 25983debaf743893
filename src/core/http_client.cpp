#include "core/http_client.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "core/encoding.hpp"
#include "core/http_stream.hpp"
#include "core/log.hpp"

namespace yw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct HttpsTlsConfig::Context {
  asio::ssl::context ssl{asio::ssl::context::tls_client};
};

HttpsTlsConfig::HttpsTlsConfig(std::unique_ptr<Context> context) : context_(std::move(context)) {}
HttpsTlsConfig::~HttpsTlsConfig() = default;

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = lower(key[i]) == lower(name[i]);
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}

namespace {

// A kept connection that waited longer is not trusted to be open still.
constexpr auto kIdleLimit = std::chrono::seconds(50);

std::unique_ptr<HttpsTlsConfig::Context> base_context() {
  auto context = std::make_unique<HttpsTlsConfig::Context>();
  context->ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
  context->ssl.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string target;
  std::string key() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
};

Result<Target> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(fmt::format("invalid URL: {}", parsed.error().message()));
  Target out;
  std::string scheme(parsed->scheme());
  if (scheme == "https") {
    out.tls = true;
    out.port = 443;
  } else if (scheme == "http") {
    out.port = 80;
  } else {
    return fail(fmt::format("unsupported URL scheme: {}", scheme));
  }
  out.host = std::string(parsed->encoded_host_address());
  if (out.host.starts_with('[') && out.host.ends_with(']')) out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) return fail("URL without a host");
  if (parsed->has_port()) {
    if (parsed->port_number() == 0) return fail("invalid port");
    out.port = parsed->port_number();
  }
  out.target = std::string(parsed->encoded_target());
  if (out.target.empty()) out.target = "/";
  return out;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

std::string authority(const Target& t, bool always_port) {
  bool v6 = t.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + t.host + "]" : t.host;
  bool default_port = t.port == (t.tls ? 443 : 80);
  return default_port && !always_port ? host : host + ":" + std::to_string(t.port);
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The earlier of `now + step` and the whole limit's end.
Clock::time_point until(std::chrono::milliseconds step, std::optional<Clock::time_point> whole) {
  auto at = Clock::now() + step;
  return whole && *whole < at ? *whole : at;
}

// One open connection, plain or under TLS, with what was read past the last reply. Its
// watchdog closes it when an operation outlives its limit; the connection lives on the heap
// and is never moved, so the watchdog can find it.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(const asio::any_io_executor& executor) : watchdog(executor) { plain.emplace(executor); }
  std::string key;
  std::optional<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;
  asio::steady_timer watchdog;
  bool timed_out = false;
  Clock::time_point idle_since{};

  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
  void close() {
    boost::system::error_code ignored;
    lowest().close(ignored);
  }
  // Until `disarm`: past `at` the connection is closed, which ends the operation under way.
  void arm(Clock::time_point at, const asio::any_io_executor& executor) {
    timed_out = false;
    watchdog.expires_at(at);
    watchdog.async_wait(asio::bind_executor(executor, [weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->timed_out = true;
        self->close();
      }
    }));
  }
  void disarm() { watchdog.cancel(); }
};

// Time limits of one exchange, and the texts a limit's end is told by.
struct Limits {
  std::chrono::milliseconds step;           // each read and write
  std::optional<Clock::time_point> whole;   // the whole request or download
  std::string whole_text;                   // "request timed out after 60 s"
};

std::string io_text(const boost::system::error_code& ec, const Limits& limits, bool timed_out) {
  if (timed_out) {
    if (limits.whole && Clock::now() >= *limits.whole) return limits.whole_text;
    return "no data for " + seconds_text(limits.step);
  }
  return ec.message();
}

bool stale_connection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Whether the server has closed a kept connection (or reset it) while the connection waited:
// it is then not used again, rather than found dead after a request was written on it.
bool peer_left(Conn& conn) {
  pollfd watched{.fd = conn.lowest().native_handle(), .events = POLLRDHUP, .revents = 0};
  if (::poll(&watched, 1, 0) != 1) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class FileSink {
 public:
  ~FileSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> open(const std::filesystem::path& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    return {};
  }
  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<void> finish() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
    return {};
  }
  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace

Result<std::shared_ptr<const HttpsTlsConfig>> HttpsTlsConfig::system_roots() {
  auto context = base_context();
  boost::system::error_code ec;
  context->ssl.set_default_verify_paths(ec);
  if (ec) return fail("cannot load the system's CA store: " + ec.message());
  return std::shared_ptr<const HttpsTlsConfig>(new HttpsTlsConfig(std::move(context)));
}

Result<std::shared_ptr<const HttpsTlsConfig>> HttpsTlsConfig::from_ca_file(const std::filesystem::path& ca_file) {
  auto context = base_context();
  boost::system::error_code ec;
  context->ssl.load_verify_file(ca_file.string(), ec);
  if (ec) return fail(fmt::format("cannot load CA file {}: {}", ca_file.string(), ec.message()));
  return std::shared_ptr<const HttpsTlsConfig>(new HttpsTlsConfig(std::move(context)));
}

Result<std::shared_ptr<const HttpsTlsConfig>> HttpsTlsConfig::from_pem(const std::vector<std::string>& certificates) {
  if (certificates.empty()) return fail("no CA root certificate given");
  auto context = base_context();
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    boost::system::error_code ec;
    context->ssl.add_certificate_authority(asio::buffer(certificates[i]), ec);
    if (ec) return fail(fmt::format("cannot use CA root {}: {}", i, ec.message()));
  }
  return std::shared_ptr<const HttpsTlsConfig>(new HttpsTlsConfig(std::move(context)));
}

struct HttpClient::Impl {
  HttpClientOptions options;
  std::optional<Target> proxy;
  std::optional<std::string> proxy_authorization;  // "Basic ..." when the proxy URL names a user
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Conn>> idle;  // under `mutex`

  std::shared_ptr<Conn> take_idle(const std::string& key) {
    std::lock_guard lock(mutex);
    auto found = idle.find(key);
    if (found == idle.end()) return nullptr;
    auto conn = std::move(found->second);
    idle.erase(found);
    if (Clock::now() - conn->idle_since > kIdleLimit || peer_left(*conn)) {
      conn->close();
      return nullptr;
    }
    return conn;
  }

  void put_idle(std::shared_ptr<Conn> conn) {
    if (!options.keep_alive || conn->buffer.size() != 0) return conn->close();
    conn->idle_since = Clock::now();
    std::lock_guard lock(mutex);
    auto& slot = idle[conn->key];
    if (slot) slot->close();
    slot = std::move(conn);
  }

  Task<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host, std::uint16_t port, const Limits& limits) {
    std::vector<std::string> texts;
    // Names under "invalid" never exist: no resolver is asked about them (the built-in relay
    // placeholders are such names).
    std::string_view name(host);
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name == "invalid" || name.ends_with(".invalid")) co_return fail("dns error: " + host + " does not exist");
    if (is_ip_literal(host)) {
      texts.push_back(host);
    } else if (options.lookup) {
      auto found = co_await options.lookup(host);
      if (!found) co_return fail("dns error", std::move(found.error()));
      texts = std::move(*found);
    } else {
      auto executor = co_await asio::this_coro::executor;
      auto resolver = std::make_shared<tcp::resolver>(executor);
      asio::steady_timer limit(executor);
      limit.expires_at(until(options.connect_limit, limits.whole));
      limit.async_wait(asio::bind_executor(executor, [weak = std::weak_ptr(resolver)](const boost::system::error_code& ec) {
        if (auto r = weak.lock(); r && !ec) r->cancel();
      }));
      auto [ec, results] = co_await resolver->async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
      limit.cancel();
      if (ec == asio::error::operation_aborted) co_return fail("dns error: no answer for " + host + " in time");
      if (ec) co_return fail("dns error: " + ec.message());
      std::vector<tcp::endpoint> out;
      for (const auto& entry : results) out.push_back(entry.endpoint());
      co_return out;
    }
    std::vector<tcp::endpoint> out;
    for (const auto& text : texts) {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(text, ec);
      if (!ec) out.emplace_back(address, port);
    }
    if (out.empty()) co_return fail("dns error: no address for " + host);
    co_return out;
  }

  // Tried in order, each within the connect limit.
  Task<Result<void>> connect(Conn& conn, const std::string& host, std::uint16_t port, const Limits& limits) {
    auto endpoints = co_await resolve(host, port, limits);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    auto executor = co_await asio::this_coro::executor;
    std::string last = "no address";
    for (const auto& endpoint : *endpoints) {
      conn.close();
      conn.plain.emplace(executor);
      conn.arm(until(options.connect_limit, limits.whole), executor);
      auto [ec] = co_await conn.plain->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      conn.disarm();
      if (!ec && !conn.timed_out) {
        // Requests and answers are small and come in turns: Nagle would hold each for the
        // peer's delayed acknowledgement.
        boost::system::error_code no_delay_ec;
        conn.plain->set_option(tcp::no_delay(true), no_delay_ec);
        co_return Result<void>{};
      }
      last = conn.timed_out ? "timed out" : ec.message();
      if (limits.whole && Clock::now() >= *limits.whole) co_return fail(limits.whole_text);
    }
    co_return fail("error trying to connect: " + last);
  }

  // Asks the proxy for a tunnel to `target`.
  Task<Result<void>> open_tunnel(Conn& conn, const Target& target, const Limits& limits) const {
    auto executor = co_await asio::this_coro::executor;
    std::string where = authority(target, true);
    http::request<http::empty_body> request{http::verb::connect, where, 11};
    request.set(http::field::host, where);
    request.set("Proxy-Connection", "Keep-Alive");
    if (proxy_authorization) request.set(http::field::proxy_authorization, *proxy_authorization);
    conn.arm(until(limits.step, limits.whole), executor);
    auto [write_ec, written] = co_await http::async_write(*conn.plain, request, asio::as_tuple(asio::use_awaitable));
    conn.disarm();
    if (write_ec) co_return fail("proxy: " + io_text(write_ec, limits, conn.timed_out));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    conn.arm(until(limits.step, limits.whole), executor);
    auto [read_ec, read] = co_await http::async_read_header(*conn.plain, buffer, parser, asio::as_tuple(asio::use_awaitable));
    conn.disarm();
    if (read_ec) co_return fail("proxy: " + io_text(read_ec, limits, conn.timed_out));
    unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) co_return fail(fmt::format("proxy refused the tunnel with status {}", status));
    co_return Result<void>{};
  }

  Task<Result<std::shared_ptr<Conn>>> open(const Target& target, const Limits& limits) {
    auto executor = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Conn>(executor);
    conn->key = target.key();
    const std::string& host = proxy ? proxy->host : target.host;
    const std::uint16_t port = proxy ? proxy->port : target.port;
    auto connected = co_await connect(*conn, host, port, limits);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    if (proxy) {
      auto tunnel = co_await open_tunnel(*conn, target, limits);
      if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
    }
    if (!target.tls) co_return conn;
    if (!options.tls) co_return fail("no TLS configuration for https");
    // The context is only read here: OpenSSL contexts may be shared by sessions on any thread.
    auto& ssl_context = const_cast<asio::ssl::context&>(options.tls->context().ssl);
    conn->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*conn->plain), ssl_context);
    conn->plain.reset();
    if (!is_ip_literal(target.host) && !SSL_set_tlsext_host_name(conn->tls->native_handle(), target.host.c_str()))
      co_return fail("cannot set the TLS server name");
    conn->tls->set_verify_callback(asio::ssl::host_name_verification(target.host));
    conn->arm(until(limits.step, limits.whole), executor);
    auto [ec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    conn->disarm();
    if (ec) co_return fail("tls handshake failed: " + io_text(ec, limits, conn->timed_out));
    co_return conn;
  }

  // Sends the request and reads the reply's head into `parser`. `not_taken` tells a reused
  // connection that the server had closed before the request was written in full: it cannot
  // have been taken, so it is safe to try again on a new one. Once written in full it may have
  // been taken, answered or not, and is never sent twice.
  template <class Stream>
  static Task<Result<void>> send_and_read_head(Stream& stream, Conn& conn, const http::request<http::string_body>& request,
                                               http::response_parser<http::buffer_body>& parser, const Limits& limits,
                                               bool& not_taken) {
    not_taken = false;
    auto executor = co_await asio::this_coro::executor;
    conn.arm(until(limits.step, limits.whole), executor);
    auto [write_ec, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    conn.disarm();
    if (write_ec) {
      not_taken = stale_connection(write_ec) && !conn.timed_out;
      co_return fail("error sending request: " + io_text(write_ec, limits, conn.timed_out));
    }
    conn.arm(until(limits.step, limits.whole), executor);
    auto [head_ec, head] = co_await http::async_read_header(stream, conn.buffer, parser, asio::as_tuple(asio::use_awaitable));
    conn.disarm();
    if (head_ec) co_return fail("error reading response: " + io_text(head_ec, limits, conn.timed_out));
    co_return Result<void>{};
  }

  // Reads the body a chunk at a time; `sink` answers false to stop early (the connection is
  // then not reused).
  template <class Stream>
  static Task<Result<bool>> read_body(Stream& stream, Conn& conn, http::response_parser<http::buffer_body>& parser,
                                      const Limits& limits, const std::function<Result<bool>(std::string_view)>& sink,
                                      std::size_t kChunk) {
    auto executor = co_await asio::this_coro::executor;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    // Whole chunks but the last: the reader sees the same pieces however the bytes arrived.
    std::size_t filled = 0;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.get() + filled;
      parser.get().body().size = kChunk - filled;
      conn.arm(until(limits.step, limits.whole), executor);
      auto [ec, n] = co_await http::async_read_some(stream, conn.buffer, parser, asio::as_tuple(asio::use_awaitable));
      conn.disarm();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return fail("error reading response body: " + io_text(ec, limits, conn.timed_out));
      filled = kChunk - parser.get().body().size;
      if (filled < kChunk && !parser.is_done()) continue;
      if (filled == 0) continue;
      auto more = sink(std::string_view(chunk.get(), filled));
      filled = 0;
      if (!more) co_return std::unexpected(std::move(more.error()));
      if (!*more) co_return false;
    }
    co_return true;
  }

  static http::request<http::string_body> build(const HttpRequest& in, const Target& target) {
    http::request<http::string_body> request;
    request.method_string(in.method);
    request.target(target.target);
    request.version(11);
    request.set(http::field::host, authority(target, false));
    for (const auto& [name, value] : in.headers) request.insert(name, value);
    request.body() = in.body;
    if (in.method != "GET" || !in.body.empty()) request.prepare_payload();
    return request;
  }

  // One exchange, on a kept connection when there is one (and again on a new connection when
  // that one turns out closed, renewed when the request says how). `on_head` sees the head;
  // `sink` the body.
  using HeadStep = std::function<Result<void>(const http::response_parser<http::buffer_body>&)>;
  using Sink = std::function<Result<bool>(std::string_view)>;

  Task<Result<void>> exchange(const HttpRequest& in, const Target& target, const Limits& limits, const HeadStep& on_head,
                              const Sink& sink) {
    auto request = build(in, target);
    auto conn = take_idle(target.key());
    for (int attempt = 0;; ++attempt) {
      const bool reused = conn != nullptr;
      if (attempt > 0 && in.renew) {
        HttpRequest again = in;
        if (auto renewed = in.renew(again); !renewed) co_return renewed;
        request = build(again, target);
      }
      if (!conn) {
        auto opened = co_await open(target, limits);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        conn = std::move(*opened);
      }
      http::response_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      bool not_taken = false;
      Result<void> head;
      if (conn->tls) head = co_await send_and_read_head(*conn->tls, *conn, request, parser, limits, not_taken);
      else head = co_await send_and_read_head(*conn->plain, *conn, request, parser, limits, not_taken);
      if (!head) {
        conn->close();
        conn.reset();
        if (reused && not_taken && attempt == 0) continue;
        co_return std::unexpected(std::move(head.error()));
      }
      if (auto step = on_head(parser); !step) {
        conn->close();
        co_return std::unexpected(std::move(step.error()));
      }
      Result<bool> body = false;
      if (!sink) body = parser.is_done();  // the body is not wanted
      else if (conn->tls) body = co_await read_body(*conn->tls, *conn, parser, limits, sink, options.read_chunk);
      else body = co_await read_body(*conn->plain, *conn, parser, limits, sink, options.read_chunk);
      if (!body) {
        conn->close();
        co_return std::unexpected(std::move(body.error()));
      }
      if (*body && parser.keep_alive()) put_idle(std::move(conn));
      else conn->close();
      co_return Result<void>{};
    }
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.proxy_url) {
    const std::string& url = *impl_->options.proxy_url;
    auto proxy = parse_target(url);
    std::string problem;
    if (!proxy) problem = proxy.error().message();
    else if (proxy->tls) problem = "only http proxies are supported";
    if (problem.empty()) {
      impl_->proxy = std::move(*proxy);
      auto parsed = boost::urls::parse_uri(url);
      if (parsed && parsed->has_userinfo() && !parsed->user().empty()) {
        log::debug(impl_->options.log_target, "setting proxy-authorization: username=" + parsed->user());
        impl_->proxy_authorization = "Basic " + encoding::base64_encode(parsed->user() + ":" + parsed->password());
      }
    } else log::warn(impl_->options.log_target, impl_->options.proxy_warning + problem, {{"proxy_url", url}});
  }
}

HttpClient::~HttpClient() {
  std::lock_guard lock(impl_->mutex);
  impl_->idle.clear();
}

Task<Result<std::unique_ptr<HttpStream>>> HttpClient::open_stream(std::string url) const {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto impl = impl_;
  const auto& o = impl->options;
  Limits limits{o.read_limit, std::nullopt, "request timed out after " + seconds_text(o.request_limit)};
  if (o.request_limit.count() > 0) limits.whole = Clock::now() + o.request_limit;
  auto conn = co_await impl->open(*target, limits);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto out = std::make_unique<HttpStream>();
  if ((*conn)->tls) out->tls = std::move((*conn)->tls);
  else out->plain.emplace(std::move(*(*conn)->plain));
  co_return out;
}

Result<void> HttpClient::check_proxy_url(std::string_view url) {
  auto proxy = parse_target(url);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  if (proxy->tls) return fail("only http proxies are supported");
  return {};
}

bool HttpClient::has_proxy() const { return impl_->proxy.has_value(); }
const HttpClientOptions& HttpClient::options() const { return impl_->options; }

Task<Result<HttpResponse>> HttpClient::get(std::string url) const {
  HttpRequest plain{.url = std::move(url)};
  co_return co_await request(std::move(plain));
}

Task<Result<HttpResponse>> HttpClient::request_streamed(HttpRequest in,
                                                        std::function<bool(std::string_view)> on_chunk) const {
  const auto start = Clock::now();
  auto target = parse_target(in.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto impl = impl_;
  const auto& o = impl->options;
  Limits limits{o.read_limit, std::nullopt, "request timed out after " + seconds_text(o.request_limit)};
  if (o.request_limit.count() > 0) limits.whole = Clock::now() + o.request_limit;
  HttpResponse response;
  const Impl::HeadStep on_head = [&](const http::response_parser<http::buffer_body>& parser) -> Result<void> {
    response.head_after = Clock::now() - start;
    const auto& head = parser.get();
    response.status = static_cast<std::uint16_t>(head.result_int());
    for (const auto& field : head) response.headers.emplace_back(field.name_string(), field.value());
    return {};
  };
  Impl::Sink sink;
  if (on_chunk)
    sink = [&](std::string_view chunk) -> Result<bool> {
      response.body_bytes += chunk.size();
      return on_chunk(chunk);
    };
  auto done = co_await impl->exchange(in, *target, limits, on_head, sink);
  if (!done) {
    if (response.status == 0) co_return std::unexpected(std::move(done.error()));
    response.body = std::unexpected(std::move(done.error()));
  }
  co_return response;
}

Task<Result<HttpResponse>> HttpClient::request(HttpRequest in) const {
  const auto start = Clock::now();
  auto target = parse_target(in.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto impl = impl_;  // kept while the request runs
  const auto& o = impl->options;
  Limits limits{o.read_limit, std::nullopt, "request timed out after " + seconds_text(o.request_limit)};
  if (o.request_limit.count() > 0) limits.whole = Clock::now() + o.request_limit;

  HttpResponse response;
  std::string body;
  std::size_t limit = o.body_limit;
  bool too_large = false;
  const Impl::HeadStep on_head = [&](const http::response_parser<http::buffer_body>& parser) -> Result<void> {
    response.head_after = Clock::now() - start;
    const auto& head = parser.get();
    response.status = static_cast<std::uint16_t>(head.result_int());
    for (const auto& field : head) response.headers.emplace_back(field.name_string(), field.value());
    if (!response.ok()) limit = o.error_body_limit;
    return {};
  };
  const Impl::Sink sink = [&](std::string_view chunk) -> Result<bool> {
    if (body.size() + chunk.size() > limit) {
      body.append(chunk.substr(0, limit - body.size()));
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto done = co_await impl->exchange(in, *target, limits, on_head, sink);
  if (!done) {
    if (response.status == 0) co_return std::unexpected(std::move(done.error()));
    response.body = std::unexpected(std::move(done.error()));  // the head came, the body did not
    co_return response;
  }
  if (too_large && response.ok()) response.body = fail(fmt::format("response body larger than {} bytes", limit));
  else response.body = std::move(body);
  co_return response;
}

Task<Result<DownloadResult>> HttpClient::download(std::string url, DownloadOptions options) const {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto impl = impl_;
  Limits limits{impl->options.read_limit, std::nullopt, "download took longer than " + seconds_text(options.whole_limit)};
  if (options.whole_limit.count() > 0) limits.whole = Clock::now() + options.whole_limit;

  DownloadResult result;
  const std::string too_large =
      options.too_large_text.empty() ? fmt::format("body larger than {} bytes", options.max_bytes) : options.too_large_text;
  FileSink file;
  bool file_open = false;
  const Impl::HeadStep on_head = [&](const http::response_parser<http::buffer_body>& parser) -> Result<void> {
    result.status = static_cast<std::uint16_t>(parser.get().result_int());
    if (result.status < 200 || result.status > 299) return fail(fmt::format("HTTP status {}", result.status));
    if (auto length = parser.content_length()) result.declared_length = *length;
    if (options.max_bytes && result.declared_length && *result.declared_length > options.max_bytes)
      return fail(too_large);
    if (options.file) {
      if (auto opened = file.open(*options.file); !opened) return opened;
      file_open = true;
    }
    return {};
  };
  const Impl::Sink sink = [&](std::string_view chunk) -> Result<bool> {
    result.bytes += chunk.size();
    if (options.max_bytes && result.bytes > options.max_bytes) return fail(too_large);
    if (options.on_chunk)
      if (auto seen = options.on_chunk(chunk); !seen) return std::unexpected(std::move(seen.error()));
    if (file_open)
      if (auto written = file.write(chunk); !written) return std::unexpected(std::move(written.error()));
    return true;
  };
  const HttpRequest get{.url = std::move(url)};
  auto done = co_await impl->exchange(get, *target, limits, on_head, sink);
  if (done && file_open) done = file.finish();
  if (!done) {
    if (file_open) file.discard();
    co_return std::unexpected(std::move(done.error()));
  }
  co_return result;
}

}  // namespace yw

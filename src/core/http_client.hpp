// http_client.hpp: the service's one HTTP(S) client. TLS is OpenSSL with the system's CA store
// (or trust anchors of the caller's); host names go through the system resolver unless the
// caller brings a lookup of its own; an HTTP proxy, when set, carries every request through a
// CONNECT tunnel. One kept-alive connection per host is reused by the next request to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"

namespace yw {

// A TLS client configuration for HTTPS: the peer's certificate chain and host name are checked.
class HttpsTlsConfig final {
 public:
  // The system's CA store (SSL_CERT_FILE and SSL_CERT_DIR move it, as for every OpenSSL user).
  static Result<std::shared_ptr<const HttpsTlsConfig>> system_roots();
  // Only the PEM certificates in `ca_file`.
  static Result<std::shared_ptr<const HttpsTlsConfig>> from_ca_file(const std::filesystem::path& ca_file);
  // Only the given PEM certificates; none at all is refused.
  static Result<std::shared_ptr<const HttpsTlsConfig>> from_pem(const std::vector<std::string>& certificates);
  ~HttpsTlsConfig();

  struct Context;
  const Context& context() const { return *context_; }

 private:
  explicit HttpsTlsConfig(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers{};
  std::string body{};  // sent with its Content-Length when the method is not GET or it is not empty
  // A kept connection is not used when the server closed it while it waited. One that fails
  // before the request was written in full (so the server cannot have taken it) is followed
  // by one more try on a new connection; once written, the request is never sent twice. When
  // set, that try is this request after `renew` (a signed request signs itself afresh); an
  // error of it ends the request. None: the same request goes again.
  std::function<Result<void>(HttpRequest&)> renew{};
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers{};
  // A 2xx body up to the client's body limit; any other status's body up to the error-body
  // limit, cut there (so a gateway's refusal can be shown). The error when reading it failed
  // after the head had arrived.
  Result<std::string> body = std::string();
  // From the call of `request` until the head had arrived: connecting, TLS and the exchange.
  std::chrono::nanoseconds head_after{0};
  // What `request_streamed` handed to its observer.
  std::uint64_t body_bytes = 0;

  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// IP address texts for a host name; the client tries them in order.
using HostLookup = std::function<Task<Result<std::vector<std::string>>>(std::string host)>;

struct HttpClientOptions {
  std::shared_ptr<const HttpsTlsConfig> tls{};  // none: https URLs fail
  HostLookup lookup{};                          // none: the system resolver
  std::optional<std::string> proxy_url{};
  // A proxy URL that cannot be used is logged at warn with this text before the reason, and ignored.
  std::string proxy_warning = "ignoring invalid proxy url: ";
  std::string log_target = "yarro_wells::http_client";
  std::chrono::milliseconds connect_limit{30'000};
  // Each read of a reply (head or part of the body) and each write.
  std::chrono::milliseconds read_limit{60'000};
  // One whole request, connection and body included; zero is no limit.
  std::chrono::milliseconds request_limit{60'000};
  std::size_t body_limit = 1024 * 1024;
  std::size_t error_body_limit = 4096;
  // Connections kept open for reuse: at most one per scheme, host and port. A kept connection
  // belongs to the runtime of the request that opened it, which must outlive the client; a
  // caller that runs each request on a runtime of its own keeps none.
  bool keep_alive = true;
  std::size_t read_chunk = 64 * 1024;  // the most one read of a body hands on
};

// Streaming a body: each chunk as it arrives goes to `on_chunk` and then to `file`.
struct DownloadOptions {
  // Created or replaced (mode 0600); removed again when the download fails. None: the
  // chunks only go to `on_chunk`.
  std::optional<std::filesystem::path> file{};
  // Seen before the chunk is written; an error stops the download with it.
  std::function<Result<void>(std::string_view chunk)> on_chunk{};
  std::uint64_t max_bytes = 0;  // zero is no limit; more fails with "body larger than N bytes"
  std::string too_large_text{};  // said instead of "body larger than N bytes" when set
  // The whole download from the request on; zero is no limit. Each read also has the
  // client's read limit.
  std::chrono::milliseconds whole_limit{0};
};

struct DownloadResult {
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> declared_length{};
};

// An open connection for a protocol of the caller's own (a WebSocket): plain TCP, or TLS
// checked like an HTTPS request's. The members are in core/http_stream.hpp.
struct HttpStream;

class HttpClient final {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The error is a failure to connect, send or receive the reply's head, or a time limit.
  Task<Result<HttpResponse>> request(HttpRequest request) const;
  Task<Result<HttpResponse>> get(std::string url) const;
  // As `request`, but the body is handed to `on_chunk` read by read (at most `read_chunk`
  // bytes each) and not kept; `on_chunk` answers false to stop reading, after which the
  // connection is not reused. Without `on_chunk` the body is not read at all. A failed read
  // of the body is the response's body error.
  Task<Result<HttpResponse>> request_streamed(HttpRequest request, std::function<bool(std::string_view)> on_chunk) const;

  // GET `url` and stream the body, chunk by chunk, through `options`: never more than one
  // chunk is held. A status outside 200..299 fails with "HTTP status N" before any byte is
  // handed over; a body that ends before its declared length fails.
  Task<Result<DownloadResult>> download(std::string url, DownloadOptions options) const;

  // Opens the connection a request to `url` (http or https) would use, through the proxy when
  // one is set, and hands it over; nothing is sent on it.
  Task<Result<std::unique_ptr<HttpStream>>> open_stream(std::string url) const;

  bool has_proxy() const;
  // Why a proxy URL cannot be used (the client ignores such a proxy with a warning).
  static Result<void> check_proxy_url(std::string_view url);
  const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace yw

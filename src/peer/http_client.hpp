// http_client.hpp: the HTTP(S) client of the address lookup. TLS is OpenSSL with the system's
// CA store (or trust anchors of the caller's); host names go through the peer stack's DNS
// resolver with the staggered lookup; an HTTP proxy, when set, carries every request through
// a CONNECT tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "peer/error.hpp"

namespace yw::peer {

class DnsResolver;

// A TLS client configuration for HTTPS: the peer's certificate chain and host name are checked.
class HttpsTlsConfig final {
 public:
  // The system's CA store.
  static std::expected<std::shared_ptr<const HttpsTlsConfig>, ExternalError> system_roots();
  // Only the PEM certificates in `ca_file`.
  static std::expected<std::shared_ptr<const HttpsTlsConfig>, ExternalError> from_ca_file(
      const std::filesystem::path& ca_file);
  // Only the given PEM certificates; none at all is refused.
  static std::expected<std::shared_ptr<const HttpsTlsConfig>, ExternalError> from_pem(
      const std::vector<std::string>& certificates);
  ~HttpsTlsConfig();

  struct Context;
  const Context& context() const { return *context_; }

 private:
  explicit HttpsTlsConfig(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

struct HttpReply {
  std::uint16_t status = 0;
  // Read only for a status from 200 to 299; the error of reading it otherwise.
  std::expected<std::string, ExternalError> body = std::string();
};

class HttpClient final {
 public:
  // A proxy URL that cannot be used is logged at warn with `proxy_warning` and ignored.
  HttpClient(std::shared_ptr<const HttpsTlsConfig> tls, std::shared_ptr<const DnsResolver> resolver,
             std::optional<std::string> proxy_url, std::string_view proxy_warning);
  ~HttpClient();

  // A GET without body or extra headers. The error is a failure to connect, send or receive
  // the reply's head ("HttpClientError").
  Task<std::expected<HttpReply, ExternalError>> get(std::string url) const;

  bool has_proxy() const;
  // Bodies above this are a payload error: a record is far smaller.
  static constexpr std::size_t kBodyLimit = 64 * 1024;
  // The whole exchange's limit, so a server that stops answering cannot hold a lookup forever.
  static constexpr std::chrono::seconds kRequestLimit{30};

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace yw::peer

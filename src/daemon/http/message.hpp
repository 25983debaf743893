// message.hpp: HTTP requests and responses as plain values, so routes and guards are plain
// functions tested without a server; the server converts to and from the wire.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/socket_address.hpp"

namespace yw::daemon::http {

// How an answered connection is handed over to the WebSocket layer: defined where Beast is
// (daemon/http/internal/upgrade.hpp), so this header stays light.
struct Upgrade;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method;  // as sent: "GET", "POST"
  std::string target;  // as sent, with the query
  std::vector<Header> headers;  // in arrival order
  std::string body;
  SocketAddress peer;  // the connection's other end
  // Set when the body could not be read: "length limit exceeded" or the reader's reason. The
  // routes answer it; the server then closes the connection.
  std::optional<std::string> body_error;

  // The target without its query; an absolute-form target ("http://host:port/path") routes by
  // the path after its authority.
  std::string_view path() const;
  // The host and port an absolute-form target names (RFC 9112 section 3.2.2: that is the host
  // asked for, not the Host header); none for the usual form.
  std::optional<std::string_view> authority() const;
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  // Set by the WebSocket route: the server hands the connection over instead of writing this
  // answer; the headers go into the handshake's answer.
  std::shared_ptr<Upgrade> upgrade;

  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every header of that name.
  void set_header(std::string_view name, std::string value);
};

// A short plain-text answer, sent as "text/plain; charset=utf-8".
Response text_response(unsigned status, std::string body);
Response empty_response(unsigned status);

}  // namespace yw::daemon::http

// http_stream.hpp: the members of a connection handed over by HttpClient::open_stream.
// Include from .cpp files only: it brings Asio's TCP and TLS headers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>

#include "core/http_client.hpp"

namespace yw {

struct HttpStream {
  std::optional<boost::asio::ip::tcp::socket> plain;  // set when the URL was http
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;  // set for https
  boost::asio::ip::tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
};

}  // namespace yw

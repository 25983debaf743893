// upgrade.hpp: the hand-over of an HTTP connection to the WebSocket layer. Only the server
// and the WebSocket code include it, so Beast stays out of the routes' headers.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <vector>

#include "daemon/http/message.hpp"

namespace yw::daemon::http {

struct Upgrade {
  // Gets the connection, the request that asked for the upgrade and the headers the routes
  // want on the handshake's answer. Called on the connection's strand.
  std::function<void(boost::beast::tcp_stream, boost::beast::http::request<boost::beast::http::string_body>,
                     std::vector<Header>)>
      take;
};

}  // namespace yw::daemon::http

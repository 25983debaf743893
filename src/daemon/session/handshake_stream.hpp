// handshake_stream.hpp: the socket under the panel's WebSocket. Beast writes the handshake's
// answer itself and puts its own Server field into it whatever the decorator does; while that
// answer is written it is kept here instead, so the service sends it as its other answers go,
// naming no server software.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace yw::daemon::session {

class HandshakeStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit HandshakeStream(next_layer_type stream) : next_(std::move(stream)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // From now until `take_kept`, what is written is kept instead of sent.
  void keep_writes() { keeping_ = true; }
  std::string take_kept() {
    keeping_ = false;
    return std::exchange(kept_, {});
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          if (!keeping_) {
            next_.async_write_some(data, std::move(handler));
            return;
          }
          const std::size_t n = boost::asio::buffer_size(data);
          const std::size_t at = kept_.size();
          kept_.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(kept_.data() + at, n), data);
          boost::asio::post(next_.get_executor(),
                            boost::beast::bind_front_handler(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

 private:
  next_layer_type next_;
  bool keeping_ = false;
  std::string kept_;
};

// The closing handshake's end is the socket's, found by the WebSocket stream by argument lookup.
inline void teardown(boost::beast::role_type role, HandshakeStream& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, HandshakeStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// An HTTP answer's head without its Server field.
inline std::string without_server_field(std::string answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  for (std::size_t line = answer.find("\r\n"); line != std::string::npos && line < head_end;) {
    const std::size_t next = answer.find("\r\n", line + 2);
    const std::string_view field = std::string_view(answer).substr(line + 2, next - line - 2);
    if (field.size() >= 7 && boost::beast::iequals(field.substr(0, 7), "server:")) {
      answer.erase(line, next - line);
      break;
    }
    line = next;
  }
  return answer;
}

}  // namespace yw::daemon::session

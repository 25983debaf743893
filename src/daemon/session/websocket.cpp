// websocket.cpp: the panel's WebSocket: the upgrade route's handshake checks, then a writer
// (pings every 20 s, every write bounded in time), a reader (60 s without any message, pings
// and pongs included, ends it; the queued texts are bounded by count and by bytes, and large
// messages by what they take together across connections) and the session core between them.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "daemon/http/auth.hpp"
#include "daemon/http/internal/upgrade.hpp"
#include "daemon/http/request_rules.hpp"
#include "daemon/session/budget.hpp"
#include "daemon/session/handshake_stream.hpp"
#include "daemon/session/queues.hpp"
#include "daemon/session/session.hpp"
#include "daemon/state.hpp"

namespace yw::daemon::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace wire = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSocketTuple = asio::as_tuple(asio::use_awaitable);
// What one read of a message takes at most.
constexpr std::size_t kReadStep = 64 * 1024;

using Signal = asio::experimental::channel<void(error_code)>;

struct Connection {
  Connection(beast::tcp_stream stream, SessionLimits l, asio::any_io_executor executor)
      : ws(std::move(stream)),
        limits(l),
        outgoing(std::make_shared<OutgoingQueue>(executor, l)),
        large_wake(std::make_shared<ByteBudget::Wake>(executor, 1)),
        incoming(std::make_shared<IncomingQueue>(executor, l)),
        writer_done(executor, 1),
        reader_done(executor, 1),
        idle(executor),
        write_deadline(executor) {}

  void close_socket() {
    large_wake->close();  // a reader waiting for room for a large message ends too
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  websocket::stream<HandshakeStream> ws;
  SessionLimits limits;
  std::shared_ptr<OutgoingQueue> outgoing;
  // What large inbound messages take together across every connection. A reader takes the
  // message limit's worth at once before it reads past the large size, so no reader holds a
  // part and waits for more; what the message did not use goes back as soon as it is read.
  std::shared_ptr<ByteBudget> large;
  std::shared_ptr<ByteBudget::Wake> large_wake;
  std::shared_ptr<IncomingQueue> incoming;
  Signal writer_done;
  Signal reader_done;
  asio::steady_timer idle;
  asio::steady_timer write_deadline;
  Clock::time_point last_heard = Clock::now();
  bool ended = false;
  asio::steady_timer* ticker = nullptr;  // the tick's timer while it waits
  std::string session_token;  // the login session the socket was opened under
  std::shared_ptr<auth::Auth> auth;
};

// Each write is bounded: a client that stops reading loses its connection. The bound has a
// timer of its own: the stream's timer would also hold the read that starts during the write.
Task<bool> bounded(std::shared_ptr<Connection> c, auto write) {
  c->write_deadline.expires_after(c->limits.write_limit);
  c->write_deadline.async_wait([weak = std::weak_ptr(c)](error_code ec) {
    if (ec) return;
    if (auto alive = weak.lock()) alive->close_socket();
  });
  const error_code ec = co_await write();
  c->write_deadline.cancel();
  co_return !ec;
}

Task<void> tick(std::shared_ptr<Connection> c) {
  asio::steady_timer timer(c->ws.get_executor());
  while (!c->ended) {
    c->outgoing->send_ping();
    timer.expires_after(c->limits.ping_every);
    c->ticker = &timer;
    co_await timer.async_wait(kSocketTuple);
    c->ticker = nullptr;
  }
}

Task<void> write_loop(std::shared_ptr<Connection> c) {
  for (;;) {
    auto [ec, text] = co_await c->outgoing->channel.async_receive(kSocketTuple);
    if (ec || !text) break;
    if (text == ping_marker()) {
      c->outgoing->taken(text);
      // A login session that ended (logout, new password, expiry) ends its sockets here.
      if (c->auth && !c->auth->session_live(c->session_token)) break;
      const bool sent = co_await bounded(c, [&]() -> Task<error_code> {
        auto [pec] = co_await c->ws.async_ping({}, kSocketTuple);
        co_return pec;
      });
      if (!sent) break;
      continue;
    }
    const bool sent = co_await bounded(c, [&]() -> Task<error_code> {
      auto [wec, n] = co_await c->ws.async_write(asio::buffer(*text), kSocketTuple);
      co_return wec;
    });
    c->outgoing->taken(text);
    if (!sent) break;
  }
  // Frames still queued are dropped now, giving back their room; the next one cannot be queued.
  c->outgoing->close();
  (void)co_await bounded(c, [&]() -> Task<error_code> {
    auto [cec] = co_await c->ws.async_close(websocket::close_reason{}, kSocketTuple);
    co_return cec;
  });
  c->close_socket();
  (void)c->writer_done.try_send(error_code{});
}

// Reads one message frame by frame. Beast holds each new frame's length plus the message so
// far to its maximum when it reads the frame's header, and one read_some takes at most one
// data frame header: so a maximum of "message so far + frame limit" before each call limits
// every frame, and its cap at the message limit limits the whole.
//
// Before a read that may take a message past the large size, the message takes its room
// among the large ones (`taken`), waiting, without reading, until there is some.
Task<error_code> read_message(Connection& c, beast::flat_buffer& buffer, std::size_t& taken) {
  const bool can_be_large = c.limits.message_limit > c.limits.large_message;
  std::size_t so_far = 0;
  do {
    if (can_be_large && taken == 0 && so_far + kReadStep > c.limits.large_message) {
      const std::size_t room = std::min(c.limits.message_limit, c.limits.large_total);
      while (!c.large->try_take(room, c.large_wake)) {
        auto [wec] = co_await c.large_wake->async_receive(kSocketTuple);
        if (wec) co_return asio::error::operation_aborted;
      }
      taken = room;
    }
    c.ws.read_message_max(std::min(c.limits.message_limit, so_far + c.limits.frame_limit));
    auto [ec, n] = co_await c.ws.async_read_some(buffer, kReadStep, kSocketTuple);
    if (ec) co_return ec;
    so_far += n;
  } while (!c.ws.is_message_done());
  co_return error_code{};
}

Task<void> read_loop(std::shared_ptr<Connection> c) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    std::size_t taken = 0;
    auto ec = co_await read_message(*c, buffer, taken);
    if (ec || !c->ws.got_text()) {
      if (taken > 0) c->large->give(taken);
      if (ec) break;
      c->last_heard = Clock::now();
      continue;
    }
    c->last_heard = Clock::now();
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.clear();
    buffer.shrink_to_fit();
    // What the text did not use goes back now; the rest stays with it until its request is over.
    std::shared_ptr<Held> hold;
    if (taken > 0) {
      hold = c->large->hold(taken);
      hold->keep(text.size());
    }
    if (c->ended) break;
    // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
    Inbound inbound{std::move(text), std::move(hold)};
    if (!co_await c->incoming->push(std::move(inbound))) break;
  }
  c->incoming->close();
  (void)c->reader_done.try_send(error_code{});
}

// After the idle limit without any message from the client the reader's side ends, as when
// the client goes: the session ends and the writer sends what is queued and the close. A
// session that does not end within a write's limit more (every request slot taken, so it is
// not reading its queue) loses its socket.
Task<void> watch_idle(std::shared_ptr<Connection> c) {
  while (!c->ended) {
    c->idle.expires_at(c->last_heard + c->limits.idle_limit);
    co_await c->idle.async_wait(kSocketTuple);
    if (c->ended) co_return;
    if (Clock::now() >= c->last_heard + c->limits.idle_limit) break;
  }
  c->incoming->close();
  c->idle.expires_after(c->limits.write_limit);
  co_await c->idle.async_wait(kSocketTuple);
  if (!c->ended) c->close_socket();
}

Task<void> serve_websocket(std::shared_ptr<WebSocketService> service, std::shared_ptr<Connection> c,
                           wire::request<wire::string_body> request, std::vector<http::Header> headers) {
  c->ws.set_option(websocket::stream_base::decorator([headers](websocket::response_type& response) {
    for (const http::Header& h : headers) response.set(h.name, h.value);
  }));
  c->ws.auto_fragment(false);
  Connection* raw = c.get();
  c->ws.control_callback([raw](websocket::frame_type, beast::string_view) { raw->last_heard = Clock::now(); });
  beast::get_lowest_layer(c->ws).expires_after(std::chrono::seconds(30));
  c->ws.next_layer().keep_writes();
  auto [accept_ec] = co_await c->ws.async_accept(request, kSocketTuple);
  const std::string answer = without_server_field(c->ws.next_layer().take_kept());
  auto [answer_ec, answered] = co_await asio::async_write(beast::get_lowest_layer(c->ws), asio::buffer(answer), kSocketTuple);
  beast::get_lowest_layer(c->ws).expires_never();
  if (accept_ec || answer_ec) co_return;  // the client left right after the answer: nothing to report
  c->last_heard = Clock::now();
  if (c->limits.send_buffer > 0) {
    error_code ignored;
    beast::get_lowest_layer(c->ws).socket().set_option(asio::socket_base::send_buffer_size(c->limits.send_buffer),
                                                       ignored);
  }

  auth::SessionSockets::Id registered = 0;
  if (c->auth) {
    auto executor = c->ws.get_executor();
    registered = c->auth->sockets().add(auth::token_hash(c->session_token), [executor, weak = std::weak_ptr(c)] {
      asio::post(executor, [weak] {
        if (auto alive = weak.lock()) alive->close_socket();
      });
    });
  }
  auto executor = c->ws.get_executor();
  asio::co_spawn(executor, write_loop(c), [](std::exception_ptr) {});
  asio::co_spawn(executor, read_loop(c), [](std::exception_ptr) {});
  asio::co_spawn(executor, watch_idle(c), [](std::exception_ptr) {});
  asio::co_spawn(executor, tick(c), [](std::exception_ptr) {});

  co_await run_session(Peer::panel(), service->app, service->road, *c->incoming, c->outgoing, c->limits);

  // The reader stops first; the writer then sends what is queued and closes.
  c->ended = true;
  c->idle.cancel();
  if (c->ticker) c->ticker->cancel();
  c->incoming->close();
  c->outgoing->send_end();
  co_await c->writer_done.async_receive(kSocketTuple);
  co_await c->reader_done.async_receive(kSocketTuple);
  if (c->auth) c->auth->sockets().remove(registered);
}

bool has_token(std::string_view list, std::string_view token) {
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view piece = list.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (beast::iequals(piece, token)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

http::Response ws_upgrade(std::shared_ptr<WebSocketService> service, const http::Request& request) {
  if (request.method != "GET") return http::text_response(405, "Request method must be `GET`");
  if (!has_token(request.header("connection").value_or(""), "upgrade"))
    return http::text_response(400, "Connection header did not include 'upgrade'");
  if (!beast::iequals(request.header("upgrade").value_or(""), "websocket"))
    return http::text_response(400, "`Upgrade` header did not include 'websocket'");
  if (!request.header("sec-websocket-key")) return http::text_response(400, "`Sec-WebSocket-Key` header missing");
  if (request.header("sec-websocket-version").value_or("") != "13")
    return http::text_response(400, "`Sec-WebSocket-Version` header did not include '13'");

  auto token = auth::session_token_from_cookie(request);
  http::Response response = http::empty_response(101);
  response.upgrade = std::make_shared<http::Upgrade>();
  response.upgrade->take = [service, token = token.value_or("")](beast::tcp_stream stream,
                                                                  wire::request<wire::string_body> upgrade_request,
                                                                  std::vector<http::Header> headers) {
    auto executor = stream.get_executor();
    std::call_once(service->large_made,
                   [&] { service->large = std::make_shared<ByteBudget>(service->limits.large_total); });
    auto c = std::make_shared<Connection>(std::move(stream), service->limits, executor);
    c->large = service->large;
    c->session_token = token;
    c->auth = service->app->auth;
    asio::co_spawn(executor, serve_websocket(service, c, std::move(upgrade_request), std::move(headers)),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       log::error("panic", e.what());
                     }
                   });
  };
  return response;
}

}  // namespace yw::daemon::session

// websocket.cpp: the panel's WebSocket: the upgrade route's handshake checks, then a writer
// (pings every 20 s, what is queued sent many frames to a write, every write bounded in
// time), a reader (60 s without any message, pings
// and pongs included, ends it; the queued texts are bounded by count and by bytes, and large
// messages by what they take together across connections) and the session core between them.
#include "daemon/http/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/exception_text.hpp"
#include "core/log.hpp"
#include "daemon/http/auth.hpp"
#include "daemon/http/internal/upgrade.hpp"
#include "daemon/http/request_rules.hpp"
#include "daemon/internal/write_watchdog.hpp"
#include "daemon/session/budget.hpp"
#include "daemon/session/queues.hpp"
#include "daemon/session/transport.hpp"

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

// The socket under the WebSocket, whose writes take turns as wholes. The writer sends its text
// frames itself, many to a write; Beast still writes frames of its own (the pong to a client's
// ping and the answer to its close, from within a read; the 101 answer, pings and the close).
// Each write here, Beast's or the writer's, writes all it was given before the next one
// begins, so no frame can land inside another.
class TurnStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit TurnStream(beast::tcp_stream stream) : next_(std::move(stream)), turn_(next_.get_executor(), 1) {
    (void)turn_.try_send(error_code{});
  }
  // Beast writes the handshake's answer itself and puts its own Server field into it whatever
  // the decorator does: from now until `take_kept`, what Beast writes is kept instead of sent,
  // so the service sends the answer as its other answers go, naming no server software.
  void keep_writes() { keeping_ = true; }
  std::string take_kept() {
    keeping_ = false;
    return std::exchange(kept_, {});
  }
  executor_type get_executor() { return next_.get_executor(); }
  beast::tcp_stream& next_layer() { return next_; }
  const beast::tcp_stream& next_layer() const { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  // Beast's writes: all of `buffers`, in its turn.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    enum Step { kStart, kTurn, kWritten, kKept };
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, step = kStart](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          if (step == kStart && keeping_) {
            const std::size_t size = asio::buffer_size(buffers);
            const std::size_t at = kept_.size();
            kept_.resize(at + size);
            asio::buffer_copy(asio::buffer(kept_.data() + at, size), buffers);
            step = kKept;
            return asio::post(next_.get_executor(), beast::bind_front_handler(std::move(self), error_code{}, size));
          }
          if (step == kKept) return self.complete(ec, n);
          if (step == kStart) {
            step = kTurn;
            if (!turn_.try_receive([](error_code) {})) return turn_.async_receive(std::move(self));
          }
          if (step == kTurn) {
            if (ec) return self.complete(ec, 0);
            step = kWritten;
            return asio::async_write(next_, buffers, std::move(self));
          }
          give_back_turn();
          self.complete(ec, n);
        },
        token, next_);
  }
  // The writer's frames: all of `buffers`, in its turn, unless `open()` says by then that the
  // WebSocket is closing (Beast may have answered the client's close while the writer waited):
  // no frame goes after a close.
  Task<error_code> write_whole(const std::vector<asio::const_buffer>& buffers, auto open) {
    if (!turn_.try_receive([](error_code) {})) {
      auto [ec] = co_await turn_.async_receive(kSocketTuple);
      if (ec) co_return ec;
    }
    error_code ec = websocket::error::closed;
    if (open()) {
      auto [wec, n] = co_await asio::async_write(next_, buffers, kSocketTuple);
      ec = wec;
    }
    give_back_turn();
    co_return ec;
  }

 private:
  // Only a write that took the turn gives it back: one given twice would let two writes run.
  void give_back_turn() {
    [[maybe_unused]] const bool given = turn_.try_send(error_code{});
    assert(given && "a write gave back a turn it never took");
  }

  beast::tcp_stream next_;
  Signal turn_;  // holds the one turn while no write runs
  bool keeping_ = false;
  std::string kept_;
};

// An HTTP answer's head without its Server field.
std::string without_server_field(std::string answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  for (std::size_t line = answer.find("\r\n"); line != std::string::npos && line < head_end;) {
    const std::size_t next = answer.find("\r\n", line + 2);
    const std::string_view field = std::string_view(answer).substr(line + 2, next - line - 2);
    if (field.size() >= 7 && beast::iequals(field.substr(0, 7), "server:")) {
      answer.erase(line, next - line);
      break;
    }
    line = next;
  }
  return answer;
}

template <class Handler>
void async_teardown(beast::role_type role, TurnStream& stream, Handler&& handler) {
  beast::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// A text message as Beast writes it from a server: one final frame, no extension bits, no
// mask, the length in its shortest form. Writes it at `out` and returns its length.
constexpr std::size_t kLongestHeader = 10;
std::size_t put_text_frame_header(std::size_t size, std::uint8_t* out) {
  out[0] = 0x81;
  if (size < 126) {
    out[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  if (size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
  return kLongestHeader;
}

// Texts up to this size are copied beside their headers: asio sends at most 16 buffers a call,
// so a header and a text apiece would cost a call for every eight small frames, where copying
// a run of them costs less than one call.
constexpr std::size_t kPackedText = 4 * 1024;
// What the packed bytes may keep between writes; a larger batch's are let go of after it.
constexpr std::size_t kKeptPacked = 64 * 1024;

// The batch as the buffers of one gathered write: every header, and the small texts with
// theirs, in `packed` (sized once for the longest headers, so the buffers into it stay
// valid); larger texts where they lie.
void gather(const std::vector<std::shared_ptr<const std::string>>& batch, std::vector<std::uint8_t>& packed,
            std::vector<asio::const_buffer>& buffers) {
  std::size_t total = 0;
  for (const auto& text : batch)
    total += kLongestHeader + (text->size() <= kPackedText ? text->size() : 0);
  if (packed.size() < total) packed.resize(total);
  buffers.clear();
  std::uint8_t* const base = packed.data();
  std::size_t run = 0, at = 0;  // the packed run not yet in `buffers`, and its end
  for (const auto& text : batch) {
    at += put_text_frame_header(text->size(), base + at);
    if (text->size() <= kPackedText) {
      std::memcpy(base + at, text->data(), text->size());
      at += text->size();
      continue;
    }
    buffers.push_back(asio::buffer(base + run, at - run));
    buffers.push_back(asio::buffer(*text));
    run = at;
  }
  if (at > run) buffers.push_back(asio::buffer(base + run, at - run));
}

struct Connection {
  Connection(beast::tcp_stream stream, SessionLimits l, asio::any_io_executor executor)
      : ws(std::move(stream)),
        limits(l),
        outgoing(std::make_shared<OutgoingQueue>(executor, l)),
        large_wake(std::make_shared<ByteBudget::Wake>(executor, 1)),
        incoming(std::make_shared<IncomingQueue>(executor, l)),
        tasks_ended(executor, kTasks),
        idle(executor) {}

  void close_socket() {
    large_wake->close();  // a reader waiting for room for a large message ends too
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  websocket::stream<TurnStream> ws;
  SessionLimits limits;
  std::shared_ptr<OutgoingQueue> outgoing;
  // What large inbound messages take together across every connection. A reader takes the
  // message limit's worth at once before it reads past the large size, so no reader holds a
  // part and waits for more; once read, the message counts what its serving holds instead.
  std::shared_ptr<ByteBudget> large;
  std::shared_ptr<ByteBudget::Wake> large_wake;
  std::shared_ptr<IncomingQueue> incoming;
  // The writer, the reader, the idle watch and the tick, all on the connection's strand, each
  // signal here once they have ended, however they end: their owner waits for all four. (The
  // owner counts them out rather than holding them in a TaskGroup, whose cancel token would
  // keep their frames, and so the connection, past a runtime torn down under a live socket.)
  static constexpr std::size_t kTasks = 4;
  Signal tasks_ended;
  asio::steady_timer idle;
  // Each write is bounded: a client that stops reading loses its connection. The bound has a
  // timer of its own: the stream's timer would also hold the read that starts during the write.
  std::optional<internal::WriteWatchdog> watchdog;
  Clock::time_point last_heard = Clock::now();
  bool ended = false;
  asio::steady_timer* ticker = nullptr;  // the tick's timer while it waits
  std::string session_token;  // the login session the socket was opened under
  std::shared_ptr<auth::Auth> auth;
};

// A write under the watchdog.
Task<bool> bounded(Connection& c, auto write) {
  c.watchdog->began();
  const error_code ec = co_await write();
  c.watchdog->ended();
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

// Everything queued by the time the writer wakes goes out in one write, each text as the text
// message Beast would have written; a ping asked for meanwhile follows it.
Task<void> write_loop(std::shared_ptr<Connection> c) {
  std::vector<std::shared_ptr<const std::string>> batch;
  std::vector<std::uint8_t> packed;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    const OutgoingQueue::Wake wake = co_await c->outgoing->next_batch(batch);
    if (wake.ended) break;
    if (!batch.empty()) {
      gather(batch, packed, buffers);
      const bool sent = co_await bounded(*c, [&]() {
        return c->ws.next_layer().write_whole(buffers, [&] { return c->ws.is_open(); });
      });
      batch.clear();
      if (packed.size() > kKeptPacked) packed = {};
      if (!sent) break;
    }
    if (wake.ping) {
      // A login session that ended (logout, new password, expiry) ends its sockets here.
      if (c->auth && !c->auth->session_live(c->session_token)) break;
      const bool sent = co_await bounded(*c, [&]() -> Task<error_code> {
        auto [pec] = co_await c->ws.async_ping({}, kSocketTuple);
        co_return pec;
      });
      if (!sent) break;
    }
    if (wake.last) break;
  }
  // Frames still queued are dropped now, giving back their room; the next one cannot be queued.
  c->outgoing->close();
  (void)co_await bounded(*c, [&]() -> Task<error_code> {
    auto [cec] = co_await c->ws.async_close(websocket::close_reason{}, kSocketTuple);
    co_return cec;
  });
  c->close_socket();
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
      const std::size_t room = c.limits.large_room(c.large->total());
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
    // Its room becomes what serving it holds, until its request is over.
    std::shared_ptr<Held> hold;
    if (taken > 0) {
      hold = c->large->hold(taken);
      hold->count(c->limits.large_held(text.size()));
    }
    if (c->ended) break;
    // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
    Inbound inbound{std::move(text), std::move(hold)};
    if (!co_await c->incoming->push(std::move(inbound))) break;
  }
  c->incoming->close();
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
  c->watchdog.emplace(c->ws.get_executor(), c->limits.write_limit, [weak = std::weak_ptr(c)] {
    if (auto alive = weak.lock()) alive->close_socket();
  });
  auto executor = c->ws.get_executor();
  // A loop that fails (a bug) says which and ends the connection at once: the others end with
  // its socket, and the session with the reader's side.
  auto ended = [c](const char* loop) {
    return [c, loop](std::exception_ptr failure) {
      if (failure) {
        log::error("yarro_wells::http", std::string("websocket ") + loop + " failed: " + exception_text(failure));
        c->incoming->close();
        c->close_socket();
      }
      (void)c->tasks_ended.try_send(error_code{});
    };
  };
  asio::co_spawn(executor, write_loop(c), ended("writer"));
  asio::co_spawn(executor, read_loop(c), ended("reader"));
  asio::co_spawn(executor, watch_idle(c), ended("idle watch"));
  asio::co_spawn(executor, tick(c), ended("tick"));

  co_await service->sessions->run(Peer::panel(), *c->incoming, c->outgoing, c->limits);

  // The reader stops first; the writer then sends what is queued and closes, ending the
  // reader's socket too; the tick and the idle watch end on `ended` and their timers' cancel.
  c->ended = true;
  c->idle.cancel();
  if (c->ticker) c->ticker->cancel();
  c->incoming->close();
  c->outgoing->send_end();
  for (std::size_t i = 0; i < Connection::kTasks; ++i) co_await c->tasks_ended.async_receive(kSocketTuple);
  c->watchdog.reset();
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
    std::call_once(service->large_made, [&] {
      if (!service->large) service->large = std::make_shared<ByteBudget>(service->limits.large_total);
    });
    auto c = std::make_shared<Connection>(std::move(stream), service->limits, executor);
    c->large = service->large;
    c->session_token = token;
    c->auth = service->auth;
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

#include "daemon/http/server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <map>

#include "core/heap_trim.hpp"
#include "core/log.hpp"
#include "core/run_on.hpp"
#include "daemon/http/internal/upgrade.hpp"
#include "daemon/session/budget.hpp"

namespace yw::daemon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "yarro_wells::http";
// After the forced close, the last wait for connections to notice.
constexpr std::chrono::seconds kCloseGrace{1};
// Below this many open connections the freed heap is handed back, at most once an interval.
constexpr std::size_t kQuietConnections = 8;
constexpr std::chrono::seconds kTrimInterval{2};

tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.family == SocketAddress::Family::kIpv4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
  return {asio::ip::address_v6(bytes), address.port};
}

SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
  SocketAddress address;
  address.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    auto bytes = endpoint.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  } else {
    address.family = SocketAddress::Family::kIpv6;
    auto bytes = endpoint.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  }
  return address;
}

struct Connection {
  Connection(tcp::socket socket, SocketAddress peer, std::uint64_t number)
      : descriptor(socket.native_handle()), stream(std::move(socket)), peer(peer), number(number) {}

  // Kept apart from the stream, which its own strand may move or close, to look at what the
  // client has sent that is still unread.
  const int descriptor;

  beast::tcp_stream stream;
  SocketAddress peer;
  const std::uint64_t number;  // in the order of acceptance
  // Read from the server's strand when it picks a connection to shed.
  std::atomic<bool> reading{true};  // a request (its header or its body) is being read
  // On the connection's strand only.
  bool waiting = false;  // for the header of the next request
  bool stopping = false;
};

// A connection's read buffer takes this much without any room of the bound: what one read
// takes at least, and the whole of most heads. Bodies are read through it too.
constexpr std::size_t kFirstRead = 512;
constexpr std::string_view kBusy = "too many requests at once; try again";

// What a connection's read buffer holds beyond its first read: in the bound, and, while it is
// longer than a long head, in the long heads' share too.
struct BufferRoom {
  std::shared_ptr<session::Held> requests;
  std::shared_ptr<session::Held> long_heads;
};

// The buffer gives back what it does not hold, down to the first read's size. One that never
// grew has nothing to give back (a shrink would free and take its bytes again for each request).
void shrink_buffer(beast::flat_buffer& buffer, BufferRoom& room, std::size_t long_head) {
  if (buffer.max_size() <= kFirstRead) return;
  buffer.shrink_to_fit();
  const std::size_t size = std::max(kFirstRead, buffer.size());
  buffer.max_size(size);
  if (room.requests) room.requests->keep(size - kFirstRead);
  if (size <= long_head) room.long_heads.reset();
  else if (room.long_heads) room.long_heads->keep(size - kFirstRead);
}

// The server's own answer to a request it could not read, or none when the client is gone.
std::optional<Response> refusal_for(const error_code& ec) {
  if (ec == wire::error::header_limit) return empty_response(431);
  if (ec == wire::error::body_limit)
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  if (ec == wire::error::end_of_stream || ec == wire::error::partial_message) return std::nullopt;
  if (ec.category() == wire::make_error_code(wire::error::bad_target).category()) return empty_response(400);
  return std::nullopt;
}

Request head_of(const wire::request_header<>& message, const SocketAddress& peer) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message)
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  request.peer = peer;
  return request;
}

// The reason a body could not be read, as the routes put it after ": ".
std::string body_failure(const error_code& ec) {
  if (ec == wire::error::body_limit) return "length limit exceeded";
  return ec.message();
}

using WireResponse = wire::response<wire::string_body>;

// Answers without a body (1xx, 204, 304) carry no length either; an answer to HEAD carries
// the length of the body it leaves out.
WireResponse to_wire(const Response& response, unsigned version, bool keep_alive, bool head_only) {
  WireResponse out;
  out.version(version);
  out.result(response.status);
  for (const Header& header : response.headers) out.insert(header.name, header.value);
  const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
  if (response.status >= 200) out.keep_alive(keep_alive);
  if (bodiless) return out;
  out.body() = response.body;
  out.prepare_payload();
  if (head_only) out.body().clear();
  return out;
}

Task<error_code> send(beast::tcp_stream& stream, WireResponse message) {
  auto [ec, n] = co_await wire::async_write(stream, message, kTuple);
  co_return ec;
}

bool expects_continue(const wire::request_header<>& header) {
  return beast::iequals(header[wire::field::expect], "100-continue");
}

// More than one Host makes the request's target ambiguous; the parser already refuses
// Content-Length values that differ. A Transfer-Encoding whose last coding is not the one
// chunked leaves the body's length unknown (RFC 9112 section 6.3): read as no body, the body
// would be served as the next request.
bool ambiguous(const wire::request_parser<wire::string_body>& parser) {
  const auto& header = parser.get();
  return header.count(wire::field::host) > 1 ||
         (header.count(wire::field::transfer_encoding) > 0 && !parser.chunked());
}

// The system hands a connection over once its first bytes have come, or after about a read's
// worth of silence. A connection that sends nothing takes no descriptor of ours while it
// waits, so a flood of them cannot shed a connection that is about to send its request.
void defer_accept(tcp::acceptor& acceptor, std::chrono::milliseconds silence, error_code& ec) {
  const int seconds = static_cast<int>(std::clamp<std::int64_t>((silence.count() + 999) / 1000, 1, 3600));
  if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0)
    ec.assign(errno, boost::system::system_category());
}

std::size_t default_connection_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return connections_within(1024);
  return connections_within(limit.rlim_cur);
}

}  // namespace

struct Server::Impl {
  Impl(asio::io_context& context, Handler h, ServerSettings s, Admit a)
      : io(context),
        strand(asio::make_strand(context)),
        acceptor(strand),
        pause(strand),
        drained(strand),
        handler(std::move(h)),
        admit(std::move(a)),
        settings(s),
        requests(std::make_shared<session::ByteBudget>(s.requests_total)),
        large(std::make_shared<session::ByteBudget>(std::min(s.large_total, s.requests_total))),
        long_heads(std::make_shared<session::ByteBudget>(std::min(s.long_total, s.requests_total))),
        connection_limit(s.connection_limit ? s.connection_limit : default_connection_limit()) {}

  void begin_stop();
  Task<void> accept_loop(std::shared_ptr<Impl> self);
  Task<void> drain();
  Task<void> serve_connection(std::shared_ptr<Connection> connection);
  // Lets `buffer` grow to `size`, past its maximum, what it holds beyond the first read kept
  // in `room`, waiting for that room at most `room_wait`; false when there was none.
  Task<bool> grow_buffer(beast::flat_buffer& buffer, BufferRoom& room, std::size_t size);
  // Makes room for one more connection; false when none could be shed.
  bool make_room();

  asio::io_context& io;
  // The acceptor, the timers and everything below them live on this strand.
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  asio::steady_timer pause;    // between attempts after a failed accept
  asio::steady_timer drained;  // the stop's wait; cancelled when the last connection ends
  Handler handler;
  Admit admit;
  ServerSettings settings;
  // What requests hold across every connection, and the shares of large bodies and long heads.
  std::shared_ptr<session::ByteBudget> requests;
  std::shared_ptr<session::ByteBudget> large;
  std::shared_ptr<session::ByteBudget> long_heads;
  const std::size_t connection_limit;
  // By the order of acceptance, oldest first.
  std::map<std::uint64_t, std::shared_ptr<Connection>> open;
  std::uint64_t accepted = 0;
  std::atomic<std::chrono::steady_clock::rep> last_trim{0};
  bool stopping = false;
};

bool Server::Impl::make_room() {
  if (open.size() < connection_limit) return true;
  // The oldest that has sent nothing unread goes first; one whose request waits in its
  // socket (a probe in a flood) only when there is no other.
  std::shared_ptr<Connection> oldest, oldest_sent;
  for (const auto& [number, connection] : open) {
    if (!connection->reading) continue;
    int unread = 0;
    if (::ioctl(connection->descriptor, FIONREAD, &unread) == 0 && unread > 0) {
      if (!oldest_sent) oldest_sent = connection;
      continue;
    }
    oldest = connection;
    break;
  }
  if (!oldest) oldest = std::move(oldest_sent);
  if (!oldest) return false;
  // Gone from the count now: its coroutine ends on its own strand.
  open.erase(oldest->number);
  asio::post(oldest->stream.get_executor(), [oldest] {
    oldest->stopping = true;
    error_code ignored;
    oldest->stream.socket().close(ignored);
  });
  return true;
}

void Server::Impl::begin_stop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  pause.cancel();
  // A connection between requests closes now; one that is answering finishes that answer.
  for (const auto& [number, connection] : open)
    asio::post(connection->stream.get_executor(), [connection] {
      connection->stopping = true;
      if (connection->waiting) connection->stream.cancel();
    });
}

Task<void> Server::Impl::accept_loop(std::shared_ptr<Impl> self) {
  while (!stopping) {
    asio::any_io_executor connection_strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(connection_strand, kTuple);
    if (stopping) break;
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;
      // Usually out of file descriptors: give the open connections a moment to end.
      log::warn(kTarget, "cannot accept a connection; trying again in a second", {{"error", ec.message()}});
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone
    if (!make_room()) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Every answer, and every WebSocket message after an upgrade, goes out at once: with
    // Nagle's algorithm a short write behind one not yet acknowledged would wait for the
    // client's delayed acknowledgement, 40 ms.
    error_code no_delay_ec;
    socket.set_option(tcp::no_delay(true), no_delay_ec);
    auto connection = std::make_shared<Connection>(std::move(socket), from_endpoint(peer), ++accepted);
    open.emplace(connection->number, connection);
    auto ended = [self, connection](std::exception_ptr failure) {
      if (failure) {
        // A fault in one request's handling ends that connection, not the service.
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          log::error("panic", e.what());
        } catch (...) {
          log::error("panic", "unknown exception while serving a connection");
        }
      }
      asio::post(self->strand, [self, connection] {
        self->open.erase(connection->number);
        if (self->stopping && self->open.empty()) self->drained.cancel();
        // A burst of connections leaves their buffers freed across every worker's arena. A trim
        // after a flood takes milliseconds (tens, the first): off this strand, so no accept
        // waits for it.
        if (self->open.size() < kQuietConnections)
          asio::post(self->io, [self] { (void)trim_heap(self->last_trim, kTrimInterval); });
      });
    };
    auto serving = serve_connection(connection);
    asio::co_spawn(connection_strand, std::move(serving), std::move(ended));
  }
  co_await drain();
}

Task<void> Server::Impl::drain() {
  if (!open.empty()) {
    drained.expires_after(settings.drain_limit);
    co_await drained.async_wait(kTuple);
  }
  if (open.empty()) co_return;
  // A WebSocket or a stalled client would otherwise hold the stop for ever.
  log::warn(kTarget, fmt::format("closing {} connection(s) still open when the stop's wait ended", open.size()));
  for (const auto& [number, connection] : open)
    asio::post(connection->stream.get_executor(), [connection] { connection->stream.close(); });
  drained.expires_after(kCloseGrace);
  co_await drained.async_wait(kTuple);
}

Task<void> Server::Impl::serve_connection(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  // Kept across requests: a client may send its next request before the answer. What it holds
  // beyond one first read is taken from the bound on request bytes (`buffer_room`).
  beast::flat_buffer buffer;
  buffer.max_size(kFirstRead);
  BufferRoom buffer_room;
  auto busy = [&](unsigned version) -> Task<void> {
    c.reading = false;
    auto answer = to_wire(text_response(503, std::string(kBusy)), version, false, false);
    c.stream.expires_after(settings.io_timeout);
    co_await send(c.stream, std::move(answer));
  };
  while (!c.stopping) {
    wire::request_parser<wire::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(settings.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The routes choose the body's limit once they have seen the head.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    c.reading = true;
    c.stream.expires_after(settings.io_timeout);
    error_code header_ec;
    std::size_t header_bytes = 0;
    bool room = true;
    for (;;) {
      c.waiting = true;
      auto [ec, n] = co_await wire::async_read_header(c.stream, buffer, parser, kTuple);
      c.waiting = false;
      header_bytes = n;
      header_ec = ec;
      if (ec != wire::error::buffer_overflow) break;
      // A head longer than the buffer: it grows, within the bound, up to the head's limit.
      const std::size_t larger = std::min(2 * buffer.max_size(), settings.header_limit + kFirstRead);
      if (larger <= buffer.max_size()) {
        header_ec = wire::error::header_limit;
        break;
      }
      auto growing = grow_buffer(buffer, buffer_room, larger);
      if (!(room = co_await std::move(growing))) break;
    }
    if (!room) {
      co_await busy(11);
      break;
    }
    if (!header_ec && ambiguous(parser)) header_ec = wire::error::bad_field;
    if (header_ec) {
      if (auto refusal = refusal_for(header_ec)) {
        auto message = to_wire(*refusal, 11, false, false);
        c.stream.expires_after(settings.io_timeout);
        co_await send(c.stream, std::move(message));
      }
      break;
    }

    Request request = head_of(parser.get(), c.peer);
    const unsigned version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive();
    const bool head_only = parser.get().method() == wire::verb::head;
    Admission admission{.answer = std::nullopt, .body_limit = settings.body_limit};
    if (admit) admission = admit(request);
    // The head is held twice (the parser's fields and the request's), and the body takes its
    // declared length, a chunked one its route's limit, before a byte of it is read. A large
    // body takes its share of large bodies; a long head its copies and a small body from the
    // long heads' share.
    const bool too_long = parser.content_length() && *parser.content_length() > admission.body_limit;
    std::size_t body_most = 0;
    if (!admission.answer && !too_long && !parser.is_done())
      body_most = parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : admission.body_limit;
    const bool large_body = body_most > settings.large_body;
    bool shared = true;
    std::shared_ptr<session::Held> large_room;
    if (large_body) {
      auto sharing = large->take(body_most, settings.room_wait);
      large_room = co_await std::move(sharing);
      shared = large_room != nullptr;
    }
    std::shared_ptr<session::Held> long_room;
    if (shared && header_bytes > settings.long_head) {
      auto sharing = long_heads->take(2 * header_bytes + (large_body ? 0 : body_most), settings.room_wait);
      long_room = co_await std::move(sharing);
      shared = long_room != nullptr;
    }
    std::shared_ptr<session::Held> request_room;
    if (shared) {
      auto taking = requests->take(2 * header_bytes + body_most, settings.room_wait);
      request_room = co_await std::move(taking);
    }
    if (!request_room) {
      co_await busy(version);
      break;
    }
    if (admission.answer) {
      // Refused on its head alone: a body left unread ends the connection.
      c.reading = false;
      const bool go_on = keep_alive && parser.is_done() && !c.stopping;
      auto message = to_wire(*admission.answer, version, go_on, head_only);
      c.stream.expires_after(settings.io_timeout);
      if (co_await send(c.stream, std::move(message)) || !go_on) break;
      request_room.reset();
      long_room.reset();
      large_room.reset();
      shrink_buffer(buffer, buffer_room, settings.long_head);
      continue;
    }
    // A declared length over the route's limit is refused without reading a byte of it.
    if (too_long)
      request.body_error = body_failure(wire::error::body_limit);
    else if (!parser.is_done()) {
      parser.body_limit(admission.body_limit);
      if (expects_continue(parser.get())) {
        auto go_on = to_wire(empty_response(100), version, true, false);
        c.stream.expires_after(settings.io_timeout);
        if (co_await send(c.stream, std::move(go_on))) break;
      }
      c.stream.expires_after(settings.io_timeout);
      auto [body_ec, body_bytes] = co_await wire::async_read(c.stream, buffer, parser, kTuple);
      if (body_ec == wire::error::end_of_stream || body_ec == wire::error::partial_message ||
          body_ec == beast::error::timeout || body_ec == asio::error::operation_aborted)
        break;  // the client is gone or silent: nobody to answer
      if (body_ec) request.body_error = body_failure(body_ec);
    }
    c.reading = false;
    if (!request.body_error) request.body = std::move(parser.get().body());

    const bool readable = !request.body_error;
    auto answering = handler(std::move(request));
    Response response = co_await std::move(answering);
    request_room.reset();
    long_room.reset();
    large_room.reset();
    shrink_buffer(buffer, buffer_room, settings.long_head);
    if (response.upgrade && readable) {
      // The WebSocket layer owns the connection from here; the server forgets it.
      std::vector<Header> extra = std::move(response.headers);
      auto upgrade = std::move(response.upgrade);
      wire::request<wire::string_body> message = parser.release();
      upgrade->take(std::move(c.stream), std::move(message), std::move(extra));
      co_return;
    }
    const bool keep = keep_alive && !c.stopping && readable;
    auto answer = to_wire(response, version, keep, head_only);
    c.stream.expires_after(settings.io_timeout);
    const error_code write_ec = co_await send(c.stream, std::move(answer));
    if (write_ec || !keep) break;
  }
  error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Task<bool> Server::Impl::grow_buffer(beast::flat_buffer& buffer, BufferRoom& room, std::size_t size) {
  // Past a long head's length the whole of the buffer's growth counts in the long heads' share.
  std::shared_ptr<session::Held> more_long;
  if (size > settings.long_head) {
    const std::size_t held = room.long_heads ? room.long_heads->bytes() : 0;
    auto sharing = long_heads->take(size - kFirstRead - held, settings.room_wait);
    if (!(more_long = co_await std::move(sharing))) co_return false;
  }
  auto taking = requests->take(size - buffer.max_size(), settings.room_wait);
  std::shared_ptr<session::Held> more = co_await std::move(taking);
  if (!more) co_return false;
  auto keep = [](std::shared_ptr<session::Held>& kept, std::shared_ptr<session::Held>& added) {
    if (!added) return;
    if (kept) kept->join(*added);
    else kept = std::move(added);
  };
  keep(room.requests, more);
  keep(room.long_heads, more_long);
  buffer.max_size(size);
  co_return true;
}

std::size_t connections_within(std::uint64_t open_files) {
  // Agent programs, the store, the peer sockets and the log need their own descriptors.
  const std::uint64_t reserve = std::clamp<std::uint64_t>(open_files / 4, 256, 4096);
  return static_cast<std::size_t>(open_files > reserve + 16 ? open_files - reserve : 16);
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::bind(asio::io_context& io, const SocketAddress& address, Handler handler,
                            ServerSettings settings, Admit admit) {
  auto impl = std::make_shared<Impl>(io, std::move(handler), settings, std::move(admit));
  const tcp::endpoint endpoint = to_endpoint(address);
  error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  // Asio opens it without close-on-exec: a program started from here must never hold the port.
  if (!ec && ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec = error_code(errno, boost::system::system_category());
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) defer_accept(impl->acceptor, settings.io_timeout, ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return Server(std::move(impl));
}

Result<SocketAddress> Server::local_address() const {
  error_code ec;
  const tcp::endpoint endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return fail("cannot read the listening address", Error(ec.message()));
  return from_endpoint(endpoint);
}

Task<void> Server::serve() {
  auto impl = impl_;
  auto loop = impl->accept_loop(impl);
  co_await run_on(impl->strand, std::move(loop));
}

void Server::stop() {
  asio::post(impl_->strand, [impl = impl_] { impl->begin_stop(); });
}

}  // namespace yw::daemon::http

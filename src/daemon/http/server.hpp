// server.hpp: the local HTTP/1.1 server. Each connection runs as one coroutine on a strand of
// its own, keeps alive between requests and gives every read a time limit; the handler sees
// plain Request values that carry the peer's address. What requests hold, heads and bodies,
// shares one bound across connections, and the connections together stay below the
// open-files limit with a reserve left for the rest of the service. The stop stops accepting,
// lets open connections finish within a bound, and then closes what is left. A route may take
// a connection over (the WebSocket upgrade); from then on the server no longer tracks it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "daemon/http/message.hpp"
#include "daemon/socket_address.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace yw::daemon::http {

using Handler = std::function<Task<Response>(Request)>;

// What the routes decide from a request's head alone, before any of its body is read.
struct Admission {
  // Answered at once: the body is never read and the connection closes after the answer.
  std::optional<Response> answer;
  std::size_t body_limit = 2 * 1024 * 1024;
};
// Sees the request without its body.
using Admit = std::function<Admission(const Request& head)>;

struct ServerSettings {
  // Each read of a request (its header, then its body) and each write of an answer; an idle
  // keep-alive connection is closed after one read's worth of silence. A new connection is
  // taken from the system once it has sent something, or after about as long a silence.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(30);
  std::size_t header_limit = 64 * 1024;
  std::size_t body_limit = 2 * 1024 * 1024;
  // What requests hold, across every connection, shares `requests_total`: a connection's read
  // buffer beyond its first read (a long head grows it), each head once read, and each body,
  // its declared length (a chunked one its route's limit) from before a byte of it is read
  // until its answer is built. Two kinds hold a share of it besides, so that a flood of either
  // leaves room for short requests with small bodies (a health probe, the owner's login):
  // bodies longer than `large_body` at most `large_total` together, and heads longer than
  // `long_head` (a browser's fit well within it) at most `long_total`, from the read buffer's
  // growth past `long_head` until the answer, with the head's copies and a small body. A
  // request that finds no room within `room_wait` is refused with 503 and its connection
  // closed.
  std::size_t requests_total = 64 * 1024 * 1024;
  std::size_t large_body = 64 * 1024;
  std::size_t large_total = 48 * 1024 * 1024;
  std::size_t long_head = 8 * 1024;
  std::size_t long_total = 8 * 1024 * 1024;
  std::chrono::milliseconds room_wait = std::chrono::seconds(2);
  // Connections held at once; zero: the open-files limit less a reserve for the service's own
  // files, processes and sockets. A connection beyond it sheds the oldest one still waiting for
  // a request, or is closed at once when every one is being answered.
  std::size_t connection_limit = 0;
  // How long the stop waits for open connections before it closes them.
  std::chrono::milliseconds drain_limit = std::chrono::seconds(5);
};

// The connections a service whose open-files limit is `open_files` holds at once.
std::size_t connections_within(std::uint64_t open_files);

class Server final {
 public:
  // Binds and listens at once; the error is the operating system's reason.
  // Without `admit`, every body may be up to `settings.body_limit`.
  static Result<Server> bind(boost::asio::io_context& io, const SocketAddress& address, Handler handler,
                             ServerSettings settings = {}, Admit admit = {});

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // The address actually bound: shows the port chosen for port 0.
  Result<SocketAddress> local_address() const;

  // Accepts until stop(), then waits for the open connections as above. Call it once.
  Task<void> serve();
  // Safe from any thread, and more than once.
  void stop();

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
};

}  // namespace yw::daemon::http

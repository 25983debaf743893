// The panel's WebSocket as its socket sees it, against a client that reads the frames off the
// socket itself: each message is flushed as it goes (Nagle's algorithm is off on the accepted
// connection), and a text leaves the outgoing queue's room when the writer takes it, not when
// its write ends.
#include "daemon/http/websocket.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "core/temp_dir.hpp"
#include "daemon/http/auth.hpp"
#include "daemon/http/router.hpp"
#include "daemon/session/test_support.hpp"
#include "protocol/event.hpp"
#include "store/store.hpp"

namespace yw::daemon::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The service on one thread of its own, so that what one posted handler publishes is in the
// hub before any session takes from it.
class WebSocketSocket : public ::testing::Test {
 protected:
  WebSocketSocket() { store_.emplace(*store::Store::open(dir_ / "yarro-wells.db")); }
  ~WebSocketSocket() override {
    if (server_) server_->stop();
    io_.stop();
    thread_.reset();
    server_.reset();
    store_.reset();
  }

  void start(SessionLimits limits) {
    hub_.emplace();
    auth_ = std::make_shared<auth::Auth>(*store_, 30);
    token_ = *auth_->create_session("127.0.0.1", std::nullopt);
    auto road = std::make_shared<Road>();
    road->handlers = std::make_shared<Handlers>();
    auto service = std::make_shared<WebSocketService>();
    service->auth = auth_;
    service->sessions = testing::sessions_on(*store_, *hub_, road);
    service->limits = limits;
    auto state = std::make_shared<http::HttpState>();
    state->auth = auth_;
    state->websocket = [service](const http::Request& r) { return ws_upgrade(service, r); };
    http::Routes routes = http::router(state);
    auto bound = http::Server::bind(io_, *parse_socket_address("127.0.0.1:0"), routes.handle, {}, routes.admit);
    ASSERT_TRUE(bound);
    server_.emplace(std::move(*bound));
    port_ = server_->local_address()->port;
    asio::co_spawn(io_, server_->serve(), [](std::exception_ptr) {});
    thread_.emplace([this] { io_.run(); });
  }

  // A greeted client with a small fixed receive buffer, so that a write it does not read stays
  // in flight; from the greeting on, frames are read off the socket one by one.
  struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    tcp::socket& socket() { return ws.next_layer(); }

    // The next text message, or none at a close frame or the socket's end. Pings are skipped.
    std::optional<std::string> read_text() {
      for (;;) {
        std::uint8_t head[2];
        beast::error_code ec;
        asio::read(socket(), asio::buffer(head), ec);
        if (ec) return std::nullopt;
        std::uint64_t size = head[1] & 0x7f;
        if (size >= 126) {
          std::uint8_t longer[8];
          const std::size_t bytes = size == 126 ? 2 : 8;
          asio::read(socket(), asio::buffer(longer, bytes), ec);
          if (ec) return std::nullopt;
          size = 0;
          for (std::size_t i = 0; i < bytes; ++i) size = size << 8 | longer[i];
        }
        std::string payload(size, '\0');
        asio::read(socket(), asio::buffer(payload), ec);
        if (ec) return std::nullopt;
        const int opcode = head[0] & 0x0f;
        if (opcode == 0x8) return std::nullopt;
        if (opcode == 0x1) return payload;
      }
    }
  };
  std::unique_ptr<Client> connect(int receive_buffer) {
    auto c = std::make_unique<Client>();
    c->socket().open(tcp::v4());
    c->socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    c->socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    const std::string host = "localhost:" + std::to_string(port_);
    c->ws.set_option(websocket::stream_base::decorator([this, host](websocket::request_type& r) {
      r.set("Cookie", "yw_session=" + token_);
      r.set("Origin", "http://" + host);
    }));
    c->ws.handshake(host, "/ws");
    beast::flat_buffer first;
    c->ws.read(first);
    EXPECT_TRUE(beast::buffers_to_string(first.data()).starts_with(R"({"kind":"event","event":{"type":"hello")"));
    return c;
  }
  // Runs `publish` on the service's thread in one go, and returns once the handlers it made
  // ready (the sessions' takes from the hub) have run too.
  void on_service(std::function<void()> publish) {
    for (int round = 0; round < 3; ++round) {
      std::promise<void> done;
      asio::post(io_, [&] {
        if (round == 0) publish();
        done.set_value();
      });
      done.get_future().wait();
    }
  }
  void publish_ids(int from, int count, std::size_t size) {
    on_service([&] {
      for (int i = from; i < from + count; ++i) {
        std::string id = std::to_string(i) + "-";
        id.resize(size, 'x');
        hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = id}));
      }
    });
  }

  yw::testing::TempDir dir_;
  std::optional<store::Store> store_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<http::Server> server_;
  std::optional<std::jthread> thread_;
  std::shared_ptr<auth::Auth> auth_;
  std::optional<Hub> hub_;
  std::string token_;
  std::uint16_t port_ = 0;
};

// The service's end of the connection whose far end is `client`: found among this process's
// sockets by its two addresses.
std::optional<int> service_side_of(const tcp::socket& client) {
  const auto local = client.local_endpoint();
  const auto remote = client.remote_endpoint();
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in mine{}, theirs{};
    socklen_t mine_size = sizeof mine, theirs_size = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_size) != 0 || mine.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0) continue;
    if (ntohs(mine.sin_port) == remote.port() && ntohs(theirs.sin_port) == local.port()) found = fd;
  }
  ::closedir(fds);
  return found;
}

// Nagle's algorithm would hold a small message while an earlier one waits for the client's
// delayed acknowledgement (40 ms on Linux): a streamed reply would reach the browser in clumps.
TEST_F(WebSocketSocket, TheAcceptedConnectionSendsEachMessageWithoutDelay) {
  log::init_discard();
  start(SessionLimits{});
  auto client = connect(64 * 1024);
  const std::optional<int> fd = service_side_of(client->socket());
  ASSERT_TRUE(fd) << "the service's end of the connection was not found";
  int on = 0;
  socklen_t size = sizeof on;
  ASSERT_EQ(::getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
  EXPECT_EQ(on, 1) << "Nagle's algorithm is on for the panel's WebSocket";
}

// Room for 8 frames. The writer takes all 8 in one write, which stays in flight while the
// client has read half of them; 3 more then make 7 the client has not read: fewer than the
// room, so the client keeps its connection. Counting the write in flight until it ends would
// see 11 and drop it.
TEST_F(WebSocketSocket, AClientTrailingByLessThanTheRoomIsNotDroppedWhileAWriteIsInFlight) {
  log::init_discard();
  constexpr std::size_t kFrame = 16 * 1024;
  start(SessionLimits{.outgoing_frames = 8, .write_limit = 20s, .send_buffer = 4096});
  auto client = connect(4096);
  publish_ids(0, 8, kFrame);
  for (int i = 0; i < 4; ++i) {
    auto text = client->read_text();
    ASSERT_TRUE(text) << "frame " << i;
    EXPECT_NE(text->find("\"job_id\":\"" + std::to_string(i) + "-"), std::string::npos) << "frame " << i;
  }
  // Four frames of the write (64 KiB) are still to come: far more than the two small buffers hold.
  publish_ids(8, 3, kFrame);
  for (int i = 4; i < 11; ++i) {
    auto text = client->read_text();
    ASSERT_TRUE(text) << "the service closed the connection before frame " << i;
    EXPECT_NE(text->find("\"job_id\":\"" + std::to_string(i) + "-"), std::string::npos) << "frame " << i;
  }
  // Still served.
  publish_ids(11, 1, 16);
  auto last = client->read_text();
  ASSERT_TRUE(last) << "the connection ended";
  EXPECT_NE(last->find("\"job_id\":\"11-"), std::string::npos) << *last;
}

}  // namespace
}  // namespace yw::daemon::session

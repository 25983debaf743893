#include "daemon/http/server.hpp"
#include "daemon/http/test_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <thread>


namespace yw::daemon::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on a free loopback port, run by two threads as the service runs it.
class LiveServer {
 public:
  explicit LiveServer(Handler handler, ServerSettings settings = {}, Admit admit = {}) {
    auto address = parse_socket_address("127.0.0.1:0");
    auto bound = Server::bind(io_, *address, std::move(handler), settings, std::move(admit));
    if (!bound) throw std::runtime_error(bound.error().full());
    server_.emplace(std::move(*bound));
    port_ = server_->local_address()->port;
    auto serving = server_->serve();
    asio::co_spawn(io_, std::move(serving), [this](std::exception_ptr) { served_.set_value(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LiveServer() {
    io_.stop();
    threads_.clear();
  }

  std::uint16_t port() const { return port_; }
  void stop() { server_->stop(); }
  // Whether serve() returned within `limit`.
  bool served_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<Server> server_;
  std::uint16_t port_ = 0;
  std::promise<void> served_;
  std::future<void> done_ = served_.get_future();
  std::vector<std::jthread> threads_;
};

struct Reply {
  int status = 0;
  std::string head;  // the status line and headers
  std::string body;
};

// A blocking client; every read gives up after 5 seconds.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
  }
  ~Client() { ::close(fd_); }

  std::uint16_t local_port() const {
    sockaddr_in self{};
    socklen_t size = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size);
    return ntohs(self.sin_port);
  }
  void send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One answer, or status 0 when the connection ended first. An answer to HEAD has a length
  // but no body.
  Reply read_reply(bool to_head = false) {
    Reply reply;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return reply;
    reply.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    reply.status = std::stoi(reply.head.substr(9, 3));
    std::size_t length = 0;
    if (auto at = reply.head.find("Content-Length: "); at != std::string::npos && !to_head)
      length = std::stoul(reply.head.substr(at + 16));
    while (pending_.size() < length)
      if (!fill()) return Reply{};
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }
  // True when the server closed the connection without sending anything more.
  bool closed_by_server() { return pending_.empty() && !fill() && ended_; }
  // Whether something from the server waits to be read, without reading it.
  bool answered() const {
    pollfd polled{.fd = fd_, .events = POLLIN, .revents = 0};
    return !pending_.empty() || ::poll(&polled, 1, 0) > 0;
  }

 private:
  bool fill() {
    if (ended_) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    // A read that timed out is not an end: the server still holds the connection.
    ended_ = n == 0 || errno != EAGAIN;
    return false;
  }

  int fd_ = -1;
  std::string pending_;
  bool ended_ = false;
};

// The health probe, 405 for its other methods, 404 elsewhere, 413 for an unread body.
Handler plain_routes() {
  return [](Request request) -> Task<Response> {
    if (request.body_error) co_return text_response(413, "Failed to buffer the request body: " + *request.body_error);
    if (request.path() != "/api/health") co_return empty_response(404);
    if (request.method == "GET") co_return text_response(200, "ok");
    Response refused = empty_response(405);
    refused.set_header("allow", "GET");
    co_return refused;
  };
}

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

// Answers after `delay`, echoing the peer address the server saw; counts the requests that
// reached it in `entered`.
Handler slow_echo(std::chrono::milliseconds delay, std::atomic<int>* entered = nullptr) {
  return [delay, entered](Request request) -> Task<Response> {
    if (entered) ++*entered;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return text_response(200, request.peer.to_string());
  };
}

// The bytes still unread in the server's end of the connection from `client_port`.
std::optional<int> server_unread(std::uint16_t client_port) {
  const std::optional<int> fd = testing::server_end(client_port);
  int unread = 0;
  if (!fd || ::ioctl(*fd, FIONREAD, &unread) != 0) return std::nullopt;
  return unread;
}

// Until the server has read all that `client` sent, or has answered it; false after 5 seconds.
bool settled(const Client& client) {
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(2ms))
    if (server_unread(client.local_port()) == 0 || client.answered()) return true;
  return false;
}

// Until the handler holds `count` requests, or for at most 5 seconds.
void wait_for(const std::atomic<int>& entered, int count) {
  for (auto deadline = Clock::now() + 5s; entered < count && Clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(entered, count);
}

TEST(Server, AnswersRoutesOverOneKeptAliveConnection) {
  LiveServer server(plain_routes());
  Client client(server.port());
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string header;  // expected somewhere in the head
  };
  const Case cases[] = {
      {get("/api/health"), 200, "ok", "content-type: text/plain; charset=utf-8\r\n"},
      {get("/api/health?probe=1"), 200, "ok", ""},
      {"POST /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}", 405, "", "allow: GET\r\n"},
      {get("/api/nothing"), 404, "", ""},
      {"HEAD /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    client.send(c.request);
    Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_NE(reply.head.find(c.header), std::string::npos) << reply.head;
  }
}

// An answer goes out at once: with Nagle's algorithm a short answer behind one the client has
// not yet acknowledged would wait for its delayed acknowledgement, 40 ms.
TEST(Server, AnAcceptedConnectionSendsWithoutDelay) {
  LiveServer server(plain_routes());
  Client client(server.port());
  client.send(get("/api/health"));
  ASSERT_EQ(client.read_reply().status, 200);
  const std::optional<int> fd = testing::server_end(client.local_port());
  ASSERT_TRUE(fd) << "the server's end of the connection was not found";
  EXPECT_EQ(testing::sends_without_delay(*fd), true) << "Nagle's algorithm is on for an accepted connection";
}

TEST(Server, HandlerSeesThePeerAndPipelinedRequestsKeepTheirOrder) {
  LiveServer server(slow_echo(10ms));
  Client client(server.port());
  client.send(get("/a") + get("/b"));
  const std::string peer = "127.0.0.1:" + std::to_string(client.local_port());
  EXPECT_EQ(client.read_reply().body, peer);
  EXPECT_EQ(client.read_reply().body, peer);
}

TEST(Server, FramesAnswersWithoutBodiesSoTheConnectionGoesOn) {
  LiveServer server([](Request request) -> Task<Response> {
    co_return text_response(request.path() == "/none" ? 204 : 200, "hello");
  });
  Client client(server.port());
  client.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  Reply go_on = client.read_reply();
  EXPECT_EQ(go_on.status, 100);
  EXPECT_EQ(go_on.head.find("Content-Length"), std::string::npos) << go_on.head;
  client.send("abc");
  EXPECT_EQ(client.read_reply().body, "hello");

  client.send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n" + get("/none") + get("/x"));
  Reply head = client.read_reply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: 5\r\n"), std::string::npos) << head.head;
  Reply none = client.read_reply();
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.head.find("Content-Length"), std::string::npos) << none.head;
  EXPECT_EQ(client.read_reply().body, "hello");
}

TEST(Server, RefusesWhatItCannotReadAndCloses) {
  ServerSettings small{.header_limit = 1024, .body_limit = 100};
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"body over the limit", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a'), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"header over the limit", get("/x", "X-Big: " + std::string(2000, 'a') + "\r\n"), 431, ""},
      {"not HTTP", "HELLO\r\n\r\n", 400, ""},
  };
  LiveServer server(plain_routes(), small);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.request);
    Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(client.closed_by_server());
  }
  Client at_limit(server.port());
  at_limit.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'));
  EXPECT_EQ(at_limit.read_reply().status, 404);
}

TEST(Server, AdmissionAnswersBeforeTheBodyAndSetsEachRoutesLimit) {
  std::atomic<int> entered = 0;
  Admit admit = [](const Request& head) {
    if (head.path() == "/refuse") return Admission{.answer = text_response(415, "no"), .body_limit = 0};
    return Admission{.answer = std::nullopt, .body_limit = head.path() == "/small" ? 10u : 1000u};
  };
  LiveServer server(
      [&entered](Request request) -> Task<Response> {
        ++entered;
        co_return text_response(200, request.body_error ? "error: " + *request.body_error : request.body);
      },
      ServerSettings{.body_limit = 5}, admit);
  {
    // Refused on its head: the body was never sent, yet the answer comes.
    Client client(server.port());
    client.send("POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
    EXPECT_EQ(client.read_reply().status, 415);
    EXPECT_TRUE(client.closed_by_server());
  }
  struct Case {
    const char* path;
    std::string body;
    std::string seen;
  } cases[] = {
      {"/small", std::string(11, 'a'), "error: length limit exceeded"},
      {"/small", std::string(10, 'a'), std::string(10, 'a')},
      {"/big", std::string(900, 'b'), std::string(900, 'b')},  // over the server's default of 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Client client(server.port());
    client.send("POST " + std::string(c.path) + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(client.read_reply().body, c.seen);
  }
  Client chunked(server.port());
  chunked.send("POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8\r\naaaaaaaa\r\n8\r\naaaaaaaa\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read_reply().body, "error: length limit exceeded");
  EXPECT_TRUE(chunked.closed_by_server());
  EXPECT_EQ(entered, 4);
}

TEST(Server, AmbiguousFramingIsRefused) {
  LiveServer server(plain_routes());
  struct Case {
    const char* name;
    std::string extra;
    int status;
  } cases[] = {
      {"two hosts", "Host: example.org\r\n", 400},
      {"two hosts in other cases", "HOST: localhost\r\n", 400},
      {"two lengths that differ", "Content-Length: 0\r\nContent-Length: 2\r\n", 400},
      {"two lengths that agree", "Content-Length: 0\r\nContent-Length: 0\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(get("/api/health", c.extra));
    EXPECT_EQ(client.read_reply().status, c.status);
    if (c.status == 400) {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

// A transfer coding list that does not end in one chunked leaves the body's length unknown:
// reading it as no body would serve the body as the next request.
TEST(Server, ATransferEncodingThatDoesNotEndInChunkedIsRefusedAndCloses) {
  LiveServer server(plain_routes());
  for (const char* coding : {"xchunked", "chunked, identity", "identity", "chunked, chunked", "gzip"}) {
    SCOPED_TRACE(coding);
    Client client(server.port());
    client.send("POST /api/health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + std::string(coding) +
                "\r\n\r\n" + get("/api/health"));
    EXPECT_EQ(client.read_reply().status, 400);
    EXPECT_TRUE(client.closed_by_server()) << "the body was read as a request of its own";
  }
}

// Answers with the body's length, counting the requests that reached it in `entered`.
Handler echo_length(std::atomic<int>& entered) {
  return [&entered](Request request) -> Task<Response> {
    ++entered;
    co_return text_response(200, request.body_error ? *request.body_error : std::to_string(request.body.size()));
  };
}

std::string post_of(std::size_t length) {
  return "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Every request's bytes count: a long head while it is read, the head once parsed, and every
// body, the small ones included (12,000 logins of 64 KiB took 866 MB before).
TEST(Server, HeadsAndBodiesShareOneBoundAndOneThatFindsNoRoomIsRefused) {
  std::atomic<int> entered = 0;
  LiveServer server(echo_length(entered), ServerSettings{.header_limit = 4096, .body_limit = 6000,
                                                         .requests_total = 10240, .room_wait = 300ms});
  // A head of 3,000 bytes: while it comes in, its read buffer holds 4 KiB less the first read's
  // 512 bytes; once read, the head is held twice.
  const std::string long_head = "GET /x HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(3000, 'p');
  Client heading(server.port());
  heading.send(long_head);
  ASSERT_TRUE(settled(heading));
  // Holds about 5,150 while its body comes in; the go-ahead comes once it has its room.
  Client holder(server.port());
  holder.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(holder.read_reply().status, 100);
  holder.send(std::string(1000, 'a'));
  // About 1,500 are left.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"declared over the room left", post_of(3000), 503},
      {"chunked takes its whole limit", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 503},
      {"a small body counts too", post_of(1800) + std::string(1800, 'b'), 503},
      {"a long head counts too", long_head + "\r\n\r\n", 503},
      {"what is left still serves", post_of(200) + std::string(200, 'c'), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.request);
    Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 503) {
      EXPECT_EQ(reply.body, "too many requests at once; try again");
      EXPECT_TRUE(client.closed_by_server());
    }
  }
  holder.send(std::string(4000, 'a'));
  EXPECT_EQ(holder.read_reply().body, "5000");
  heading.send("\r\n\r\n");
  EXPECT_EQ(heading.read_reply().status, 200);
  // Their room came back with the answers.
  Client after(server.port());
  after.send(post_of(5900) + std::string(5900, 'd'));
  EXPECT_EQ(after.read_reply().body, "5900");
  Client again(server.port());
  again.send(long_head + "\r\n\r\n");
  EXPECT_EQ(again.read_reply().status, 200);
  EXPECT_EQ(entered, 5);
}

// Large bodies hold a share of the bound only: a flood of them leaves room for heads and small
// bodies, such as a health probe or the owner's login.
TEST(Server, LargeBodiesLeaveRoomForTheRest) {
  std::atomic<int> entered = 0;
  LiveServer server(echo_length(entered), ServerSettings{.body_limit = 4000, .requests_total = 8192, .large_body = 1000,
                                                         .large_total = 4000, .room_wait = 300ms});
  Client holder(server.port());
  holder.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3000\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(holder.read_reply().status, 100);
  struct Case {
    const char* name;
    std::size_t length;
    int status;
  } cases[] = {
      {"a second large body finds the share taken", 1500, 503},
      {"a small body still finds room", 1000, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(post_of(c.length) + std::string(c.length, 'b'));
    EXPECT_EQ(client.read_reply().status, c.status);
  }
  holder.send(std::string(3000, 'a'));
  EXPECT_EQ(holder.read_reply().body, "3000");
  EXPECT_EQ(entered, 2);
}

// Long heads hold a share of the bound only, as large bodies do: a flood of them leaves room
// for short requests. Here four unfinished heads of 3,000 bytes would take the whole bound
// (each grows its read buffer to 4 KiB, 3,584 bytes beyond the first read); two fill the share.
TEST(Server, LongHeadsLeaveRoomForTheRest) {
  std::atomic<int> entered = 0;
  LiveServer server(echo_length(entered), ServerSettings{.header_limit = 8192, .requests_total = 4 * 3584,
                                                         .long_head = 1024, .long_total = 10000,
                                                         .room_wait = 300ms});
  const std::string long_head = "GET /x HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(3000, 'p');
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(std::make_unique<Client>(server.port()));
    flood.back()->send(long_head);
    ASSERT_TRUE(settled(*flood.back()));
  }
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"a short head", get("/api/health"), 200},
      {"a short head with a body", post_of(3000) + std::string(3000, 'b'), 200},
      {"another long head finds the share taken", long_head + "\r\n\r\n", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.request);
    EXPECT_EQ(client.read_reply().status, c.status);
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    if (i < 2) {
      EXPECT_FALSE(flood[i]->answered()) << "within the share";
    } else {
      Reply refused = flood[i]->read_reply();
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.body, "too many requests at once; try again");
    }
  }
  // A long head, once read, holds its copies in the share too: one held head can end once
  // another has gone.
  const std::uint16_t gone = flood[0]->local_port();
  flood[0].reset();
  for (auto deadline = Clock::now() + 5s; server_unread(gone) && Clock::now() < deadline;)
    std::this_thread::sleep_for(2ms);
  flood[1]->send("\r\n\r\n");
  EXPECT_EQ(flood[1]->read_reply().status, 200);
  EXPECT_EQ(entered, 3);
}

TEST(Server, AConnectionBeyondTheBoundShedsTheOldestStillSendingItsRequest) {
  std::atomic<int> entered = 0;
  Handler routes = [&entered](Request request) -> Task<Response> {
    if (request.path() != "/slow") co_return text_response(200, "ok");
    ++entered;
    asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return text_response(200, "slow");
  };
  // Counts the heads read, so the test knows what the server has taken from each socket.
  std::atomic<int> heads = 0;
  Admit admit = [&heads](const Request&) {
    ++heads;
    return Admission{};
  };
  LiveServer server(routes, ServerSettings{.connection_limit = 3}, admit);
  Client busy(server.port());
  busy.send(get("/slow"));
  wait_for(entered, 1);
  Client oldest(server.port());
  oldest.send("POST /api/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n");
  wait_for(heads, 2);
  Client half(server.port());
  half.send("GET /api/health HTTP/1.1\r\n");
  // The fourth: `oldest` still owes its body and goes first; `busy` is being answered.
  Client newcomer(server.port());
  newcomer.send(get("/api/health"));
  EXPECT_EQ(newcomer.read_reply().status, 200);
  EXPECT_TRUE(oldest.closed_by_server());
  Client next(server.port());
  next.send(get("/api/health"));
  EXPECT_EQ(next.read_reply().status, 200);
  EXPECT_TRUE(half.closed_by_server()) << "an unfinished request is shed before answers in progress";
  EXPECT_EQ(busy.read_reply().body, "slow");
}

// Connections that have sent nothing are not handed over yet, so they take no room from one
// whose request is on its way.
TEST(Server, SilentConnectionsBeyondTheBoundDoNotShedOneThatHasBegunItsRequest) {
  LiveServer server(plain_routes(), ServerSettings{.connection_limit = 3});
  Client speaking(server.port());
  speaking.send("GET /api/health HTTP/1.1\r\n");
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<Client>(server.port()));
  // Connections are accepted in the order they came: once this one is answered, any silent
  // one handed over before it has been given room.
  Client probe(server.port());
  probe.send(get("/api/health"));
  EXPECT_EQ(probe.read_reply().status, 200);
  speaking.send("Host: localhost\r\n\r\n");
  EXPECT_EQ(speaking.read_reply().status, 200) << "shed for connections that never spoke";
}

TEST(Server, ConnectionBoundLeavesAReserveOfDescriptors) {
  for (std::uint64_t open_files : {64u, 1024u, 20000u, 1048576u}) {
    SCOPED_TRACE(open_files);
    const std::size_t bound = connections_within(open_files);
    EXPECT_GE(bound, 16u);
    if (open_files >= 1024) {
      EXPECT_LE(bound + 256, open_files);
      EXPECT_GE(bound, open_files / 2);
    }
  }
}

TEST(Server, SilentConnectionIsClosedAfterTheReadTimeout) {
  LiveServer server(plain_routes(), ServerSettings{.io_timeout = 200ms});
  Client silent(server.port());
  const auto start = Clock::now();
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_LT(Clock::now() - start, 3s);
  Client half(server.port());
  half.send("GET /api/health HTTP/1.1\r\n");
  EXPECT_EQ(half.read_reply().status, 0);
  EXPECT_TRUE(half.closed_by_server()) << "an unfinished request holds the connection";
}

TEST(Server, StopClosesIdleConnectionsAndLetsAnswersFinish) {
  std::atomic<int> entered = 0;
  LiveServer server(slow_echo(300ms, &entered));
  Client idle(server.port());
  idle.send(get("/first"));
  ASSERT_EQ(idle.read_reply().status, 200);  // now between requests
  Client busy(server.port());
  busy.send(get("/slow"));
  wait_for(entered, 2);
  server.stop();
  EXPECT_TRUE(idle.closed_by_server());
  Reply reply = busy.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.head.find("Connection: close\r\n"), std::string::npos) << reply.head;
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_TRUE(server.served_within(2s));
  EXPECT_THROW(Client{server.port()}, std::runtime_error) << "still accepting";
}

TEST(Server, StopClosesWhatDidNotFinishWithinTheDrainLimit) {
  std::atomic<int> entered = 0;
  LiveServer server(slow_echo(30s, &entered), ServerSettings{.drain_limit = 200ms});
  Client stuck(server.port());
  stuck.send(get("/forever"));
  wait_for(entered, 1);
  const auto start = Clock::now();
  server.stop();
  EXPECT_TRUE(server.served_within(3s));
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(stuck.read_reply().status, 0);
  EXPECT_TRUE(stuck.closed_by_server()) << "left open after the drain limit";
}

}  // namespace
}  // namespace yw::daemon::http

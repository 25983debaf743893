// The WebSocket loop against a real Beast client on loopback, with short intervals: pings,
// the idle limit, the cap on running requests, timeline filtering, lag and a client that
// stops reading.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/temp_dir.hpp"
#include "daemon/http/auth.hpp"
#include "daemon/http/router.hpp"
#include "daemon/methods/basic_methods.hpp"
#include "daemon/http/test_socket.hpp"
#include "daemon/http/websocket.hpp"
#include "daemon/session/budget.hpp"
#include "daemon/session/reply_writer.hpp"
#include "daemon/session/test_support.hpp"
#include "protocol/event.hpp"
#include "store/store.hpp"

namespace yw::daemon::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WebSocketLoop : public ::testing::Test {
 protected:
  WebSocketLoop() {
    store_.emplace(*store::Store::open(dir_ / "yarro-wells.db"));
  }
  ~WebSocketLoop() override {
    if (server_) server_->stop();
    io_.stop();
    threads_.clear();
    server_.reset();
    store_.reset();
  }

  // `replies`: the bound on replies in flight, none by default.
  void start(SessionLimits limits, int threads = 2, std::shared_ptr<ByteBudget> replies = nullptr) {
    hub_.emplace();
    auth_ = std::make_shared<auth::Auth>(*store_, 30);
    token_ = *auth_->create_session("127.0.0.1", std::nullopt);

    auto handlers = std::make_shared<Handlers>();
    methods::add_client_methods(*handlers);
    handlers->add<protocol::SubscribeTimeline>(
        "timeline.subscribe", [](const RequestContext& ctx, protocol::SubscribeTimeline p) -> Task<Result<json::Value>> {
          ctx.subscriptions->add(p.agent_id);
          co_return json::Value(json::Object{});
        });
    // Holds until the test lets it go.
    handlers->add<protocol::InterruptAgent>(
        "agents.interrupt", [this](const RequestContext&, protocol::InterruptAgent) -> Task<Result<json::Value>> {
          ++entered_;
          asio::steady_timer wait(co_await asio::this_coro::executor);
          while (!released_) {
            wait.expires_after(5ms);
            co_await wait.async_wait(asio::use_awaitable);
          }
          co_return json::Value(json::Object{});
        });
    auto road = std::make_shared<Road>();
    road->handlers = handlers;
    road->replies = std::move(replies);
    road->reply_wait = 300ms;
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
    auto serving = server_->serve();
    asio::co_spawn(io_, std::move(serving), [](std::exception_ptr) {});
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // A connected, greeted client. Once it reads, it keeps one read pending (so it answers
  // pings) and collects the texts; read() waits at most `wait` for the next one.
  struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    std::atomic<int> pings = 0;
    beast::flat_buffer buffer;
    std::deque<std::string> texts;
    bool reading = false;
    bool ended = false;
    beast::error_code end;  // why the socket ended
    std::chrono::milliseconds wait{3000};

    void read_next() {
      ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
        if (ec) {
          ended = true;
          end = ec;
          return;
        }
        texts.push_back(beast::buffers_to_string(buffer.data()));
        buffer.clear();
        read_next();
      });
    }
    // The next text, or empty when the socket ended or the wait ran out.
    std::string read() {
      if (!reading) {
        reading = true;
        read_next();
      }
      for (auto until = Clock::now() + wait; texts.empty() && !ended && Clock::now() < until;) {
        io.restart();
        io.run_for(10ms);
      }
      if (texts.empty()) return {};
      std::string text = std::move(texts.front());
      texts.pop_front();
      return text;
    }
    // Reads until the service closes the socket or `limit` passes; true when it closed.
    bool closed_within(std::chrono::milliseconds limit) {
      wait = limit;
      const auto until = Clock::now() + limit;
      while (!ended && Clock::now() < until) (void)read();
      return ended;
    }
    void send(const std::string& text) { ws.write(asio::buffer(text)); }
  };
  // `receive_buffer`: a fixed kernel receive buffer for the client, 0 for the system's.
  std::unique_ptr<Client> connect(std::chrono::milliseconds wait = 3s, int receive_buffer = 0) {
    auto c = std::make_unique<Client>();
    c->wait = wait;
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port_);
    if (receive_buffer > 0) {
      c->ws.next_layer().open(tcp::v4());
      c->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    c->ws.next_layer().connect(at);
    const std::string host = "localhost:" + std::to_string(port_);
    c->ws.set_option(websocket::stream_base::decorator([this, host](websocket::request_type& r) {
      r.set("Cookie", "yw_session=" + token_);
      r.set("Origin", "http://" + host);
    }));
    Client* raw = c.get();
    c->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++raw->pings;
    });
    c->ws.handshake(host, "/ws");
    // The greeting, read without leaving a read pending.
    beast::flat_buffer first;
    c->ws.read(first);
    EXPECT_TRUE(beast::buffers_to_string(first.data()).starts_with(R"({"kind":"event","event":{"type":"hello")"));
    return c;
  }
  // Runs `publish` on the service's thread in one go.
  void publish_on_service(std::function<void()> publish) {
    std::promise<void> done;
    asio::post(io_, [&] {
      publish();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Publishes `count` job_removed events whose id is `size` bytes long, a little apart.
  void publish_big(int count, std::size_t size) {
    const std::string big(size, 'x');
    for (int i = 0; i < count; ++i) {
      hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = big}));
      std::this_thread::sleep_for(2ms);
    }
  }

  yw::testing::TempDir dir_;
  std::optional<store::Store> store_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<http::Server> server_;
  std::vector<std::jthread> threads_;
  std::shared_ptr<auth::Auth> auth_;
  std::optional<Hub> hub_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::atomic<int> entered_ = 0;
  std::atomic<bool> released_ = false;
};

TEST_F(WebSocketLoop, PingsKeepAReadingClientAndASilentOneIsClosed) {
  start(SessionLimits{.ping_every = 100ms, .idle_limit = 600ms});
  auto reading = connect(300ms);
  auto silent = connect();
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) (void)reading->read();  // answers each ping with a pong
  EXPECT_GE(reading->pings, 8);
  reading->send(R"({"id":1,"method":"server.info","params":{}})");
  std::string answer;
  for (int i = 0; i < 10 && answer.empty(); ++i) answer = reading->read();
  EXPECT_TRUE(answer.starts_with(R"({"kind":"response","id":1)")) << answer << " the reading client is still served";

  // The silent client read nothing, so it sent no pongs: the service closed it long ago.
  EXPECT_TRUE(silent->closed_within(1s));
  EXPECT_FALSE(reading->closed_within(300ms));
}

// A raw client's view of the service's frames: what each frame is, read byte by byte, so a
// control frame written inside a batch's frames would show as a broken frame.
struct RawFrame {
  std::uint8_t first = 0;  // FIN and opcode
  std::string payload;
};
class RawClient {
 public:
  // `receive_buffer`: a fixed kernel receive buffer for the client, 0 for the system's.
  RawClient(asio::io_context& io, std::uint16_t port, const std::string& token, int receive_buffer = 0) : socket_(io) {
    if (receive_buffer > 0) {
      socket_.open(tcp::v4());
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string host = "localhost:" + std::to_string(port);
    const std::string ask = "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                            "\r\nCookie: yw_session=" + token +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(socket_, asio::buffer(ask));
    asio::read_until(socket_, asio::dynamic_buffer(bytes_), "\r\n\r\n");
    head_ = bytes_.substr(0, bytes_.find("\r\n\r\n") + 2);
    bytes_.erase(0, head_.size() + 2);
  }
  // The handshake's answer: its status line and fields, each ending in CRLF.
  const std::string& head() const { return head_; }
  const tcp::socket& socket() const { return socket_; }
  // A masked control frame, as a client sends it.
  void send_control(std::uint8_t opcode, std::string_view payload) {
    const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    asio::write(socket_, asio::buffer(frame));
  }
  // The next whole frame, or none at the end of the stream. A frame the service could not
  // have meant (a reserved bit, a masked or fragmented frame, an unknown opcode) fails the test.
  std::optional<RawFrame> next() {
    for (;;) {
      if (bytes_.size() >= 2) {
        const auto b0 = static_cast<std::uint8_t>(bytes_[0]), b1 = static_cast<std::uint8_t>(bytes_[1]);
        EXPECT_TRUE(b0 == 0x81 || b0 == 0x88 || b0 == 0x89 || b0 == 0x8a) << "first byte " << int(b0);
        EXPECT_EQ(b1 & 0x80, 0) << "a server frame is never masked";
        std::size_t head = 2, size = b1 & 0x7f;
        if (size == 126) head = 4;
        if (size == 127) head = 10;
        if (bytes_.size() >= head) {
          if (head > 2) {
            size = 0;
            for (std::size_t i = 2; i < head; ++i) size = size << 8 | static_cast<std::uint8_t>(bytes_[i]);
          }
          if (bytes_.size() >= head + size) {
            RawFrame frame{b0, bytes_.substr(head, size)};
            bytes_.erase(0, head + size);
            return frame;
          }
        }
      }
      char chunk[64 * 1024];
      beast::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) {
        EXPECT_TRUE(bytes_.empty()) << bytes_.size() << " bytes of a frame cut short";
        return std::nullopt;
      }
      bytes_.append(chunk, n);
    }
  }

 private:
  tcp::socket socket_;
  std::string head_;
  std::string bytes_;
};

// The handshake's answer names no server software, as no other answer does.
TEST_F(WebSocketLoop, TheHandshakeAnswerCarriesNoServerField) {
  start(SessionLimits{});
  asio::io_context io;
  RawClient raw(io, port_, token_);
  const std::string& head = raw.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  std::string lower = head;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(lower.find("\r\nserver:"), std::string::npos) << head;
  EXPECT_NE(lower.find("\r\nx-frame-options: deny\r\n"), std::string::npos) << head;
}

// An idle client is closed as one that left: what was queued for it is sent, then the close.
TEST_F(WebSocketLoop, AnIdleClientGetsItsQueuedFramesAndACloseFrame) {
  start(SessionLimits{.ping_every = 100ms, .idle_limit = 600ms});
  auto silent = connect();
  for (int i = 0; i < 3; ++i) hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = "j" + std::to_string(i)}));
  std::this_thread::sleep_for(1500ms);  // reads nothing, so it answers no ping
  std::vector<std::string> got;
  for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
    std::string text = silent->read();
    if (!text.empty()) got.push_back(std::move(text));
    else if (silent->ended) break;
  }
  EXPECT_TRUE(silent->ended);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got.back().find(R"("job_id":"j2")"), std::string::npos);
  EXPECT_EQ(silent->end, websocket::error::closed) << silent->end.message();
}

// A write's time limit holds for that write alone: clients that keep reading and asking
// outlive it, however their first writes fell beside the service's first reads.
TEST_F(WebSocketLoop, AnsweringClientsOutliveTheWriteLimit) {
  start(SessionLimits{.ping_every = 20ms, .write_limit = 150ms});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(connect(10ms));
  std::vector<int> answered(clients.size());
  for (const auto until = Clock::now() + 800ms; Clock::now() < until;)
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i]->ended) continue;
      // A burst: the service reads the later requests from its buffer while it answers the first.
      const std::string ask = R"({"id":1,"method":"server.info","params":{}})";
      beast::error_code ec;
      for (int k = 0; k < 4 && !ec; ++k) clients[i]->ws.write(asio::buffer(ask), ec);
      if (ec) {
        clients[i]->ended = true;
        continue;
      }
      for (int k = 0; k < 4; ++k)
        if (clients[i]->read().starts_with(R"({"kind":"response")")) ++answered[i];
    }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_FALSE(clients[i]->ended) << "client " << i << " closed after " << answered[i] << " answers";
    EXPECT_GT(answered[i], 0) << "client " << i;
  }
}

TEST_F(WebSocketLoop, TheThirtyThirdRequestWaitsForAFreeSlot) {
  start(SessionLimits{});
  auto client = connect();
  for (int i = 0; i < 33; ++i) client->send(R"({"id":)" + std::to_string(i) + R"(,"method":"agents.interrupt","params":{"agent_id":"a"}})");
  for (auto until = Clock::now() + 3s; entered_ < 32 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(entered_, 32);
  released_ = true;
  int answered = 0;
  while (answered < 33 && !client->read().empty()) ++answered;
  EXPECT_EQ(answered, 33);
  EXPECT_EQ(entered_, 33);
}

TEST_F(WebSocketLoop, TimelineTrafficFollowsTheSubscriptionAndALaggingSessionIsClosed) {
  start(SessionLimits{}, 1);  // one thread: nothing runs while the burst is published
  auto client = connect();
  auto timeline = [](std::string agent) {
    return protocol::Event(protocol::Event::TextDelta{.agent_id = agent, .item_id = "i", .seq = 1, .offset = 0, .delta = "x"});
  };
  hub_->publish("a1", timeline("a1"));
  hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = "j1"}));
  EXPECT_TRUE(client->read().find(R"("type":"job_removed")") != std::string::npos) << "a1 is not subscribed";
  client->send(R"({"id":1,"method":"timeline.subscribe","params":{"agent_id":"a1"}})");
  EXPECT_TRUE(client->read().starts_with(R"({"kind":"response","id":1)"));
  hub_->publish("a1", timeline("a1"));
  EXPECT_TRUE(client->read().find(R"("type":"text_delta","agent_id":"a1")") != std::string::npos);

  const fs::path log_file = dir_ / "test.log";
  ASSERT_TRUE(log::init_file(log_file, 1 << 20, 1));
  publish_on_service([&] {
    for (int i = 0; i < 8200; ++i) hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = "j"}));
  });
  EXPECT_TRUE(client->closed_within(5s));
  (void)log::init_stderr();
  EXPECT_LT(client->texts.size(), 8200u);
  std::ifstream in(log_file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("yarro_wells::session: session lagged by "), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(" events; closing so the client resyncs"), std::string::npos);
}

TEST_F(WebSocketLoop, EachFrameIsHeldToTheFrameLimitAndTheWholeToTheMessageLimit) {
  start(SessionLimits{.message_limit = 3000, .frame_limit = 1000});
  struct Case {
    std::string_view name;
    std::vector<std::size_t> frames;  // the message's length in each frame
    bool served;
  };
  const Case cases[] = {
      {"one frame at the limit", {1000}, true},
      {"two frames under the limit, the message above it", {700, 700}, true},
      {"a message at its limit in frames at theirs", {1000, 1000, 1000}, true},
      {"one frame above the limit", {1001}, false},
      {"a later frame above the limit", {10, 1001}, false},
      {"frames under the limit, the message above its limit", {900, 900, 900, 900}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    std::size_t total = 0;
    for (std::size_t n : c.frames) total += n;
    // A request padded with white space to the length asked.
    std::string text = R"({"id":7,"method":"server.info","params":{}})";
    text.append(total - text.size(), ' ');
    client->ws.auto_fragment(false);
    std::size_t at = 0;
    beast::error_code ec;
    for (std::size_t i = 0; i < c.frames.size() && !ec; ++i) {
      client->ws.write_some(i + 1 == c.frames.size(), asio::buffer(text.data() + at, c.frames[i]), ec);
      at += c.frames[i];
    }
    if (c.served) {
      EXPECT_TRUE(client->read().starts_with(R"({"kind":"response","id":7)"));
      EXPECT_FALSE(client->closed_within(200ms));
    } else {
      EXPECT_TRUE(client->closed_within(3s));
      EXPECT_TRUE(client->texts.empty()) << client->texts.front();
    }
  }
}

TEST_F(WebSocketLoop, AClientThatStopsReadingIsClosedAndTheServiceDoesNotGrow) {
  start(SessionLimits{.outgoing_frames = 64, .write_limit = 300ms});
  auto stuck = connect();
  // Big frames fill the socket buffers quickly; then the queue fills and the session ends.
  const std::string big(256 * 1024, 'x');
  for (int i = 0; i < 200; ++i) {
    hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = big}));
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(1s);
  // Reading now drains what the kernel held, then finds the socket closed.
  EXPECT_TRUE(stuck->closed_within(10s));
  EXPECT_LT(stuck->texts.size(), 200u);
  EXPECT_EQ(auth_->sockets().count(auth::token_hash(token_)), 0u) << "the socket was let go";
}

// With room left in its queue, only the write limit ends a client that stops reading: its
// connection is gone once a write has waited that long, not kept until the queue fills.
TEST_F(WebSocketLoop, AClientThatStopsReadingIsDroppedAtTheWriteLimitWithRoomLeftInItsQueue) {
  start(SessionLimits{.write_limit = 300ms});
  auto stuck = connect(3s, 64 * 1024);
  publish_big(24, 256 * 1024);  // 6 MiB: far more than the socket buffers, far less than the queue
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(stuck->closed_within(10s)) << stuck->texts.size() << " frames, and the socket is still open";
  EXPECT_LT(stuck->texts.size(), 24u);
}

// Frames queued together go out in one write; each arrives whole and in order as its own
// text message, at the sizes where the length's form changes too.
TEST_F(WebSocketLoop, FramesQueuedTogetherArriveWholeAndInOrder) {
  start(SessionLimits{});
  auto client = connect();
  constexpr std::size_t kFrameAround = 59;  // the frame's text around the job id
  // Each header's forms, texts on both sides of those sent beside their headers and of those
  // sent where they lie, and a run of small ones longer than one call of the socket takes.
  std::vector<std::size_t> sizes = {0, 125, 126, 127, 4096, 4097, 65535, 65536, 65537, 300 * 1024, 1, 126};
  sizes.insert(sizes.end(), 40, 200);
  sizes.push_back(5000);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t id = sizes[i] > kFrameAround + 2 ? sizes[i] - kFrameAround : 2;
    ids.push_back(std::to_string(i % 10) + std::string(id - 1, 'k'));
  }
  publish_on_service([&] {
    for (const std::string& id : ids) hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = id}));
  });
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string text = client->read();
    EXPECT_EQ(text, R"({"kind":"event","event":{"type":"job_removed","job_id":")" + ids[i] + R"("}})") << "frame " << i;
    if (sizes[i] > kFrameAround + 2) {
      EXPECT_EQ(text.size(), sizes[i]) << "frame " << i;
    }
  }
}

// Clients that ask and never read are dropped; the replies queued for them give their room
// back with them, so the next client is answered, not told the service is busy.
TEST_F(WebSocketLoop, DroppedClientsThatNeverReadGiveBackTheRoomOfTheirReplies) {
  auto replies = std::make_shared<ByteBudget>(64 * 1024);
  start(SessionLimits{.write_limit = 300ms, .send_buffer = 4096}, 2, replies);
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(connect(3s, 4096));
    for (int k = 0; k < 600; ++k) stuck.back()->send(R"({"id":)" + std::to_string(k) + R"(,"method":"server.info","params":{}})");
  }
  // Reading nothing meanwhile: the writes' limit and the replies' wait for room pass.
  std::this_thread::sleep_for(2s);
  for (auto& client : stuck) EXPECT_TRUE(client->closed_within(10s));
  for (auto until = Clock::now() + 2s; replies->used() > 0 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(replies->used(), 0u) << "held by sessions that are gone";
  // The next client's replies are answered, not refused as busy.
  auto fresh = connect();
  for (int k = 1; k <= 4; ++k) fresh->send(R"({"id":)" + std::to_string(k) + R"(,"method":"server.info","params":{}})");
  for (int k = 1; k <= 4; ++k) {
    const std::string answer = fresh->read();
    EXPECT_TRUE(answer.starts_with(R"({"kind":"response","id":)" + std::to_string(k))) << answer;
    EXPECT_EQ(answer.find(kRepliesBusy), std::string::npos) << answer;
  }
}

// The session ends on a full queue while the writer is held by a client that paused; once
// the client reads again it gets what was queued and then the close, not a silent socket.
TEST_F(WebSocketLoop, ASessionEndedByAFullQueueStillClosesItsSocket) {
  start(SessionLimits{.outgoing_frames = 16, .write_limit = 20s});
  auto paused = connect();
  publish_big(120, 256 * 1024);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(paused->closed_within(10s)) << paused->texts.size() << " frames, then no close";
  EXPECT_LT(paused->texts.size(), 120u);
}

// Frames are bounded in bytes too: a handful of large ones fill the queue long before its
// count does.
TEST_F(WebSocketLoop, TheOutgoingQueueIsBoundedInBytes) {
  start(SessionLimits{.outgoing_bytes = 1024 * 1024, .write_limit = 20s});
  auto paused = connect(3s, 64 * 1024);
  publish_big(40, 300 * 1024);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(paused->closed_within(10s)) << paused->texts.size() << " frames, and the socket is still open";
  EXPECT_LT(paused->texts.size(), 40u);
}

// A client that stops reading cannot park megabytes in the service's kernel buffer: with a
// fixed send buffer the write limit ends it after a few frames of 64 KiB.
TEST_F(WebSocketLoop, AClientThatStopsReadingHoldsLittleInTheSendBuffer) {
  start(SessionLimits{.outgoing_frames = 8, .write_limit = 500ms});
  auto stuck = connect(3s, 64 * 1024);
  publish_big(300, 64 * 1024);
  EXPECT_TRUE(stuck->closed_within(10s));
  // The kernel buffers on both sides (a fixed 256 KiB here, 64 KiB at the client, each
  // doubled by the kernel) and the queue of 8: about 22 frames. An auto-sized buffer holds 64 more.
  EXPECT_LT(stuck->texts.size(), 45u);
}

// Large messages across connections share one budget, counted as what serving them holds:
// each takes the message limit (300 KiB) before it is read past 64 KiB, and once read counts
// four times its 200 KiB. Three are sent, one after another so that each is read and counted
// before the next takes its room; those beyond `at_once` wait unread until the first have been
// answered.
class LargeMessages : public WebSocketLoop {
 protected:
  void expect_served_at_once(std::size_t total, int at_once) {
    start(SessionLimits{.message_limit = 300 * 1024, .large_message = 64 * 1024, .large_total = total});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(connect());
      std::string text = R"({"id":)" + std::to_string(i) + R"(,"method":"agents.interrupt","params":{"agent_id":"a"}})";
      text.append(200 * 1024, ' ');
      clients.back()->send(text);
      const int due = std::min(i + 1, at_once);
      for (auto until = Clock::now() + 5s; entered_ < due && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(entered_, at_once);
    released_ = true;
    for (auto& client : clients) EXPECT_TRUE(client->read().starts_with(R"({"kind":"response")"));
    EXPECT_EQ(entered_, 3);
    // Small messages never wait for the large ones' room.
    clients[0]->send(R"({"id":9,"method":"server.info","params":{}})");
    EXPECT_TRUE(clients[0]->read().starts_with(R"({"kind":"response","id":9)"));
  }
};

// 1700 KiB holds two served messages, and the third waits.
TEST_F(LargeMessages, InFlightAcrossConnectionsAreBounded) { expect_served_at_once(1700 * 1024, 2); }

// Room for two messages at the limit (600 KiB) is what serving one holds: the second waits for
// the first.
TEST_F(LargeMessages, CountWhatServingThemHolds) { expect_served_at_once(600 * 1024, 1); }

// One slow request slot and a hub that keeps publishing: every request is answered and no
// finished task is lost, whatever order the sources arrive in.
TEST_F(WebSocketLoop, EveryFinishedRequestFreesItsSlotUnderAFloodOfEvents) {
  start(SessionLimits{.request_tasks = 1});
  auto client = connect();
  std::jthread flood([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = "j"}));
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 200; ++i) client->send(R"({"id":)" + std::to_string(i) + R"(,"method":"server.info","params":{}})");
  int answered = 0;
  for (auto until = Clock::now() + 20s; answered < 200 && Clock::now() < until;) {
    const std::string text = client->read();
    if (text.empty()) break;
    if (text.starts_with(R"({"kind":"response")")) ++answered;
  }
  flood.request_stop();
  EXPECT_EQ(answered, 200);
}

constexpr std::uint8_t kText = 0x81, kClose = 0x88, kPing = 0x89, kPong = 0x8a;

// A raw client past the service's greeting, which is a text frame.
std::unique_ptr<RawClient> greeted(asio::io_context& io, std::uint16_t port, const std::string& token,
                                   int receive_buffer = 0) {
  auto client = std::make_unique<RawClient>(io, port, token, receive_buffer);
  auto greeting = client->next();
  EXPECT_TRUE(greeting && greeting->first == kText);
  return client;
}

// A client's pings while the writer sends batch after batch: each pong goes whole between two
// text frames, with the ping's own payload, and every text arrives whole and in order.
TEST_F(WebSocketLoop, AClientsPingsAreAnsweredBetweenTheWritersBatches) {
  start(SessionLimits{});
  asio::io_context io;
  auto client = greeted(io, port_, token_);
  constexpr int kEvents = 400, kPings = 40;
  std::jthread publisher([this] {
    for (int i = 0; i < kEvents; ++i) {
      hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = std::to_string(i) + std::string(20000, 'p')}));
      if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  int texts = 0, pongs = 0, pings = 0;
  while (texts < kEvents || pongs < kPings) {
    if (pings < kPings && texts >= pings * (kEvents / kPings)) client->send_control(0x9, "ping " + std::to_string(pings++));
    auto frame = client->next();
    ASSERT_TRUE(frame) << "the service ended the connection after " << texts << " texts";
    if (frame->first == kPing) continue;  // the service's own
    if (frame->first == kPong) {
      EXPECT_EQ(frame->payload, "ping " + std::to_string(pongs++));
      continue;
    }
    ASSERT_EQ(frame->first, kText);
    EXPECT_TRUE(frame->payload.starts_with(R"({"kind":"event","event":{"type":"job_removed","job_id":")" +
                                           std::to_string(texts) + "p"))
        << "text " << texts;
    ++texts;
  }
  EXPECT_EQ(pongs, kPings);
}

// A client's close while the writer sends batches: the service's close answer comes whole,
// between frames, and no text frame follows it; then the socket ends.
TEST_F(WebSocketLoop, AClientsCloseIsAnsweredWholeAndNoTextFollowsIt) {
  start(SessionLimits{});
  asio::io_context io;
  auto client = greeted(io, port_, token_);
  std::jthread publisher([this](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = std::string(20000, 'c')}));
      if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  int texts = 0;
  while (texts < 50) {
    auto frame = client->next();
    ASSERT_TRUE(frame);
    if (frame->first == kPing) continue;  // the service's own
    ASSERT_EQ(frame->first, kText);
    ++texts;
  }
  client->send_control(0x8, std::string("\x03\xe8", 2));  // 1000, a normal close
  bool closed = false;
  for (;;) {
    auto frame = client->next();
    if (!frame) break;
    EXPECT_FALSE(closed && frame->first == kText) << "a text frame after the close";
    if (frame->first == kClose) closed = true;
  }
  EXPECT_TRUE(closed) << "the service answered the close";
}

// The next text message of a raw client, or none at a close frame or the stream's end; pings
// are skipped.
std::optional<std::string> next_text(RawClient& client) {
  while (auto frame = client.next()) {
    if (frame->first == kClose) return std::nullopt;
    if (frame->first == kText) return std::move(frame->payload);
  }
  return std::nullopt;
}

// Nagle's algorithm would hold a small message while an earlier one waits for the client's
// delayed acknowledgement (40 ms on Linux): a streamed reply would reach the browser in clumps.
TEST_F(WebSocketLoop, TheAcceptedConnectionSendsEachMessageWithoutDelay) {
  log::init_discard();
  start(SessionLimits{});
  asio::io_context io;
  auto client = greeted(io, port_, token_, 64 * 1024);
  const std::optional<int> fd = testing::server_end(client->socket().local_endpoint().port());
  ASSERT_TRUE(fd) << "the service's end of the connection was not found";
  EXPECT_EQ(testing::sends_without_delay(*fd), true) << "Nagle's algorithm is on for the panel's WebSocket";
}

// Room for 8 frames. The writer takes all 8 in one write, which stays in flight while the
// client has read half of them; 3 more then make 7 the client has not read: fewer than the
// room, so the client keeps its connection. Counting the write in flight until it ends would
// see 11 and drop it. The service runs on one thread, so that what one posted handler
// publishes is in the hub before any session takes from it.
TEST_F(WebSocketLoop, AClientTrailingByLessThanTheRoomIsNotDroppedWhileAWriteIsInFlight) {
  log::init_discard();
  constexpr std::size_t kFrame = 16 * 1024;
  start(SessionLimits{.outgoing_frames = 8, .write_limit = 20s, .send_buffer = 4096}, 1);
  asio::io_context io;
  auto client = greeted(io, port_, token_, 4096);
  // Publishes job_removed events of ids "from-…" `size` bytes long in one go, and returns once
  // the sessions' takes from the hub that they made ready have run too.
  const auto publish_ids = [this](int from, int count, std::size_t size) {
    publish_on_service([&] {
      for (int i = from; i < from + count; ++i) {
        std::string id = std::to_string(i) + "-";
        id.resize(size, 'x');
        hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = id}));
      }
    });
    for (int round = 0; round < 2; ++round) publish_on_service([] {});
  };
  publish_ids(0, 8, kFrame);
  for (int i = 0; i < 4; ++i) {
    auto text = next_text(*client);
    ASSERT_TRUE(text) << "frame " << i;
    EXPECT_NE(text->find("\"job_id\":\"" + std::to_string(i) + "-"), std::string::npos) << "frame " << i;
  }
  // Four frames of the write (64 KiB) are still to come: far more than the two small buffers hold.
  publish_ids(8, 3, kFrame);
  for (int i = 4; i < 11; ++i) {
    auto text = next_text(*client);
    ASSERT_TRUE(text) << "the service closed the connection before frame " << i;
    EXPECT_NE(text->find("\"job_id\":\"" + std::to_string(i) + "-"), std::string::npos) << "frame " << i;
  }
  // Still served.
  publish_ids(11, 1, 16);
  auto last = next_text(*client);
  ASSERT_TRUE(last) << "the connection ended";
  EXPECT_NE(last->find("\"job_id\":\"11-"), std::string::npos) << *last;
}

// An agent's records published in one go around another frame, before the writer takes any:
// short or long (a queue of 64 KiB or more), only the latest comes, after the frame between.
TEST_F(WebSocketLoop, AnAgentsLatestRecordComesAfterWhatCameBeforeIt) {
  start(SessionLimits{}, 1);  // one thread: the session takes the three together
  struct Case {
    std::string name;
    std::size_t queued;
    std::vector<std::string> want;  // each frame's status, or "job" for the frame between
  };
  const Case cases[] = {
      {"short", 10, {"job", "idle"}},
      {"long", protocol::kLongQueueBytes, {"job", "idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    const auto record = [&](protocol::AgentStatus status) {
      protocol::AgentSummary agent{.id = "a-" + c.name, .status = status};
      agent.queued.push_back({.id = "m1", .text = std::string(c.queued, 'q')});
      return protocol::Event(protocol::Event::AgentUpsert{std::move(agent)});
    };
    publish_on_service([&] {
      hub_->publish(record(protocol::AgentStatus::kRunning));
      hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = "between-" + c.name}));
      hub_->publish(record(protocol::AgentStatus::kIdle));
      hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = "end-" + c.name}));
    });
    std::vector<std::string> got;
    for (;;) {
      const std::string text = client->read();
      if (text.find("end-" + c.name) != std::string::npos) break;
      if (text.find("between-" + c.name) != std::string::npos) got.push_back("job");
      else if (text.find(R"("status":"running")") != std::string::npos) got.push_back("running");
      else if (text.find(R"("status":"idle")") != std::string::npos) got.push_back("idle");
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace yw::daemon::session

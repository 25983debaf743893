// fanout_bench.cpp: one agent's text_delta events fanned out through the hub to WebSocket
// clients on loopback, against two bare Beast servers that send the same frames to as many
// clients on as many threads, in the same run: the batching server (a queue a client, one
// wake a batch, up to 256 KiB of frames in one gathered asio write, the headers and the texts
// of up to 4 KiB packed into one buffer) is the yardstick; the one that writes each frame with
// its own write is the floor.
// Every server greets its clients as the service does (hello, subscribe, answer), and the batching one's
// sockets have the service's options, so that the same clients meet the same TCP. Reports frames
// delivered per second (all clients together), the p99 latency from publishing to a client's
// read, the server threads' CPU a frame, and ours over each bare server's. Every client checks
// that each frame it reads is whole; a frame that is not ends the run with an error.
//
// Goal: at least 1.0x the batching server's rate on 8 threads and on 1, p99 within 1.25x
// its, at 8, 32 and 128 clients and frames of 121 B, 1.1 KiB and 16.5 KiB (the arguments:
// service threads, clients, frame bytes). The throughput is measured with the publisher kept
// a bounded window ahead of the slowest client, the latency at a paced load that the same
// window holds back for a server slower than the pace; the clients read on four threads of
// their own. A client that a server drops ends the run with an error.
// Beside it: the service's resident memory while one subscribed client never reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "../perf_ctl.hpp"
#include "../thread_cpu.hpp"
#include "core/log.hpp"
#include "daemon/http/websocket.hpp"
#include "daemon/http/auth.hpp"
#include "daemon/http/router.hpp"
#include "daemon/session/session.hpp"
#include "daemon/state.hpp"
#include "protocol/event.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace yw;
using namespace yw::daemon;

// The clients read on threads of their own, so that they take frames faster than either
// server can send them: what is measured is the server.
constexpr int kClientThreads = 4;
// How far the publisher may run ahead of the slowest client in the throughput phase. The
// limit that binds first is the outgoing queue's room of 2048 frames not yet taken by the
// writer (its 64 MiB come later at these sizes, the hub's 8192 events later still): a client
// trailing by more is dropped. The bare servers drop a client at the same 2048.
constexpr long kWindow = 1024;
constexpr std::size_t kBareRoom = 2048;
// The batching server's sockets send from a buffer of the service's size.
constexpr int kSendBuffer = session::SessionLimits{}.send_buffer;
// Each phase's frames together, so that every size and count of clients takes about as long.
constexpr double kThroughputBytes = 600e6;
constexpr long kMostThroughputEvents = 20'000;
// The latency phase offers 100,000 frames/s to all clients together, or 300 MB/s when that is
// less, for about a second.
constexpr double kLatencyFrames = 100'000;
constexpr double kLatencyBytes = 300e6;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Shape {
  int threads = 1;
  int clients = 32;
  std::size_t frame = 121;  // bytes of one frame's text
  long window = kWindow;
  bool time_throughput = false;  // latencies of the throughput phase too

  long throughput_events() const {
    const double by_bytes = kThroughputBytes / (static_cast<double>(clients) * static_cast<double>(frame));
    return std::clamp(static_cast<long>(by_bytes), 200L, kMostThroughputEvents);
  }
  std::chrono::nanoseconds latency_pace() const {
    const double per_event_s =
        std::max(clients / kLatencyFrames, clients * static_cast<double>(frame) / kLatencyBytes);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(per_event_s * 1e9));
  }
  long latency_events() const {
    return std::max(200L, static_cast<long>(1e9 / static_cast<double>(latency_pace().count())));
  }
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The publishing time travels in the delta text: "t<nanoseconds>", then filler up to the frame's
// size.
std::int64_t stamp_of(std::string_view frame) {
  const std::size_t at = frame.find("\"delta\":\"t");
  if (at == std::string_view::npos) return 0;
  std::int64_t stamp = 0;
  std::from_chars(frame.data() + at + 10, frame.data() + frame.size(), stamp);
  return stamp;
}

// The event frame's text around the delta, as the service writes it.
constexpr std::string_view kFrameHead =
    R"({"kind":"event","event":{"type":"text_delta","agent_id":"a1","item_id":"i1","seq":1,"offset":0,"delta":")";
constexpr std::string_view kFrameTail = R"("}})";

// A delta that makes a frame of `frame` bytes (the stamp's 19 digits give 121).
std::string delta_for(std::size_t frame) {
  std::string delta = "t" + std::to_string(now_ns());
  const std::size_t around = kFrameHead.size() + kFrameTail.size();
  if (frame > around + delta.size() + 1) {
    delta += ' ';
    delta.resize(frame - around, 'x');
  }
  return delta;
}

struct Tally {
  explicit Tally(int clients) : received(clients), latencies(clients) {}
  std::atomic<int> ready = 0;
  std::vector<std::atomic<long>> received;
  std::atomic<bool> record = false;  // latencies only in the latency phase
  std::atomic<std::int64_t> last_ns = 0;  // when the latest frame was read
  std::atomic<int> dropped = 0;  // clients whose server closed them
  std::atomic<int> broken = 0;  // clients that read a frame not whole (counted as dropped too)
  std::vector<std::vector<std::int64_t>> latencies;

  long total() const {
    long n = 0;
    for (const auto& r : received) n += r.load(std::memory_order_relaxed);
    return n;
  }
  long slowest() const {
    long n = received[0].load(std::memory_order_relaxed);
    for (const auto& r : received) n = std::min(n, r.load(std::memory_order_relaxed));
    return n;
  }
};

// The clients spread over their own threads; each counts the text_delta frames it reads, and
// checks that each one is whole: the bare servers frame the texts themselves.
struct Clients {
  Clients(int n, std::size_t frame_bytes) : count(n), frame(frame_bytes), tally(n) {}
  int count;
  std::size_t frame;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> sockets;
  Tally tally;
  std::atomic<bool> stopping = false;
  std::vector<std::jthread> threads;

  asio::awaitable<void> one(int index, std::uint16_t port, std::string cookie, long expected) {
    auto& ws = *sockets[index];
    co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    const std::string host = "localhost:" + std::to_string(port);
    ws.set_option(websocket::stream_base::decorator([cookie, host](websocket::request_type& r) {
      if (!cookie.empty()) r.set("Cookie", "yw_session=" + cookie);
      r.set("Origin", "http://" + host);
    }));
    ws.read_message_max(64 * 1024 * 1024);
    co_await ws.async_handshake(host, "/ws", kTuple);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, kTuple);  // hello
    buffer.clear();
    const std::string request = R"({"id":1,"method":"timeline.subscribe","params":{"agent_id":"a1"}})";
    co_await ws.async_write(asio::buffer(request), kTuple);
    for (;;) {
      co_await ws.async_read(buffer, kTuple);
      const bool answered = beast::buffers_to_string(buffer.data()).starts_with(R"({"kind":"response")");
      buffer.clear();
      if (answered) break;
    }
    ++tally.ready;
    std::vector<std::int64_t>& latencies = tally.latencies[index];
    latencies.reserve(static_cast<std::size_t>(expected));
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) {
        if (!stopping) ++tally.dropped;
        co_return;
      }
      const auto data = buffer.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      const std::int64_t stamp = stamp_of(text);
      const bool whole = text.size() == frame && text.starts_with(kFrameHead) && text.ends_with(kFrameTail);
      buffer.consume(buffer.size());
      if (!stamp) continue;
      if (!whole) {
        ++tally.broken;
        ++tally.dropped;
        co_return;
      }
      const std::int64_t now = now_ns();
      if (tally.record.load(std::memory_order_relaxed)) latencies.push_back(now - stamp);
      tally.last_ns.store(now, std::memory_order_relaxed);
      tally.received[index].fetch_add(1, std::memory_order_relaxed);
    }
  }

  // One at a time, in order: every server accepts client i at its turn, and its reads are on
  // thread i % 4. Started together, a thread's clients were accepted one after another,
  // and a server that sends in that order woke the thread once for several.
  void start(std::uint16_t port, std::string cookie, long expected) {
    for (int t = 0; t < kClientThreads; ++t) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      works.push_back(asio::make_work_guard(*ios.back()));
    }
    for (auto& io : ios) threads.emplace_back([&io = *io] { io.run(); });
    for (int i = 0; i < count; ++i) {
      asio::io_context& io = *ios[i % kClientThreads];
      sockets.push_back(std::make_unique<websocket::stream<beast::tcp_stream>>(io));
      asio::co_spawn(io, one(i, port, cookie, expected), [](std::exception_ptr) {});
      while (tally.ready < i + 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    works.clear();
  }
  void stop() {
    stopping = true;
    for (int i = 0; i < count; ++i) {
      asio::post(*ios[i % kClientThreads], [s = sockets[i].get()] { beast::get_lowest_layer(*s).close(); });
    }
    threads.clear();
  }
};

struct Result {
  double events_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  // With the throughput phase timed too: the p50 and p99 of each phase's frames apart.
  double run_p50_us = 0, run_p99_us = 0, paced_p50_us = 0, paced_p99_us = 0;
  double delivered = 0;  // the share of the frames that reached the clients
  double cpu_us_per_frame = 0;  // the server's own threads over both phases
  int dropped = 0;  // clients the server closed
  int broken = 0;  // clients that read a frame not whole
  double held = 0;  // the share of the paced events that waited for the window
};

using yw::bench::cpu_ns;

// `perf stat` counts the measured phases of the server that YW_PERF_PHASE names ("ours",
// "batching" or "floor"; with ":run", the throughput phase alone): futex calls and the like per delivered frame, the clients' share
// aside being small (each reads on a thread of its own).
using yw::bench::perf_phase;

// Waits until every client has `each` frames, or one was dropped, or `limit` passes.
bool wait_for_all(const Tally& tally, long each, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (tally.slowest() < each && tally.dropped == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return tally.slowest() >= each;
}

// Two phases. Throughput: the shape's events published as fast as the slowest client takes
// them, at most kWindow ahead of it; frames delivered per second to all clients. Latency: a
// paced load, p99 from publishing to a client's read. A dropped client ends both at once.
Result measure(const Shape& shape, Clients& clients, const std::function<bool(std::string)>& publish,
               const std::vector<std::jthread>& server, std::string_view phase) {
  Tally& tally = clients.tally;
  const long events = shape.throughput_events();
  const long paced = shape.latency_events();
  Result r;
  perf_phase(phase, "enable\n");
  perf_phase(std::string(phase) + ":run", "enable\n");
  const std::int64_t cpu_before = cpu_ns(server);
  const auto start = Clock::now();
  bool dropped = false;
  tally.record = shape.time_throughput;
  for (long i = 0; i < events && !dropped; ++i) {
    while (i - tally.slowest() >= shape.window && !(dropped = tally.dropped > 0)) std::this_thread::yield();
    if (!dropped) dropped = !publish(delta_for(shape.frame));
  }
  if (!dropped) dropped = !wait_for_all(tally, events, std::chrono::seconds(20));
  const double seconds =
      static_cast<double>(tally.last_ns.load() -
                          std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) /
      1e9;
  r.events_per_s = static_cast<double>(tally.total()) / seconds;
  perf_phase(std::string(phase) + ":run", "disable\n");

  tally.record = true;
  // A server slower than the pace (the floor, on one thread, to 8 clients of 121 B) would trail
  // by its whole queue within the second and lose a client: the window holds the publisher
  // back instead, and the pace starts again from there, so the phase measures that server at
  // the rate it carries. `held` says for how many events it did.
  auto next = Clock::now();
  long held = 0;
  for (long i = 0; i < paced && !dropped; ++i) {
    next += shape.latency_pace();
    while (Clock::now() < next) std::this_thread::yield();
    if (events + i - tally.slowest() >= shape.window) {
      ++held;
      while (events + i - tally.slowest() >= shape.window && !(dropped = tally.dropped > 0)) std::this_thread::yield();
      next = Clock::now();
    }
    dropped = dropped || !publish(delta_for(shape.frame)) || tally.dropped > 0;
  }
  r.held = static_cast<double>(held) / static_cast<double>(paced);
  if (!dropped) dropped = !wait_for_all(tally, events + paced, std::chrono::seconds(20));
  const std::int64_t cpu_after = cpu_ns(server);
  perf_phase(phase, "disable\n");
  tally.record = false;
  r.dropped = std::max(tally.dropped.load(), dropped ? 1 : 0);
  r.broken = tally.broken.load();
  clients.stop();
  // Each client reads every frame in order: its first `events` latencies are the throughput
  // phase's when that phase was timed.
  std::vector<std::int64_t> all, run, later;
  for (auto& l : tally.latencies) {
    all.insert(all.end(), l.begin(), l.end());
    const auto split = shape.time_throughput ? l.begin() + std::min<std::ptrdiff_t>(events, std::ssize(l)) : l.begin();
    run.insert(run.end(), l.begin(), split);
    later.insert(later.end(), split, l.end());
  }
  auto at = [](std::vector<std::int64_t>& v, double share) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<std::size_t>(static_cast<double>(v.size()) * share)]) / 1000.0;
  };
  r.p50_us = at(all, 0.5);
  r.p99_us = at(all, 0.99);
  r.run_p50_us = at(run, 0.5);
  r.run_p99_us = at(run, 0.99);
  r.paced_p50_us = at(later, 0.5);
  r.paced_p99_us = at(later, 0.99);
  r.delivered = static_cast<double>(tally.total()) / (static_cast<double>(events + paced) * clients.count);
  r.cpu_us_per_frame = tally.total() > 0 ? static_cast<double>(cpu_after - cpu_before) / 1000.0 / static_cast<double>(tally.total()) : 0;
  return r;
}

// The service's HTTP server with the WebSocket road and one subscribe method, on `threads`
// threads, with a logged-in session's cookie.
struct Service {
  explicit Service(int threads) : dir(fs::temp_directory_path() / ("yw-fanout-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    auto store = *store::Store::open(dir / "yarro-wells.db");
    daemon_state = std::make_shared<DaemonState>(
        DaemonState{.config = {}, .providers = nullptr, .store = store, .hub = Hub()});
    app = std::make_shared<AppState>(AppState{.host_name = "bench", .daemon = daemon_state, .started_at = 1, .auth = nullptr});
    app->auth = std::make_shared<auth::Auth>(store, 30);
    cookie = *app->auth->create_session("127.0.0.1", std::nullopt);
    auto handlers = std::make_shared<session::Handlers>();
    handlers->add<protocol::SubscribeTimeline>(
        "timeline.subscribe",
        [](const session::RequestContext& ctx, protocol::SubscribeTimeline p) -> Task<yw::Result<json::Value>> {
          ctx.subscriptions->add(p.agent_id);
          co_return json::Value(json::Object{});
        });
    auto road = std::make_shared<session::Road>();
    road->handlers = handlers;
    auto service = std::make_shared<session::WebSocketService>();
    service->auth = app->auth;
    service->sessions = std::make_shared<const session::ServiceSessions>(app, road);
    auto state = std::make_shared<http::HttpState>();
    state->auth = app->auth;
    state->websocket = [service](const http::Request& r) { return session::ws_upgrade(service, r); };
    http::Routes routes = http::router(state);
    auto bound = http::Server::bind(io, *parse_socket_address("127.0.0.1:0"), routes.handle, {}, routes.admit);
    if (!bound) std::abort();
    server.emplace(std::move(*bound));
    port = server->local_address()->port;
    asio::co_spawn(io, server->serve(), [](std::exception_ptr) {});
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Service() {
    app->auth->sockets().close_all();
    server->stop();
    io.stop();
    pool.clear();
    fs::remove_all(dir);
  }
  void publish(std::string delta) {
    daemon_state->hub.publish("a1", protocol::Event(protocol::Event::TextDelta{
                                        .agent_id = "a1", .item_id = "i1", .seq = 1, .offset = 0, .delta = std::move(delta)}));
  }

  fs::path dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<DaemonState> daemon_state;
  std::shared_ptr<AppState> app;
  std::string cookie;
  std::optional<http::Server> server;
  std::uint16_t port = 0;
  std::vector<std::jthread> pool;
};

Result run_service(const Shape& shape) {
  Service service(shape.threads);
  Clients clients(shape.clients, shape.frame);
  clients.start(service.port, service.cookie, shape.throughput_events() + shape.latency_events());
  return measure(shape, clients, [&](std::string delta) {
    service.publish(std::move(delta));
    return true;
  }, service.pool, "ours");
}

using Text = std::shared_ptr<const std::string>;

std::string frame_text(const std::string& delta) {
  std::string text;
  text.reserve(kFrameHead.size() + delta.size() + kFrameTail.size());
  text.append(kFrameHead).append(delta).append(kFrameTail);
  return text;
}

// A bare server: accepts the shape's WebSockets, each on a strand of its own, its io_context
// run by the shape's threads, and hands each published text to every client's `Queue`.
template <class Queue>
Result run_bare(const Shape& shape, std::string_view phase) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::vector<std::shared_ptr<Queue>> queues;
  std::mutex lock;
  auto serve = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < shape.clients; ++i) {
      auto strand = asio::make_strand(io);
      auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
      auto queue = std::make_shared<Queue>(strand);
      {
        std::lock_guard hold(lock);
        queues.push_back(queue);
      }
      asio::co_spawn(strand, Queue::serve(std::move(socket), queue), [](std::exception_ptr) {});
    }
  };
  asio::co_spawn(io, serve(), [](std::exception_ptr) {});
  std::vector<std::jthread> runners;
  for (int i = 0; i < shape.threads; ++i) runners.emplace_back([&io] { io.run(); });
  Clients clients(shape.clients, shape.frame);
  clients.start(port, "", shape.throughput_events() + shape.latency_events());
  Result r = measure(shape, clients, [&](const std::string& delta) {
    auto text = std::make_shared<const std::string>(frame_text(delta));
    std::lock_guard hold(lock);
    bool all = true;
    for (auto& q : queues) all = q->send(text) && all;
    return all;
  }, runners, phase);
  for (auto& q : queues) q->close();
  io.stop();
  return r;
}

// The hello the service sends the benchmark's clients (run as root: its home folder is in it).
constexpr std::string_view kHello =
    R"({"kind":"event","event":{"type":"hello","info":{"protocol":1,"version":"1.0.0","hostname":"bench",)"
    R"("home_dir":"/root","started_at":1,"features":["away","jobs","permissions","text_delta_offsets","p2p",)"
    R"("notify","trust","screen","queue","screen_stream","limits","clipboard","images","acp","interests",)"
    R"("background","task_output","journal","release_notes","update","update_manifest_v2","provider_switch",)"
    R"("steer","respond_digest","command_len","local_ticket","device_approval","pairing_confirm"],)"
    R"("owner_name":null,"push_sender_key":null,"default_mode":"auto"}}})";

// A bare server greets a client as the service does: its hello, the client's subscribe request,
// and the answer. It matters to what follows: a socket that sent soon after it read is taken by
// TCP for one that answers, and holds back its acknowledgement of later reads for data to ride
// on until more than a segment waits; on loopback that acknowledgement is then sent, and taken,
// within the server's own send. False: the client went.
asio::awaitable<bool> greet(websocket::stream<beast::tcp_stream>& ws) {
  auto [aec] = co_await ws.async_accept(kTuple);
  if (aec) co_return false;
  auto [hec, hn] = co_await ws.async_write(asio::buffer(kHello), kTuple);
  if (hec) co_return false;
  beast::flat_buffer request;
  auto [rec, rn] = co_await ws.async_read(request, kTuple);
  if (rec) co_return false;
  auto [wec, wn] = co_await ws.async_write(asio::buffer(std::string_view(R"({"kind":"response","id":1,"result":{}})")), kTuple);
  co_return !wec;
}

// The floor: a channel a client, and each frame written with Beast's own write, one a write.
struct OneFrameAWrite {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Text)>;
  explicit OneFrameAWrite(asio::any_io_executor executor) : channel(std::move(executor), kBareRoom) {}
  bool send(Text text) { return channel.try_send(boost::system::error_code{}, std::move(text)); }
  void close() { channel.close(); }
  static asio::awaitable<void> serve(tcp::socket s, std::shared_ptr<OneFrameAWrite> q) {
    websocket::stream<beast::tcp_stream> ws(std::move(s));
    if (!co_await greet(ws)) co_return;
    for (;;) {
      auto [rec, text] = co_await q->channel.async_receive(kTuple);
      if (rec) co_return;
      auto [wec, n] = co_await ws.async_write(asio::buffer(*text), kTuple);
      if (wec) co_return;
    }
  }
  Channel channel;
};

// The yardstick: what a careful Beast user writes to batch and pack. A queue a client under a
// lock, the writer woken once when it waits, and everything queued by then (up to 256 KiB)
// written as text frames of its own in one gathered write on the socket under the WebSocket,
// with Nagle's algorithm off. asio's gathered write hands the socket at most 16 buffers a
// call, so a frame's header and its text as two buffers would send eight frames a call: the
// headers, and each text of up to 4 KiB after its own, are copied into one buffer the
// connection keeps, and a larger text goes where it lies, between the packed runs.
struct Batching {
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  static constexpr std::size_t kPackedText = 4096;
  explicit Batching(asio::any_io_executor executor) : wake(std::move(executor), 1) {}

  bool send(Text text) {
    bool wanted = false;
    {
      std::lock_guard hold(lock);
      if (closed || texts.size() >= kBareRoom) return false;
      texts.push_back(std::move(text));
      wanted = std::exchange(waiting, false);
    }
    if (wanted) (void)wake.try_send(boost::system::error_code{});
    return true;
  }
  void close() {
    {
      std::lock_guard hold(lock);
      closed = true;
    }
    wake.close();
  }
  // Takes up to a batch; false once closed.
  asio::awaitable<bool> take(std::vector<Text>& batch) {
    for (;;) {
      {
        std::lock_guard hold(lock);
        if (closed) co_return false;
        std::size_t bytes = 0;
        while (!texts.empty() && bytes < kBatchBytes) {
          bytes += texts.front()->size();
          batch.push_back(std::move(texts.front()));
          texts.pop_front();
        }
        if (!batch.empty()) co_return true;
        waiting = true;
      }
      auto [ec] = co_await wake.async_receive(kTuple);
      if (ec) co_return false;
    }
  }
  // Appends a text frame's header for `size` bytes.
  static void put_header(std::size_t size, std::string& out) {
    out.push_back(static_cast<char>(0x81));
    if (size < 126) {
      out.push_back(static_cast<char>(size));
      return;
    }
    const int bytes = size <= 0xffff ? 2 : 8;
    out.push_back(static_cast<char>(bytes == 2 ? 126 : 127));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(size) >> (8 * i)));
  }
  static asio::awaitable<void> serve(tcp::socket s, std::shared_ptr<Batching> q) {
    websocket::stream<beast::tcp_stream> ws(std::move(s));
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::send_buffer_size(kSendBuffer));
    if (!co_await greet(ws)) co_return;
    std::vector<Text> batch;
    std::string packed;
    // A packed run of `packed`, then the large text that follows it (none after the last run).
    struct Piece {
      std::size_t from, to;
      const std::string* large;
    };
    std::vector<Piece> pieces;
    std::vector<asio::const_buffer> buffers;
    while (co_await q->take(batch)) {
      packed.clear();
      pieces.clear();
      std::size_t from = 0;
      for (const Text& text : batch) {
        put_header(text->size(), packed);
        if (text->size() <= kPackedText) {
          packed.append(*text);
          continue;
        }
        pieces.push_back({from, packed.size(), text.get()});
        from = packed.size();
      }
      if (packed.size() > from) pieces.push_back({from, packed.size(), nullptr});
      // The buffers point into `packed` once it has stopped growing.
      buffers.clear();
      for (const Piece& piece : pieces) {
        buffers.push_back(asio::buffer(packed.data() + piece.from, piece.to - piece.from));
        if (piece.large) buffers.push_back(asio::buffer(*piece.large));
      }
      auto [wec, n] = co_await asio::async_write(beast::get_lowest_layer(ws), buffers, kTuple);
      batch.clear();
      if (wec) co_return;
    }
  }

  std::mutex lock;
  std::deque<Text> texts;
  bool waiting = false;
  bool closed = false;
  Wake wake;
};

// Ours against the batching server (the yardstick) and the one-frame-a-write server (the
// floor), each on the shape's threads and clients, in one run.
void BM_FanOut(benchmark::State& state) {
  log::init_discard();
  const Shape shape{.threads = static_cast<int>(state.range(0)),
                    .clients = static_cast<int>(state.range(1)),
                    .frame = static_cast<std::size_t>(state.range(2))};
  for (auto _ : state) {
    const Result ours = run_service(shape);
    const Result batching = run_bare<Batching>(shape, "batching");
    const Result floor = run_bare<OneFrameAWrite>(shape, "floor");
    const std::pair<const char*, const Result*> all[] = {{"ours", &ours}, {"batching", &batching}, {"floor", &floor}};
    for (const auto& [name, r] : all) {
      if (r->broken > 0) {
        state.SkipWithError((std::string(name) + " sent a frame not whole to " + std::to_string(r->broken) + " client(s)").c_str());
        return;
      }
      if (r->dropped > 0) {
        state.SkipWithError((std::string(name) + " dropped " + std::to_string(r->dropped) + " client(s)").c_str());
        return;
      }
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    state.counters["events_per_s"] = ours.events_per_s;
    state.counters["p99_us"] = ours.p99_us;
    state.counters["delivered"] = ours.delivered;
    state.counters["cpu_us_per_frame"] = ours.cpu_us_per_frame;
    state.counters["batch_events_per_s"] = batching.events_per_s;
    state.counters["batch_p99_us"] = batching.p99_us;
    state.counters["batch_cpu_us_per_frame"] = batching.cpu_us_per_frame;
    state.counters["ratio"] = ratio(ours.events_per_s, batching.events_per_s);
    state.counters["p99_ratio"] = ratio(ours.p99_us, batching.p99_us);
    state.counters["floor_events_per_s"] = floor.events_per_s;
    state.counters["floor_p99_us"] = floor.p99_us;
    state.counters["floor_ratio"] = ratio(ours.events_per_s, floor.events_per_s);
    state.counters["floor_p99_ratio"] = ratio(ours.p99_us, floor.p99_us);
    state.counters["held"] = ours.held;
    state.counters["batch_held"] = batching.held;
    state.counters["floor_held"] = floor.held;
  }
}
BENCHMARK(BM_FanOut)
    ->ArgNames({"threads", "clients", "frame"})
    ->ArgsProduct({{1, 8}, {8, 32, 128}, {121, 1126, 16896}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A streamed reply as the panel reads it: the publisher at most 256 events ahead of the
// slowest of 8 clients, so that what is in flight is small and the latency of every frame is
// the socket's own: Nagle's algorithm holding a small frame until the client's delayed
// acknowledgement shows as a p99 of 40 ms over a p50 of a few. Goal: p99 within 2x p50.
void BM_WindowLatency(benchmark::State& state) {
  log::init_discard();
  const Shape shape{.threads = static_cast<int>(state.range(0)), .clients = 8, .frame = 121, .window = 256,
                    .time_throughput = true};
  for (auto _ : state) {
    const Result ours = run_service(shape);
    const Result batching = run_bare<Batching>(shape, "batching");
    if (ours.broken > 0 || batching.broken > 0) {
      state.SkipWithError("a frame was not whole");
      return;
    }
    if (ours.dropped > 0 || batching.dropped > 0) {
      state.SkipWithError("a client was dropped");
      return;
    }
    state.counters["events_per_s"] = ours.events_per_s;
    state.counters["p50_us"] = ours.p50_us;
    state.counters["p99_us"] = ours.p99_us;
    state.counters["p99_over_p50"] = ours.p50_us > 0 ? ours.p99_us / ours.p50_us : 0;
    state.counters["run_p50_us"] = ours.run_p50_us;
    state.counters["run_p99_us"] = ours.run_p99_us;
    state.counters["paced_p50_us"] = ours.paced_p50_us;
    state.counters["paced_p99_us"] = ours.paced_p99_us;
    state.counters["batch_run_p99_us"] = batching.run_p99_us;
    state.counters["batch_paced_p99_us"] = batching.paced_p99_us;
    state.counters["batch_events_per_s"] = batching.events_per_s;
    state.counters["batch_p50_us"] = batching.p50_us;
    state.counters["batch_p99_us"] = batching.p99_us;
  }
}
BENCHMARK(BM_WindowLatency)->ArgName("threads")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Memory with one subscribed client that never reads: 200,000 events of 1 KiB published, the
// resident size sampled as they go. Flat means the growth stops once the socket buffers and
// the session's bounded queue are full (the hub closes a session that falls too far behind).
void BM_ClientThatNeverReads(benchmark::State& state) {
  log::init_discard();
  for (auto _ : state) {
    Service service(static_cast<int>(std::thread::hardware_concurrency()));
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port));
    const std::string host = "localhost:" + std::to_string(service.port);
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
      r.set("Cookie", "yw_session=" + service.cookie);
      r.set("Origin", "http://" + host);
    }));
    ws.handshake(host, "/ws");
    beast::flat_buffer buffer;
    ws.read(buffer);  // hello
    ws.write(asio::buffer(std::string(R"({"id":1,"method":"timeline.subscribe","params":{"agent_id":"a1"}})")));
    for (;;) {
      buffer.clear();
      ws.read(buffer);
      if (beast::buffers_to_string(buffer.data()).starts_with(R"({"kind":"response")")) break;
    }
    // From here on the client reads nothing.
    const std::string delta(1024, 'x');
    const std::int64_t before = resident_bytes();
    std::int64_t at_50k = 0, peak = before;
    for (int i = 1; i <= 200'000; ++i) {
      service.publish(delta);
      if (i % 1000 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        peak = std::max(peak, resident_bytes());
        if (i == 50'000) at_50k = resident_bytes();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t after = resident_bytes();
    state.counters["rss_before_mb"] = static_cast<double>(before) / 1e6;
    state.counters["rss_peak_mb"] = static_cast<double>(peak) / 1e6;
    state.counters["growth_after_50k_mb"] = static_cast<double>(after - at_50k) / 1e6;
    state.counters["published_mb"] = 200'000 * 1024 / 1e6;
  }
}
BENCHMARK(BM_ClientThatNeverReads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// fanout_bench.cpp: one agent's text_delta events fanned out through the hub to 32 WebSocket
// clients on loopback, against a bare Beast server that sends the same frames to 32 clients
// in the same run. Reports events delivered per second (all clients together), the p99
// latency from publishing to a client's read, and our rate and p99 over the bare one's, both
// against the bare server on one thread and on as many threads as ours.
//
// Goal: at least 100,000 events/s delivered, p99 under 5 ms, at least 0.5x the bare server.
// The throughput is measured with the publisher kept a bounded window ahead of the slowest
// client, the latency at the goal's load; the clients read on four threads of their own.
// The service side runs with the number of io threads given as the benchmark's argument.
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

constexpr int kClients = 32;
// The clients read on threads of their own, so that they take frames faster than either
// server can send them: what is measured is the server.
constexpr int kClientThreads = 4;
constexpr int kThroughputEvents = 20'000;
// How far the publisher may run ahead of the slowest client in the throughput phase: well
// under the hub's lag limit, so no client is closed for falling behind.
constexpr long kWindow = 1024;
// The latency phase offers the goal's load: 100,000 frames/s to 32 clients.
constexpr int kLatencyEvents = 3'125;
constexpr auto kLatencyPace = std::chrono::microseconds(320);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The publishing time travels in the delta text: "t<nanoseconds>".
std::int64_t stamp_of(std::string_view frame) {
  const std::size_t at = frame.find("\"delta\":\"t");
  if (at == std::string_view::npos) return 0;
  std::int64_t stamp = 0;
  std::from_chars(frame.data() + at + 10, frame.data() + frame.size(), stamp);
  return stamp;
}

struct Tally {
  std::atomic<int> ready = 0;
  std::array<std::atomic<long>, kClients> received{};
  std::atomic<bool> record = false;  // latencies only in the latency phase
  std::atomic<std::int64_t> last_ns = 0;  // when the latest frame was read
  std::vector<std::vector<std::int64_t>> latencies = std::vector<std::vector<std::int64_t>>(kClients);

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

// 32 clients spread over their own threads; each counts the text_delta frames it reads.
struct Clients {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> sockets;
  Tally tally;
  std::vector<std::jthread> threads;

  asio::awaitable<void> one(int index, std::uint16_t port, std::string cookie, bool subscribe) {
    auto& ws = *sockets[index];
    co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    const std::string host = "localhost:" + std::to_string(port);
    ws.set_option(websocket::stream_base::decorator([cookie, host](websocket::request_type& r) {
      if (!cookie.empty()) r.set("Cookie", "yw_session=" + cookie);
      r.set("Origin", "http://" + host);
    }));
    co_await ws.async_handshake(host, "/ws", kTuple);
    beast::flat_buffer buffer;
    if (subscribe) {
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
    }
    ++tally.ready;
    std::vector<std::int64_t>& latencies = tally.latencies[index];
    latencies.reserve(kLatencyEvents);
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) co_return;
      const auto data = buffer.cdata();
      const std::int64_t stamp = stamp_of(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (!stamp) continue;
      const std::int64_t now = now_ns();
      if (tally.record.load(std::memory_order_relaxed)) latencies.push_back(now - stamp);
      tally.last_ns.store(now, std::memory_order_relaxed);
      tally.received[index].fetch_add(1, std::memory_order_relaxed);
    }
  }

  void start(std::uint16_t port, std::string cookie, bool subscribe) {
    for (int t = 0; t < kClientThreads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < kClients; ++i) {
      asio::io_context& io = *ios[i % kClientThreads];
      sockets.push_back(std::make_unique<websocket::stream<beast::tcp_stream>>(io));
      asio::co_spawn(io, one(i, port, cookie, subscribe), [](std::exception_ptr) {});
    }
    for (auto& io : ios) threads.emplace_back([&io = *io] { io.run(); });
    while (tally.ready < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    for (int i = 0; i < kClients; ++i) {
      asio::post(*ios[i % kClientThreads], [s = sockets[i].get()] { beast::get_lowest_layer(*s).close(); });
    }
    threads.clear();
  }
};

struct Result {
  double events_per_s = 0;
  double p99_us = 0;
  double delivered = 0;  // the share of the frames that reached the clients
  double cpu_us_per_frame = 0;  // the server's own threads over both phases
};

using yw::bench::cpu_ns;

// `perf stat` counts the measured phases of the server that YW_PERF_PHASE names ("ours" or
// "bare", the bare server on as many threads): futex calls and the like per delivered frame,
// the clients' share aside being small (each reads on a thread of its own).
using yw::bench::perf_phase;

// Waits until every client has `each` frames, or until `limit` passes.
bool wait_for_all(const Tally& tally, long each, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (tally.slowest() < each && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return tally.slowest() >= each;
}

// Two phases. Throughput: kThroughputEvents published as fast as the slowest client takes
// them, at most kWindow ahead of it; frames delivered per second to all clients. Latency:
// kLatencyEvents at the goal's load, p99 from publishing to a client's read.
Result measure(Clients& clients, const std::function<void(const std::string&)>& publish,
               const std::vector<std::jthread>& server, std::string_view phase) {
  Tally& tally = clients.tally;
  Result r;
  perf_phase(phase, "enable\n");
  const std::int64_t cpu_before = cpu_ns(server);
  const auto start = Clock::now();
  for (long i = 0; i < kThroughputEvents; ++i) {
    while (i - tally.slowest() >= kWindow) std::this_thread::yield();
    publish("t" + std::to_string(now_ns()));
  }
  bool complete = wait_for_all(tally, kThroughputEvents, std::chrono::seconds(10));
  const double seconds =
      static_cast<double>(tally.last_ns.load() -
                          std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) /
      1e9;
  r.events_per_s = static_cast<double>(tally.total()) / seconds;

  tally.record = true;
  auto next = Clock::now();
  for (int i = 0; i < kLatencyEvents; ++i) {
    next += kLatencyPace;
    while (Clock::now() < next) std::this_thread::yield();
    publish("t" + std::to_string(now_ns()));
  }
  complete = wait_for_all(tally, kThroughputEvents + kLatencyEvents, std::chrono::seconds(10)) && complete;
  const std::int64_t cpu_after = cpu_ns(server);
  perf_phase(phase, "disable\n");
  tally.record = false;
  clients.stop();
  std::vector<std::int64_t> all;
  for (auto& l : tally.latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  r.p99_us = all.empty() ? 0 : static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
  r.delivered = static_cast<double>(tally.total()) /
                (static_cast<double>(kThroughputEvents + kLatencyEvents) * kClients);
  r.cpu_us_per_frame = tally.total() > 0 ? static_cast<double>(cpu_after - cpu_before) / 1000.0 / static_cast<double>(tally.total()) : 0;
  (void)complete;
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
    service->sessions = std::make_shared<const session::Sessions>(app, road);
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
  void publish(const std::string& delta) {
    daemon_state->hub.publish("a1", protocol::Event(protocol::Event::TextDelta{
                                        .agent_id = "a1", .item_id = "i1", .seq = 1, .offset = 0, .delta = delta}));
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

Result run_service(int threads) {
  Service service(threads);
  Clients clients;
  clients.start(service.port, service.cookie, true);
  return measure(clients, [&](const std::string& stamp) { service.publish(stamp); }, service.pool, "ours");
}

// The yardstick: accept 32 WebSockets and write each published text to all of them, each
// socket on a strand of its own, the io_context run by `threads` threads.
Result run_bare(int threads, std::string_view phase) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<const std::string>)>;
  std::vector<std::shared_ptr<Channel>> queues;
  std::mutex lock;
  auto serve = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kClients; ++i) {
      auto strand = asio::make_strand(io);
      auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
      auto queue = std::make_shared<Channel>(strand, 2048);
      {
        std::lock_guard hold(lock);
        queues.push_back(queue);
      }
      auto session = [](tcp::socket s, std::shared_ptr<Channel> q) -> asio::awaitable<void> {
        websocket::stream<beast::tcp_stream> ws(std::move(s));
        co_await ws.async_accept(kTuple);
        for (;;) {
          auto [rec, text] = co_await q->async_receive(kTuple);
          if (rec) co_return;
          auto [wec, n] = co_await ws.async_write(asio::buffer(*text), kTuple);
          if (wec) co_return;
        }
      };
      asio::co_spawn(strand, session(std::move(socket), queue), [](std::exception_ptr) {});
    }
  };
  asio::co_spawn(io, serve(), [](std::exception_ptr) {});
  std::vector<std::jthread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
  Clients clients;
  clients.start(port, "", false);
  Result r = measure(clients, [&](const std::string& stamp) {
    auto text = std::make_shared<const std::string>(
        R"({"kind":"event","event":{"type":"text_delta","agent_id":"a1","item_id":"i1","seq":1,"offset":0,"delta":")" +
        stamp + "\"}}");
    std::lock_guard hold(lock);
    for (auto& q : queues) (void)q->try_send(boost::system::error_code{}, text);
  }, runners, phase);
  for (auto& q : queues) q->close();
  io.stop();
  return r;
}

// Ours on the argument's threads against the bare server on one thread (the yardstick as it
// was) and against the bare server on as many threads as ours (the fair pair), throughput and
// p99 of each; the three in one run.
void BM_FanOut(benchmark::State& state) {
  log::init_discard();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const Result ours = run_service(threads);
    const Result bare = run_bare(1, threads > 1 ? "bare1" : "bare");
    const Result fair = threads > 1 ? run_bare(threads, "bare") : bare;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    state.counters["events_per_s"] = ours.events_per_s;
    state.counters["p99_us"] = ours.p99_us;
    state.counters["bare_events_per_s"] = bare.events_per_s;
    state.counters["bare_p99_us"] = bare.p99_us;
    state.counters["delivered"] = ours.delivered;
    state.counters["bare_delivered"] = bare.delivered;
    state.counters["ratio"] = ratio(ours.events_per_s, bare.events_per_s);
    state.counters["p99_ratio"] = ratio(ours.p99_us, bare.p99_us);
    state.counters["bare_n_events_per_s"] = fair.events_per_s;
    state.counters["bare_n_p99_us"] = fair.p99_us;
    state.counters["bare_n_delivered"] = fair.delivered;
    state.counters["ratio_n"] = ratio(ours.events_per_s, fair.events_per_s);
    state.counters["p99_ratio_n"] = ratio(ours.p99_us, fair.p99_us);
    state.counters["cpu_us_per_frame"] = ours.cpu_us_per_frame;
    state.counters["bare_n_cpu_us_per_frame"] = fair.cpu_us_per_frame;
  }
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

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

// phone_bench.cpp: the phone link on loopback with the test phone.
//
// Goals: connect to first event (handshake, hello, proof, the hello event) p50 under 5 ms,
// one connection after another; events fanned out to 8 phones at least 1.0x the rate of the
// same events to 8 WebSocket clients of the panel, measured in the same run, p99 no worse than
// 1.5x theirs (both kinds of client read on 4 threads of their own);
// resident memory flat with one subscribed phone that never reads.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../perf_ctl.hpp"
#include "../thread_cpu.hpp"
#include "core/log.hpp"
#include "daemon/http/websocket.hpp"
#include "daemon/http/auth.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/phone/link.hpp"
#include "daemon/session/session.hpp"
#include "daemon/state.hpp"
#include "peer/internal/testing.hpp"
#include "phone.hpp"
#include "protocol/agent_params.hpp"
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

constexpr int kClients = 8;
constexpr long kEvents = 20'000;
// How far the publisher may run ahead of the slowest client. The limit that binds first is the
// outgoing queue's room of 2048 frames not yet taken by the sender (the hub's 8192 events come
// later): a client trailing by more is dropped, and the run ends with an error.
constexpr long kWindow = 1024;
// Errors come back as a value in the tuple instead of being thrown, so the read loop can end on a
// closed connection through an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const netmon::IpAddr kLoopback = netmon::IpAddr::v4(127, 0, 0, 1);
// Both kinds of client send this same request. Its agent id has to be the one Service::publish
// uses, or no event would reach them.
constexpr std::string_view kSubscribe = R"({"id":1,"method":"timeline.subscribe","params":{"agent_id":"a1"}})";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Reads the publish time back out of a frame. The text searched for is 10 characters long, so
// parsing starts right after the "t": a delta of "t123" gives 123, and from_chars stops at the
// closing quote. A frame without such a delta gives 0, which Tally::count takes as "not an event".
std::int64_t stamp_of(std::string_view frame) {
  const std::size_t at = frame.find("\"delta\":\"t");
  if (at == std::string_view::npos) return 0;
  std::int64_t stamp = 0;
  std::from_chars(frame.data() + at + 10, frame.data() + frame.size(), stamp);
  return stamp;
}

// The second number in statm is the resident size in pages, hence the multiplication by the page
// size: 1000 pages of 4096 bytes give 4,096,000.
std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// CPU time and context switches of the whole process (the service's threads and the phone's):
// the work a connect costs and its hand-offs, apart from the wall time it waits.
struct Usage {
  std::int64_t cpu_ns = 0;
  std::int64_t switches = 0;
  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Seconds and microseconds both become nanoseconds: 1 s and 500,000 us give 1,500,000,000.
    auto ns = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + std::int64_t{t.tv_usec} * 1000; };
    return Usage{ns(u.ru_utime) + ns(u.ru_stime), std::int64_t{u.ru_nvcsw} + std::int64_t{u.ru_nivcsw}};
  }
};

// `perf` measures each connect, and the fan-out phase that YW_PERF_PHASE names ("phones" or
// "websockets").
using yw::bench::perf_ctl;
using yw::bench::perf_phase;

// Takes nanoseconds and returns microseconds. The index is size * p / 100 in whole numbers: with
// 100 values, p 50 picks index 50 and p 99 picks index 99, the largest. p has to stay below 100,
// or the index would pass the end. No values give 0.
double percentile(std::vector<std::int64_t> values, int p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return static_cast<double>(values[values.size() * static_cast<std::size_t>(p) / 100]) / 1000.0;
}

// The service side: the hub, the road with timeline.subscribe, the phone link on loopback and
// the panel's HTTP server, on `threads` threads.
struct Service {
  // The process id keeps two runs at once apart. Services within one process share this path, so
  // one has to be destroyed before the next is built.
  explicit Service(int threads) : dir(fs::temp_directory_path() / ("yw-phone-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    store.emplace(*store::Store::open(dir / "yarro-wells.db"));
    daemon_state = std::make_shared<DaemonState>(DaemonState{.config = {}, .providers = nullptr, .store = *store, .hub = Hub()});
    app = std::make_shared<AppState>(AppState{.host_name = "bench", .daemon = daemon_state, .started_at = 1, .auth = nullptr});
    app->auth = std::make_shared<auth::Auth>(*store, 30);
    // The WebSocket clients present this session's cookie in their upgrade request.
    cookie = *app->auth->create_session("127.0.0.1", std::nullopt);
    auto handlers = std::make_shared<session::Handlers>();
    // The handler just registers the agent and answers with an empty object, so a client's
    // timeline frames are the live events published afterwards.
    handlers->add<protocol::SubscribeTimeline>(
        "timeline.subscribe", [](const session::RequestContext& ctx, protocol::SubscribeTimeline p) -> Task<yw::Result<json::Value>> {
          ctx.subscriptions->add(p.agent_id);
          co_return json::Value(json::Object{});
        });
    auto road = std::make_shared<session::Road>();
    road->handlers = handlers;
    sessions = std::make_shared<const session::ServiceSessions>(app, road);
    auto ws = std::make_shared<session::WebSocketService>();
    ws->auth = app->auth;
    ws->sessions = sessions;
    auto state = std::make_shared<http::HttpState>();
    state->auth = app->auth;
    // Capturing `ws` by value keeps the WebSocket service alive for as long as the HTTP state
    // holds this callback.
    state->websocket = [ws](const http::Request& r) { return session::ws_upgrade(ws, r); };
    http::Routes routes = http::router(state);
    // Port 0 lets the system choose a free port; the real one is read back below for the clients.
    auto bound = http::Server::bind(io, *parse_socket_address("127.0.0.1:0"), routes.handle, {}, routes.admit);
    if (!bound) std::abort();
    server.emplace(std::move(*bound));
    port = server->local_address()->port;
    asio::co_spawn(io, server->serve(), [](std::exception_ptr) {});
    // The threads have to run before the endpoint is bound: on_io blocks the constructor until one
    // of them has finished the task.
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });

    peer::IpConfig at{kLoopback, 0, 0, 0, true, false};
    auto endpoint = on_io(peer::Endpoint::bind(peer::Builder().default_crypto_provider().transports({at}).alpns(
        {std::string(phone::kAlpn)})));
    if (!endpoint) std::abort();
    link = std::make_shared<phone::PhoneLink>(*store, std::move(*endpoint), "Bench", std::make_shared<phone::NoOpenOffers>());
    // The hub pointer points at a member but shares ownership of the whole DaemonState, so the
    // state lives as long as the router keeps the pointer.
    link->start_router(asio::make_strand(io),
                       {.host_name = app->host_name,
                        .sessions = sessions,
                        .hub = std::shared_ptr<const Hub>(daemon_state, &daemon_state->hub),
                        .large = nullptr},
                       session::SessionLimits{});
  }
  // The order matters. Stopping the link needs pool threads to run its coroutine, so it comes
  // before io.stop(); after that, on_io would wait forever. Clearing the pool joins the threads,
  // and the directory is removed once none of them runs.
  ~Service() {
    on_io([](std::shared_ptr<phone::PhoneLink> l) -> Task<bool> {
      co_await l->stop();
      co_return true;
    }(link));
    app->auth->sockets().close_all();
    server->stop();
    io.stop();
    pool.clear();
    fs::remove_all(dir);
  }
  // Runs a task on the service's threads and blocks the caller for its result; an exception in the
  // task is thrown again here. Call it from outside the pool, because a pool thread waiting here
  // could hold up the very task it waits for.
  template <class T>
  T on_io(Task<T> task) {
    // Through an optional: a future needs a default-constructible value.
    auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
    return *asio::co_spawn(asio::make_strand(io), wrapped(std::move(task)), asio::use_future).get();
  }
  // Pairing writes device rows; a bench seeds them directly.
  void pair(const std::string& id) {
    // This is a second connection to the database file the store has open, closed again before the
    // phone connects. A failed open or insert ends the process.
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "yarro-wells.db").c_str(), &db) != SQLITE_OK) std::abort();
    const std::string sql = "INSERT INTO devices(id, name, platform, paired_at) VALUES('" + id + "', 'p', 'android', 1)";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }
  // Agent, item, sequence number and offset stay the same from call to call; the delta alone
  // varies, and it carries the time stamp in the fan-out runs.
  void publish(const std::string& delta) {
    daemon_state->hub.publish("a1", protocol::Event(protocol::Event::TextDelta{
                                        .agent_id = "a1", .item_id = "i1", .seq = 1, .offset = 0, .delta = delta}));
  }

  fs::path dir;
  asio::io_context io;
  // Without this guard io.run() would return whenever the context ran out of work, and the pool's
  // threads would end early.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<store::Store> store;
  std::shared_ptr<DaemonState> daemon_state;
  std::shared_ptr<AppState> app;
  std::shared_ptr<const session::Sessions> sessions;
  std::shared_ptr<phone::PhoneLink> link;
  std::string cookie;
  std::optional<http::Server> server;
  std::uint16_t port = 0;
  std::vector<std::jthread> pool;
};

// Shared by the publisher in measure() and the clients on their own threads. Counters are atomic
// because they are read across threads; a latency vector is plain because one client, on one
// thread, appends to it.
struct Tally {
  std::array<std::atomic<long>, kClients> received{};
  std::atomic<int> ready = 0;
  std::atomic<bool> stopping = false;
  std::atomic<int> dropped = 0;  // clients the service closed while measured
  // A client's end counts as a drop until measure() sets `stopping`; later ends come from the
  // bench closing its own clients.
  void ended() {
    if (!stopping) ++dropped;
  }
  std::vector<std::vector<std::int64_t>> latencies = std::vector<std::vector<std::int64_t>>(kClients);
  // The minimum over the clients: with counts of 500 and 480 it is 480. It paces the publisher and
  // tells when every client has received everything.
  long slowest() const {
    long n = received[0].load();
    for (const auto& r : received) n = std::min(n, r.load());
    return n;
  }
  void count(int index, std::string_view frame) {
    if (const std::int64_t stamp = stamp_of(frame)) {
      // The latency is stored before the counter goes up, so once the publisher sees the full
      // count, the latencies behind it are there to read.
      latencies[static_cast<std::size_t>(index)].push_back(now_ns() - stamp);
      received[static_cast<std::size_t>(index)].fetch_add(1);
    }
  }
};

struct Rate {
  double events_per_s = 0;
  double p99_us = 0;
  double cpu_us_per_frame = 0;  // the service's threads
  int dropped = 0;
};

using yw::bench::cpu_ns;

// Runs one fan-out against clients that are already being driven by other threads. It waits until
// all have subscribed, so no event goes out too early for one of them, then publishes, waits for
// the slowest and works out the figures.
Rate measure(Service& service, Tally& tally, std::string_view phase) {
  while (tally.ready < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  perf_phase(phase, "enable\n");
  // Reads the CPU time of the service's pool threads, which leaves out the client threads and this
  // publishing one.
  const std::int64_t cpu_before = cpu_ns(service.pool);
  const auto start = Clock::now();
  // The drop check is in this loop and the waiting ones because a closed client's count never
  // rises again, and the publisher would wait for it without end.
  for (long i = 0; i < kEvents && tally.dropped == 0; ++i) {
    while (i - tally.slowest() >= kWindow && tally.dropped == 0) std::this_thread::yield();
    // The stamp is taken just before publishing, so a latency includes the time an event spends in
    // the service's queues as well as on the socket.
    service.publish("t" + std::to_string(now_ns()));
  }
  // The 30 seconds start after the last publish and bound the wait for clients that stay connected
  // but fall short of the full count.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (tally.slowest() < kEvents && tally.dropped == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::int64_t cpu_spent = cpu_ns(service.pool) - cpu_before;
  perf_phase(phase, "disable\n");
  // Set before the callers close their clients, so those closes are not taken for drops.
  tally.stopping = true;
  // Running out of time counts as one drop even when no client was closed: 0 drops with the
  // slowest at 19,990 gives 1.
  const int dropped = std::max(tally.dropped.load(), tally.slowest() < kEvents ? 1 : 0);
  std::vector<std::int64_t> all;
  long total = 0;
  for (int i = 0; i < kClients; ++i) {
    all.insert(all.end(), tally.latencies[i].begin(), tally.latencies[i].end());
    total += tally.received[i].load();
  }
  // The rate counts deliveries, not publishes: 20,000 events to 8 clients are 160,000 frames,
  // which in 2 s make 80,000 per second. CPU time is divided by the same total.
  return Rate{static_cast<double>(total) / seconds, percentile(std::move(all), 99),
              total > 0 ? static_cast<double>(cpu_spent) / 1000.0 / static_cast<double>(total) : 0, dropped};
}

// The test phones spread over threads of their own, as the WebSocket clients below, so that
// they take frames faster than the service sends them: what is measured is the service.
constexpr int kClientThreads = 4;

Rate phones_fan_out(Service& service) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < kClientThreads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
  // Clients are dealt out in turn: with 4 threads, clients 1 and 5 share the second context.
  auto io_of = [&](int i) -> asio::io_context& { return *ios[static_cast<std::size_t>(i % kClientThreads)]; };
  Tally tally;
  std::vector<std::unique_ptr<fakes::TestPhone>> phones;
  std::atomic<bool> stop = false;
  for (int i = 0; i < kClients; ++i) {
    // No reader thread runs yet, so this thread drives the context itself until the future is
    // ready; blocking in get() straight away would never return.
    auto bound = asio::co_spawn(io_of(i), fakes::TestPhone::bind(kLoopback), asio::use_future);
    while (bound.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_of(i).run_one_for(std::chrono::milliseconds(5));
    phones.push_back(bound.get());
    service.pair(phones.back()->device_id());
  }
  const auto address = fakes::bound_address(service.link->endpoint());
  for (int i = 0; i < kClients; ++i) {
    // Everything the coroutine uses comes in as a parameter. Captures would live in the temporary
    // lambda, which is gone by the time the coroutine resumes; the referenced phones and tally
    // outlive it.
    asio::co_spawn(io_of(i), [](fakes::TestPhone& p, peer::EndpointAddress to, Tally& t, int index) -> Task<void> {
      if (!co_await p.connect_and_prove(to)) co_return;
      (void)co_await p.send_text(kSubscribe);
      (void)co_await p.read_until(R"("kind":"response")");
      // Counted once the subscribe answer has arrived, which is what lets measure() begin
      // publishing.
      ++t.ready;
      for (;;) {
        auto text = co_await p.next_text();
        // A failed read and a read without text both mean that the connection is over for this
        // client.
        if (!text || !*text) {
          t.ended();
          co_return;
        }
        t.count(index, **text);
      }
    }(*phones[i], address, tally, i), [](std::exception_ptr) {});
  }
  std::vector<std::jthread> readers;
  for (auto& io : ios)
    readers.emplace_back([&stop, &io = *io] {
      while (!stop) io.run_one_for(std::chrono::milliseconds(5));
    });
  Rate rate = measure(service, tally, "phones");
  // The readers look at this flag at least every 5 ms or so while idle. They have to be joined
  // before the loop below, where this thread drives the contexts again to close the phones.
  stop = true;
  readers.clear();
  for (int i = 0; i < kClients; ++i) {
    auto closing = asio::co_spawn(io_of(i), phones[i]->close(), asio::use_future);
    while (closing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_of(i).run_one_for(std::chrono::milliseconds(5));
  }
  phones.clear();  // while their io_contexts are still there
  return rate;
}

Rate websockets_fan_out(Service& service) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < kClientThreads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
  auto io_of = [&](int i) -> asio::io_context& { return *ios[static_cast<std::size_t>(i % kClientThreads)]; };
  Tally tally;
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> sockets;
  for (int i = 0; i < kClients; ++i) {
    sockets.push_back(std::make_unique<websocket::stream<beast::tcp_stream>>(io_of(i)));
    asio::co_spawn(io_of(i), [](websocket::stream<beast::tcp_stream>& ws, std::uint16_t port, std::string cookie, Tally& t,
                          int index) -> Task<void> {
      co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
      const std::string host = "localhost:" + std::to_string(port);
      // The upgrade request carries the session cookie and an Origin made from the same host text
      // as the handshake.
      ws.set_option(websocket::stream_base::decorator([cookie, host](websocket::request_type& r) {
        r.set("Cookie", "yw_session=" + cookie);
        r.set("Origin", "http://" + host);
      }));
      co_await ws.async_handshake(host, "/ws", kTuple);
      beast::flat_buffer buffer;
      co_await ws.async_write(asio::buffer(kSubscribe), kTuple);
      for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, kTuple);
        if (ec) {
          t.ended();
          co_return;
        }
        const std::string text = beast::buffers_to_string(buffer.data());
        // async_read appends to the buffer. Without emptying it, the next text would start with
        // the old frame, and stamp_of would find the old stamp again.
        buffer.consume(buffer.size());
        // The answer to the subscribe request marks the client ready. Other frames go to count(),
        // which passes over those without a stamp.
        if (text.starts_with(R"({"kind":"response")")) ++t.ready;
        else t.count(index, text);
      }
    }(*sockets[i], service.port, service.cookie, tally, i), [](std::exception_ptr) {});
  }
  std::vector<std::jthread> readers;
  for (auto& io : ios) readers.emplace_back([&io = *io] { io.run(); });
  Rate rate = measure(service, tally, "websockets");
  // The close is posted so that it runs on the thread that reads the socket. If stop() gets in
  // first, the socket is closed when `sockets` is destroyed on return.
  for (int i = 0; i < kClients; ++i)
    asio::post(io_of(i), [s = sockets[static_cast<std::size_t>(i)].get()] { beast::get_lowest_layer(*s).close(); });
  for (auto& io : ios) io->stop();
  readers.clear();
  return rate;
}

// Drives the context on the calling thread until the future is ready. Use it while no other thread
// runs that context; get() then returns at once or throws what the coroutine threw.
template <class T>
T run_until_ready(asio::io_context& io, std::future<T> future) {
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(1));
  return future.get();
}

// Connects to first event one after another. `next` gives each connect its phone and `done`
// ends its connection, both outside the measured part.
template <class Next, class Done>
void connect_one_after_another(benchmark::State& state, Next next, Done done) {
  log::init_discard();
  Service service(4);
  asio::io_context io;
  std::unique_ptr<fakes::TestPhone> first = run_until_ready(io, asio::co_spawn(io, fakes::TestPhone::bind(kLoopback), asio::use_future));
  service.pair(first->device_id());
  const auto address = fakes::bound_address(service.link->endpoint());
  // Holds the time of the connects alone. The benchmark's own time per iteration also covers
  // `next` and `done`, so the percentiles below are the figures to compare with the goal.
  std::vector<std::int64_t> took;
  Usage spent;
  int resumed = 0;
  for (auto _ : state) {
    fakes::TestPhone& phone = next(io, *first);
    perf_ctl("enable\n");
    const std::int64_t start = now_ns();
    const Usage before = Usage::now();
    // The phone's side runs on this thread. The wait below blocks in run_one without a timeout, so
    // it adds no timed wake-ups to the switches being counted.
    auto session = asio::co_spawn(io, [](fakes::TestPhone& p, peer::EndpointAddress to) -> Task<bool> {
      if (!co_await p.connect_and_prove(to)) co_return false;
      co_return static_cast<bool>(co_await p.read_until(R"("type":"hello")"));
    }(phone, address), asio::use_future);
    while (session.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    took.push_back(now_ns() - start);
    const Usage after = Usage::now();
    perf_ctl("disable\n");
    spent.cpu_ns += after.cpu_ns - before.cpu_ns;
    spent.switches += after.switches - before.switches;
    if (!session.get()) state.SkipWithError("the phone was not connected");
    // Has to be asked before `done`, which ends the connection.
    if (phone.connection() && peer::internal::quic_of(*phone.connection()).tls()->resumed()) ++resumed;
    done(io, phone);
  }
  state.counters["p50_us"] = percentile(took, 50);
  state.counters["p99_us"] = percentile(took, 99);
  const double connects = static_cast<double>(took.size());
  // Nanoseconds to microseconds, then per connect: 250,000,000 ns over 100 connects show as 2500.
  state.counters["cpu_us_per_connect"] = static_cast<double>(spent.cpu_ns) / 1000.0 / connects;
  state.counters["switches_per_connect"] = static_cast<double>(spent.switches) / connects;
  state.counters["resumed"] = resumed;  // handshakes that resumed a session
  run_until_ready(io, asio::co_spawn(io, first->close(), asio::use_future));
}

// Each connect from a phone endpoint of its own (same key): a full handshake every time.
void BM_ConnectToFirstEvent(benchmark::State& state) {
  std::unique_ptr<fakes::TestPhone> phone;
  connect_one_after_another(
      state,
      [&](asio::io_context& io, fakes::TestPhone& first) -> fakes::TestPhone& {
        // The new endpoint takes the key of `first`, so the one device row seeded for `first`
        // serves every connect.
        phone = run_until_ready(io, asio::co_spawn(io, fakes::TestPhone::bind(kLoopback, first.key()), asio::use_future));
        return *phone;
      },
      [&](asio::io_context& io, fakes::TestPhone& p) {
        run_until_ready(io, asio::co_spawn(io, p.close(), asio::use_future));
        phone.reset();  // while its io_context is still there
      });
}
BENCHMARK(BM_ConnectToFirstEvent)->Iterations(100)->Unit(benchmark::kMillisecond);

// A phone that keeps its endpoint and reconnects, as an app does after a dropped link: the
// handshake resumes with the ticket of the connection before.
void BM_ReconnectToFirstEvent(benchmark::State& state) {
  // The same phone comes back each time, and `done` hangs up without closing its endpoint. The
  // first connect has no earlier one to resume, so `resumed` can reach 99 of 100 at most.
  connect_one_after_another(
      state, [](asio::io_context&, fakes::TestPhone& first) -> fakes::TestPhone& { return first; },
      [](asio::io_context& io, fakes::TestPhone& p) {
        run_until_ready(io, asio::co_spawn(io, [](fakes::TestPhone& phone) -> Task<bool> {
          co_await phone.hang_up();
          co_return true;
        }(p), asio::use_future));
      });
}
BENCHMARK(BM_ReconnectToFirstEvent)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_PhoneFanOut(benchmark::State& state) {
  log::init_discard();
  for (auto _ : state) {
    Service service(4);
    // The phones are closed before the WebSocket clients connect, so the two kinds never share the
    // service's threads while measured.
    const Rate phones = phones_fan_out(service);
    const Rate sockets = websockets_fan_out(service);
    if (phones.dropped > 0 || sockets.dropped > 0) {
      state.SkipWithError(("the service dropped " + std::to_string(phones.dropped) + " phone(s) and " +
                           std::to_string(sockets.dropped) + " WebSocket client(s)")
                              .c_str());
      return;
    }
    state.counters["phone_events_per_s"] = phones.events_per_s;
    state.counters["phone_p99_us"] = phones.p99_us;
    state.counters["ws_events_per_s"] = sockets.events_per_s;
    state.counters["ws_p99_us"] = sockets.p99_us;
    // Above 1 the phones are faster: 90,000 against 80,000 events per second gives 1.125. For
    // p99_ratio below, a higher value is worse for the phones. Both show 0 when there is nothing
    // to divide by.
    state.counters["ratio"] = sockets.events_per_s > 0 ? phones.events_per_s / sockets.events_per_s : 0;
    state.counters["p99_ratio"] = sockets.p99_us > 0 ? phones.p99_us / sockets.p99_us : 0;
    state.counters["phone_cpu_us_per_frame"] = phones.cpu_us_per_frame;
    state.counters["ws_cpu_us_per_frame"] = sockets.cpu_us_per_frame;
  }
}
BENCHMARK(BM_PhoneFanOut)->Iterations(1)->Unit(benchmark::kMillisecond);

// One subscribed phone that never reads while 200,000 events of 1 KiB are published: the
// growth stops once QUIC's windows and the session's bounded queue are full.
void BM_PhoneThatNeverReads(benchmark::State& state) {
  log::init_discard();
  for (auto _ : state) {
    Service service(4);
    asio::io_context io;
    auto bound = asio::co_spawn(io, fakes::TestPhone::bind(kLoopback), asio::use_future);
    while (bound.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(1));
    std::unique_ptr<fakes::TestPhone> owned = bound.get();
    fakes::TestPhone& phone = *owned;
    service.pair(phone.device_id());
    auto ready = asio::co_spawn(io, [](fakes::TestPhone& p, peer::EndpointAddress to) -> Task<bool> {
      if (!co_await p.connect_and_prove(to)) co_return false;
      (void)co_await p.send_text(kSubscribe);
      // Waiting for the answer makes sure the subscription stands before the first event is
      // published.
      co_return static_cast<bool>(co_await p.read_until(R"("kind":"response")"));
    }(phone, fakes::bound_address(service.link->endpoint())), asio::use_future);
    while (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(1));
    if (!ready.get()) state.SkipWithError("the phone was not connected");
    // The phone's own side runs (acknowledging packets) but nothing reads the stream.
    std::atomic<bool> stop = false;
    std::jthread idle([&] {
      while (!stop) io.run_one_for(std::chrono::milliseconds(5));
    });
    // 200,000 of these come to about 205 MB, so a service that kept them all for the phone would
    // show clearly in the resident size.
    const std::string delta(1024, 'x');
    const std::int64_t before = resident_bytes();
    std::int64_t at_50k = 0, peak = before;
    for (int i = 1; i <= 200'000; ++i) {
      service.publish(delta);
      if (i % 1000 == 0) {
        // The short pause after every 1000 events gives the service's threads time to work and
        // spaces out the memory readings.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        peak = std::max(peak, resident_bytes());
        // The reference for the flatness figure: by now the windows and the queue are expected to
        // be full.
        if (i == 50'000) at_50k = resident_bytes();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t after = resident_bytes();
    stop = true;
    // From here this thread drives the context itself to close the phone, so the idle thread has
    // to be gone first.
    idle.join();
    auto closing = asio::co_spawn(io, phone.close(), asio::use_future);
    while (closing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(1));
    state.counters["rss_before_mb"] = static_cast<double>(before) / 1e6;
    state.counters["rss_peak_mb"] = static_cast<double>(peak) / 1e6;
    // Near 0 when memory stays flat after the first 50,000 events, and negative if some was given
    // back.
    state.counters["growth_after_50k_mb"] = static_cast<double>(after - at_50k) / 1e6;
  }
}
BENCHMARK(BM_PhoneThatNeverReads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// quic_bench.cpp: the peer endpoint on loopback. Handshake time, one after another and 50 at
// once (goal: p50 under 10 ms); one-stream throughput beside raw UDP through the same netmon
// socket with the same segmentation offload, in the same run (goal: at least 0.3x); CPU time
// per packet for both. The endpoints run on a pool of threads sharing one io_context, as in
// the service; the argument is the pool's size (1: everything on one thread).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "netmon/udp_socket.hpp"
#include "peer/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace yw;
using namespace yw::peer;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;
const std::string kAlpn = "yarrowells/1";

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A context and its threads. `caller_drives`: the benchmark's own thread is one of them,
// driving it until a body ends; else all `threads` are the pool's own.
struct Pool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::jthread> workers;
  bool caller_drives;
  Pool(std::size_t threads, bool caller_drives, const char* name = "pool") : caller_drives(caller_drives) {
    for (std::size_t i = caller_drives ? 1 : 0; i < threads; ++i)
      workers.emplace_back([this, name] {
        ::pthread_setname_np(::pthread_self(), name);  // for profiles by thread
        io.run();
      });
  }
  // Before anything the handlers use goes.
  void stop() {
    work.reset();
    io.stop();
    workers.clear();
  }
  ~Pool() { stop(); }
};

template <class F>
auto run(Pool& pool, F body) {
  // Every coroutine on a strand, as in the service: races inside must not run on two threads.
  auto future = asio::co_spawn(asio::make_strand(pool.io), body(), asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (pool.caller_drives && pool.workers.empty()) {
      // Waits handed to other threads leave the context without work for a moment.
      if (pool.io.run_one_for(std::chrono::milliseconds(10)) == 0) pool.io.restart();
    } else {
      future.wait_for(std::chrono::milliseconds(10));
    }
  }
  return future.get();
}

void ignore_end(std::exception_ptr) {}

// On 127.0.0.`host`.
Task<Endpoint> bound(std::uint8_t host = 1) {
  IpConfig c{netmon::IpAddr::v4(127, 0, 0, host), 0, 0, 0, true, false};
  Builder b = Builder().default_crypto_provider().transports({c}).alpns({kAlpn});
  auto e = co_await Endpoint::bind(std::move(b));
  if (!e) throw std::runtime_error(e.error().alternate());
  co_return std::move(*e);
}

EndpointAddress address_of(const Endpoint& e) {
  EndpointAddress a{e.id(), {}};
  for (auto& s : e.bound_sockets()) a.addrs.emplace_back(s);
  return a;
}

// Drains every stream of every connection the server accepts.
Task<void> drain(Connection c) {
  std::vector<std::uint8_t> buf;
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    buf.resize(256 * 1024);
    for (;;) {
      auto n = co_await s->second.read(buf);
      if (!n || *n == 0) break;
    }
    (void)co_await s->first.finish();
  }
}

Task<void> server(Endpoint b) {
  for (;;) {
    auto incoming = co_await b.accept();
    if (!incoming) co_return;
    auto connecting = incoming->accept();
    if (!connecting) continue;
    asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                   [](Connecting c) -> Task<void> {
                     auto conn = co_await c.finish();
                     if (conn) co_await drain(*conn);
                   }(std::move(*connecting)),
                   ignore_end);
  }
}

// The two endpoints: on one context (one program), or each on a context and threads of its
// own, as two programs on one computer would be (the dialing one is `a`).
struct Pair {
  Pool client, server_pool;
  Pool& server_io;
  std::optional<Endpoint> a, b;
  Pair(std::size_t threads, bool apart)
      : client(threads, !apart, "client"), server_pool(apart ? threads : 0, false, "server"), server_io(apart ? server_pool : client) {
    log::init_discard();
    run(server_io, [&]() -> Task<void> {
      b = co_await bound();
      asio::co_spawn(asio::make_strand(server_io.io), server(*b), ignore_end);
    });
    run(client, [&]() -> Task<void> { a = co_await bound(); });
  }
  ~Pair() {
    run(client, [&]() -> Task<void> { co_await a->close(); });
    run(server_io, [&]() -> Task<void> { co_await b->close(); });
    client.stop();
    server_pool.stop();
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::size_t threads_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }
bool apart(const benchmark::State& state) { return state.range(1) != 0; }

void HandshakeSequential(benchmark::State& state) {
  Pair p(threads_of(state), apart(state));
  std::vector<double> ms;
  double cpu = 0;
  auto to = address_of(*p.b);
  for (auto _ : state) {
    double before = cpu_seconds();
    run(p.client, [&]() -> Task<void> {
      auto started = Clock::now();
      auto c = co_await p.a->connect(to, kAlpn);
      if (!c) throw std::runtime_error(c.error().alternate());
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      c->close(0, "");
    });
    cpu += cpu_seconds() - before;
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p90_ms"] = percentile(ms, 0.9);
  state.counters["cpu_ms_each"] = cpu * 1e3 / static_cast<double>(ms.size());
}
BENCHMARK(HandshakeSequential)->ArgsProduct({{1, 4}, {0, 1}})->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// From four addresses, as several phones would dial: one address holds only its share of the
// server's handshake places (16 unproved, 16 proved), and fifty at once from one would be
// refused past it.
void HandshakeFiftyAtOnce(benchmark::State& state) {
  Pair p(threads_of(state), apart(state));
  std::vector<Endpoint> dialers{*p.a};
  run(p.client, [&]() -> Task<void> {
    for (std::uint8_t host = 2; host <= 4; ++host) dialers.push_back(co_await bound(host));
  });
  std::vector<double> ms;
  std::mutex ms_lock;
  double cpu = 0;
  auto to = address_of(*p.b);
  for (auto _ : state) {
    double before = cpu_seconds();
    run(p.client, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<std::future<void>> all;
      for (int i = 0; i < 50; ++i) {
        all.push_back(asio::co_spawn(
            asio::make_strand(ex),
            [&, i]() -> Task<void> {
              auto started = Clock::now();
              auto c = co_await dialers[static_cast<std::size_t>(i) % dialers.size()].connect(to, kAlpn);
              if (!c) throw std::runtime_error(c.error().alternate());
              double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
              {
                std::lock_guard hold(ms_lock);
                ms.push_back(took);
              }
              c->close(0, "");
            },
            asio::use_future));
      }
      for (auto& f : all)
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          asio::steady_timer t(ex, std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
      for (auto& f : all) f.get();
    });
    cpu += cpu_seconds() - before;
  }
  run(p.client, [&]() -> Task<void> {
    for (std::size_t d = 1; d < dialers.size(); ++d) co_await dialers[d].close();
  });
  state.counters["p10_ms"] = percentile(ms, 0.1);
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p90_ms"] = percentile(ms, 0.9);
  state.counters["cpu_ms_each"] = cpu * 1e3 / static_cast<double>(ms.size());
}
BENCHMARK(HandshakeFiftyAtOnce)->ArgsProduct({{1, 4}, {0, 1}})->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a caller waits for before its first answer: the handshake, then one small request on
// a new stream and the server's end of it. The server's end follows the client's Finished, so
// this also shows a delay of the client's second flight that the handshake time alone hides.
void HandshakeFirstAnswer(benchmark::State& state) {
  Pair p(threads_of(state), apart(state));
  std::vector<double> ms;
  auto to = address_of(*p.b);
  const std::vector<std::uint8_t> request(64, 1);
  for (auto _ : state) {
    run(p.client, [&]() -> Task<void> {
      auto started = Clock::now();
      auto c = co_await p.a->connect(to, kAlpn);
      if (!c) throw std::runtime_error(c.error().alternate());
      auto s = co_await c->open_bi();
      if (!s) throw std::runtime_error("no stream");
      (void)co_await s->first.write_all(request);
      (void)co_await s->first.finish();
      std::vector<std::uint8_t> buf(256);
      for (;;) {
        auto n = co_await s->second.read(buf);
        if (!n || *n == 0) break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      c->close(0, "");
    });
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p90_ms"] = percentile(ms, 0.9);
}
BENCHMARK(HandshakeFirstAnswer)->ArgsProduct({{1}, {0, 1}})->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kBytes = 256u << 20;

void QuicOneStream(benchmark::State& state) {
  Pair p(threads_of(state), apart(state));
  std::vector<std::uint8_t> chunk(1 << 20, 7);
  double cpu = 0;
  std::uint64_t packets = 0;
  for (auto _ : state) {
    run(p.client, [&]() -> Task<void> {
      auto c = co_await p.a->connect(address_of(*p.b), kAlpn);
      if (!c) throw std::runtime_error(c.error().alternate());
      auto s = co_await c->open_bi();
      double before = cpu_seconds();
      for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) (void)co_await s->first.write_all(chunk);
      (void)co_await s->first.finish();
      cpu += cpu_seconds() - before;
      packets += kBytes / 1400;  // about one full packet per 1,400 bytes of payload
      c->close(0, "");
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["cpu_ns_per_packet"] = cpu * 1e9 / static_cast<double>(packets);
}
BENCHMARK(QuicOneStream)->ArgsProduct({{1, 4}, {0, 1}})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw UDP through the same socket, with segmentation offload: 1,452-byte datagrams in
// transmits of up to 44, at most 128 KiB in flight so loopback does not drop. As the QUIC
// pair: sender and receiver on one thread, or each on a context and thread of its own.
void RawUdpSameOffload(benchmark::State& state) {
  bool split = state.range(0) != 0;
  Pool send_pool(1, !split), recv_pool(split ? 1 : 0, false);
  Pool& recv_io = split ? recv_pool : send_pool;
  netmon::SocketAddr lo{netmon::IpAddr::v4(127, 0, 0, 1), 0, 0, 0};
  auto a = *netmon::udp::UdpSocket::bind(send_pool.io.get_executor(), send_pool.io.get_executor(), lo);
  auto b = *netmon::udp::UdpSocket::bind(recv_io.io.get_executor(), recv_io.io.get_executor(), lo);
  constexpr std::size_t kSeg = 1452, kBatch = 44, kWindow = 128 << 10;
  std::vector<std::uint8_t> payload(kSeg * kBatch, 7);
  std::vector<std::vector<std::uint8_t>> storage(32, std::vector<std::uint8_t>(65536));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<netmon::udp::RecvMeta> metas(buffers.size());
  netmon::SocketAddr to = *b->local_addr();
  auto sender_strand = asio::make_strand(send_pool.io);
  asio::steady_timer window_open(sender_strand);
  double cpu = 0;
  std::uint64_t packets = 0, stalls = 0;
  for (auto _ : state) {
    // What the receiver has counted, and what the sender gave up as lost on loopback.
    std::atomic<std::size_t> received = 0, lost = 0;
    std::atomic<bool> sender_waits = false;
    auto in_flight = [&](std::size_t sent) { return sent - received.load() - lost.load(); };
    auto receive = [&]() -> Task<void> {
      while (received.load() + lost.load() < kBytes) {
        asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto got = co_await (b->recv(buffers, metas) || idle.async_wait(asio::use_awaitable));
        if (got.index() == 1) continue;
        auto& n = std::get<0>(got);
        if (!n) throw std::runtime_error(n.error().message);
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < *n; ++i) bytes += metas[i].len;
        received += bytes;
        if (sender_waits.exchange(false)) asio::post(sender_strand, [&] { window_open.cancel(); });
      }
    };
    auto send = [&]() -> Task<void> {
      std::size_t sent = 0;
      while (sent < kBytes) {
        if (in_flight(sent) + kSeg * kBatch <= kWindow) {
          co_await a->send(netmon::udp::Transmit{to, payload, kSeg, netmon::udp::Ecn::kNotEct, std::nullopt});
          sent += payload.size();
          continue;
        }
        sender_waits = true;
        if (in_flight(sent) + kSeg * kBatch <= kWindow) continue;
        // A datagram lost on loopback would stall the window: count it as received after 50 ms.
        window_open.expires_after(std::chrono::milliseconds(50));
        auto [ec] = co_await window_open.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec && in_flight(sent) + kSeg * kBatch > kWindow) {
          ++stalls;
          lost += in_flight(sent);
        }
      }
    };
    double before = cpu_seconds();
    if (split) {
      auto receiving = asio::co_spawn(asio::make_strand(recv_io.io), receive(), asio::use_future);
      run(send_pool, [&]() -> Task<void> { co_await asio::co_spawn(sender_strand, send(), asio::use_awaitable); });
      receiving.get();
    } else {
      // One loop: send while the window allows, else receive.
      run(send_pool, [&]() -> Task<void> {
        std::size_t sent = 0;
        while (received.load() + lost.load() < kBytes) {
          if (sent < kBytes && in_flight(sent) + kSeg * kBatch <= kWindow) {
            co_await a->send(netmon::udp::Transmit{to, payload, kSeg, netmon::udp::Ecn::kNotEct, std::nullopt});
            sent += payload.size();
            continue;
          }
          asio::steady_timer stall(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
          auto got = co_await (b->recv(buffers, metas) || stall.async_wait(asio::use_awaitable));
          if (got.index() == 1) {
            ++stalls;
            lost += in_flight(sent);
            continue;
          }
          auto& n = std::get<0>(got);
          if (!n) throw std::runtime_error(n.error().message);
          for (std::size_t i = 0; i < *n; ++i) received += metas[i].len;
        }
      });
    }
    cpu += cpu_seconds() - before;
    packets += 2 * kBytes / kSeg;  // each datagram is sent and received
  }
  state.counters["stalls"] = static_cast<double>(stalls);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["cpu_ns_per_packet"] = cpu * 1e9 / static_cast<double>(packets);
}
BENCHMARK(RawUdpSameOffload)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// flood_bench.cpp: the peer endpoint, served by the router as the service serves it, under a
// flood of real clients' Initials replayed from loopback with forged source addresses (a raw
// socket: needs root), each with a destination connection id of its own so that every packet
// is a new attempt. Bounded in rate and time, sent only to 127.0.0.1. Four runs:
//   spoof:  100 connects by a real client while 5 Initials a second carry its own address
//           (goal: at least 97 connect);
//   many:   100 connects while 2,000 a second come from 2,000 other addresses (goal: at least
//           95 within 2 s each);
//   log:    the bytes of log lines a 30 s flood of the second kind adds (goal: under 2 MB),
//           and how many failed connections they account for;
//   memory: resident memory after each of ten such floods (goal: the tenth within 5 MB of
//           the first), then after malloc_trim, to tell a leak from what the allocator keeps.
// Usage: flood_bench [seconds of each memory flood, default 10] [floods, default 10]
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "peer/endpoint.hpp"
#include "peer/router.hpp"
#include "peer/test_initials.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace yw;
using namespace yw::peer;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
const std::string kAlpn = "yarrowells/1";

Task<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

Task<Endpoint> bound() {
  IpConfig c{netmon::IpAddr::v4(127, 0, 0, 1), 0, 0, 0, true, false};
  Builder b = Builder().default_crypto_provider().transports({c}).alpns({kAlpn});
  auto e = co_await Endpoint::bind(std::move(b));
  if (!e) throw std::runtime_error(e.error().alternate());
  co_return std::move(*e);
}

// Holds each connection until its peer closes it.
struct Hold final : AlpnHandler {
  std::string debug() const override { return "hold"; }
  Task<std::expected<void, AcceptError>> handle(Connection c) override {
    for (;;) {
      auto s = co_await c.accept_bi();
      if (!s) co_return std::expected<void, AcceptError>{};
    }
  }
};

// Real clients' first Initials, one per connection id.
Task<std::vector<std::vector<std::uint8_t>>> capture_initials(std::size_t count) {
  Endpoint dialer = co_await bound();
  co_return co_await test::capture_initials(std::move(dialer), kAlpn, count, 2000);
}

// Sends the captured Initials to 127.0.0.1:`port` from forged sources, `rate` a second, until
// stopped: from `from` (address, port) when given, else from `addresses` addresses of
// 127.0.8.0 and up, each on a port of its own.
class Flood {
 public:
  Flood(const std::vector<std::vector<std::uint8_t>>& initials, std::uint16_t port, int rate, std::size_t addresses,
        std::optional<sockaddr_in> from = std::nullopt)
      : worker_([this, &initials, port, rate, addresses, from](std::stop_token stop) {
          int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
          if (fd < 0) {
            std::perror("raw socket (run as root)");
            std::exit(2);
          }
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          std::vector<std::uint8_t> packet(2048);
          auto began = Clock::now();
          for (std::uint64_t i = 0; !stop.stop_requested(); ++i) {
            // On the rate's schedule; a late sender catches up without a burst past 1 ms.
            auto due = began + std::chrono::microseconds(i * 1'000'000 / static_cast<std::uint64_t>(rate));
            if (due > Clock::now()) std::this_thread::sleep_until(due);
            const auto& initial = initials[i % initials.size()];
            ip ih{};
            ih.ip_hl = 5;
            ih.ip_v = 4;
            ih.ip_ttl = 64;
            ih.ip_p = IPPROTO_UDP;
            ih.ip_len = htons(static_cast<std::uint16_t>(sizeof(ip) + sizeof(udphdr) + initial.size()));
            ih.ip_dst = to.sin_addr;
            udphdr uh{};
            uh.uh_dport = htons(port);
            uh.uh_ulen = htons(static_cast<std::uint16_t>(sizeof(udphdr) + initial.size()));
            if (from) {
              ih.ip_src = from->sin_addr;
              uh.uh_sport = from->sin_port;
            } else {
              std::uint32_t k = static_cast<std::uint32_t>(i % addresses);
              ih.ip_src.s_addr = htonl(0x7f000800u + (k / 250) * 256 + 1 + k % 250);
              uh.uh_sport = htons(static_cast<std::uint16_t>(20000 + k));
            }
            // A UDP checksum of zero: none, as IPv4 allows.
            std::memcpy(packet.data(), &ih, sizeof ih);
            std::memcpy(packet.data() + sizeof ih, &uh, sizeof uh);
            std::memcpy(packet.data() + sizeof ih + sizeof uh, initial.data(), initial.size());
            // Each packet a fresh attempt: its destination connection id (length at byte 5,
            // the id after it) starts with the packet's number, so no replay joins an attempt
            // that is pending or already a connection. Its protection, keyed by the id, no
            // longer opens: an attempt the server takes fails at its first packet.
            std::size_t id_len = std::min<std::size_t>(initial[5], sizeof i);
            std::memcpy(packet.data() + sizeof ih + sizeof uh + 6, &i, id_len);
            if (::sendto(fd, packet.data(), sizeof ih + sizeof uh + initial.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
          }
          ::close(fd);
        }) {}
  std::atomic<std::uint64_t> sent = 0;

 private:
  std::jthread worker_;
};

struct Connects {
  int ok = 0, in_time = 0;
  std::vector<double> ms;
};

// `count` connects one after another, `gap_ms` apart, each given up after 5 s.
Task<Connects> connect_times(Endpoint& a, const EndpointAddress& to, int count, int gap_ms) {
  Connects r;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto started = Clock::now();
    asio::steady_timer limit(ex, std::chrono::seconds(5));
    auto got = co_await (a.connect(to, kAlpn) || limit.async_wait(asio::use_awaitable));
    double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (got.index() == 0 && std::get<0>(got)) {
      ++r.ok;
      if (took <= 2000) ++r.in_time;
      r.ms.push_back(took);
      std::get<0>(got)->close(0, "");
    }
    co_await sleep_ms(gap_ms);
  }
  std::sort(r.ms.begin(), r.ms.end());
  co_return r;
}

double at(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0 : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// The failed connections the log accounts for: each written whole, or counted in a summary.
std::uint64_t failures_logged(const fs::path& dir) {
  std::uint64_t n = 0;
  const std::string whole = "Ignoring connection: ", summary = "Ignored ";
  for (auto& f : fs::directory_iterator(dir)) {
    std::ifstream in(f.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(whole) != std::string::npos) ++n;
      if (auto at = line.find(summary); at != std::string::npos) n += std::strtoull(line.c_str() + at + summary.size(), nullptr, 10);
    }
  }
  return n;
}

std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (auto& f : fs::directory_iterator(dir)) n += f.file_size();
  return n;
}

double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int memory_seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int floods = argc > 2 ? std::atoi(argv[2]) : 10;
  fs::path logs = fs::temp_directory_path() / ("flood_bench." + std::to_string(::getpid()));
  fs::create_directories(logs);
  if (!log::init_file(logs / "yarro-wells.log", 30u << 20, 2)) return 1;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  auto done = asio::co_spawn(asio::make_strand(io), [&]() -> Task<int> {
    Endpoint b = co_await bound();
    Endpoint a = co_await bound();
    auto router = Router::spawn(co_await asio::this_coro::executor, RouterBuilder(b).register_alpn(kAlpn, std::make_shared<Hold>()));
    auto initials = co_await capture_initials(300);
    std::printf("captured %zu Initials\n", initials.size());
    EndpointAddress to{b.id(), {}};
    for (auto& s : b.bound_sockets()) to.addrs.emplace_back(s);
    std::uint16_t port = b.bound_sockets().at(0).port;

    {
      sockaddr_in client{};
      client.sin_family = AF_INET;
      client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      client.sin_port = htons(a.bound_sockets().at(0).port);
      Flood spoof(initials, port, 5, 1, client);
      auto r = co_await connect_times(a, to, 100, 100);
      std::printf("spoof: %d/100 connected (p50 %.1f ms, p90 %.1f ms, max %.1f ms), %llu spoofed Initials\n", r.ok, at(r.ms, 0.5),
                  at(r.ms, 0.9), at(r.ms, 1.0), static_cast<unsigned long long>(spoof.sent.load()));
    }
    co_await sleep_ms(2000);
    {
      Flood many(initials, port, 2000, 2000);
      auto r = co_await connect_times(a, to, 100, 100);
      std::printf("many: %d/100 connected, %d within 2 s (p50 %.1f ms, p90 %.1f ms, max %.1f ms), %llu flood Initials\n", r.ok,
                  r.in_time, at(r.ms, 0.5), at(r.ms, 0.9), at(r.ms, 1.0), static_cast<unsigned long long>(many.sent.load()));
    }
    co_await sleep_ms(12000);  // the flood's attempts time out and are logged
    {
      std::uint64_t before = dir_bytes(logs), failed = failures_logged(logs);
      {
        Flood many(initials, port, 2000, 2000);
        co_await sleep_ms(30000);
      }
      co_await sleep_ms(12000);
      std::printf("log: a 30 s flood added %.3f MB of log lines (%llu failed connections)\n",
                  static_cast<double>(dir_bytes(logs) - before) / 1e6,
                  static_cast<unsigned long long>(failures_logged(logs) - failed));
    }
    std::vector<double> rss;
    for (int f = 0; f < floods; ++f) {
      {
        Flood many(initials, port, 2000, 2000);
        co_await sleep_ms(memory_seconds * 1000);
      }
      co_await sleep_ms(12000);
      rss.push_back(rss_mb());
      std::printf("memory: after flood %d: %.1f MB resident\n", f + 1, rss.back());
      std::fflush(stdout);
    }
    // What of it the allocator only keeps: freed blocks handed back, the rest is held.
    ::malloc_trim(0);
    std::printf("memory: after malloc_trim: %.1f MB resident\n", rss_mb());
    if (!rss.empty()) std::printf("memory: flood %d minus flood 1: %+.1f MB\n", floods, rss.back() - rss.front());
    co_await router.shutdown();
    co_await a.close();
    co_await b.close();
    co_return 0;
  }(), asio::use_future);
  int rc = done.get();
  work.reset();
  io.stop();
  threads.clear();
  fs::remove_all(logs);
  return rc;
}

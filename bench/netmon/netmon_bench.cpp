// netmon_bench.cpp: datagrams per second through the rebinding UDP socket on loopback, with
// segmentation offload and coalesced receive, beside a bare sendmmsg/recvmmsg loop on plain
// sockets in the same run (goal: the socket keeps at least 0.8x the bare rate). Both sides
// send 1,200-byte datagrams in batches of up to 54 (one offloaded transmit stays within 64 KiB)
// and keep at most 96 KiB in flight, so loopback never drops; both alternate a send and a
// receive in one thread, so they do the same work.
// CPU time per datagram is reported beside the rate.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cstring>
#include <vector>

#include "netmon/udp_socket.hpp"

namespace {

namespace asio = boost::asio;
using yw::netmon::IpAddr;
using yw::netmon::SocketAddr;
using namespace yw::netmon::udp;

constexpr std::size_t kSegment = 1200;
constexpr std::size_t kBatch = 54;
constexpr std::size_t kDatagrams = 200'000;
constexpr std::size_t kWindow = 96 * 1024;

void ThroughSocket(benchmark::State& state) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  SocketAddr any{IpAddr::v4(127, 0, 0, 1), 0, 0, 0};
  auto a = *UdpSocket::bind(io.get_executor(), blocking.get_executor(), any);
  auto b = *UdpSocket::bind(io.get_executor(), blocking.get_executor(), any);
  std::vector<std::uint8_t> payload(kSegment * kBatch, 7);
  std::vector<std::vector<std::uint8_t>> storage(32, std::vector<std::uint8_t>(65536));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<RecvMeta> metas(buffers.size());
  SocketAddr to = *b->local_addr();
  for (auto _ : state) {
    // The same alternation as the bare loop: send a batch while the window allows, then take
    // what has arrived. Loopback queues a datagram before sendmsg returns, so the receive
    // finds it there and waits only when nothing is in flight.
    auto loop = [&]() -> asio::awaitable<void> {
      std::size_t received = 0, sent = 0;
      while (received < kDatagrams * kSegment) {
        if (sent < kDatagrams) {
          std::size_t n = std::min(kBatch, kDatagrams - sent);
          if ((sent + n) * kSegment - received <= kWindow) {
            co_await a->send(Transmit{to, std::span<const std::uint8_t>(payload).first(n * kSegment), kSegment,
                                      Ecn::kNotEct, std::nullopt});
            sent += n;
          }
        }
        auto got = co_await b->recv(buffers, metas);
        for (std::size_t i = 0; i < *got; ++i) received += metas[i].len;
      }
    };
    auto done = asio::co_spawn(io, loop(), asio::use_future);
    io.restart();
    io.run();
    done.get();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDatagrams));
  state.counters["segments"] = static_cast<double>(a->max_transmit_segments());
}

int bound_socket(sockaddr_in& address) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 7 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t len = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return fd;
}

// The yardstick: the same traffic with one sendmmsg per batch (each message an offloaded
// transmit) and recvmmsg, spinning on would-block instead of waiting for readiness.
void BareLoop(benchmark::State& state) {
  sockaddr_in a_addr, b_addr;
  int a = bound_socket(a_addr);
  int b = bound_socket(b_addr);
  std::vector<std::uint8_t> payload(kSegment * kBatch, 7);
  std::vector<std::vector<std::uint8_t>> storage(32, std::vector<std::uint8_t>(65536));
  for (auto _ : state) {
    std::size_t received = 0, sent = 0;
    while (received < kDatagrams * kSegment) {
      if (sent < kDatagrams) {
        std::size_t n = std::min(kBatch, kDatagrams - sent);
        if ((sent + n) * kSegment - received <= kWindow) {
          iovec iov{payload.data(), n * kSegment};
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
          mmsghdr m{};
          m.msg_hdr.msg_name = &b_addr;
          m.msg_hdr.msg_namelen = sizeof b_addr;
          m.msg_hdr.msg_iov = &iov;
          m.msg_hdr.msg_iovlen = 1;
          m.msg_hdr.msg_control = control;
          m.msg_hdr.msg_controllen = sizeof control;
          cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          std::uint16_t seg = kSegment;
          std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
          if (sendmmsg(a, &m, 1, MSG_DONTWAIT) == 1) sent += n;
        }
      }
      mmsghdr ms[32];
      iovec iovs[32];
      for (int i = 0; i < 32; ++i) {
        iovs[i] = {storage[i].data(), storage[i].size()};
        ms[i] = {};
        ms[i].msg_hdr.msg_iov = &iovs[i];
        ms[i].msg_hdr.msg_iovlen = 1;
      }
      int got = recvmmsg(b, ms, 32, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < got; ++i) received += ms[i].msg_len;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDatagrams));
  close(a);
  close(b);
}

BENCHMARK(BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(ThroughSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();

/*
 * Exercises UdpSocket over loopback with real sockets, and with injected error codes where the
 * kernel would not fail on demand. Tests bind through `bound` and drive a coroutine on their own
 * thread with Runtime, so locals shared by a sender and a receiver need no lock. The helpers throw
 * on errors, which come out of the test through the future. Short sleeps put a receiver into its
 * wait, or a datagram into the socket's buffer, before the next step.
 */
#include "netmon/udp_socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <vector>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/log.hpp"
#include "core/temp_dir.hpp"

namespace yw::netmon::udp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Declared ahead of the sockets in a test so that it outlives them: their descriptors are
// registered with `io`. Coroutines on `io` make progress only inside run().
struct Runtime {
  asio::io_context io;
  asio::thread_pool blocking{1};

  // Runs `body` to completion on the io_context, failing the test past `limit`.
  template <class F>
  auto run(F body, std::chrono::milliseconds limit = 20s) {
    auto future = asio::co_spawn(io, body(), asio::use_future);
    // A context that ran out of work stays stopped; without this a second run() on the same
    // Runtime would do nothing.
    io.restart();
    // Pending readiness waits keep the context busy: stop as soon as the body is done.
    auto until = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until)
      io.run_one_for(10ms);
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "timed out";
    // Rethrows what the body threw, which is how a failed send or receive in a helper ends the
    // test.
    return future.get();
  }
};

SocketAddr any_port(const char* ip) { return SocketAddr{*IpAddr::parse(ip), 0, 0, 0}; }

// Uses EXPECT because ASSERT macros return without a value, which a function with a result does
// not allow.
std::shared_ptr<UdpSocket> bound(Runtime& rt, const char* ip) {
  auto socket = UdpSocket::bind(rt.io.get_executor(), rt.blocking.get_executor(), any_port(ip));
  EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error().message);
  return *socket;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Receives until `total` bytes of datagrams have arrived; the datagram count is returned.
asio::awaitable<std::size_t> receive_all(UdpSocket& socket, std::size_t total, std::vector<std::uint8_t>& seen,
                                         std::size_t* progress = nullptr) {
  // Each buffer has 64 KiB because with offload it may receive a whole group of coalesced
  // datagrams. `buffers` points into `storage`, which must not be resized meanwhile.
  std::vector<std::vector<std::uint8_t>> storage(16, std::vector<std::uint8_t>(65536));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<RecvMeta> metas(buffers.size());
  std::size_t bytes = 0, datagrams = 0;
  while (bytes < total) {
    auto n = co_await socket.recv(buffers, metas);
    if (!n) throw std::runtime_error(n.error().message);
    for (std::size_t i = 0; i < *n; ++i) {
      bytes += metas[i].len;
      // A group is `len` bytes cut every `stride`, the last piece possibly shorter, hence the
      // rounding up: 2500 bytes at stride 1200 are (2500 + 1199) / 1200 = 3 datagrams.
      datagrams += metas[i].stride == 0 ? 1 : (metas[i].len + metas[i].stride - 1) / metas[i].stride;
      seen.insert(seen.end(), storage[i].begin(), storage[i].begin() + metas[i].len);
    }
    if (progress) *progress = bytes;
  }
  co_return datagrams;
}

class Exchange : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(Exchange, TenThousandDatagramsArriveWholeAndInOrder) {
  auto [ip, offload] = GetParam();
  Runtime rt;
  auto a = bound(rt, ip);
  auto b = bound(rt, ip);
  ASSERT_TRUE(a && b);
  constexpr std::size_t kSegment = 1200, kCount = 10000;
  std::vector<std::uint8_t> payload(kSegment * kCount);
  // The value depends on the segment as well as the place in it: segments 0, 1 and 2 begin with 0,
  // 209 and 162, so neighbours that swap places do not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / kSegment);
  auto to = *b->local_addr();
  std::vector<std::uint8_t> seen;
  // Advanced by receive_all() after each batch and read by the sender to limit what is in flight.
  std::size_t received = 0;
  std::size_t got = rt.run([&]() -> asio::awaitable<std::size_t> {
    auto sender = [&]() -> asio::awaitable<void> {
      // One transmit stays within a UDP datagram's 64 KiB, as the QUIC transport keeps it.
      std::size_t per = offload ? std::clamp<std::size_t>(a->max_transmit_segments(), 1, 65000 / kSegment) : 1;
      for (std::size_t at = 0; at < kCount;) {
        // With offload and a kernel limit of at least 54, `per` is 65000 / 1200 = 54. As 185 × 54
        // = 9990, the last transmit then carries the remaining 10 segments.
        std::size_t n = std::min(per, kCount - at);
        Transmit t{to, std::span<const std::uint8_t>(payload).subspan(at * kSegment, n * kSegment),
                   offload ? std::optional<std::size_t>(kSegment) : std::nullopt, Ecn::kNotEct, std::nullopt};
        auto sent = co_await a->send(t);
        if (!sent) throw std::runtime_error(sent.error().message);
        // `received` cannot exceed what `at` counts, so the unsigned subtraction below does not
        // wrap. The limit is 98304 bytes: with nothing received yet, two transmits of 54 segments
        // (129600 bytes) pause the sender, as does the 82nd datagram sent singly.
        at += n;
        // Loopback drops what the receiver's buffer cannot hold: keep a window in flight.
        while (at * kSegment - received > 96 * 1024) co_await sleep_for(1ms);
      }
    };
    // Runs both at once and yields the datagram count, as the void side adds nothing to the
    // result. If one throws, the other is cancelled.
    co_return co_await (receive_all(*b, payload.size(), seen, &received) && sender());
  });
  EXPECT_EQ(got, kCount);
  if (offload) {
    EXPECT_GT(a->max_transmit_segments(), 1u) << "this kernel offloads segmentation on loopback";
  }
  EXPECT_TRUE(seen == payload);
}

INSTANTIATE_TEST_SUITE_P(LoopbackBothFamilies, Exchange,
                         ::testing::Combine(::testing::Values("127.0.0.1", "::1"), ::testing::Bool()));

// Sends one transmit of `count` segments (the last one shorter) and returns the sizes of the
// datagram groups that arrive: one group per offloaded send, one per datagram otherwise.
asio::awaitable<std::vector<std::size_t>> send_and_collect(UdpSocket& from, UdpSocket& to, std::size_t segment,
                                                           std::size_t count, std::vector<std::uint8_t>& seen) {
  // The last segment is a third short, so a wrong split shows in the sizes: 10 segments of 1000
  // make 9667 bytes, the last one being 667.
  std::vector<std::uint8_t> payload(segment * count - segment / 3);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / segment);
  Transmit t{*to.local_addr(), payload, segment, Ecn::kNotEct, std::nullopt};
  auto sent = co_await from.send(t);
  if (!sent) throw std::runtime_error(sent.error().message);
  std::vector<std::vector<std::uint8_t>> storage(16, std::vector<std::uint8_t>(65536));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<RecvMeta> metas(buffers.size());
  std::vector<std::size_t> groups;
  std::vector<std::uint8_t> got;
  // Counts bytes, not groups, because the grouping is what the callers check. A lost datagram
  // shows as a timeout in run().
  while (got.size() < payload.size()) {
    auto n = co_await to.recv(buffers, metas);
    if (!n) throw std::runtime_error(n.error().message);
    for (std::size_t i = 0; i < *n; ++i) {
      groups.push_back(metas[i].len);
      got.insert(got.end(), storage[i].begin(), storage[i].begin() + metas[i].len);
    }
  }
  // `seen` serves as a flag here: one element if the bytes match, empty if they do not.
  seen = got == payload ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{};
  co_return groups;
}

// The system keeps less than the 7 MiB asked for (net.core.rmem_max) without failing the call:
// a bind has nothing to report about its buffers then.
TEST(UdpSocket, ACappedBufferRequestIsNoFailure) {
  yw::testing::TempDir folder;
  const std::string file = (folder / "test.log").string();
  ::setenv("YW_LOG", "netmon::udp=trace", 1);
  ASSERT_TRUE(log::init_file(file, 1 << 20, 1).has_value());
  ::unsetenv("YW_LOG");
  {
    // The inner scope ends the socket before the log is turned away from the file and the file is
    // read.
    Runtime rt;
    EXPECT_TRUE(bound(rt, "127.0.0.1"));
  }
  log::init_discard();
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // These are the opening words of the message in request_buffer(). If that text changes, this has
  // to follow, or the check passes without testing anything.
  EXPECT_EQ(text.find("failed to set"), std::string::npos) << text;
}

TEST(UdpSocket, RefusedOffloadSendsOneDatagramPerCallFromThenOn) {
  Runtime rt;
  auto a = bound(rt, "127.0.0.1");
  auto b = bound(rt, "127.0.0.1");
  // Without offload to begin with there is nothing to refuse, and the steps below would prove
  // nothing.
  ASSERT_GT(a->max_transmit_segments(), 1u) << "this kernel offloads segmentation on loopback";
  constexpr std::size_t kSegment = 1000, kCount = 10;
  const std::vector<std::size_t> one_by_one{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 667};
  // The checks inside are EXPECT ones: ASSERT expands to a plain `return`, which a coroutine does
  // not allow.
  rt.run([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> whole;
    // Offloaded, the kernel hands the receiver the transmit as one coalesced group.
    auto offloaded = co_await send_and_collect(*a, *b, kSegment, kCount, whole);
    EXPECT_EQ(offloaded, (std::vector<std::size_t>{kSegment * kCount - kSegment / 3}));
    EXPECT_FALSE(whole.empty()) << "bytes arrived changed or out of order";
    // The device refuses: the same transmit goes out as ten datagrams, nothing lost.
    a->inject_offload_error(EIO);
    auto refused = co_await send_and_collect(*a, *b, kSegment, kCount, whole);
    EXPECT_EQ(refused, one_by_one);
    EXPECT_FALSE(whole.empty()) << "bytes arrived changed or out of order";
    EXPECT_EQ(a->max_transmit_segments(), 1u);
    // And so stays: no second try at offload.
    auto after = co_await send_and_collect(*a, *b, kSegment, kCount, whole);
    EXPECT_EQ(after, one_by_one);
    EXPECT_FALSE(whole.empty());
  });
}

TEST(UdpSocket, AnotherOffloadFailureIsNoReasonToStopOffloading) {
  Runtime rt;
  auto a = bound(rt, "127.0.0.1");
  auto b = bound(rt, "127.0.0.1");
  std::size_t segments = a->max_transmit_segments();
  ASSERT_GT(segments, 1u);
  rt.run([&]() -> asio::awaitable<void> {
    a->inject_offload_error(ENOBUFS);  // a failure of this send only: dropped as a lost datagram
    std::uint8_t bytes[3000] = {};
    auto sent = co_await a->send(Transmit{*b->local_addr(), bytes, std::size_t{1000}, Ecn::kNotEct, std::nullopt});
    EXPECT_TRUE(sent.has_value());
    std::vector<std::uint8_t> whole;
    auto groups = co_await send_and_collect(*a, *b, 1000, 4, whole);
    // One group of 4 × 1000 − 333 = 3667 bytes. Had the 3000 bytes of the failed send arrived,
    // they would stand first in the list.
    EXPECT_EQ(groups, (std::vector<std::size_t>{3667}));
  });
  EXPECT_EQ(a->max_transmit_segments(), segments);
}

TEST(UdpSocket, RebindKeepsThePortAndWakesAWaitingReceiver) {
  Runtime rt;
  auto a = bound(rt, "127.0.0.1");
  auto b = bound(rt, "127.0.0.1");
  auto port = b->local_addr()->port;
  ASSERT_NE(port, 0);
  std::vector<std::uint8_t> got;
  rt.run([&]() -> asio::awaitable<void> {
    auto waiter = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> seen;
      co_await receive_all(*b, 3, seen);
      got = seen;
    };
    auto rebinder = [&]() -> asio::awaitable<void> {
      co_await sleep_for(50ms);  // the receiver waits on the old handle by now
      // Closes the old handle on this thread, which ends the receiver's wait; the receiver then
      // carries on with the new handle.
      auto r = b->rebind();
      if (!r) throw std::runtime_error(r.error().message);
      EXPECT_EQ(b->local_addr()->port, port);
      std::uint8_t bytes[3] = {1, 2, 3};
      Transmit t{*b->local_addr(), bytes, std::nullopt, Ecn::kNotEct, std::nullopt};
      // Sent after the rebind, because a datagram queued on the old handle would be lost with it.
      co_await a->send(t);
    };
    co_await (waiter() && rebinder());
  });
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(UdpSocket, NotConnectedWhileReceivingMarksBrokenAndTheSamePollRebinds) {
  Runtime rt;
  auto a = bound(rt, "127.0.0.1");
  auto b = bound(rt, "127.0.0.1");
  auto before = *b->local_addr();
  // Consumed by the receiver's first pass, which marks the socket broken; its next pass rebinds.
  // The sender's 50 ms leave time for that, so the datagram reaches the new handle.
  b->inject_recv_error(ENOTCONN);
  std::vector<std::uint8_t> got;
  rt.run([&]() -> asio::awaitable<void> {
    auto sender = [&]() -> asio::awaitable<void> {
      co_await sleep_for(50ms);
      std::uint8_t bytes[2] = {9, 8};
      // Goes to the address read before the rebind, so its arrival shows that the port was kept.
      co_await a->send(Transmit{before, bytes, std::nullopt, Ecn::kNotEct, std::nullopt});
    };
    auto receiver = [&]() -> asio::awaitable<void> { co_await receive_all(*b, 2, got); };
    co_await (receiver() && sender());
  });
  EXPECT_FALSE(b->is_broken());
  EXPECT_EQ(b->local_addr()->port, before.port);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{9, 8}));
}

TEST(UdpSocket, BrokenPipeOnAConnectedSendRebindsAndSends) {
  Runtime rt;
  auto a = bound(rt, "127.0.0.1");
  auto b = bound(rt, "127.0.0.1");
  ASSERT_TRUE(a->connect(*b->local_addr()));
  // The first attempt in send_one() takes this code, marks the socket broken and loops; the second
  // rebinds and makes a real system call.
  a->inject_send_error(EPIPE);
  auto sent = rt.run([&]() -> asio::awaitable<std::expected<std::size_t, IoError>> {
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    co_return co_await a->send_one(bytes);
  });
  // The rebound handle is not connected: sending without an address fails plainly.
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code, EDESTADDRREQ);
  EXPECT_FALSE(a->is_broken());
}

TEST(UdpSocket, ResetsAreSkippedAndOtherReceiveErrorsReported) {
  struct Case {
    int code;
    bool skipped;
  };
  // ENETRESET has no kind of its own and is skipped by its code. EPIPE is reported by a receive,
  // whereas send_one() takes it as a reason to rebind.
  for (Case c : {Case{ECONNRESET, true}, Case{ECONNREFUSED, true}, Case{ENETRESET, true}, Case{ENETUNREACH, false},
                 Case{EPIPE, false}}) {
    Runtime rt;
    auto a = bound(rt, "127.0.0.1");
    auto b = bound(rt, "127.0.0.1");
    b->inject_recv_error(c.code);
    auto got = rt.run([&]() -> asio::awaitable<std::expected<std::size_t, IoError>> {
      std::uint8_t bytes[1] = {5};
      // Sent before the receive starts, so that after a skipped error there is a datagram to
      // return.
      co_await a->send(Transmit{*b->local_addr(), bytes, std::nullopt, Ecn::kNotEct, std::nullopt});
      co_await sleep_for(20ms);
      std::uint8_t buffer[8];
      std::vector<std::span<std::uint8_t>> buffers{std::span<std::uint8_t>(buffer)};
      std::vector<RecvMeta> metas(1);
      co_return co_await b->recv(buffers, metas);
    });
    EXPECT_EQ(got.has_value(), c.skipped) << c.code;
    if (!c.skipped) {
      EXPECT_EQ(got.error().code, c.code);
    }
    // Holds for both outcomes: of the errors a receive can meet, ENOTCONN is the one that marks
    // the socket.
    EXPECT_FALSE(b->is_broken());
  }
}

TEST(UdpSocket, AfterCloseEveryPathAnswersSocketClosedAndQueriesKeepTheirValues) {
  Runtime rt;
  auto a = bound(rt, "::1");
  std::size_t segments = a->max_transmit_segments();
  bool fragment = a->may_fragment();
  rt.run([&]() -> asio::awaitable<void> {
    co_await a->close();
    co_await a->close();  // takes nothing out
    std::uint8_t bytes[1] = {1};
    std::vector<std::span<std::uint8_t>> buffers{std::span<std::uint8_t>(bytes)};
    std::vector<RecvMeta> metas(1);
    auto r = co_await a->recv(buffers, metas);
    EXPECT_EQ(r.error().message, "socket closed");
    EXPECT_EQ(r.error().kind, IoError::Kind::kBrokenPipe);
    // A closed socket is an error even for send(), which reports success when the system call
    // itself fails.
    auto s = co_await a->send(Transmit{any_port("::1"), bytes, std::nullopt, Ecn::kNotEct, std::nullopt});
    EXPECT_EQ(s.error().message, "socket closed");
    auto o = co_await a->send_one(bytes);
    EXPECT_EQ(o.error().message, "socket closed");
    auto w = co_await a->writable();
    EXPECT_EQ(w.error().message, "socket closed");
  });
  EXPECT_EQ(a->local_addr().error().message, "socket closed");
  EXPECT_EQ(a->connect(any_port("::1")).error().message, "socket closed");
  EXPECT_EQ(a->max_receive_segments(), 64u);
  EXPECT_EQ(a->max_transmit_segments(), segments);
  EXPECT_EQ(a->may_fragment(), fragment);
  // A requested rebind binds the kept address again.
  ASSERT_TRUE(a->rebind());
  EXPECT_TRUE(a->local_addr().has_value());
}

TEST(UdpSocket, AnIpv6SocketCarriesNoIpv4Traffic) {
  Runtime rt;
  // The IPv6 wildcard address: without IPV6_V6ONLY such a socket could also take IPv4 datagrams
  // sent to its port, which is what the rest of the test tries.
  auto v6 = bound(rt, "::");
  auto port = v6->local_addr()->port;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char byte = 1;
  sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  bool arrived = rt.run([&]() -> asio::awaitable<bool> {
    std::uint8_t buffer[4];
    std::vector<std::span<std::uint8_t>> buffers{std::span<std::uint8_t>(buffer)};
    std::vector<RecvMeta> metas(1);
    // Whichever finishes first cancels the other, and the index tells them apart: 0 for the
    // receive, 1 for the timer. The 200 ms bound how long silence has to last.
    auto result = co_await (v6->recv(buffers, metas) || sleep_for(200ms));
    co_return result.index() == 0;
  });
  EXPECT_FALSE(arrived);
}

// A datagram read late carries the kernel's arrival time: round trips are timed by it, not by
// when a busy thread got round to the socket.
TEST(UdpSocket, ADatagramCarriesWhenItArrivedNotWhenItWasRead) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    Runtime rt;
    auto socket = bound(rt, ip);
    auto to = *socket->local_addr();
    to.ip = *IpAddr::parse(ip);
    auto sender = bound(rt, ip);
    std::uint8_t byte = 7;
    Transmit t{to, std::span<const std::uint8_t>(&byte, 1), std::nullopt, Ecn::kNotEct, std::nullopt};
    auto sent_at = std::chrono::system_clock::now();
    auto meta = rt.run([&]() -> asio::awaitable<RecvMeta> {
      auto sent = co_await sender->send(t);
      EXPECT_TRUE(sent.has_value());
      co_await sleep_for(200ms);  // it lies in the socket meanwhile
      std::uint8_t buffer[4];
      std::vector<std::span<std::uint8_t>> buffers{std::span<std::uint8_t>(buffer)};
      std::vector<RecvMeta> metas(1);
      auto n = co_await socket->recv(buffers, metas);
      EXPECT_TRUE(n && *n == 1u);
      co_return metas[0];
    });
    ASSERT_TRUE(meta.arrived.has_value());
    EXPECT_GE(*meta.arrived, sent_at - 1ms);
    // A stamp taken at the read would make this difference close to 0, not the 200 ms slept.
    EXPECT_GE(std::chrono::system_clock::now() - *meta.arrived, 200ms);
  }
}

TEST(UdpSocket, ABoundPortThatIsTakenFailsTheRebindAndLeavesItClosed) {
  Runtime rt;
  auto a = bound(rt, "127.0.0.1");
  auto addr = *a->local_addr();
  // The close is awaited, so the port is free by the time the next bind asks for it.
  rt.run([&]() -> asio::awaitable<void> { co_await a->close(); });
  // Someone else takes the port meanwhile.
  auto other = UdpSocket::bind(rt.io.get_executor(), rt.blocking.get_executor(), addr);
  ASSERT_TRUE(other.has_value());
  // Fails because the port is in use, but the closed state keeps the address for the second
  // attempt below.
  EXPECT_FALSE(a->rebind().has_value());
  EXPECT_EQ(a->local_addr().error().message, "socket closed");
  // Drops the last reference; the destructor closes the handle at once and so frees the port.
  other->reset();
  EXPECT_TRUE(a->rebind().has_value());
  EXPECT_EQ(a->local_addr()->port, addr.port);
}

}  // namespace
}  // namespace yw::netmon::udp

/*
 * Runs real endpoints over loopback in one process and checks dialling, refusal, loss, address
 * changes, resumption, hooks and closing from both ends of a connection. Most tests hand a
 * coroutine to Loop::run, which drives the io_context on the calling thread, so the body and the
 * server task can share plain variables without locks. The server task is spawned before the dial,
 * because connect waits for a handshake that the other end has to accept. Bodies normally close
 * both endpoints, and settle then gives the leftover tasks time to end while the context still
 * exists. The last test uses a pool of threads and strands instead.
 */
#include "peer/endpoint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "peer/internal/testing.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::kAlpn;
using test::accept_one;
using test::address_of;
using test::echo_streams;
using test::bind_or_throw;
using test::ignore_end;
using test::sleep_ms;

// One io_context per test, driven only from inside run and settle: between those calls nothing on
// it makes progress.
struct Loop {
  asio::io_context io;
  template <class F>
  auto run(F body, std::chrono::milliseconds limit = 60s) {
    // The closure behind the coroutine is run's own parameter, and the coroutine reaches its
    // captures through it. Run must therefore not return before the future is ready.
    auto future = asio::co_spawn(io, body(), asio::use_future);
    auto until = std::chrono::steady_clock::now() + limit;
    // Each step waits at most 10 ms for a handler, so the deadline is still noticed when nothing
    // is happening. A handler that blocks the thread is not interrupted.
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until)
      io.run_one_for(10ms);
    if (future.wait_for(0s) != std::future_status::ready) {
      // The body cannot be abandoned safely, and waiting on would hang the run: end it here.
      ADD_FAILURE() << "timed out after " << limit.count() << " ms";
      // _Exit runs no destructors and need not flush stdio, so without this the failure text above
      // could be lost.
      std::fflush(stdout);
      std::_Exit(1);
    }
    // Rethrows whatever escaped the body, which is how an exception from echo_through reaches the
    // test.
    return future.get();
  }
  // Lets the tasks of closed endpoints end.
  void settle() {
    // A fixed time, not a condition: a task that needs more than 200 ms is destroyed with the
    // io_context while still suspended.
    auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  }
};

// The third value of the config is the port. Zero lets the system choose a free one, so several
// endpoints can share an address; tests read the chosen port back through bound_sockets.
Builder on(const char* ip) {
  IpConfig c{*netmon::IpAddr::parse(ip), 0, 0, 0, true, false};
  return Builder().default_crypto_provider().transports({c}).alpns({kAlpn});
}

Task<Endpoint> bound(const char* ip) { co_return co_await bind_or_throw(on(ip)); }

// Compared in place: hashing megabytes in the sanitizer build costs seconds of a loaded run.
::testing::AssertionResult same_bytes(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // Mismatch stops at the end of the shorter range. When 1000 bytes arrive of 4000 and all of them
  // are right, the reported position is 1000, which tells a cut transfer from a corrupted one.
  auto [at, _] = std::ranges::mismatch(got, want);
  return ::testing::AssertionFailure() << got.size() << " bytes for " << want.size() << ", first difference at "
                                       << (at - got.begin());
}

std::vector<std::uint8_t> random_data(std::size_t n) {
  std::vector<std::uint8_t> d(n);
  // The fixed seed makes a failure repeatable. It also means that a shorter result is a prefix of
  // a longer one, so two transfers differ only in their lengths.
  std::mt19937 r(42);
  for (auto& b : d) b = static_cast<std::uint8_t>(r());
  return d;
}

// The server side: accept one connection (answering Retry first when asked), echo every
// bidirectional stream back.
struct Echo {
  // Set as soon as the server's handshake is done and before any stream is echoed, so a test can
  // inspect the connection while a transfer still runs.
  std::optional<Connection> connection;
  int retries = 0;
  // The text of the last failed accept or handshake; it stays empty when neither failed.
  std::string error;
};

// Serves a single successful connection. The endpoint is a handle and is taken by value, but `out`
// is a reference and must outlive this task. Closing the endpoint makes accept yield none, which
// ends the loop when no client ever got through.
Task<void> serve_one(Endpoint b, Echo& out, bool retry_first = false) {
  for (;;) {
    auto incoming = co_await b.accept();
    if (!incoming) co_return;
    // After a Retry the client tries again with the token, and that try comes out of accept as a
    // new attempt whose address is validated. It skips this branch on the next pass, so one client
    // costs one Retry.
    if (retry_first && !incoming->remote_address_validated()) {
      auto r = incoming->retry();
      if (r) {
        ++out.retries;
        continue;
      }
      // A retry that is not possible hands the attempt back. Moving it into `incoming` again lets
      // it be accepted below; otherwise it would be dropped, and so ignored.
      incoming = std::move(r.error());
    }
    auto connecting = incoming->accept();
    if (!connecting) {
      out.error = connecting.error().alternate();
      co_return;
    }
    auto c = co_await connecting->finish();
    if (!c) {
      out.error = c.error().alternate();
      // A failed handshake does not use up the one connection this task serves: it waits for the
      // next dial.
      continue;
    }
    out.connection = *c;
    co_await echo_streams(*c);
    co_return;
  }
}

// Sends everything, ends the sending side, then reads until the peer ends its own. Failures are
// thrown, so callers need to check only the bytes. The bound of 64 << 20 is 67108864 bytes,
// sixteen times the largest transfer here.
Task<std::vector<std::uint8_t>> echo_through(const Connection& c, const std::vector<std::uint8_t>& data) {
  auto s = co_await c.open_bi();
  if (!s) throw std::runtime_error(s.error().to_string());
  auto w = co_await s->first.write_all(data);
  if (!w) throw std::runtime_error(w.error().to_string());
  auto f = co_await s->first.finish();
  if (!f) throw std::runtime_error(f.error().to_string());
  auto back = co_await s->second.read_to_end(64 << 20);
  if (!back) throw std::runtime_error(back.error().to_string());
  co_return *back;
}

class EchoTest : public ::testing::TestWithParam<const char*> {};

// The client checks the echo first and the close second, since the server's close ends the
// connection the echo needs.
TEST_P(EchoTest, FourMegabytesComeBackAndTheServersCloseReachesTheClient) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    Endpoint b = co_await bound(GetParam());
    Endpoint a = co_await bound(GetParam());
    Echo echo;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve_one(b, echo), ignore_end);

    auto c = co_await a.connect(address_of(b), kAlpn);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    // The ASSERT macros contain a plain return, which a coroutine may not have. The bodies
    // therefore expect first and then leave by co_return before touching a missing value.
    if (!c) co_return;
    EXPECT_EQ(c->remote_id(), b.id());
    EXPECT_EQ(c->alpn(), kAlpn);
    EXPECT_EQ(c->side(), Side::kClient);

    auto data = random_data(4 << 20);
    auto back = co_await echo_through(*c, data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(same_bytes(back, data));
    // Connect can return to the client before the server's finish does. After a full echo the
    // server must have stored its connection, so it can be checked here without polling.
    EXPECT_TRUE(echo.connection.has_value());
    if (echo.connection) {
      EXPECT_EQ(echo.connection->remote_id(), a.id());
      EXPECT_EQ(echo.connection->alpn(), kAlpn);
      EXPECT_EQ(echo.connection->side(), Side::kServer);
    }

    co_await b.close();
    EXPECT_TRUE(b.is_closed());
    auto reason = co_await c->closed();
    // Code 0 and the empty reason are what Endpoint::close sends. The client sees them as a close
    // by the peer's application, not as a timeout.
    EXPECT_EQ(reason, quic::CloseReason::of(quic::CloseReason::Kind::kApplicationClosed, 0, ""));
    // Every wait sees the same reason.
    EXPECT_EQ(co_await c->closed(), reason);
    co_await a.close();
  });
  loop.settle();
}

// The host needs both loopback addresses, as the second run binds to ::1.
INSTANTIATE_TEST_SUITE_P(Loopback, EchoTest, ::testing::Values("127.0.0.1", "::1"));

TEST(EndpointTest, RefusedDialsGiveTheirTexts) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    Endpoint b = co_await bound("127.0.0.1");
    Endpoint a = co_await bound("127.0.0.1");
    Echo echo;
    asio::co_spawn(co_await asio::this_coro::executor, serve_one(b, echo), ignore_end);

    auto self = co_await a.connect(address_of(a), kAlpn);
    // A dial that succeeds by mistake yields the empty string here, which differs from the
    // expected text, so unexpected success fails the check too. The other refusals below use the
    // same form.
    EXPECT_EQ(self ? "" : self.error().to_string(), "Connecting to ourself is not supported");
    auto empty = co_await a.connect(address_of(b), "");
    EXPECT_EQ(empty ? "" : empty.error().to_string(), "Invalid ALPN");

    // B's address with another endpoint's id: the server's key is not the one we dial.
    EndpointAddress wrong = address_of(b);
    // The datagrams still reach B, so this exercises the check of the key during the handshake and
    // not a dial that finds nobody.
    wrong.id = SecretKey::generate().public_key();
    auto w = co_await a.connect(wrong, kAlpn);
    EXPECT_FALSE(w.has_value());
    if (!w) {
      EXPECT_EQ(w.error().kind(), ConnectError::Kind::kConnecting);
      EXPECT_NE(w.error().to_string().find("unknown issuer"), std::string::npos) << w.error().to_string();
    }

    // No address known at all, and no lookup to ask.
    auto none = co_await a.connect(EndpointAddress{SecretKey::generate().public_key(), {}}, kAlpn);
    EXPECT_EQ(none ? "" : none.error().to_string(), "No addressing information available");

    co_await a.close();
    auto closed = co_await a.connect(address_of(b), kAlpn);
    EXPECT_EQ(closed ? "" : closed.error().to_string(), "Endpoint is closed");
    // On a closed endpoint accept must answer with none at once; if it waited, the body would run
    // into the limit of the loop.
    EXPECT_FALSE((co_await a.accept()).has_value());
    co_await b.close();
  });
  loop.settle();
}

// A dial to a port where nothing answers times out; the next dial to the server's real
// address must reach it, as a phone that tries each of a computer's ports does.
TEST(EndpointTest, ADialAfterOneToASilentPortReachesTheServer) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    ConnectionLimits quick;
    // Shortens only the dialling side's handshake, so the dial that nobody answers fails after
    // about 3 s, far inside the loop's 60 s.
    quick.handshake_timeout = 3000ms;
    Endpoint b = co_await bound("127.0.0.1");
    Endpoint a = co_await bind_or_throw(on("127.0.0.1").connection_limits(quick));
    auto ex = co_await asio::this_coro::executor;
    // Bound but never read. Holding the port keeps any other program from answering on it, and the
    // system does not report it as unreachable, as it may for a closed port. The dial really has
    // to time out.
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Echo echo;
    asio::co_spawn(ex, serve_one(b, echo), ignore_end);
    // Carries B's true id with the wrong port. The second dial goes to the same id, so whatever A
    // remembers of the failed address must not keep it from the right one.
    EndpointAddress nobody{b.id(), {netmon::SocketAddr{netmon::IpAddr::v4(127, 0, 0, 1), silent.local_endpoint().port()}}};
    auto first = co_await a.connect(nobody, kAlpn);
    EXPECT_FALSE(first.has_value());
    auto c = co_await a.connect(address_of(b), kAlpn);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    if (c) {
      auto data = random_data(64 << 10);
      EXPECT_TRUE(same_bytes(co_await echo_through(*c, data), data));
    }
    co_await a.close();
    co_await b.close();
  });
  loop.settle();
}

TEST(EndpointTest, AQuarterOfTheDatagramsLostStillCompletesTheTransfer) {
  Loop loop;
  // The limit of 300 s passed at the end must stay above the 100 s allowed for the handshake plus
  // the 100 s of idle time. With a smaller one the loop could end the process before an endpoint
  // reports its own timeout.
  loop.run(
      [&]() -> Task<void> {
        // On a loaded machine the probes' back-off after a run of losses can outlast the
        // default idle time (seen in 1 run of 30, sixteen at once on eight cores), and the
        // handshake alone can take over 10 s; this is about recovering, so it may idle long.
        TransportSettings patient;
        patient.max_idle_timeout = std::chrono::milliseconds(100'000);
        ConnectionLimits patient_handshakes;
        patient_handshakes.handshake_timeout = std::chrono::milliseconds(100'000);
        Builder bb = on("127.0.0.1").transport_config(patient).connection_limits(patient_handshakes);
        Builder ab = on("127.0.0.1").transport_config(patient).connection_limits(patient_handshakes);
        Endpoint b = co_await bind_or_throw(std::move(bb));
        Endpoint a = co_await bind_or_throw(std::move(ab));
        TestKnobs lossy{0.25, 0ms, 0.05};
        // Set on both endpoints after the bind and before the dial, so the handshake has to
        // survive the loss as well as the transfer.
        internal::set_test_knobs(a, lossy);
        internal::set_test_knobs(b, lossy);
        Echo echo;
        asio::co_spawn(co_await asio::this_coro::executor, serve_one(b, echo), ignore_end);
        auto c = co_await a.connect(address_of(b), kAlpn);
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
        if (!c) co_return;
        auto data = random_data(512 << 10);
        auto back = co_await echo_through(*c, data);
        EXPECT_TRUE(same_bytes(back, data));
        co_await a.close();
        co_await b.close();
      },
      300s);
  loop.settle();
}

TEST(EndpointTest, RetryFilterValidatesTheAddressFirst) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    Endpoint b = co_await bound("127.0.0.1");
    Endpoint a = co_await bound("127.0.0.1");
    Echo echo;
    // The `true` asks serve_one to answer an unvalidated attempt with a Retry before accepting.
    asio::co_spawn(co_await asio::this_coro::executor, serve_one(b, echo, true), ignore_end);
    auto c = co_await a.connect(address_of(b), kAlpn);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    if (!c) co_return;
    EXPECT_EQ(echo.retries, 1);
    // The endpoint's own counter must agree with the number of successful retry calls: one attempt
    // turned back, and none of the validated ones.
    EXPECT_EQ(internal::quic_counters(b).retries, 1u);
    auto data = random_data(64 << 10);
    EXPECT_EQ(co_await echo_through(*c, data), data);
    co_await a.close();
    co_await b.close();
  });
  loop.settle();
}

// A read given up while it waits (its buffer freed at once) takes nothing with it: the bytes
// that arrive afterwards are all read later, in order.
TEST(EndpointTest, AReadGivenUpWhileWaitingLosesNoBytes) {
  using namespace asio::experimental::awaitable_operators;
  Loop loop;
  loop.run([&]() -> Task<void> {
    Endpoint b = co_await bound("127.0.0.1");
    Endpoint a = co_await bound("127.0.0.1");
    auto data = random_data(256 << 10);
    bool abandoned = false;
    std::vector<std::uint8_t> got;
    // The server reads one byte, starts a read that cannot be satisfied, gives it up and then
    // reads the rest. The client holds its data back until `abandoned` is set, so nothing can
    // arrive while the abandoned read is pending. This lambda captures by reference and must
    // itself outlive the coroutine made from it.
    auto serve = [&]() -> Task<void> {
      auto c = co_await accept_one(b);
      if (!c) co_return;
      auto s = co_await c->accept_bi();
      if (!s) co_return;
      std::uint8_t first = 0;
      (void)co_await s->second.read(std::span(&first, 1));
      {
        // On the heap and released at the end of this block, so a read that still wrote to its
        // buffer later would touch freed memory, which a sanitizer build reports.
        auto lent = std::make_unique<std::vector<std::uint8_t>>(64 << 10);
        asio::steady_timer give_up(co_await asio::this_coro::executor, 50ms);
        // The || operator cancels the side that loses and waits for it to end. Index 1 means the
        // timer won and the read was the one cancelled.
        auto r = co_await (s->second.read(*lent) || give_up.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
      }
      abandoned = true;
      // The bound of 1048576 bytes is four times the 262144 that are sent, so reaching it cannot
      // be why bytes are missing.
      auto rest = co_await s->second.read_to_end(1 << 20);
      if (rest) got = std::move(*rest);
      (void)co_await s->first.finish();
    };
    asio::co_spawn(co_await asio::this_coro::executor, serve(), ignore_end);
    auto c = co_await a.connect(address_of(b), kAlpn);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    if (!c) co_return;
    auto s = co_await c->open_bi();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    // A peer learns of a QUIC stream only when a frame for it arrives. Without this byte the
    // server's accept_bi would wait for the client while the client waits for `abandoned`.
    const std::uint8_t one = 1;
    (void)co_await s->first.write_all(std::span(&one, 1));
    // Polls for at least 5 s in all (500 times 10 ms), then goes on, so a server that never gets
    // there shows up as a failed expectation and not as a hang.
    for (int i = 0; i < 500 && !abandoned; ++i) co_await sleep_ms(10);
    EXPECT_TRUE(abandoned);
    (void)co_await s->first.write_all(data);
    (void)co_await s->first.finish();
    (void)co_await s->second.read_to_end(1024);
    // The server finishes its sending side only after storing `got`, and the client has just read
    // up to that end. This makes it the point where `got` is complete.
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(same_bytes(got, data));
    co_await a.close();
    co_await b.close();
  });
  loop.settle();
}

// A NAT between a client and its server: the client sends to `outside`, and each datagram goes
// on to the server from the inside socket of the moment, whose answers go back. `remap` takes a
// new inside socket, on a new port, as a NAT does when its mapping has timed out.
struct Nat : std::enable_shared_from_this<Nat> {
  using udp = asio::ip::udp;
  // The one address the client ever sees; it stays the same across every remap.
  udp::socket outside;
  std::shared_ptr<udp::socket> inside;
  // `client` is the sender of the latest datagram, so this relay serves one client at a time. It
  // is set before any answer can come back, because the server hears only what was forwarded from
  // that client.
  udp::endpoint server, client;

  Nat(asio::any_io_executor ex, udp::endpoint to)
      : outside(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), server(to) {
    // Asks for 4 MiB so that a burst is less likely to be dropped here, which would add losses the
    // tests are not about. The system may grant less.
    outside.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  }

  // Combines the server's id with the relay's port: the client authenticates the real server while
  // sending its datagrams here.
  EndpointAddress address_for(const EndpointId& id) {
    auto local = outside.local_endpoint();
    return EndpointAddress{id, {netmon::SocketAddr{*netmon::IpAddr::parse("127.0.0.1"), local.port(), 0, 0}}};
  }
  // The first remap creates the inside socket, which `out` dereferences without a check, so it has
  // to come before the spawn. Both steps use shared_from_this, so the object must already be owned
  // by a shared_ptr and the constructor cannot do this.
  void start() {
    remap();
    asio::co_spawn(outside.get_executor(), out(shared_from_this()), ignore_end);
  }
  void remap() {
    auto old = inside;
    // The new socket is bound while the old one is still open. Two open sockets cannot be given
    // the same port here, so the port is sure to change.
    inside = std::make_shared<udp::socket>(outside.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    inside->set_option(asio::socket_base::receive_buffer_size(4 << 20));
    asio::co_spawn(outside.get_executor(), in(shared_from_this(), inside), ignore_end);
    if (old) old->close();  // answers to the old port are lost from here
  }
  // Closing the sockets makes the pending receives fail, which ends the tasks. Each of them holds
  // a reference to this object, so without the stop they would keep it alive.
  void stop() {
    outside.close();
    if (inside) inside->close();
  }
  static Task<void> out(std::shared_ptr<Nat> self) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      // With as_tuple an error comes back as a code instead of an exception, so a closed socket
      // ends the loop quietly.
      auto [ec, n] = co_await self->outside.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      self->client = from;
      // Keeps its own reference across the send: a remap while this is suspended replaces `inside`
      // and would otherwise destroy the socket in use.
      auto to = self->inside;
      (void)co_await to->async_send_to(asio::buffer(buf.data(), n), self->server, asio::as_tuple(asio::use_awaitable));
    }
  }
  // Bound to the inside socket it was started with, not to the current one. After a remap the old
  // task fails on its closed socket and ends, while a new one reads from the new socket.
  static Task<void> in(std::shared_ptr<Nat> self, std::shared_ptr<udp::socket> from_server) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await from_server->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)co_await self->outside.async_send_to(asio::buffer(buf.data(), n), self->client, asio::as_tuple(asio::use_awaitable));
    }
  }
};

// The client is not told of the change: its own socket and the address it sends to stay as they
// were. Only the source port the server sees is different, so the server alone has to notice and
// move.
TEST(EndpointTest, TheServerFollowsItsClientToANewAddressMidTransfer) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    TransportSettings brief;
    brief.max_idle_timeout = 5000ms;  // a server that stays on the old address stalls the transfer
    Endpoint b = co_await bind_or_throw(on("127.0.0.1").transport_config(brief));
    Endpoint a = co_await bind_or_throw(on("127.0.0.1").transport_config(brief));
    auto ex = co_await asio::this_coro::executor;
    auto server = b.bound_sockets().at(0);
    auto nat = std::make_shared<Nat>(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    nat->start();
    Echo echo;
    asio::co_spawn(ex, serve_one(b, echo), ignore_end);
    auto c = co_await a.connect(nat->address_for(b.id()), kAlpn);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    if (!c) co_return;
    auto s = co_await c->open_bi();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    // 262144 bytes, half of them written before the remap and half after it, so the stream has to
    // continue across the change.
    auto data = random_data(1 << 18);
    auto half = std::span(data).first(data.size() / 2);
    auto rest = std::span(data).subspan(data.size() / 2);
    EXPECT_TRUE(co_await s->first.write_all(half));
    // A handshake is not followed to a new path: the server's side is done first.
    for (int i = 0; i < 500 && !echo.connection; ++i) co_await sleep_ms(10);
    co_await sleep_ms(50);
    auto first_port = nat->inside->local_endpoint().port();
    nat->remap();
    EXPECT_NE(nat->inside->local_endpoint().port(), first_port);
    EXPECT_TRUE(co_await s->first.write_all(rest));
    EXPECT_TRUE(co_await s->first.finish());
    auto back = co_await s->second.read_to_end(64 << 20);
    EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().to_string());
    if (back) {
      EXPECT_TRUE(same_bytes(*back, data));
    }
    EXPECT_TRUE(echo.connection.has_value()) << echo.error;
    if (echo.connection) {
      // The intact echo shows that the data got through; this shows that the server's idea of its
      // peer has moved to the new inside port.
      EXPECT_EQ(internal::quic_of(*echo.connection).remote_address().port, nat->inside->local_endpoint().port());
    }
    co_await a.close();
    co_await b.close();
    // Stopped last, because the closing endpoints still exchange their final packets through the
    // relay.
    nat->stop();
  });
  loop.settle();
}

// Unlike the test with the NAT, the client's own sockets are replaced here, with no relay between
// the two endpoints.
TEST(EndpointTest, AClientRebindingToANewPortMidTransferKeepsItsConnection) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    TransportSettings brief;
    brief.max_idle_timeout = 5000ms;  // a server left on the old port stalls the transfer
    Endpoint b = co_await bind_or_throw(on("127.0.0.1").transport_config(brief));
    Endpoint a = co_await bind_or_throw(on("127.0.0.1").transport_config(brief));
    auto ex = co_await asio::this_coro::executor;
    Echo echo;
    asio::co_spawn(ex, serve_one(b, echo), ignore_end);
    auto c = co_await a.connect(address_of(b), kAlpn);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    if (!c) co_return;
    // The client's path is the one direct path, selected.
    auto paths = c->paths().current();
    EXPECT_EQ(paths.paths.size(), 1u);
    EXPECT_NE(paths.selected_path(), nullptr);
    if (paths.selected_path()) {
      EXPECT_TRUE(paths.selected_path()->is_ip());
    }
    auto s = co_await c->open_bi();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    auto data = random_data(1 << 20);
    auto half = std::span(data).first(data.size() / 2);
    auto rest = std::span(data).subspan(data.size() / 2);
    EXPECT_TRUE(co_await s->first.write_all(half));
    for (int i = 0; i < 500 && !echo.connection; ++i) co_await sleep_ms(10);
    co_await sleep_ms(50);
    // Read before and after the rebind, since the ports are chosen by the system and nothing else
    // tells that they changed.
    auto before = a.bound_sockets().at(0).port;
    auto rebound = internal::rebind_on_new_ports(a);
    EXPECT_TRUE(rebound.has_value()) << (rebound ? "" : rebound.error());
    auto after = a.bound_sockets().at(0).port;
    EXPECT_NE(after, before);
    EXPECT_TRUE(co_await s->first.write_all(rest));
    EXPECT_TRUE(co_await s->first.finish());
    auto back = co_await s->second.read_to_end(64 << 20);
    EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().to_string());
    if (back) {
      EXPECT_TRUE(same_bytes(*back, data));
    }
    EXPECT_TRUE(echo.connection.has_value()) << echo.error;
    if (echo.connection) {
      EXPECT_EQ(internal::quic_of(*echo.connection).remote_address().port, after);
      // The server must carry on with the same connection; a client that reconnected would have
      // left this one closed.
      EXPECT_FALSE(echo.connection->close_reason().has_value());
    }
    co_await a.close();
    co_await b.close();
  });
  loop.settle();
}

TEST(EndpointTest, ShortIdleTimeoutEndsTheConnectionAsTimedOut) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    Endpoint b = co_await bound("127.0.0.1");
    Endpoint a = co_await bound("127.0.0.1");
    Echo echo;
    asio::co_spawn(co_await asio::this_coro::executor, serve_one(b, echo), ignore_end);
    auto settings = std::make_shared<TransportSettings>();
    // Given only to this dial; both endpoints keep their own settings. QUIC uses the smaller of
    // the two sides' idle times, so 300 ms holds for the connection whatever larger value the
    // server offers.
    settings->max_idle_timeout = 300ms;
    ConnectOptions options{settings, {}};
    auto connecting = co_await a.connect_with_options(address_of(b), kAlpn, std::move(options));
    EXPECT_TRUE(connecting.has_value());
    if (!connecting) co_return;
    // connect_with_options returns while the handshake is still in progress, and finish waits for
    // it, so a handshake error appears here and not above.
    auto c = co_await connecting->finish();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    if (!c) co_return;
    auto started = std::chrono::steady_clock::now();
    auto reason = co_await c->closed();
    EXPECT_EQ(reason.kind, quic::CloseReason::Kind::kTimedOut);
    EXPECT_EQ(reason.to_string(), "timed out");
    // A loose upper bound for a loaded machine; the close itself is due after about 300 ms without
    // traffic.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    co_await a.close();
    co_await b.close();
  });
  loop.settle();
}

// A close whose caller stops waiting while the connections drain: the endpoint still ends
// closed, its sockets released, and a later close returns.
TEST(EndpointTest, ACloseGivenUpWhileConnectionsDrainStillClosesTheEndpoint) {
  using namespace asio::experimental::awaitable_operators;
  Loop loop;
  loop.run([&]() -> Task<void> {
    Endpoint b = co_await bound("127.0.0.1");
    Endpoint a = co_await bound("127.0.0.1");
    Echo echo;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve_one(b, echo), ignore_end);
    auto c = co_await a.connect(address_of(b), kAlpn);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    if (!c) co_return;
    auto data = random_data(1000);
    EXPECT_EQ(co_await echo_through(*c, data), data);
    // Copied before the close so that the port is still known when it is bound again below.
    auto sockets = a.bound_sockets();
    asio::steady_timer give_up(ex, 1ms);
    // After 1 ms the timer wins and the waiting close is cancelled. The endpoint then has to
    // finish closing with nobody waiting for it, which the poll below observes.
    auto first = co_await (a.close() || give_up.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the close was still waiting for the draining
    for (int i = 0; i < 500 && !a.is_closed(); ++i) co_await sleep_ms(10);
    EXPECT_TRUE(a.is_closed());
    co_await a.close();
    // Its port is free again.
    IpConfig same_port{*netmon::IpAddr::parse("127.0.0.1"), 0, sockets.at(0).port, 0, true, false};
    // Asks for the very port A had, so the bind can succeed only if the given-up close really
    // released the socket. No connection is made, so no ALPN is set.
    Builder again = Builder().default_crypto_provider().transports({same_port});
    auto rebound = co_await Endpoint::bind(std::move(again));
    EXPECT_TRUE(rebound.has_value()) << (rebound ? "" : rebound.error().alternate());
    if (rebound) co_await rebound->close();
    co_await b.close();
  });
  loop.settle();
}

// The log written while `body` runs on a loop of its own.
template <class F>
std::string logged_during(F body) {
  // The process id keeps test processes running side by side from writing to the same file.
  auto file = std::filesystem::temp_directory_path() / ("yw_endpoint_" + std::to_string(::getpid()) + ".log");
  if (!log::init_file(file, 1 << 20, 1)) {
    ADD_FAILURE() << "no log file";
    return "";
  }
  // The log setting is shared by the whole process, so the body has to let its endpoints' tasks
  // end before it returns. Lines written later would be missed.
  body();
  // Moves the log away from the file before it is read and removed.
  log::init_discard();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(file);
  return text.str();
}

// A close whose last steps throw: the close still returns, the endpoint closed, the failure in
// the log.
TEST(EndpointTest, ACloseWhoseLastStepsFailStillReturnsClosed) {
  std::string all = logged_during([] {
    Loop loop;
    loop.run([&]() -> Task<void> {
      Endpoint a = co_await bound("127.0.0.1");
      // Throws from a step inside the close. The exception must not come out of the co_await
      // below, where it would end the body and fail the test.
      internal::Access::before_release(a, [] { throw std::runtime_error("release refused"); });
      co_await a.close();
      EXPECT_TRUE(a.is_closed());
      co_await a.close();  // returns at once
    }, 10s);
    loop.settle();
  });
  EXPECT_NE(all.find("release refused"), std::string::npos) << all;
}

TEST(EndpointTest, DroppingWithoutCloseLogsTheErrorOnceAndCloseIsQuiet) {
  std::string all = logged_during([] {
    Loop loop;
    loop.run([&]() -> Task<void> {
      {
        // Destroyed in reverse order at the end of the block: the copy goes first and must stay
        // silent, then this last handle logs the line.
        Endpoint dropped = co_await bound("127.0.0.1");
        Endpoint copy = dropped;  // a second handle: only the last one counts
        EXPECT_FALSE(copy.is_closed());
      }
      Endpoint closed = co_await bound("127.0.0.1");
      co_await closed.close();
      co_await closed.close();  // returns at once
    });
    loop.settle();
  });
  std::string line = "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.";
  auto first = all.find(line);
  EXPECT_NE(first, std::string::npos) << all;
  // The search resumes one character after the first match. If there was none, npos + 1 wraps to 0
  // and the whole text is searched again without a match, so only the check above fails.
  EXPECT_EQ(all.find(line, first + 1), std::string::npos) << all;
}

}  // namespace
}  // namespace yw::peer

namespace yw::peer {
namespace {

TEST(EndpointTest, ASecondConnectionResumesWithTheTicketOfTheFirst) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    Endpoint b = co_await bound("127.0.0.1");
    Endpoint a = co_await bound("127.0.0.1");
    // Accepts in a loop, since this test needs two connections where serve_one would stop after
    // the first.
    auto serve = [&]() -> Task<void> {
      for (;;) {
        auto incoming = co_await b.accept();
        if (!incoming) co_return;
        auto connecting = incoming->accept();
        if (!connecting) co_return;
        auto c = co_await connecting->finish();
        if (c) {
          EXPECT_EQ(c->remote_id(), a.id());
          // Echoes in a task of its own so that the loop is free to accept the second connection
          // while the first stays open.
          asio::co_spawn(co_await asio::this_coro::executor, echo_streams(*c), ignore_end);
        }
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, serve(), ignore_end);
    auto first = co_await a.connect(address_of(b), kAlpn);
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().alternate());
    if (!first) co_return;
    EXPECT_FALSE(internal::quic_of(*first).tls()->resumed());
    auto data = random_data(1000);
    // In TLS 1.3 a ticket is sent after the handshake, so a second dial straight after connect
    // might find none. The round trip gives it time to arrive.
    EXPECT_EQ(co_await echo_through(*first, data), data);  // the ticket has arrived by now
    auto second = co_await a.connect(address_of(b), kAlpn);
    EXPECT_TRUE(second.has_value()) << (second ? "" : second.error().alternate());
    if (!second) co_return;
    EXPECT_TRUE(internal::quic_of(*second).tls()->resumed());
    // A resumed TLS 1.3 handshake carries no certificate, so the peer's id has to come from what
    // was kept of the first one. The server task makes the same check for A.
    EXPECT_EQ(second->remote_id(), b.id());
    EXPECT_EQ(co_await echo_through(*second, data), data);
    co_await a.close();
    co_await b.close();
  });
  loop.settle();
}

}  // namespace
}  // namespace yw::peer

namespace yw::peer {
namespace {

// Rejects every connection after its handshake with code 7 and reason "r"; counts dials.
struct RejectAfterHandshake final : EndpointHooks {
  int before = 0, after = 0;
  Task<bool> before_connect(const EndpointAddress&, std::string_view) override {
    ++before;
    // Lets the dial go on, so that the rejection comes only once the handshake is complete.
    co_return true;
  }
  Task<AfterHandshakeOutcome> after_handshake(const Connection&) override {
    ++after;
    // The false rejects the connection; the code and the reason are what the peer is to be shown.
    co_return AfterHandshakeOutcome{false, 7, "r"};
  }
};

TEST(EndpointTest, AnAfterHandshakeRejectionReachesThePeerWithItsCode) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    Endpoint b = co_await bound("127.0.0.1");
    auto first = std::make_shared<RejectAfterHandshake>();
    auto second = std::make_shared<RejectAfterHandshake>();
    IpConfig ip{*netmon::IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false};
    // Two hooks in a fixed order, so that the counters can show which of them were asked.
    Builder builder = Builder().default_crypto_provider().transports({ip}).alpns({kAlpn}).hooks(EndpointHooksList{{first, second}});
    auto bound_a = co_await Endpoint::bind(std::move(builder));
    EXPECT_TRUE(bound_a.has_value());
    if (!bound_a) co_return;
    Endpoint a = std::move(*bound_a);
    // B records how its side of the connection ended.
    std::string seen;
    auto serve = [&]() -> Task<void> {
      auto c = co_await accept_one(b);
      if (!c) {
        seen = c.error();
        co_return;
      }
      auto reason = co_await c->closed();
      seen = reason.to_string();
    };
    asio::co_spawn(co_await asio::this_coro::executor, serve(), ignore_end);
    auto c = co_await a.connect(address_of(b), kAlpn);
    EXPECT_EQ(c ? "" : c.error().to_string(), "Connection was rejected locally");
    EXPECT_EQ(first->before, 1);
    EXPECT_EQ(second->before, 1);
    EXPECT_EQ(first->after, 1);
    EXPECT_EQ(second->after, 0);  // the first rejection ends the asking
    // The server learns of the rejection only when the close arrives, after the client's connect
    // has already failed. This waits for it for about 3 s.
    for (int i = 0; i < 300 && seen.empty(); ++i) co_await sleep_ms(10);
    EXPECT_EQ(seen, "closed by peer: r (code 7)");
    co_await a.close();
    co_await b.close();
  });
  loop.settle();
}

TEST(EndpointTest, NewAlpnsApplyToConnectionsAcceptedAfterwards) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    Endpoint b = co_await bound("127.0.0.1");
    Endpoint a = co_await bound("127.0.0.1");
    // Replaces the list given at the bind, so B no longer accepts the protocol that A dials with.
    b.set_alpns({"other/1"});
    auto serve = [&]() -> Task<void> {
      for (;;) {
        auto incoming = co_await b.accept();
        if (!incoming) co_return;
        auto connecting = incoming->accept();
        if (!connecting) continue;
        auto c = co_await connecting->finish();
        // The refused dial ends in a failed finish. The loop must go on from there, as the same
        // task serves the dial that succeeds.
        if (c) asio::co_spawn(co_await asio::this_coro::executor, echo_streams(*c), ignore_end);
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, serve(), ignore_end);
    auto refused = co_await a.connect(address_of(b), kAlpn);
    EXPECT_FALSE(refused.has_value());
    b.set_alpns({"other/1", kAlpn});
    auto c = co_await a.connect(address_of(b), kAlpn);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    if (c) {
      EXPECT_EQ(c->alpn(), kAlpn);
    }
    co_await a.close();
    co_await b.close();
    b.set_alpns({kAlpn});  // closed: only the warning
  });
  loop.settle();
}

// As in the service: one context run by several threads, every coroutine on a strand.
TEST(EndpointTest, EightConnectionsAtOnceOnAPoolOfFourThreadsEchoIntact) {
  asio::io_context io;
  // Keeps run() from returning while nothing is queued; the threads start before the first
  // coroutine is spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&io] { io.run(); });
  constexpr int kConnections = 8;
  auto body = [&]() -> Task<int> {
    Endpoint b = co_await bound("127.0.0.1");
    Endpoint a = co_await bound("127.0.0.1");
    // Has no captures and takes the endpoint as a parameter, which is copied into the coroutine,
    // so the task does not depend on the lambda or on the caller's variables.
    auto serve = [](Endpoint b) -> Task<void> {
      for (;;) {
        auto incoming = co_await b.accept();
        if (!incoming) co_return;
        auto connecting = incoming->accept();
        if (!connecting) continue;
        // The handshake is finished in the new task and not in the loop, so a slow one does not
        // hold up the other seven.
        asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                       [](Connecting c) -> Task<void> {
                         auto conn = co_await c.finish();
                         if (conn) co_await echo_streams(*conn);
                       }(std::move(*connecting)),
                       ignore_end);
      }
    };
    asio::co_spawn(asio::make_strand(io), serve(b), ignore_end);
    auto one = [](Endpoint a, EndpointAddress to, int n) -> Task<bool> {
      auto c = co_await a.connect(to, kAlpn);
      if (!c) co_return false;
      // Each connection sends a different length: 1048576 bytes for n = 0 and 1077269 for n = 7.
      // The generator repeats the same bytes, so the length is what would reveal an echo from the
      // wrong connection.
      auto data = random_data((1 << 20) + static_cast<std::size_t>(n) * 4099);
      auto back = co_await echo_through(*c, data);
      c->close(0, "");
      co_return back == data;
    };
    std::vector<std::future<bool>> all;
    for (int i = 0; i < kConnections; ++i)
      all.push_back(asio::co_spawn(asio::make_strand(io), one(a, address_of(b), i), asio::use_future));
    // The futures are polled with a sleep between the looks. A blocking wait would hold one of the
    // four pool threads that the transfers themselves need.
    int intact = 0;
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_ms(5);
      intact += f.get() ? 1 : 0;
    }
    co_await a.close();
    co_await b.close();
    co_return intact;
  };
  auto future = asio::co_spawn(asio::make_strand(io), body(), asio::use_future);
  // This runs in the test function itself, which is no coroutine, so an ASSERT may be used.
  // Waiting can block too, as the pool does the work.
  ASSERT_EQ(future.wait_for(120s), std::future_status::ready) << "timed out";
  EXPECT_EQ(future.get(), kConnections);
  // The closed endpoints' tasks end before the threads stop.
  std::this_thread::sleep_for(200ms);
  work.reset();
  // Makes the four run() calls return even if handlers are still queued. Clearing the pool then
  // joins the threads, which must be done before the context they use is destroyed.
  io.stop();
  pool.clear();
}

}  // namespace
}  // namespace yw::peer

/*
 * Exercises a Router end to end between two loopback endpoints. Each test body is a coroutine that
 * RouterLoop drives on its own io_context: it binds a server and a client, spawns the router on
 * the same executor and dials the server by protocol name. TagHandler puts its tag in front of
 * what it echoes, so the text that ask returns shows which handler was chosen, while its counters
 * show what is running or was shut down. Tests that look at the finished log first call settle, so
 * that tasks outliving the body can still write to it.
 */
#include "peer/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include "core/test_log.hpp"
#include "peer/internal/testing.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
const std::string kPhone = "yarrowells/1";
const std::string kShare = "yarrowells-share/1";
using test::address_of;
using test::bind_or_throw;
using test::sleep_ms;

// Nothing on this context advances except inside run or settle: a task left over when run returns
// stands still until settle is called.
struct RouterLoop {
  asio::io_context io;
  // Starts body as a coroutine and runs handlers one at a time, waiting at most 10 ms for each,
  // until the result is ready or the limit has passed. The closure is taken by value because a
  // coroutine lambda reaches its captures through the closure object, which has to live until the
  // coroutine ends. An exception thrown in the body comes out of get().
  template <class F>
  auto run(F body, std::chrono::milliseconds limit = 60s) {
    auto future = asio::co_spawn(io, body(), asio::use_future);
    auto until = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until)
      io.run_one_for(10ms);
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "timed out";
    return future.get();
  }
  // Gives leftover tasks 300 ms to unwind and write their last log lines. Call it after run and
  // before reading the captured log.
  void settle() {
    auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  }
};

// Kept out of the coroutine: g++ 12 rejects the braced list inside one.
Builder loopback_builder() {
  IpConfig c{*netmon::IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false};
  return Builder().default_crypto_provider().transports({c});
}

Task<Endpoint> bound_endpoint() { co_return co_await bind_or_throw(loopback_builder()); }

// Answers each stream with its tag and the bytes it got, until the peer closes; counts how
// many of its connections are being handled at once.
struct TagHandler final : AlpnHandler {
  std::string tag;
  bool throws = false;
  // Plain ints are enough: the tests spawn the router on the RouterLoop's context, which is driven
  // from the test's own thread. The active counts cover connections, not streams.
  int active = 0, max_active = 0, shutdowns = 0;
  // Set on several handlers to count their connections together. Both pointers go together: handle
  // checks only shared_active before it writes through shared_max.
  int* shared_active = nullptr;
  int* shared_max = nullptr;
  explicit TagHandler(std::string t) : tag(std::move(t)) {}

  std::string debug() const override { return "TagHandler(" + tag + ")"; }
  Task<std::expected<void, AcceptError>> handle(Connection c) override {
    // Thrown before anything is counted and before leave exists, so the counters stay balanced.
    if (throws) throw std::runtime_error("boom in " + tag);
    ++active;
    max_active = std::max(max_active, active);
    // The increment happens inside the comparison, so the peak includes this connection: with
    // phone already in and share entering, the count goes from 1 to 2 and the peak becomes 2.
    if (shared_active) *shared_max = std::max(*shared_max, ++*shared_active);
    // Also counts down when the task is aborted and this frame unwinds.
    struct Leave {
      TagHandler& h;
      ~Leave() {
        --h.active;
        if (h.shared_active) --*h.shared_active;
      }
    } leave{*this};
    // Streams are served one after another. A failed accept is the usual way out, since the peer
    // has closed the connection, and is therefore reported as success below.
    for (;;) {
      auto s = co_await c.accept_bi();
      if (!s) break;
      // Returns only when the peer has finished its sending side, so no reply leaves before that.
      // The argument caps a request at 65536 bytes; a failed read ends the whole connection's
      // loop, not just this stream.
      auto data = co_await s->second.read_to_end(1 << 16);
      if (!data) break;
      std::string reply = tag + ":" + std::string(data->begin(), data->end());
      (void)co_await s->first.write_all(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
      (void)co_await s->first.finish();
    }
    co_return std::expected<void, AcceptError>{};
  }
  Task<void> shutdown() override {
    ++shutdowns;
    co_return;
  }
};

// Sends text on a new stream and returns the whole reply. The sending side is finished before the
// read because TagHandler answers only after reading to the end; without that, both sides would
// wait for each other. Failures come back as text, so the caller's EXPECT_EQ prints the cause.
Task<std::string> ask(const Connection& c, std::string text) {
  auto s = co_await c.open_bi();
  if (!s) co_return "open failed: " + s.error().to_string();
  (void)co_await s->first.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  (void)co_await s->first.finish();
  auto back = co_await s->second.read_to_end(1 << 16);
  if (!back) co_return "read failed: " + back.error().to_string();
  co_return std::string(back->begin(), back->end());
}

TEST(RouterTest, EachProtocolReachesItsOwnHandlerAtTheSameTimeAndOthersAreTurnedAway) {
  // Installed ahead of the loop so that it also catches what the router's tasks write during
  // settle.
  yw::testing::CapturedLog capture("yw_peer=trace");
  RouterLoop loop;
  loop.run([&]() -> Task<void> {
    Endpoint server = co_await bound_endpoint();
    Endpoint client = co_await bound_endpoint();
    auto phone = std::make_shared<TagHandler>("phone");
    auto share = std::make_shared<TagHandler>("share");
    // The handlers keep raw pointers to these locals, which therefore have to outlive the
    // connection tasks.
    int active = 0, max_active = 0;
    phone->shared_active = share->shared_active = &active;
    phone->shared_max = share->shared_max = &max_active;
    RouterBuilder builder(server);
    builder.register_alpn(kPhone, phone).register_alpn(kShare, share);
    Router router = Router::spawn(co_await asio::this_coro::executor, std::move(builder));

    auto a = co_await client.connect(address_of(server), kPhone);
    auto b = co_await client.connect(address_of(server), kShare);
    EXPECT_TRUE(a && b);
    // The ASSERT macros contain a plain return, which a coroutine may not have, so the test uses
    // EXPECT and leaves by co_return.
    if (!a || !b) co_return;
    EXPECT_EQ(co_await ask(*a, "hi"), "phone:hi");
    EXPECT_EQ(co_await ask(*b, "hello"), "share:hello");
    // Holds because a and b are both still open: each handler sits in accept_bi waiting for a
    // further stream after its first answer.
    EXPECT_EQ(max_active, 2);  // both connections were in their handlers together

    // No handler is registered under this name, so the handshake itself has to fail.
    auto other = co_await client.connect(address_of(server), "other/1");
    EXPECT_FALSE(other.has_value());
    // Lets the server's side of the failed handshake end and be logged before the endpoint closes.
    co_await sleep_ms(100);

    co_await server.close();  // ends the router on its own
    // Polls for at most 100 x 20 ms = 2 s. Calling router.shutdown() here would fire the stop
    // signal and hide whether closing the endpoint is enough.
    for (int i = 0; i < 100 && !router.is_shutdown(); ++i) co_await sleep_ms(20);
    EXPECT_TRUE(router.is_shutdown());
    EXPECT_EQ(phone->shutdowns, 1);
    EXPECT_EQ(share->shutdowns, 1);
    co_await client.close();
  });
  loop.settle();
  std::string text = capture.text();
  EXPECT_NE(text.find("Ignoring connection: invalid handshake: "), std::string::npos) << text;
  EXPECT_EQ(text.find("Task panicked"), std::string::npos);
  EXPECT_NE(text.find("Task finished"), std::string::npos);
}

// Failed connections by the dozen: the first few are written whole, the rest only counted,
// and the count reaches the log by the router's end.
TEST(RouterTest, ManyFailedConnectionsAreCountedInsteadOfEachWritten) {
  yw::testing::CapturedLog capture("yw_peer=trace");
  RouterLoop loop;
  loop.run([&]() -> Task<void> {
    Endpoint server = co_await bound_endpoint();
    Endpoint client = co_await bound_endpoint();
    RouterBuilder builder(server);
    builder.register_alpn(kPhone, std::make_shared<TagHandler>("phone"));
    Router router = Router::spawn(co_await asio::this_coro::executor, std::move(builder));
    for (int i = 0; i < 30; ++i) {
      auto other = co_await client.connect(address_of(server), "other/1");
      EXPECT_FALSE(other.has_value());
    }
    co_await sleep_ms(200);
    // The interval is still the default 10 s, so it is the router's end that brings out the
    // remaining count. The exact figure of 20 below relies on all 30 attempts failing within one
    // interval.
    co_await router.shutdown();
    co_await client.close();
  });
  loop.settle();
  std::string text = capture.text();
  std::size_t whole = 0;
  // The colon and space at the end of the search text pick out lines written whole; the summary
  // has "invalid handshake (20)" instead and is not counted. Of 30 failures, 10 are whole and 20
  // summed up.
  for (auto at = text.find("Ignoring connection: invalid handshake: "); at != std::string::npos;
       at = text.find("Ignoring connection: invalid handshake: ", at + 1))
    ++whole;
  EXPECT_EQ(whole, 10u) << text;
  EXPECT_NE(text.find("Ignored 20 more failed incoming connections in "), std::string::npos) << text;
  EXPECT_NE(text.find("Ignoring connection: invalid handshake (20)"), std::string::npos) << text;
}

// The last interval of a flood is summed up when the interval ends, with no later attempt
// and the router still running: every failure is in the log, whole or counted.
TEST(RouterTest, TheCountOfFailedConnectionsIsWrittenWhenItsIntervalEnds) {
  yw::testing::CapturedLog capture("yw_peer=trace");
  RouterLoop loop;
  constexpr int kFailures = 30;
  // Adds up the failures the log accounts for in either form: 10 whole lines and one "Ignored 20
  // more" give 30. Summaries are added together, so it does not matter over how many intervals the
  // failures were spread.
  auto accounted = [&] {
    std::string text = capture.text();
    int whole = 0, counted = 0;
    for (auto at = text.find("Ignoring connection: invalid handshake: "); at != std::string::npos;
         at = text.find("Ignoring connection: invalid handshake: ", at + 1))
      ++whole;
    const std::string summary = "Ignored ";
    // atoi reads the digits right after "Ignored " and stops at the following space. Lines
    // starting with "Ignoring" do not match.
    for (auto at = text.find(summary); at != std::string::npos; at = text.find(summary, at + 1))
      counted += std::atoi(text.c_str() + at + summary.size());
    return whole + counted;
  };
  loop.run([&]() -> Task<void> {
    Endpoint server = co_await bound_endpoint();
    Endpoint client = co_await bound_endpoint();
    RouterBuilder builder(server);
    // Short enough for an interval to end well inside the 20 s wait below.
    builder.register_alpn(kPhone, std::make_shared<TagHandler>("phone")).failure_summary_interval(1s);
    Router router = Router::spawn(co_await asio::this_coro::executor, std::move(builder));
    for (int i = 0; i < kFailures; ++i) EXPECT_FALSE((co_await client.connect(address_of(server), "other/1")).has_value());
    // Must come before shutdown, which would write the count itself and so prove nothing about the
    // interval.
    EXPECT_TRUE(co_await test::eventually([&] { return accounted() == kFailures; }, 20s)) << accounted() << " accounted";
    co_await router.shutdown();
    co_await client.close();
  });
}

TEST(RouterTest, RegisteringANameTwiceKeepsTheLaterHandler) {
  RouterLoop loop;
  loop.run([&]() -> Task<void> {
    Endpoint server = co_await bound_endpoint();
    Endpoint client = co_await bound_endpoint();
    RouterBuilder builder(server);
    builder.register_alpn(kPhone, std::make_shared<TagHandler>("first"))
        .register_alpn(kPhone, std::make_shared<TagHandler>("second"));
    // The list of names keeps both entries, while the handler map has one entry per name, now
    // holding the second handler.
    EXPECT_EQ(builder.alpns(), (std::vector<std::string>{kPhone, kPhone}));
    Router router = Router::spawn(co_await asio::this_coro::executor, std::move(builder));
    auto c = co_await client.connect(address_of(server), kPhone);
    EXPECT_TRUE(c.has_value());
    if (c) {
      EXPECT_EQ(co_await ask(*c, "x"), "second:x");
    }
    co_await client.close();
    co_await router.shutdown();
    // A router stopped through shutdown has closed its endpoint as well, unlike one whose last
    // handle is merely dropped.
    EXPECT_TRUE(server.is_closed());
  });
  loop.settle();
}

TEST(RouterTest, AHandlerThatThrowsStopsTheRouterAndTheEndpointClosesWithCodeZero) {
  yw::testing::CapturedLog capture("yw_peer=trace");
  RouterLoop loop;
  loop.run([&]() -> Task<void> {
    Endpoint server = co_await bound_endpoint();
    Endpoint client = co_await bound_endpoint();
    auto phone = std::make_shared<TagHandler>("phone");
    auto share = std::make_shared<TagHandler>("share");
    share->throws = true;
    RouterBuilder builder(server);
    builder.register_alpn(kPhone, phone).register_alpn(kShare, share);
    Router router = Router::spawn(co_await asio::this_coro::executor, std::move(builder));

    // This healthy connection is the witness: its handler does nothing wrong, so the reason it is
    // closed with shows how the router took the endpoint down after the other handler threw.
    auto held = co_await client.connect(address_of(server), kPhone);
    EXPECT_TRUE(held.has_value());
    if (!held) co_return;
    EXPECT_EQ(co_await ask(*held, "a"), "phone:a");
    (void)co_await client.connect(address_of(server), kShare);

    auto reason = co_await held->closed();
    EXPECT_EQ(reason.kind, quic::CloseReason::Kind::kApplicationClosed) << reason.to_string();
    EXPECT_EQ(reason.code, 0u);
    // The router is already stopping on its own. This waits for its end, and the counts of 1 below
    // show that asking again does not shut the handlers down twice.
    co_await router.shutdown();
    EXPECT_TRUE(server.is_closed());
    EXPECT_EQ(phone->shutdowns, 1);
    EXPECT_EQ(share->shutdowns, 1);
    co_await client.close();
  });
  loop.settle();
  std::string text = capture.text();
  EXPECT_NE(text.find("Task panicked: "), std::string::npos) << text;
  EXPECT_NE(text.find("boom in share"), std::string::npos);
  EXPECT_NE(text.find("Shutting down remaining tasks"), std::string::npos);
}

TEST(RouterTest, FilterDecisionsAreCarriedOut) {
  struct Case {
    const char* name;
    bool retry_validated_too;  // Retry even once the address is validated
    IncomingDecision first;
    bool connects;
    std::uint64_t retries, refused;
  };
  // In "retry then accept" the filter first answers kRetry, the client returns with a validated
  // address and is accepted: retries 1, refused 0. With retry_validated_too the second answer is
  // kRetry again, which is turned into a refusal: retries 1, refused 1.
  const Case cases[] = {
      {"accept", false, IncomingDecision::kAccept, true, 0, 0},
      {"retry then accept", false, IncomingDecision::kRetry, true, 1, 0},
      {"retry a validated address is refused", true, IncomingDecision::kRetry, false, 1, 1},
      {"refuse", false, IncomingDecision::kRefuse, false, 0, 1},
      {"ignore", false, IncomingDecision::kIgnore, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    yw::testing::CapturedLog capture("yw_peer=trace");
    RouterLoop loop;
    loop.run([&]() -> Task<void> {
      Endpoint server = co_await bound_endpoint();
      Endpoint client = co_await bound_endpoint();
      auto phone = std::make_shared<TagHandler>("phone");
      RouterBuilder builder(server);
      builder.register_alpn(kPhone, phone).incoming_filter([&c](const Incoming& incoming) {
        // Called once more for the attempt that follows a retry, and the validated address is what
        // tells the two calls apart.
        if (incoming.remote_address_validated() && !c.retry_validated_too) return IncomingDecision::kAccept;
        return c.first;
      });
      Router router = Router::spawn(co_await asio::this_coro::executor, std::move(builder));
      auto settings = std::make_shared<TransportSettings>();
      // Bounds the ignored case, where nothing ever answers the client. The limits below are set
      // around it: at least 1400 ms means the timeout ran out, and under 1000 ms means an answer
      // came.
      settings->max_idle_timeout = 1500ms;
      auto started = std::chrono::steady_clock::now();
      ConnectOptions options{settings, {}};
      auto connecting = co_await client.connect_with_options(address_of(server), kPhone, std::move(options));
      EXPECT_TRUE(connecting.has_value());
      if (!connecting) co_return;
      auto connection = co_await connecting->finish();
      auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(connection.has_value(), c.connects) << (connection ? "" : connection.error().alternate());
      if (connection) {
        EXPECT_EQ(co_await ask(*connection, "f"), "phone:f");
      }
      // A refusal is an answer; ignoring leaves the client waiting for its idle timeout.
      if (c.first == IncomingDecision::kIgnore) {
        EXPECT_GE(took, 1400ms);
      } else {
        EXPECT_LT(took, 1000ms);
      }
      EXPECT_EQ(internal::quic_counters(server).retries, c.retries);
      EXPECT_EQ(internal::quic_counters(server).refused, c.refused);
      co_await client.close();
      co_await router.shutdown();
    });
    loop.settle();
    // The capture is made anew for each case, so a line from an earlier case cannot be found here.
    bool logged = capture.text().find("filter returned Retry for an already validated connection") != std::string::npos;
    EXPECT_EQ(logged, c.retry_validated_too);
  }
}

// Ends each connection a moment after it is handed over.
struct BriefHandler final : AlpnHandler {
  // Raised on entry, so it counts connections handed over, whether or not their tasks have ended.
  int handled = 0;
  std::string debug() const override { return "BriefHandler"; }
  Task<std::expected<void, AcceptError>> handle(Connection) override {
    ++handled;
    // Short enough for tasks to end while other dials are still arriving, which is the overlap the
    // next test needs.
    co_await sleep_ms(5);
    co_return std::expected<void, AcceptError>{};
  }
};

// Attempts keep arriving while connection tasks keep ending: each wakes the accept loop, and
// an attempt the endpoint has already handed out must not be dropped when a task's end wins.
TEST(RouterTest, AttemptsArrivingWhileTasksEndAreNeverDropped) {
  RouterLoop loop;
  loop.run([&]() -> Task<void> {
    Endpoint server = co_await bound_endpoint();
    Endpoint client = co_await bound_endpoint();
    auto brief = std::make_shared<BriefHandler>();
    RouterBuilder builder(server);
    builder.register_alpn(kPhone, brief);
    auto ex = co_await asio::this_coro::executor;
    Router router = Router::spawn(ex, std::move(builder));
    constexpr int kDials = 48;
    int done = 0;
    // Captures nothing and takes its arguments by value, so they live in the coroutine's own
    // frame; the closure and the loop's temporaries may be gone before a dial ends. Only the
    // counter is shared, through the pointer.
    auto dial = [](Endpoint from, EndpointAddress to, int* done) -> Task<void> {
      (void)co_await from.connect(std::move(to), kPhone);
      ++*done;
    };
    // All dials are started without waiting for any of them, so that attempts overlap.
    for (int i = 0; i < kDials; ++i) asio::co_spawn(ex, dial(client, address_of(server), &done), test::ignore_end);
    // A dial can end on the client before the server has handed its connection over: wait for
    // both; one that was dropped never arrives.
    for (int i = 0; i < 3000 && (done < kDials || brief->handled < kDials); ++i) co_await sleep_ms(10);
    EXPECT_EQ(done, kDials);
    EXPECT_EQ(brief->handled, kDials);
    // The endpoint's own count must agree that no attempt was ignored.
    EXPECT_EQ(internal::quic_counters(server).ignored, 0u);
    co_await client.close();
    co_await router.shutdown();
  });
  loop.settle();
}

TEST(RouterTest, NewAlpnsApplyToNewConnectionsOnly) {
  RouterLoop loop;
  loop.run([&]() -> Task<void> {
    Endpoint server = co_await bound_endpoint();
    Endpoint client = co_await bound_endpoint();
    RouterBuilder builder(server);
    builder.register_alpn(kPhone, std::make_shared<TagHandler>("phone"))
        .register_alpn(kShare, std::make_shared<TagHandler>("share"));
    Router router = Router::spawn(co_await asio::this_coro::executor, std::move(builder));
    auto before = co_await client.connect(address_of(server), kShare);
    EXPECT_TRUE(before.has_value());
    if (!before) co_return;
    // Changes the list on the endpoint alone; the router still holds its handler for kShare. The
    // open connection therefore goes on being served, and the later refusal comes from the
    // handshake.
    server.set_alpns({kPhone});
    EXPECT_EQ(co_await ask(*before, "still"), "share:still");
    auto after = co_await client.connect(address_of(server), kShare);
    EXPECT_FALSE(after.has_value());
    auto phone = co_await client.connect(address_of(server), kPhone);
    EXPECT_TRUE(phone.has_value());
    co_await client.close();
    co_await router.shutdown();
  });
  loop.settle();
}

TEST(RouterTest, DroppingTheLastHandleAbortsConnectionsWithoutLogging) {
  yw::testing::CapturedLog capture("yw_peer=trace");
  RouterLoop loop;
  loop.run([&]() -> Task<void> {
    Endpoint server = co_await bound_endpoint();
    Endpoint client = co_await bound_endpoint();
    auto phone = std::make_shared<TagHandler>("phone");
    {
      // The braces end the life of the only Router handle while phone, held outside, stays
      // available for the checks.
      RouterBuilder builder(server);
      builder.register_alpn(kPhone, phone);
      Router router = Router::spawn(co_await asio::this_coro::executor, std::move(builder));
      auto c = co_await client.connect(address_of(server), kPhone);
      EXPECT_TRUE(c.has_value());
      if (c) {
        EXPECT_EQ(co_await ask(*c, "x"), "phone:x");
      }
      // The handler is still waiting for another stream, so there is a running task for the drop
      // to abort.
      EXPECT_EQ(phone->active, 1);
    }
    // The aborted task unwinds on this same context, which needs turns to run it; Leave then
    // lowers the count.
    co_await sleep_ms(200);
    EXPECT_EQ(phone->active, 0);     // its task was aborted
    EXPECT_EQ(phone->shutdowns, 0);  // no shutdown sequence
    EXPECT_FALSE(server.is_closed());
    // The router left the endpoint open, so closing it falls to the test.
    co_await server.close();
    co_await client.close();
  });
  loop.settle();
  std::string text = capture.text();
  // Stricter than looking for errors: even at trace level, nothing at all may be written under
  // this target, including the ordinary line about a finished task.
  EXPECT_EQ(text.find("yw_peer::protocol"), std::string::npos) << text;
}

}  // namespace
}  // namespace yw::peer

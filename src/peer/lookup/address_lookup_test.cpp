/*
 * Tests the registry, the merged resolve and the address parser with fake services on a real
 * `io_context`. `FakeService` answers after a timer, so the delays given to `service` set the
 * order in which answers become ready, and `drain` turns a whole resolve into strings that a test
 * can compare. The publish test records what the services receive in vectors of its own, and the
 * last resolve test watches how long the context keeps running after a drop.
 */
#include "peer/lookup/address_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/test_log.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

EndpointId some_id() { return SecretKey::generate().public_key(); }

// A service that answers after `delay` with an item or a failure, or does not resolve at all.
struct FakeService final : AddressLookup {
  // A view that is also handed on in each `Item`, so it must point at text that lasts, such as a
  // literal.
  std::string_view provenance = "fake";
  std::chrono::milliseconds delay{0};
  bool resolves = true;
  bool fails = false;
  bool throws = false;  // a stream with a fault of its own
  // Owned by the test and must last as long as data is published; null records nothing.
  std::vector<EndpointData>* published = nullptr;

  std::string debug() const override { return "FakeService"; }
  void publish(const EndpointData& data) override {
    if (published) published->push_back(data);
  }
  std::unique_ptr<LookupStream> resolve(const EndpointId& id) override {
    if (!resolves) return nullptr;
    struct Stream final : LookupStream {
      // A copy of the service's settings, so the stream does not depend on the service staying
      // registered.
      FakeService copy;
      EndpointId id;
      bool done = false;
      Stream(FakeService s, EndpointId i) : copy(std::move(s)), id(i) {}
      Task<std::optional<LookupElement>> next() override {
        if (done) co_return std::nullopt;
        // Set before the wait: the stream gives one element, and a further call gives the end
        // mark.
        done = true;
        // Even a delay of 0 goes through the context, as a timer's wait never completes inside the
        // call that starts it.
        asio::steady_timer timer(co_await asio::this_coro::executor, copy.delay);
        co_await timer.async_wait(asio::use_awaitable);
        if (copy.throws) throw std::logic_error("the stream broke");
        if (copy.fails)
          co_return LookupElement(AddressLookupFailure(copy.provenance, AnyError(cause(ExternalError::io("it broke")))));
        co_return LookupElement(Item{EndpointInfo{id, {}}, copy.provenance, std::nullopt});
      }
    };
    return std::make_unique<Stream>(*this, id);
  }
};

std::unique_ptr<FakeService> service(std::string_view provenance, std::chrono::milliseconds delay, bool fails) {
  auto s = std::make_unique<FakeService>();
  s->provenance = provenance;
  s->delay = delay;
  s->fails = fails;
  return s;
}

// Every element of a resolve, as "item:<provenance>", "failure:<text>" or "error:<text>".
std::vector<std::string> drain(asio::io_context& io, ResolveStream stream) {
  // The stream is a parameter, not a capture, so the coroutine's own frame keeps it until the last
  // element is read.
  return test::run_within(io, 10s, [](ResolveStream s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto element = co_await s.next()) {
      if (auto* item = std::get_if<Item>(&*element)) out.push_back("item:" + std::string(item->provenance));
      if (auto* failure = std::get_if<AddressLookupFailure>(&*element)) out.push_back("failure:" + failure->alternate());
      if (auto* error = std::get_if<AddressLookupError>(&*element)) out.push_back("error:" + error->to_string());
    }
    co_return out;
  }(std::move(stream)));
}

TEST(AddressLookupServicesTest, ResolveMergesServicesAndEndsAsThePartSays) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<void(AddressLookupServices&)> setup;
    V want;
    // The expected `lookups_failed`: 1 only where no item came.
    std::uint64_t failed;
  };
  const std::string no_results = "error:All address lookup services failed or produced no results";
  const Case cases[] = {
      {"no service at all", [](auto&) {}, {"error:No address lookup configured"}, 1},
      {"a publish-only service", [](auto& r) {
         auto s = std::make_unique<FakeService>();
         // Its `resolve` gives null, so the registry has a service but the merge has no stream.
         // That must end as "no results", not as "not configured".
         s->resolves = false;
         r.add(std::move(s));
       }, {no_results}, 1},
      {"failure first, then an item: no NoResults", [](auto& r) {
         // Added first but ready last, so the expected order can come only from readiness, not
         // from registration.
         r.add(service("slow", 80ms, false));
         r.add(service("quick", 0ms, true));
       }, {"failure:Service 'quick' failed: it broke", "item:slow"}, 0},
      {"item first, in readiness order", [](auto& r) {
         r.add(service("slow", 80ms, true));
         r.add(service("quick", 0ms, false));
       }, {"item:quick", "failure:Service 'slow' failed: it broke"}, 0},
      {"all fail: the failures, then NoResults listing them", [](auto& r) {
         // Different delays fix the order of the failures, both in the stream and in the list
         // inside the closing error.
         r.add(service("a", 0ms, true));
         r.add(service("b", 40ms, true));
       }, {"failure:Service 'a' failed: it broke", "failure:Service 'b' failed: it broke",
           no_results + "\n    Service 'a' failed: it broke\n    Service 'b' failed: it broke"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context and registry for each case, so the counters start at 0.
    asio::io_context io;
    AddressLookupServices registry;
    c.setup(registry);
    EXPECT_EQ(drain(io, registry.resolve(some_id())), c.want);
    EXPECT_EQ(registry.metrics().lookups.load(), 1u);
    EXPECT_EQ(registry.metrics().lookups_failed.load(), c.failed);
  }
}

// A stream that throws ends its service's part of the resolve, logged; the others go on.
TEST(AddressLookupServicesTest, AStreamThatThrowsIsLoggedAndTheResolveGoesOn) {
  // Spans both passes of the loop, so the log must hold the error twice at the end.
  yw::testing::CapturedLog log;
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "alone" : "beside a service that answers");
    asio::io_context io;
    AddressLookupServices registry;
    auto broken = service("broken", 0ms, false);
    broken->throws = true;
    registry.add(std::move(broken));
    if (!alone) registry.add(service("slow", 40ms, false));
    using V = std::vector<std::string>;
    // The throw shows up in the log alone: no failure element reaches the caller, and the closing
    // error lists nothing under it.
    EXPECT_EQ(drain(io, registry.resolve(some_id())),
              alone ? V{"error:All address lookup services failed or produced no results"} : V{"item:slow"});
    EXPECT_EQ(registry.metrics().lookups_failed.load(), alone ? 1u : 0u);
  }
  const std::string text = log.text();
  const std::string line = " ERROR yw_peer::address_lookup: an address lookup stream failed: the stream broke\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // Searching from one character past the first match finds only a second occurrence.
  EXPECT_NE(text.find(line, text.find(line) + 1), std::string::npos) << "once per resolve: " << text;
}

TEST(AddressLookupServicesTest, CountersFollowProvenanceAndClearLeavesNoService) {
  asio::io_context io;
  AddressLookupServices registry;
  registry.add(service("dns", 0ms, false));
  registry.add(service("signed_record", 10ms, true));
  drain(io, registry.resolve(some_id()));
  drain(io, registry.resolve(some_id()));
  // Two resolves with one item each. An item adds to the results of its own provenance only, so
  // "dns" has no errors below.
  EXPECT_EQ(registry.metrics().service_results("dns"), 2u);
  EXPECT_EQ(registry.metrics().service_errors("signed_record"), 2u);
  EXPECT_EQ(registry.metrics().service_errors("dns"), 0u);
  AddressLookupServices copy = registry;  // shares the registry
  copy.clear();
  EXPECT_EQ(drain(io, registry.resolve(some_id())), std::vector<std::string>{"error:No address lookup configured"});
}

TEST(AddressLookupServicesTest, PublishFiltersAndLateServicesGetTheLastData) {
  auto relay = *RelayUrl::parse("https://relay.example./");
  auto direct = *parse_socket_addr("192.0.2.1:7");
  // One address of each kind, so that the filter has something to keep and something to drop.
  EndpointData data{{relay, direct}, "hello"};

  AddressLookupServices registry;
  std::vector<EndpointData> first, late;
  auto s = std::make_unique<FakeService>();
  s->published = &first;
  registry.add(std::move(s));
  // A service added before anything was published is sent nothing.
  EXPECT_FALSE(registry.last_data());

  registry.set_addr_filter(std::make_shared<const std::function<AddrSet(const AddrSet&)>>([](const AddrSet& in) {
    AddrSet out;
    for (const auto& a : in)
      if (std::holds_alternative<RelayUrl>(a)) out.insert(a);
    return out;
  }));
  registry.publish(data);
  // The direct address is gone but "hello" stays, as the filter works on addresses alone.
  EndpointData want{{relay}, "hello"};
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], want);
  EXPECT_EQ(registry.last_data(), want);

  auto t = std::make_unique<FakeService>();
  t->published = &late;
  registry.add(std::move(t));
  ASSERT_EQ(late.size(), 1u);  // at once, before it joined
  EXPECT_EQ(late[0], want);

  // A null filter lets everything through, but only from the next `publish` on.
  registry.set_addr_filter(nullptr);
  registry.publish(data);
  EXPECT_EQ(registry.last_data(), data);
  // One from joining and one from the second `publish`.
  EXPECT_EQ(late.size(), 2u);
}

TEST(AddressLookupServicesTest, DroppingAResolveDropsThePendingLookups) {
  asio::io_context io;
  AddressLookupServices registry;
  // Far longer than the test runs, so a timer left behind would show.
  registry.add(service("slow", 1h, false));
  auto stream = std::make_unique<ResolveStream>(registry.resolve(some_id()));
  // Poll once so the service's lookup is under way, then drop the resolve.
  asio::co_spawn(io, [&]() -> Task<void> { co_await stream->next(); }, asio::detached);
  // Long enough to start the service's timer and leave the poll waiting for its answer.
  io.run_for(50ms);
  stream.reset();
  // A context that ran out of work or was stopped does not run again without this.
  io.restart();
  auto started = std::chrono::steady_clock::now();
  io.run_for(2s);  // returns early once nothing is left: the hour-long timer is gone
  // A timer left pending would hold `run_for` for its full 2 s, well past this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(TransportAddrTest, SocketAddressesParseStrictly) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // The refused texts each break one rule: IPv6 without brackets, no port, a port above 65535,
  // IPv4 in brackets, a name in place of an address, and text after the port.
  const Case cases[] = {
      {"1.2.3.4:5", "1.2.3.4:5"},         {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[fe80::1%3]:9", "[fe80::1%3]:9"}, {"2001:db8::1:443", std::nullopt},
      {"1.2.3.4", std::nullopt},          {"1.2.3.4:70000", std::nullopt},
      {"[1.2.3.4]:5", std::nullopt},      {"host:80", std::nullopt},
      {"1.2.3.4:5x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_socket_addr(c.text);
    // Stops the test on a mismatch, so `*c.want` below is read only when it has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->to_string(), *c.want);
    }
  }
}

}  // namespace
}  // namespace yw::peer

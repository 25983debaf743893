// The record publisher against a fake record relay on loopback (tests/fakes/record_relay.py),
// which checks every uploaded record with the second implementation in Python. The publisher's
// timers run on a test clock.
#include "peer/lookup/record_publisher.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/test_log.hpp"
#include "peer/dns_resolver.hpp"
#include "peer/lookup/record_format.hpp"
#include "peer/paths/remote_map.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The endpoint as a builder sees it; spawned tasks run on the test's loop and are counted.
struct FakePublisherEndpoint final : AddressLookupEndpoint {
  // Not owned. It must be set before anything is spawned; the fixture does so in SetUp.
  asio::io_context* io = nullptr;
  bool closed = false;
  std::optional<std::string> proxy;
  SecretKey key = SecretKey::generate();
  // Shared with the spawned coroutines, because the fixture's loop is destroyed after this
  // endpoint and may still hold their frames.
  std::shared_ptr<int> running = std::make_shared<int>(0);
  std::expected<std::shared_ptr<const DnsResolver>, Closed> dns_resolver() const override {
    // In this fake a closed endpoint differs only here, so a builder that brings its own resolver
    // does not notice it.
    if (closed) return std::unexpected(Closed());
    return std::make_shared<const DnsResolver>();
  }
  std::optional<std::string> proxy_url() const override { return proxy; }
  // The fake relay speaks plain HTTP on loopback, so no TLS configuration is needed.
  std::shared_ptr<const HttpsTlsConfig> tls_client_config() const override { return nullptr; }
  const SecretKey& secret_key() const override { return key; }
  void spawn(Task<void> task, std::string_view) const override {
    // The lambda captures nothing on purpose: parameters are kept in the coroutine's frame, while
    // captures would go away with the temporary lambda. The count rises when the loop first runs
    // the coroutine, not at the call to spawn.
    asio::co_spawn(*io, [](Task<void> t, std::shared_ptr<int> n) -> Task<void> {
      ++*n;
      co_await std::move(t);
      --*n;
    }(std::move(task), running), asio::detached);
  }
};

// A last line without a newline counts too: "PUT a\nx\nPUT b" with the prefix "PUT" gives two
// lines.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

struct RecordPublisherTest : ::testing::Test {
  // Declared first and so destroyed last, after the relay process that writes its log into it.
  test::TempDir dir;
  asio::io_context io;
  // Republish and retry timers move only when a test calls advance(); the network and the relay
  // process keep real time.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakePublisherEndpoint endpoint;
  std::unique_ptr<test::Child> relay_child;
  std::string relay;
  std::string path;  // "/records/<z32 id>"

  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    endpoint.io = &io;
    path = "/records/" + z32_encode(endpoint.key.public_key().bytes());
  }
  // The test's publishers are gone by now: let their tasks see it and end.
  void TearDown() override { EXPECT_TRUE(run_until([&] { return *endpoint.running == 0; })); }
  // `statuses` lists the answers to the first uploads in order, separated by commas; after them
  // the relay answers normally. "500,500,500" lets the fourth upload succeed.
  void start_relay(std::string statuses = "") {
    relay_child = std::make_unique<test::Child>(std::vector<std::string>{
        "python3", (std::filesystem::path(YW_FAKES) / "record_relay.py").string(), (dir / "relay.log").string(), statuses});
    // The relay prints its port as its first line, so reading that line also waits until the
    // process is up.
    relay = "http://127.0.0.1:" + relay_child->read_line() + "/records";
  }
  // The log file is how the tests learn what reached the relay. It is read anew on each call, so
  // the result covers all uploads since the start of the test.
  std::vector<std::string> puts() const { return lines_starting(test::read_file(dir / "relay.log"), "PUT"); }

  // Runs the loop until `done` or the limit; whether `done` came.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 10s) {
    // Measured on the real clock, since the manual one would never reach the limit by itself.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      // An io_context that has run out of work stays stopped, and without the restart the next
      // run_for would return at once. Short slices let `done` be checked between them.
      io.restart();
      io.run_for(10ms);
    }
    return done();
  }
  // Gives an upload that should not happen the time to happen, before a test checks that the count
  // has stayed the same.
  void run_for(std::chrono::milliseconds span) {
    io.restart();
    io.run_for(span);
  }
  bool puts_reach(std::size_t n) {
    return run_until([&] { return puts().size() >= n; });
  }

  // start_relay() has to come first, as it fills in the URL used here. A null filter replaces the
  // builder's default and lets every address through.
  std::unique_ptr<AddressLookup> publisher(AddrFilter filter) {
    SignedRecordPublisherBuilder builder(relay);
    builder.filter(std::move(filter)).clock(clock);
    auto built = builder.into_address_lookup(endpoint);
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    return std::move(*built);
  }
};

EndpointData relay_and_two_ips() {
  EndpointData data;
  data.addrs.insert(*RelayUrl::parse("https://relay.example./"));
  data.addrs.insert(*parse_socket_addr("192.0.2.1:7"));
  data.addrs.insert(*parse_socket_addr("[2001:db8::1]:7"));
  return data;
}

TEST_F(RecordPublisherTest, TheRecordHoldsWhatTheFilterLets) {
  start_relay();
  struct Case {
    std::string name;
    AddrFilter filter;
    std::string txt;
  };
  // The first filter is taken from the default builder itself, so the case fails if that default
  // ever changes.
  const Case cases[] = {
      {"the default: relay only", SignedRecordPublisher::default_builder().filter(), "relay=https://relay.example./"},
      {"a filter that keeps everything", nullptr,
       "relay=https://relay.example./ | addr=192.0.2.1:7 | addr=[2001:db8::1]:7"},
  };
  // Runs on across the cases, because both publishers upload to the same relay and its log keeps
  // growing.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = publisher(c.filter);
    // Also lets the task of the previous case's publisher, destroyed at the end of its round, come
    // to its end.
    run_for(100ms);
    EXPECT_EQ(puts().size(), seen) << "nothing is published before the first data";
    service->publish(relay_and_two_ips());
    ASSERT_TRUE(puts_reach(++seen));
    auto line = puts().back();
    // The relay verified the record in Python before it stored it.
    ASSERT_TRUE(line.starts_with("PUT " + path + " 200 ts=")) << line;
    EXPECT_TRUE(line.ends_with(" " + c.txt)) << line;
    // std::stoull stops at the first character that is not a digit, so the rest of the line does
    // no harm.
    auto ts = std::stoull(line.substr(line.find("ts=") + 3));
    // Microseconds become seconds, and the stamp may differ from the present time by up to 60 s.
    EXPECT_NEAR(static_cast<double>(ts) / 1e6, static_cast<double>(record_timestamp_now()) / 1e6, 60);
  }
}

TEST_F(RecordPublisherTest, FailuresAreRetriedAfterOneTwoThreeSecondsThenEveryInterval) {
  // Three refusals and then success, so the delays of 1 s, 2 s and 3 s are each seen once.
  start_relay("500,500,500");
  yw::testing::CapturedLog log("yw_peer::address_lookup=trace");
  auto service = publisher(nullptr);
  service->publish(relay_and_two_ips());
  ASSERT_TRUE(puts_reach(1));
  // Each retry waits its full delay on the test clock, not a moment less.
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Waits for the publisher's own log line and not just for the PUT in the relay's log. The
    // relay writes that before the publisher has seen the answer, and a clock moved in between
    // would start the delay too late.
    ASSERT_TRUE(run_until([&] { return log.text().find(fmt::format("failed_attempts={}", attempt)) != std::string::npos; }));
    // One millisecond short of the delay: for the second attempt the clock moves 1,999 ms, nothing
    // may be sent, and the last millisecond below sets off the upload.
    clock->advance(std::chrono::seconds(attempt) - 1ms);
    run_for(200ms);
    EXPECT_EQ(puts().size(), attempt);
    clock->advance(1ms);
    ASSERT_TRUE(puts_reach(attempt + 1));
  }
  auto all = puts();
  EXPECT_EQ(all[0], "PUT " + path + " 500");
  EXPECT_EQ(all[2], "PUT " + path + " 500");
  EXPECT_TRUE(all[3].starts_with("PUT " + path + " 200 ")) << all[3];
  std::string text = log.text();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_NE(text.find(fmt::format("Failed to publish to the record relay err=\"Error resolving http request\" url={} "
                                    "retry_after={}s failed_attempts={}",
                                    relay, attempt, attempt)),
              std::string::npos)
        << text;
  }
  // After the success (once the publisher has seen it): the next upload 300 s later.
  ASSERT_TRUE(run_until([&] { return log.text().find("Published endpoint info to the record relay") != std::string::npos; }));
  // The same two steps as for the retries, now around the default interval of 300 s: nothing after
  // 299 s, the fifth upload after one more.
  clock->advance(299s);
  run_for(200ms);
  EXPECT_EQ(puts().size(), 4u);
  clock->advance(1s);
  ASSERT_TRUE(puts_reach(5));
  EXPECT_NE(log.text().find("Publish endpoint info to the record relay (interval elapsed)"), std::string::npos);

  // The resolver reads the record back.
  auto resolver = SignedRecordResolverBuilder(relay).into_address_lookup(endpoint);
  ASSERT_TRUE(resolver);
  auto stream = (*resolver)->resolve(endpoint.key.public_key());
  // The outer optional is empty until next() has returned; the inner one is empty if the stream
  // ended without a result.
  std::optional<std::optional<LookupElement>> got;
  // The coroutine works on references to the stream and to `got`; both live in this test, which
  // waits for the result before it goes on.
  asio::co_spawn(io, [](LookupStream& s, std::optional<std::optional<LookupElement>>& out) -> Task<void> {
    out.emplace(co_await s.next());
  }(*stream, got), asio::detached);
  ASSERT_TRUE(run_until([&] { return got.has_value(); }));
  ASSERT_TRUE(*got);
  auto* item = std::get_if<Item>(&**got);
  ASSERT_TRUE(item) << std::get<AddressLookupFailure>(**got).alternate();
  // Compares the whole set of addresses, which works because this publisher has no filter.
  EXPECT_EQ(item->endpoint_info, (EndpointInfo{endpoint.key.public_key(), relay_and_two_ips()}));
}

TEST_F(RecordPublisherTest, ChangesDuringAnUploadAreOneMoreUploadAndEqualDataNone) {
  start_relay();
  auto service = publisher(nullptr);
  // The port serves as a version number, so that the relay's log shows which data was uploaded.
  auto data = [](std::uint16_t port) {
    EndpointData d;
    d.addrs.insert(*parse_socket_addr(fmt::format("192.0.2.1:{}", port)));
    return d;
  };
  service->publish(data(1));
  ASSERT_TRUE(puts_reach(1));
  // The loop does not run between these: both land while the first upload is out.
  service->publish(data(2));
  service->publish(data(3));
  // Two changes wake the task only once, and it then reads the newest value.
  ASSERT_TRUE(puts_reach(2));
  run_for(300ms);
  auto all = puts();
  ASSERT_EQ(all.size(), 2u);
  // Port 3 follows port 1 directly; the data with port 2 was replaced before the task looked
  // again.
  EXPECT_TRUE(all[1].ends_with("addr=192.0.2.1:3")) << all[1];
  service->publish(data(3));
  run_for(300ms);
  EXPECT_EQ(puts().size(), 2u) << "equal data wakes nobody";
}

TEST_F(RecordPublisherTest, DroppingThePublisherEndsItsTask) {
  // After the refused upload the task has a retry due, which makes a task that outlives its
  // publisher visible.
  start_relay("500");
  auto service = publisher(nullptr);
  service->publish(relay_and_two_ips());
  ASSERT_TRUE(puts_reach(1));
  // Makes sure that the task was running before the drop, so that the zero below really comes from
  // its end.
  ASSERT_TRUE(run_until([&] { return *endpoint.running == 1; }));
  service.reset();
  ASSERT_TRUE(run_until([&] { return *endpoint.running == 0; }));
  // Well past the first retry delay of 1 s: a task still alive would upload again now.
  clock->advance(10s);
  run_for(300ms);
  EXPECT_EQ(puts().size(), 1u);
}

TEST_F(RecordPublisherTest, BuildingForAnEndpoint) {
  struct Case {
    std::string name;
    bool closed;
    bool own_resolver;
    bool own_proxy;
    std::string want;  // "ok" or the error's display
  };
  const Case cases[] = {
      {"a closed endpoint without a resolver of its own", true, false, false, "Endpoint is closed"},
      {"a closed endpoint, the settings bring a resolver", true, true, false, "ok"},
      {"a proxy of the settings' own, none at the endpoint", false, false, true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint.closed = c.closed;
    // Nothing is contacted at this address: the loop is not run in this test and no data is
    // published.
    SignedRecordPublisherBuilder builder("http://127.0.0.1:1/records");
    if (c.own_resolver) builder.dns_resolver(std::make_shared<const DnsResolver>());
    if (c.own_proxy) builder.proxy_url("http://127.0.0.1:3128");
    auto built = builder.into_address_lookup(endpoint);
    EXPECT_EQ(built ? "ok" : built.error().to_string(), c.want);
    // The case that expects an error ends here; the checks below need a publisher.
    if (!built) continue;
    auto* service = dynamic_cast<SignedRecordPublisher*>(built->get());
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->record_client().has_proxy()) << "the endpoint's proxy setting wins";
    EXPECT_EQ(service->endpoint_id(), endpoint.key.public_key());
    EXPECT_EQ(service->resolve(endpoint.key.public_key()), nullptr) << "publish only";
  }
}

// The path layer's face: what reaches the registry as the direct addresses and the home relay change.
TEST(EndpointDataFeedTest, PublishesEachChangeOfTheEndpointsData) {
  // The registry takes ownership of this service, so the list is shared to let the test read it
  // after the hand-over.
  struct Recording final : AddressLookup {
    std::shared_ptr<std::vector<std::string>> seen;
    std::string debug() const override { return "Recording"; }
    void publish(const EndpointData& data) override { seen->push_back(data.debug()); }
    std::unique_ptr<LookupStream> resolve(const EndpointId&) override { return nullptr; }
  };
  AddressLookupServices services;
  auto seen = std::make_shared<std::vector<std::string>>();
  auto recording = std::make_unique<Recording>();
  recording->seen = seen;
  services.add(std::move(recording));
  EndpointDataFeed feed(services, std::nullopt);
  auto relay = *RelayUrl::parse("https://relay.example./");
  auto ip = *parse_socket_addr("192.0.2.1:7");
  // No address, no relay and no user data make no endpoint data, so the service is not called.
  feed.set_direct_addrs({});  // nothing to say yet
  feed.set_home_relay(relay);
  feed.set_home_relay(relay);  // unchanged
  feed.set_direct_addrs({ip});
  feed.set_home_relay(std::nullopt);
  // Five calls leave three entries: the empty start and the repeated relay are missing. Taking the
  // relay away is a change as well and publishes the address that remains.
  EXPECT_EQ(*seen, (std::vector<std::string>{
                       "EndpointData { addrs: {Relay(https://relay.example./)}, user_data: None }",
                       "EndpointData { addrs: {Relay(https://relay.example./), Ip(192.0.2.1:7)}, user_data: None }",
                       "EndpointData { addrs: {Ip(192.0.2.1:7)}, user_data: None }",
                   }));
  // User data alone is enough to make endpoint data, even without any address.
  EXPECT_FALSE(endpoint_data_of({}, std::nullopt, std::nullopt));
  EXPECT_TRUE(endpoint_data_of({}, std::nullopt, std::string("me")));
}

}  // namespace
}  // namespace yw::peer

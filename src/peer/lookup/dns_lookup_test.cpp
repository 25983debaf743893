/*
 * Runs the DNS lookup against a local fake server and checks the elements it yields, the queries
 * the server logged and the time taken. zone_for writes the server's zone and resolve_once drains
 * one stream on an event loop of its own. Some tests go through the AddressLookupServices registry
 * instead, which adds a summary error after a service's failure. Several expectations rest on the
 * staggered schedule, whose third attempt starts at 300 ms and whose seventh starts at 3000 ms.
 */
#include "peer/lookup/dns_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <thread>

#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::kOrigin;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

using test::DnsServer;

struct Resolved {
  std::vector<std::string> elements;  // "item:<debug>" or "failure:<alternate>"
  std::chrono::milliseconds took{0};
};

// Collects elements until the stream ends, with 15 s allowed for the run. The stream is held here
// rather than in the coroutine, so it outlives the reference the lambda takes. The lambda captures
// nothing, which keeps its frame independent of the temporary closure. An element that is neither
// an Item nor an AddressLookupFailure makes std::get throw.
Resolved resolve_once(AddressLookup& service, const EndpointId& id) {
  asio::io_context io;
  auto started = std::chrono::steady_clock::now();
  auto stream = service.resolve(id);
  Resolved out;
  out.elements = test::run_within(io, 15s, [](LookupStream& s) -> Task<std::vector<std::string>> {
    std::vector<std::string> elements;
    while (auto element = co_await s.next()) {
      if (auto* item = std::get_if<Item>(&*element)) {
        elements.push_back("item:" + std::string(item->provenance) + ":" + item->endpoint_info.data.debug());
      } else {
        elements.push_back("failure:" + std::get<AddressLookupFailure>(*element).alternate());
      }
    }
    co_return elements;
  }(*stream));
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return out;
}

// Doubled braces stand for single ones in fmt, giving {"<name>": {"txt": [...]}}. The extra text
// is spliced in right after the array, so it has to bring its own leading comma, as in , "owner":
// "x".
std::string zone_for(const EndpointId& id, const std::string& txt_strings_json, const std::string& extra = "") {
  return fmt::format(R"({{"{}": {{"txt": [{}]{}}}}})", dare_record_name(id, kOrigin), txt_strings_json, extra);
}

TEST(DnsAddressLookupTest, QueryNamesMatchAnIndependentZBase32) {
  // The fixed seed gives the same inputs on every run, so a mismatch can be reproduced.
  std::mt19937 random(35);
  std::vector<std::string> hexes;
  std::vector<std::string> mine;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> bytes(i < 10 ? static_cast<std::size_t>(i) : 32);  // short inputs check the padding
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    if (i == 10) std::fill(bytes.begin(), bytes.end(), 0xFF);
    if (i == 11) std::fill(bytes.begin(), bytes.end(), 0x00);
    // Index 0 produces no bytes and is left out, so 199 encodings are compared: lengths 1 to 9,
    // then 190 of 32 bytes.
    if (bytes.empty()) continue;
    hexes.push_back(hex(bytes));
    mine.push_back(z32_encode(bytes));
    EXPECT_EQ(z32_decode(mine.back()), bytes);
  }
  std::vector<std::string> argv{"python3", test::testdata("z32.py").string()};
  argv.insert(argv.end(), hexes.begin(), hexes.end());
  test::Child python(argv);
  std::string theirs = python.read_all();
  std::string ours;
  // The script is expected to print one encoding per line in argument order, so the two texts can
  // be compared whole.
  for (const auto& m : mine) ours += m + "\n";
  EXPECT_EQ(ours, theirs);

  auto id = SecretKey::generate().public_key();
  std::string name = dare_record_name(id, kOrigin);
  EXPECT_EQ(name, "_dare." + z32_encode(id.bytes()) + ".dns.test.");
  // An id has 256 bits at 5 bits per character: 51 characters hold 255 of them, and the 52nd holds
  // the last bit plus four bits of padding.
  EXPECT_EQ(z32_encode(id.bytes()).size(), 52u);
  EXPECT_FALSE(z32_decode("ybndrfg8ejkmcpqxot1uwisza345h76!"));  // not in the alphabet
  EXPECT_FALSE(z32_decode("yyb"));  // padding bits that are not zero
}

TEST(DnsAddressLookupTest, TxtAnswerBecomesOneItemAfterOneQuery) {
  auto id = SecretKey::generate().public_key();
  auto stranger = SecretKey::generate().public_key();
  // The answer holds two TXT records of several strings each, so it covers merging across records,
  // two addresses in one string and an unknown key.
  DnsServer server(zone_for(id, R"(["relay=https://relay.example./", "addr=192.0.2.1:7 [2001:db8::1]:8"], ["addr=192.0.2.2:9", "user-data=hi there", "future=skipped"])"));
  AddressLookupServices registry;
  registry.add(std::make_unique<DnsAddressLookup>(std::string(kOrigin), server.resolver()));
  // The server logs a query as the name and the record type, and 16 is the type number of TXT.
  const std::string asked = dare_record_name(id, kOrigin) + " 16";
  const std::string unknown = dare_record_name(stranger, kOrigin) + " 16";
  auto queries = [&] {
    // The log is read afresh on each call because it grows while the lookups run.
    std::vector<std::string> out;
    std::istringstream in(server.queries());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  asio::io_context io;
  auto got = test::run_within(io, 15s, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> elements;
    {
      // The inner scope destroys the first stream before the second lookup begins, so a late query
      // for the first name could only come from an attempt left running.
      ResolveStream first = registry.resolve(id);
      while (auto element = co_await first.next())
        if (auto* item = std::get_if<Item>(&*element))
          elements.push_back("item:" + std::string(item->provenance) + ":" + item->endpoint_info.data.debug());
    }
    // A name the server does not know is asked again on the same stagger, on the same loop,
    // started later: its second query goes out after the first lookup's second attempt would.
    auto second = std::make_unique<ResolveStream>(registry.resolve(stranger));
    asio::co_spawn(co_await asio::this_coro::executor, [](ResolveStream* s) -> Task<void> { co_await s->next(); }(second.get()),
                   asio::detached);
    co_await yw::testing::wait_until([&] { return std::ranges::count(queries(), unknown) >= 2; }, 10s);
    second.reset();
    co_return elements;
  }());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "item:dns:EndpointData { addrs: {Relay(https://relay.example./), Ip(192.0.2.1:7), Ip(192.0.2.2:9), "
            "Ip([2001:db8::1]:8)}, user_data: Some(UserData(\"hi there\")) }");
  const auto seen = queries();
  // This has to stop the test, since the next check reads up to begin() + 3. More than three lines
  // are allowed because the second lookup may have asked again meanwhile.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3), (std::vector<std::string>{asked, unknown, unknown}))
      << "the answered lookup asked once";
  EXPECT_EQ(std::ranges::count(seen, asked), 1);
}

TEST(DnsAddressLookupTest, DroppedQueriesAreCoveredByTheStaggeredAttempts) {
  auto id = SecretKey::generate().public_key();
  DnsServer server(zone_for(id, R"(["addr=192.0.2.1:7"])"), 2);
  // With a 5 s timeout the two dropped queries are still waiting when the third is answered, so a
  // quick result cannot come from a retry after a timeout.
  DnsAddressLookup service(std::string(kOrigin), server.resolver(5s));
  auto got = resolve_once(service, id);
  ASSERT_EQ(got.elements.size(), 1u);
  EXPECT_TRUE(got.elements[0].starts_with("item:dns:")) << got.elements[0];
  // The third attempt, 300 ms after the start, is the first one answered.
  EXPECT_GE(got.took, 290ms);
  EXPECT_LT(got.took, 900ms);
  EXPECT_EQ(test::count_lines(server.queries()), 3u);
}

TEST(DnsAddressLookupTest, AllSevenAttemptsFailingGiveOneStaggeredFailure) {
  auto id = SecretKey::generate().public_key();
  DnsServer server(zone_for(id, R"(["addr=192.0.2.1:7"])"), -1);
  AddressLookupServices registry;
  // Each unanswered query gives up after 300 ms, so the last attempt, started at 3000 ms, should
  // fail near 3300 ms, well inside the 15 s limit.
  registry.add(std::make_unique<DnsAddressLookup>(std::string(kOrigin), server.resolver(300ms)));
  asio::io_context io;
  auto started = std::chrono::steady_clock::now();
  auto texts = test::run_within(io, 15s, [](ResolveStream s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto element = co_await s.next()) {
      if (auto* f = std::get_if<AddressLookupFailure>(&*element)) out.push_back(f->alternate());
      if (auto* e = std::get_if<AddressLookupError>(&*element)) out.push_back(e->to_string());
      if (std::holds_alternative<Item>(*element)) out.push_back("item");
    }
    co_return out;
  }(registry.resolve(id)));
  auto took = std::chrono::steady_clock::now() - started;
  std::string timeouts;
  // The failure text joins the seven causes without a separator, hence the plain repetition.
  for (int i = 0; i < 7; ++i) timeouts += "Timeout while contacting DNS servers";
  std::string failure = "Service 'dns' failed: no calls succeeded: [" + timeouts + "]";
  // The registry passes on the service's own failure first and then closes with an error summing
  // up all services, indented below its headline.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], failure);
  EXPECT_EQ(texts[1], "All address lookup services failed or produced no results\n    " + failure);
  EXPECT_GE(took, 3s);  // the last attempt starts at 3000 ms and must fail too
  EXPECT_EQ(test::count_lines(server.queries()), 7u);
}

TEST(DnsAddressLookupTest, UnusableAnswersFailEveryAttempt) {
  auto id = SecretKey::generate().public_key();
  auto other = SecretKey::generate().public_key();
  struct Case {
    std::string name;
    std::string zone;
    std::string error;
  };
  // The first case answers the query for id with a record owned by another id. Its address is
  // valid, so the name check alone must reject it. The last case has an empty zone.
  const Case cases[] = {
      {"a record under another id", zone_for(id, R"(["addr=192.0.2.1:7"])", fmt::format(R"(, "owner": "{}")", dare_record_name(other, kOrigin))),
       "record for another name: " + dare_record_name(other, kOrigin)},
      {"a bad address", zone_for(id, R"(["addr=not-an-address"])"), "invalid socket address: not-an-address"},
      {"no such name", "{}", "Domain name not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsServer server(c.zone);
    DnsAddressLookup service(std::string(kOrigin), server.resolver());
    auto got = resolve_once(service, id);
    std::string errors;
    // The answers arrive but are rejected within the attempt, so the schedule goes on to the next
    // one and the same error turns up seven times.
    for (int i = 0; i < 7; ++i) errors += c.error;
    ASSERT_EQ(got.elements.size(), 1u);
    EXPECT_EQ(got.elements[0], "failure:Service 'dns' failed: no calls succeeded: [" + errors + "]");
  }
}

// An endpoint whose resolver request fails, so a build that succeeds with it must have used the
// builder's own resolver. The other overrides exist only to satisfy the interface; spawn drops its
// task without running it.
struct ClosedEndpoint final : AddressLookupEndpoint {
  std::expected<std::shared_ptr<const DnsResolver>, Closed> dns_resolver() const override { return std::unexpected(Closed()); }
  std::optional<std::string> proxy_url() const override { return std::nullopt; }
  std::shared_ptr<const HttpsTlsConfig> tls_client_config() const override { return nullptr; }
  const SecretKey& secret_key() const override { return key; }
  void spawn(Task<void>, std::string_view) const override {}
  SecretKey key = SecretKey::generate();
};

TEST(DnsAddressLookupTest, BuilderTakesTheEndpointsResolverUnlessItHasOne) {
  ClosedEndpoint closed;
  auto failed = DnsAddressLookupBuilder().into_address_lookup(closed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Endpoint is closed");
  auto own = DnsAddressLookupBuilder("example.test.", std::make_shared<const DnsResolver>()).into_address_lookup(closed);
  ASSERT_TRUE(own);
  // The build returns the base interface, so the origin is checked through debug(), which prints
  // it in quotes.
  EXPECT_NE((*own)->debug().find("origin_domain: \"example.test.\""), std::string::npos) << (*own)->debug();
  // The default zone depends on the staging switch, so only its final dot is checked.
  EXPECT_TRUE(DnsAddressLookupBuilder().origin_domain().ends_with("."));
}

}  // namespace
}  // namespace yw::peer

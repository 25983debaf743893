#include "peer/lookup/signed_record.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <thread>

#include "core/test_log.hpp"
#include "peer/dns_resolver.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string hex_text(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A record format of the tests' own: a detached Ed25519 signature over the TXT strings joined
// by line breaks, then those strings.
struct TestFormat final : SignedRecordFormat {
  std::expected<SignedRecord, ExternalError> verify(std::span<const std::uint8_t> body, const EndpointId& id) const override {
    if (body.size() < 64) return std::unexpected(ExternalError("SignedPacketError", "packet too short"));
    auto payload = body.subspan(64);
    if (crypto_sign_verify_detached(body.data(), payload.data(), payload.size(), id.bytes().data()) != 0)
      return std::unexpected(ExternalError("SignedPacketError", "signature does not match"));
    SignedRecord record;
    std::string text(payload.begin(), payload.end());
    for (std::size_t pos = 0; pos <= text.size();) {
      auto end = text.find('\n', pos);
      record.txt.push_back(text.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return record;
  }
  static std::string sign(const SecretKey& key, const std::string& payload) {
    auto signature = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    return std::string(reinterpret_cast<const char*>(signature.data()), signature.size()) + payload;
  }
};

struct FakeEndpoint final : AddressLookupEndpoint {
  std::shared_ptr<const DnsResolver> resolver;
  std::optional<std::string> proxy;
  std::shared_ptr<const HttpsTlsConfig> tls;
  std::expected<std::shared_ptr<const DnsResolver>, Closed> dns_resolver() const override { return resolver; }
  std::optional<std::string> proxy_url() const override { return proxy; }
  std::shared_ptr<const HttpsTlsConfig> tls_client_config() const override { return tls; }
  const SecretKey& secret_key() const override { return key; }
  void spawn(Task<void>, std::string_view) const override {}
  SecretKey key = SecretKey::generate();
};

// A record relay on loopback over HTTPS, found by the name "records.test" through the test
// DNS server, with a certificate of its own that the client is told to trust.
struct SignedRecordRelayTest : ::testing::Test {
  test::TempDir dir;
  SecretKey good = SecretKey::generate(), wrong_signer = SecretKey::generate(), bad_encoding = SecretKey::generate(),
            absent = SecretKey::generate();
  std::unique_ptr<test::Child> dns, https;
  FakeEndpoint endpoint;
  std::string relay;

  void SetUp() override {
    ASSERT_EQ(sodium_init() >= 0, true);
    std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    std::string gen = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {} -out {} -days 2 "
        "-subj /CN=records.test -addext subjectAltName=DNS:records.test >/dev/null 2>&1",
        key, cert);
    ASSERT_EQ(std::system(gen.c_str()), 0);
    auto path = [](const SecretKey& k) { return "/records/" + z32_encode(k.public_key().bytes()); };
    std::string routes = fmt::format(
        R"({{"{}": [200, "{}"], "{}": [200, "{}"], "{}": [200, "{}"]}})", path(good),
        hex_text(TestFormat::sign(good, "relay=https://relay.example./\naddr=192.0.2.1:7\nuser-data=me")), path(wrong_signer),
        hex_text(TestFormat::sign(good, "addr=192.0.2.1:7")), path(bad_encoding),
        hex_text(TestFormat::sign(bad_encoding, "addr=nowhere")));
    test::write_file(dir / "routes.json", routes);
    // The HTTP client's own test server, with a table of routes.
    const std::filesystem::path http_server = test::testdata("../../core/testdata/http_test_server.py");
    https = std::make_unique<test::Child>(std::vector<std::string>{"python3", http_server.string(), "--routes",
                                                                   (dir / "routes.json").string(),
                                                                   (dir / "requests.log").string(), cert, key});
    std::string port = https->read_line();
    test::write_file(dir / "zone.json", R"({"records.test.": {"a": ["127.0.0.1"]}})");
    dns = std::make_unique<test::Child>(std::vector<std::string>{"python3", test::testdata("dns_server.py").string(),
                                                                 (dir / "zone.json").string(), (dir / "queries.log").string()});
    netmon::SocketAddr server{*netmon::IpAddr::parse("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(dns->read_line()))};
    endpoint.resolver = std::make_shared<const DnsResolver>(DnsResolverOptions{{server}, 500ms, 1});
    auto tls = HttpsTlsConfig::from_ca_file(cert);
    ASSERT_TRUE(tls) << tls.error().full();
    endpoint.tls = *tls;
    relay = "https://records.test:" + port + "/records";
  }

  std::unique_ptr<AddressLookup> service(std::string relay_url, bool with_format = true) {
    SignedRecordResolverBuilder builder(std::move(relay_url));
    builder.record_format(with_format ? std::make_shared<const TestFormat>() : nullptr);
    auto built = builder.into_address_lookup(endpoint);
    EXPECT_TRUE(built);
    return std::move(*built);
  }

  // The one element of a resolve: "item:<data>" or "failure:<alternate>".
  std::string resolve(AddressLookup& s, const EndpointId& id) {
    asio::io_context io;
    auto stream = s.resolve(id);
    return test::run_within(io, 20s, [](LookupStream& st) -> Task<std::string> {
      std::vector<std::string> out;
      while (auto element = co_await st.next()) {
        if (auto* item = std::get_if<Item>(&*element)) {
          out.push_back("item:" + std::string(item->provenance) + ":" + item->endpoint_info.data.debug());
        } else {
          out.push_back("failure:" + std::get<AddressLookupFailure>(*element).alternate());
        }
      }
      co_return out.size() == 1 ? out[0] : fmt::format("{} elements", out.size());
    }(*stream));
  }
};

TEST_F(SignedRecordRelayTest, EachOutcomeOfAFetchBecomesItsOneElement) {
  auto s = service(relay);
  struct Case {
    std::string name;
    const SecretKey* key;
    std::string want;
  };
  const Case cases[] = {
      {"a record signed by the id", &good,
       "item:signed_record:EndpointData { addrs: {Relay(https://relay.example./), Ip(192.0.2.1:7)}, user_data: "
       "Some(UserData(\"me\")) }"},
      {"an id the relay does not hold", &absent, "failure:Service 'signed_record' failed: Error resolving http request"},
      {"a record signed by another key", &wrong_signer,
       "failure:Service 'signed_record' failed: Packet failed to verify: signature does not match"},
      {"a record that does not decode", &bad_encoding,
       "failure:Service 'signed_record' failed: EncodingError: invalid socket address: nowhere"},
  };
  std::string want_log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(*s, c.key->public_key()), c.want);
    want_log += "GET /records/" + z32_encode(c.key->public_key().bytes()) + "\n";
  }
  EXPECT_EQ(test::read_file(dir / "requests.log"), want_log);
  // The relay's host name went through our resolver, both families asked.
  EXPECT_NE(test::read_file(dir / "queries.log").find("records.test. 1\n"), std::string::npos);
}

TEST_F(SignedRecordRelayTest, FailuresBeforeAnyRecordAreReportedAsThePartSays) {
  struct Case {
    std::string name;
    std::string relay_url;
    bool format;
    std::string want;
  };
  const Case cases[] = {
      {"no record format", relay, false,
       "failure:Service 'signed_record' failed: Packet failed to verify: no signed record format is available"},
      {"a relay URL without a place for a segment", "mailto:records@example.test", true,
       "failure:Service 'signed_record' failed: Invalid relay URL"},
      {"nobody listening", "https://127.0.0.1:1/records", true,
       "failure:Service 'signed_record' failed: Error sending http request: error trying to connect: Connection refused"},
      {"an unknown host", "https://nowhere.test/records", true,
       "failure:Service 'signed_record' failed: Error sending http request: dns error: no calls succeeded: "
       "[Domain name not foundDomain name not foundDomain name not foundDomain name not foundDomain name not "
       "foundDomain name not foundDomain name not found]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = service(c.relay_url, c.format);
    EXPECT_EQ(resolve(*s, good.public_key()), c.want);
  }
}

TEST_F(SignedRecordRelayTest, NothingIsSentBeforeTheFirstPollAndABadProxyIsIgnored) {
  yw::testing::CapturedLog log("yw_peer=warn");
  endpoint.proxy = "socks5://127.0.0.1:1080";
  auto s = service(relay);
  {
    auto stream = s->resolve(good.public_key());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(test::read_file(dir / "requests.log"), "");
  EXPECT_TRUE(resolve(*s, good.public_key()).starts_with("item:")) << "the lookup goes out directly";
  auto text = log.text();
  EXPECT_NE(text.find("ignoring invalid proxy url for the record relay: unsupported URL scheme: socks5"), std::string::npos)
      << text;
  EXPECT_NE(text.find("proxy_url=socks5://127.0.0.1:1080"), std::string::npos) << text;
}

TEST_F(SignedRecordRelayTest, AProxyCarriesTheRequestThroughATunnel) {
  test::Child proxy({"python3", test::testdata("connect_proxy.py").string(), (dir / "proxy.log").string()});
  endpoint.proxy = "http://127.0.0.1:" + proxy.read_line();
  auto s = service(relay);
  EXPECT_TRUE(resolve(*s, good.public_key()).starts_with("item:"));
  auto port = relay.substr(std::string("https://records.test:").size());
  port = port.substr(0, port.find('/'));
  EXPECT_EQ(test::read_file(dir / "proxy.log"), "CONNECT records.test:" + port + "\n");
  EXPECT_EQ(test::read_file(dir / "requests.log"), "GET /records/" + z32_encode(good.public_key().bytes()) + "\n");
}

TEST(SignedRecordResolverTest, BuilderFindsAClosedEndpointAndTheDefaults) {
  struct Closed final : AddressLookupEndpoint {
    std::expected<std::shared_ptr<const DnsResolver>, peer::Closed> dns_resolver() const override {
      return std::unexpected(peer::Closed());
    }
    std::optional<std::string> proxy_url() const override { return std::nullopt; }
    std::shared_ptr<const HttpsTlsConfig> tls_client_config() const override { return nullptr; }
    const SecretKey& secret_key() const override { return key; }
    void spawn(Task<void>, std::string_view) const override {}
    SecretKey key = SecretKey::generate();
  } closed;
  auto failed = SignedRecordResolverBuilder().into_address_lookup(closed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().alternate(), "Endpoint is closed");
  EXPECT_TRUE(SignedRecordResolverBuilder().record_relay().ends_with("/records"));
  auto failure = failure_from_signed_record(SignedRecordError::http_request(404));
  EXPECT_EQ(failure.provenance(), "signed_record");
  EXPECT_NE(failure.alternate_debug().find("404"), std::string::npos) << failure.alternate_debug();
}

}  // namespace
}  // namespace yw::peer

#include "peer/relay/client.hpp"

#include <gtest/gtest.h>

#include "peer/relay/test_relay.hpp"

namespace yw::peer::relay {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::TestRelay;
using test::TlsFiles;
using peer::test::run_within;

ClientOptions options_for(const TlsFiles* files, std::optional<std::string> token = std::nullopt) {
  ClientOptions o;
  o.secret_key = std::make_shared<const SecretKey>(SecretKey::generate());
  if (files) o.tls = files->roots();
  o.auth_token = std::move(token);
  o.connect_limit = 5s;
  return o;
}

Task<std::unique_ptr<RelayClient>> connect_or_throw(RelayUrl url, ClientOptions o) {
  auto c = co_await RelayClient::connect(std::move(url), std::move(o));
  if (!c) throw std::runtime_error(c.error().alternate());
  co_return std::move(*c);
}

TEST(RelayClient, TwoClientsExchangeDatagramsOverWsAndWss) {
  TlsFiles files;
  struct Case {
    std::string name;
    bool tls;
    std::vector<std::string> args;
    ProtocolVersion version;
  };
  for (const auto& c : std::vector<Case>{{"ws", false, {}, ProtocolVersion::kV2},
                                         {"ws v1", false, {"--version", "v1"}, ProtocolVersion::kV1},
                                         {"wss key export", true, {}, ProtocolVersion::kV2},
                                         {"wss challenge", true, {"--challenge-only"}, ProtocolVersion::kV2}}) {
    SCOPED_TRACE(c.name);
    TestRelay relay(c.args, c.tls ? &files : nullptr);
    boost::asio::io_context io;
    auto a = options_for(c.tls ? &files : nullptr);
    auto b = options_for(c.tls ? &files : nullptr);
    auto a_id = a.secret_key->public_key();
    auto b_id = b.secret_key->public_key();
    auto got = run_within(io, 20s, [&]() -> Task<std::vector<RelayToClientMsg>> {
      auto ca = co_await connect_or_throw(relay.relay_url(), a);
      auto cb = co_await connect_or_throw(relay.relay_url(), b);
      EXPECT_EQ(ca->version(), c.version);
      EXPECT_TRUE(ca->local_ip());
      std::vector<ClientToRelayMsg> out{SendDatagrams{b_id, Datagrams{2, std::nullopt, Bytes(std::string("hello"))}},
                                        SendDatagrams{b_id, Datagrams{0, 3, Bytes(std::string("abcdefg"))}},
                                        Ping{PingData{1, 2, 3, 4, 5, 6, 7, 8}}};
      auto wrote = co_await ca->write(std::move(out));
      EXPECT_TRUE(wrote);
      std::vector<RelayToClientMsg> seen;
      for (int i = 0; i < 2; ++i) seen.push_back(*(co_await cb->read()).item.value());
      seen.push_back(*(co_await ca->read()).item.value());
      co_await ca->close();
      co_await cb->close();
      co_return seen;
    }());
    ASSERT_EQ(got.size(), 3u);
    auto& first = std::get<RecvDatagrams>(got[0]);
    EXPECT_EQ(first.src, a_id);
    EXPECT_EQ(first.datagrams, (Datagrams{2, std::nullopt, Bytes(std::string("hello"))}));
    auto& second = std::get<RecvDatagrams>(got[1]);
    EXPECT_EQ(second.datagrams, (Datagrams{0, 3, Bytes(std::string("abcdefg"))}));
    EXPECT_EQ(std::get<Pong>(got[2]).data, (PingData{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

// A batch leaves in one write: what comes before a refused message still arrives, whole and in
// order, nothing of the batch after it, and the next write goes through as usual.
TEST(RelayClient, ABatchStopsAtARefusedMessage) {
  TestRelay relay({}, nullptr);
  boost::asio::io_context io;
  auto a = options_for(nullptr);
  auto b = options_for(nullptr);
  auto b_id = b.secret_key->public_key();
  auto datagram = [&](std::string contents) -> ClientToRelayMsg {
    return SendDatagrams{b_id, Datagrams{0, std::nullopt, Bytes(std::move(contents))}};
  };
  auto got = run_within(io, 20s, [&]() -> Task<std::vector<std::string>> {
    auto ca = co_await connect_or_throw(relay.relay_url(), a);
    auto cb = co_await connect_or_throw(relay.relay_url(), b);
    std::vector<ClientToRelayMsg> batch;
    for (int i = 0; i < 10; ++i) batch.push_back(datagram("first " + std::to_string(i)));
    batch.push_back(datagram(std::string(kMaxFrameSize + 1, 'x')));
    batch.push_back(datagram("after the refused one"));
    auto refused = co_await ca->write(std::move(batch));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), RelaySendError::Kind::kExceedsMaxPacketSize);
    }
    std::vector<ClientToRelayMsg> next;
    next.push_back(datagram("next write"));
    EXPECT_TRUE(co_await ca->write(std::move(next)));
    std::vector<std::string> seen;
    for (int i = 0; i < 11; ++i) {
      auto item = co_await cb->read();
      seen.emplace_back(std::get<RecvDatagrams>(item.item.value().value()).datagrams.contents.view());
    }
    co_await ca->close();
    co_await cb->close();
    co_return seen;
  }());
  ASSERT_EQ(got.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], "first " + std::to_string(i));
  EXPECT_EQ(got[10], "next write");
}

TEST(RelayClient, ConnectFailuresSayWhy) {
  TlsFiles files;
  struct Case {
    std::string name;
    std::vector<std::string> relay_args;
    bool tls;
    std::optional<std::string> token;
    std::string url;  // empty: the relay's
    std::string text;  // the alternate display of the error
  };
  for (const auto& c : std::vector<Case>{
           {"denied", {"--deny", "not on the list"}, false, std::nullopt, "",
            "ConnectError::Handshake: The relay denied our authentication (not on the list)"},
           {"denied after key export", {"--deny", "not on the list"}, true, std::nullopt, "",
            "ConnectError::Handshake: The relay denied our authentication (not on the list)"},
           {"no version", {"--version", "none"}, false, std::nullopt, "",
            "The relay server replied with an invalid relay protocol version header: <empty>"},
           {"wrong token", {"--token", "right"}, false, "wrong", "", "Unexpected status during upgrade: 401"},
           {"token in the clear", {}, false, "secret", "http://192.0.2.1:9",
            "Refusing to send the relay token unencrypted to 192.0.2.1: use an https relay URL"},
           {"token not a header value", {}, false, "bad\r\ntoken", "",
            "Authorization token set to a string that is not a valid HTTP header value"},
           {"wss without the CA", {}, true, std::nullopt, "", "tls connection failed"},
       }) {
    SCOPED_TRACE(c.name);
    TestRelay relay(c.relay_args, c.tls ? &files : nullptr);
    boost::asio::io_context io;
    auto o = options_for(c.tls && c.name != "wss without the CA" ? &files : nullptr, c.token);
    if (c.name == "wss without the CA") o.tls = HttpsTlsConfig::from_pem({std::string(peer::test::read_file(files.cert()))}).value();
    auto url = c.url.empty() ? relay.relay_url() : *RelayUrl::parse(c.url);
    auto result = run_within(io, 20s, RelayClient::connect(url, o));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().alternate().substr(0, c.text.size()), c.text) << result.error().alternate();
  }
  // The right token passes.
  TestRelay relay({"--token", "right"});
  boost::asio::io_context io;
  auto ok = run_within(io, 20s, RelayClient::connect(relay.relay_url(), options_for(nullptr, "right")));
  EXPECT_TRUE(ok) << ok.error().alternate();
}

TEST(RelayClient, ConnectsThroughAProxyWithBasicAuthentication) {
  peer::test::TempDir dir;
  Child proxy({"python3", peer::test::testdata("connect_proxy.py").string(), (dir / "proxy.log").string()});
  auto proxy_port = proxy.read_line();
  TestRelay relay;
  boost::asio::io_context io;
  auto o = options_for(nullptr);
  o.proxy_url = "http://user:pa%20ss@127.0.0.1:" + proxy_port;
  auto connected = run_within(io, 20s, RelayClient::connect(relay.relay_url(), o));
  ASSERT_TRUE(connected) << connected.error().alternate();
  EXPECT_EQ(peer::test::read_file(dir / "proxy.log"),
            "CONNECT 127.0.0.1:" + std::to_string(relay.port) + "\nAUTH Basic dXNlcjpwYSBzcw==\n");  // "user:pa ss"
}

TEST(RelayClient, WebsocketUrlOfARelay) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"http://relay.test:3340/x?y", "ws://relay.test:3340/relay"},
           {"ws://relay.test", "ws://relay.test/relay"},
           {"https://relay.test./", "wss://relay.test./relay"},
           {"quic://[::1]:9", "wss://[::1]:9/relay"}}) {
    EXPECT_EQ(websocket_url(*RelayUrl::parse(in)), out) << in;
  }
}

TEST(RelayClient, PingTrackerSettlesOnlyItsOwnPong) {
  PingTracker tracker;
  auto t0 = PingTracker::Clock::now();
  auto data = tracker.new_ping(t0);
  EXPECT_EQ(tracker.deadline(), t0 + 5s);  // no round trip measured yet
  auto other = data;
  other[0] ^= 1;
  EXPECT_FALSE(tracker.pong_received(other, t0 + 10ms));
  EXPECT_TRUE(tracker.deadline());
  EXPECT_TRUE(tracker.pong_received(data, t0 + 100ms));
  EXPECT_FALSE(tracker.deadline());
  EXPECT_EQ(tracker.rtt(), std::chrono::duration_cast<PingTracker::Clock::duration>(100ms));
  tracker.new_ping(t0 + 1s);
  EXPECT_EQ(tracker.deadline(), t0 + 1s + 500ms);  // three round trips, at least 500 ms
}

}  // namespace
}  // namespace yw::peer::relay

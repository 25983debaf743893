/*
 * Connects to a relay server over WebSocket, authenticates with the endpoint's key, and then
 * carries relay frames both ways. `connect` checks the URL and token, opens a TCP or TLS stream,
 * upgrades it and runs the handshake; a client exists only once that has succeeded. Below the
 * client, an `Impl` hides whether the stream is TLS, and a gathering layer under the WebSocket
 * turns a batch of frames into one write. The last message read is shared with what was decoded
 * from it. `PingTracker` stands apart and only keeps times for the latest ping.
 */
#include "peer/relay/client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/http_stream.hpp"
#include "core/log.hpp"
#include "core/random.hpp"

namespace yw::peer::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kRelayClientTarget = "yw_peer::relay";

struct Parsed {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string authority;  // host as written, with the port when one was given
};

std::optional<Parsed> parse_relay(const RelayUrl& url) {
  auto parsed = boost::urls::parse_uri(url.str());
  if (!parsed || parsed->encoded_host().empty()) return std::nullopt;
  Parsed out;
  std::string scheme(parsed->scheme());
  // Every scheme but http and ws counts as TLS, so an unfamiliar scheme does not fall back to
  // plain text.
  out.tls = !(scheme == "http" || scheme == "ws");
  out.host = std::string(parsed->encoded_host_address());
  if (out.host.starts_with('[') && out.host.ends_with(']')) out.host = out.host.substr(1, out.host.size() - 2);
  out.port = parsed->has_port() ? parsed->port_number() : (out.tls ? 443 : 80);
  out.authority = std::string(parsed->encoded_host_and_port());
  if (!parsed->has_port()) out.authority = std::string(parsed->encoded_host());
  return out;
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// Refuses control characters except tab. A line break in a token would end the header early and
// start another one. The loop uses unsigned char because bytes from 0x80 up would be negative as
// signed char and fail the first test.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

ConnectError handshake_error(HandshakeError e) {
  return ConnectError(ConnectError::Kind::kHandshake, {}, cause(std::move(e)));
}

}  // namespace

// Whatever path the relay URL has is dropped; the server is reached at /relay.
std::optional<std::string> websocket_url(const RelayUrl& url) {
  auto p = parse_relay(url);
  if (!p) return std::nullopt;
  return fmt::format("{}://{}/relay", p->tls ? "wss" : "ws", p->authority);
}

// What the client needs from a WebSocket, whatever stream lies under it. `hold` and `release`
// belong together: after a `hold`, frames stay in memory until `release` has run.
struct RelayClient::Impl {
  virtual ~Impl() = default;
  // Replaced during the upgrade by what the server chose; `read` decodes by it.
  ProtocolVersion version = ProtocolVersion::kV2;
  // The last message read. Its storage is read into again once nothing decoded from it is
  // held any longer; while something is, the next message gets a string of its own.
  std::shared_ptr<std::string> message;
  virtual Task<boost::system::error_code> write_one(std::string frame) = 0;
  // What is written from here on is held back, until `release` writes it all at once.
  virtual void hold() = 0;
  virtual Task<boost::system::error_code> release() = 0;
  // A message, or the error; `binary` tells a frame from other kinds.
  virtual Task<std::pair<boost::system::error_code, bool>> read_one() = 0;
  virtual Task<boost::system::error_code> close_ws() = 0;
  virtual tcp::socket& lowest() = 0;

  std::string& fresh_message() {
    // A count above 1 means that a decoded item still points into this string, so clearing it
    // would change that item's data. Otherwise the string is emptied, since a read appends to it.
    if (!message || message.use_count() > 1) message = std::make_shared<std::string>();
    else message->clear();
    return *message;
  }
};

namespace {

// The byte stream under a relay's WebSocket. While held, what the WebSocket writes (whole
// frames, a pong of its own among them) is gathered here and completes at once; `release`
// then writes it in one go, so a batch of datagram frames costs one write to the socket.
template <class Next>
class Gathering {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit Gathering(Next next) : next_(std::move(next)) {}
  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // The WebSocket calls this for its writes, and it must finish as a socket write would: through
  // the handler, with the number of bytes taken.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& pieces) {
          if (!holding_) {
            next_.async_write_some(pieces, std::move(handler));
            return;
          }
          const std::size_t n = asio::buffer_size(pieces);
          const std::size_t at = held_.size();
          // The bytes are copied, because the caller may reuse its buffers as soon as the handler
          // has run.
          held_.resize(at + n);
          asio::buffer_copy(asio::buffer(held_.data() + at, n), pieces);
          auto executor = asio::get_associated_executor(handler, next_.get_executor());
          // Posted rather than called here: an asynchronous operation must not run its handler
          // from inside the call that starts it.
          asio::post(executor, [handler = std::move(handler), n]() mutable { std::move(handler)(boost::system::error_code{}, n); });
        },
        token, buffers);
  }

  void hold() { holding_ = true; }

  // What came while a release was writing goes out after it, still ahead of any later write.
  Task<boost::system::error_code> release() {
    boost::system::error_code ec;
    // `holding_` stays true while the write is under way, so a pong written meanwhile lands in
    // `held_` and gets another turn of the loop. The swap keeps the bytes being written out of
    // reach of such appends, which could move the storage.
    while (!held_.empty() && !ec) {
      sending_.swap(held_);
      auto [wec, n] = co_await asio::async_write(next_, asio::buffer(sending_), asio::as_tuple(asio::use_awaitable));
      ec = wec;
      sending_.clear();
    }
    // After an error the rest is dropped, as the stream is broken. Between the last check of
    // `held_` and the end of the hold there is no suspension, so on a single-threaded executor no
    // write slips in between.
    held_.clear();
    holding_ = false;
    co_return ec;
  }

 private:
  Next next_;
  bool holding_ = false;
  std::string held_;
  std::string sending_;
};

// Beast finds the teardown functions by the stream's type when it ends a connection. A wrapper
// type needs its own pair, which passes the work on to the wrapped stream.
template <class Next, class Handler>
void async_teardown(beast::role_type role, Gathering<Next>& stream, Handler&& handler) {
  using beast::async_teardown;
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, Gathering<Next>& stream, boost::system::error_code& ec) {
  using beast::teardown;
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

// The WebSocket over either a plain socket or a TLS stream, with the gathering layer between the
// two.
template <class Next>
struct WsImpl final : RelayClient::Impl {
  explicit WsImpl(Next next) : ws(Gathering<Next>(std::move(next))) {}
  websocket::stream<Gathering<Next>> ws;
  // The frame is taken by value, so it lives in the coroutine until the write is done. Relay
  // frames travel as binary messages, which is how the reading side tells them from text.
  Task<boost::system::error_code> write_one(std::string frame) override {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void hold() override { ws.next_layer().hold(); }
  Task<boost::system::error_code> release() override { co_return co_await ws.next_layer().release(); }
  Task<std::pair<boost::system::error_code, bool>> read_one() override {
    // Reads straight into the shared string, so decoded data can refer to it without another copy.
    auto buffer = asio::dynamic_buffer(fresh_message());
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, ws.got_binary()};
  }
  Task<boost::system::error_code> close_ws() override {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  tcp::socket& lowest() override {
    // A TLS stream adds one more layer to go through before the socket.
    if constexpr (std::is_same_v<Next, tcp::socket>) return ws.next_layer().next_layer();
    else return ws.next_layer().next_layer().next_layer();
  }
};

// Reads the next binary message during the handshake; other kinds are skipped.
Task<std::expected<std::string, HandshakeError>> handshake_frame(RelayClient::Impl& impl) {
  for (;;) {
    auto [ec, binary] = co_await impl.read_one();
    // The peer closing, with or without a WebSocket close, is told apart from other read errors.
    if (ec == websocket::error::closed || ec == asio::error::eof)
      co_return std::unexpected(HandshakeError(HandshakeError::Kind::kStreamEnded));
    if (ec) co_return std::unexpected(HandshakeError(HandshakeError::Kind::kWebsocket));
    // Returns a copy, as the shared string is used again by the next read.
    if (binary) co_return std::string(*impl.message);
  }
}

// Writes the types as numbers for an error text, such as "[2, 3]" for two of them.
std::string type_list(const std::vector<FrameType>& types) {
  std::string out = "[";
  for (auto t : types) out += (out.size() > 1 ? ", " : "") + std::to_string(static_cast<unsigned>(t));
  return out + "]";
}

// One handshake frame of the accepted types: its type and body.
Task<std::expected<std::pair<FrameType, std::string>, HandshakeError>> recv_frame(RelayClient::Impl& impl,
                                                                                  std::vector<FrameType> accepted) {
  // `read_frame_type` moves `at` past the type, so what follows from there is the body. A type
  // outside `accepted` is an error rather than skipped, since the handshake has a fixed order.
  auto message = co_await handshake_frame(impl);
  if (!message) co_return std::unexpected(message.error());
  std::size_t at = 0;
  auto type = read_frame_type(*message, at);
  if (!type) co_return std::unexpected(HandshakeError(HandshakeError::Kind::kUnexpectedFrameType, "an unreadable type, but expected one of " + type_list(accepted)));
  log::trace(kRelayClientTarget, "Reading frame", {{"frame_type", std::to_string(*type)}});
  auto t = static_cast<FrameType>(*type);
  if (std::find(accepted.begin(), accepted.end(), t) == accepted.end())
    co_return std::unexpected(HandshakeError(HandshakeError::Kind::kUnexpectedFrameType,
                                             fmt::format("{}, but expected one of {}", *type, type_list(accepted))));
  co_return std::pair{t, message->substr(at)};
}

// Needs at least 16 bytes in `body`; `client_handshake` checks that first. The key signs the
// message built from the challenge, not the raw challenge.
std::string answer_challenge(const SecretKey& key, std::string_view body) {
  std::array<std::uint8_t, 16> challenge;
  std::copy_n(body.begin(), 16, challenge.begin());
  auto signed_over = challenge_message(challenge);
  return encode_client_auth(ClientAuthBody{key.public_key(), key.sign(encoding::bytes_of(signed_over))});
}

// The server may settle the matter at once or send a challenge first. After the answer only a
// confirmation or a denial is accepted, so a second challenge ends as an unexpected frame type.
Task<std::expected<void, HandshakeError>> client_handshake(RelayClient::Impl& impl, const SecretKey& key) {
  log::trace(kRelayClientTarget, "server_handshake: started");
  std::vector<FrameType> opening{FrameType::kServerChallenge, FrameType::kServerConfirmsAuth, FrameType::kServerDeniesAuth};
  std::vector<FrameType> answer{FrameType::kServerConfirmsAuth, FrameType::kServerDeniesAuth};
  auto first = co_await recv_frame(impl, std::move(opening));
  if (!first) co_return std::unexpected(first.error());
  if (first->first == FrameType::kServerChallenge) {
    // The copy in `answer_challenge` takes 16 bytes without looking at the length, so a shorter
    // body has to stop here.
    if (first->second.size() < 16)
      co_return std::unexpected(HandshakeError(HandshakeError::Kind::kDeserializationError, "ServerChallenge"));
    log::trace(kRelayClientTarget, "Writing frame", {{"frame_type", "1"}});
    auto failed = co_await impl.write_one(answer_challenge(key, first->second));
    if (failed) co_return std::unexpected(HandshakeError(HandshakeError::Kind::kWebsocket));
    first = co_await recv_frame(impl, std::move(answer));
    if (!first) co_return std::unexpected(first.error());
  }
  // A denial carries its reason, which becomes the error's text. With denial and challenge dealt
  // with, a confirmation is what remains below.
  if (first->first == FrameType::kServerDeniesAuth) {
    auto reason = decode_denied_reason(first->second);
    if (!reason) co_return std::unexpected(HandshakeError(HandshakeError::Kind::kDeserializationError, "ServerDeniesAuth"));
    co_return std::unexpected(HandshakeError(HandshakeError::Kind::kServerDeniedAuth, *reason));
  }
  log::trace(kRelayClientTarget, "server_handshake: done");
  co_return std::expected<void, HandshakeError>{};
}

}  // namespace

RelayClient::RelayClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the `unique_ptr` needs the complete `Impl`.
RelayClient::~RelayClient() = default;
ProtocolVersion RelayClient::version() const { return impl_->version; }

// The address this computer uses towards the relay; none once the socket is closed or otherwise
// has no local endpoint.
std::optional<netmon::IpAddr> RelayClient::local_ip() const {
  boost::system::error_code ec;
  auto local = impl_->lowest().local_endpoint(ec);
  if (ec) return std::nullopt;
  return netmon::IpAddr::parse(local.address().to_string());
}

// The parameters are taken by value: the coroutine suspends many times, and references could
// outlive the caller's objects. Each failing step returns its own error kind, and the half-built
// stream is closed as its owner goes out of scope.
Task<std::expected<std::unique_ptr<RelayClient>, ConnectError>> RelayClient::connect(RelayUrl url, ClientOptions options) {
  using Kind = ConnectError::Kind;
  auto p = parse_relay(url);
  if (!p) co_return std::unexpected(ConnectError(Kind::kInvalidRelayUrl, url.str()));
  auto ws_url = fmt::format("{}://{}/relay", p->tls ? "wss" : "ws", p->authority);
  log::debug(kRelayClientTarget, "Dialing relay by websocket", {{"dial_url", ws_url}});
  // Both token checks come before the dial, so a refused token causes no connection at all.
  if (options.auth_token) {
    if (!valid_header_value(*options.auth_token)) co_return std::unexpected(ConnectError(Kind::kInvalidAuthToken));
    // The token is a secret: in the clear it may only go to this very machine.
    if (!p->tls && !is_loopback(p->host)) co_return std::unexpected(ConnectError(Kind::kTokenOverPlainText, p->host));
  }
  HttpClientOptions http_options;
  http_options.tls = options.tls;
  http_options.lookup = options.lookup;
  http_options.proxy_url = options.proxy_url;
  http_options.proxy_warning = "ignoring invalid relay proxy url: ";
  http_options.log_target = std::string(kRelayClientTarget);
  http_options.connect_limit = http_options.read_limit = http_options.request_limit = options.connect_limit;
  // The stream is handed over to the WebSocket for good, so there is nothing to keep for another
  // request.
  http_options.keep_alive = false;
  HttpClient http(std::move(http_options));
  auto stream = co_await http.open_stream(fmt::format("{}://{}/relay", p->tls ? "https" : "http", p->authority));
  if (!stream) {
    // TLS failures are told from other dial failures by the letters "tls" in the error text, so
    // the wording there decides which kind is reported.
    bool tls_failed = stream.error().message().find("tls") != std::string::npos;
    auto source = cause(ExternalError::http(stream.error().message()));
    if (tls_failed) co_return std::unexpected(ConnectError(Kind::kTls, {}, std::move(source)));
    DialError dial(DialError::Kind::kIo, {}, std::move(source));
    co_return std::unexpected(ConnectError(Kind::kDial, {}, cause(std::move(dial))));
  }

  std::optional<std::string> key_header;
  std::unique_ptr<Impl> impl;
  if ((*stream)->tls) {
    std::array<std::uint8_t, 32> exported{};
    const auto& id = options.secret_key->public_key().bytes();
    // Both ends of a TLS session can derive the same bytes from it, with the public key as
    // context. Signing them proves the key for this very session. It needs the finished TLS
    // handshake and must come before the stream is moved away below. If the export fails, the
    // header is left out and a challenge can still be answered later.
    if (SSL_export_keying_material((*stream)->tls->native_handle(), exported.data(), exported.size(), kKeyExportLabel.data(),
                                   kKeyExportLabel.size(), id.data(), id.size(), 1) == 1) {
      key_header = key_material_header(*options.secret_key, exported);
      log::debug(kRelayClientTarget, "Using TLS key export for relay client authentication");
    }
    impl = std::make_unique<WsImpl<asio::ssl::stream<tcp::socket>>>(std::move(*(*stream)->tls));
  } else {
    impl = std::make_unique<WsImpl<tcp::socket>>(std::move(*(*stream)->plain));
  }

  // Written as a generic lambda because the two stream types share no base that offers these
  // WebSocket calls. Its reference captures hold because `connect` awaits it before going on.
  auto upgrade = [&](auto& ws) -> Task<std::expected<void, ConnectError>> {
    // Limits the upgrade to the connect limit, with no idle timeout and no automatic pings.
    websocket::stream_base::timeout limits{options.connect_limit, websocket::stream_base::none(), false};
    ws.set_option(limits);
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      request.set(http::field::sec_websocket_protocol, kSubprotocols);
      if (options.auth_token) request.set(http::field::authorization, "Bearer " + *options.auth_token);
      if (key_header) request.set(kClientAuthHeader, *key_header);
    }));
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, p->authority, "/relay", asio::as_tuple(asio::use_awaitable));
    if (ec && response.result_int() != 0 && response.result_int() != 101)
      co_return std::unexpected(ConnectError(Kind::kUnexpectedUpgradeStatus, std::to_string(response.result_int())));
    if (ec) co_return std::unexpected(ConnectError(Kind::kWebsocket, {}, cause(ExternalError("WebSocket", ec.message()))));
    // The server has to pick one of the offered subprotocols, as the choice decides how later
    // frames are decoded. A missing or unknown one ends the connection attempt.
    auto chosen = response[http::field::sec_websocket_protocol];
    if (chosen == kProtocolV1) impl->version = ProtocolVersion::kV1;
    else if (chosen == kProtocolV2) impl->version = ProtocolVersion::kV2;
    else co_return std::unexpected(ConnectError(Kind::kWebsocketBadVersionHeader, chosen.empty() ? "<empty>" : std::string(chosen)));
    // Past the upgrade a relay connection may stay quiet for long; the actor's pings watch it.
    ws.set_option(websocket::stream_base::timeout{options.connect_limit, websocket::stream_base::none(), false});
    co_return std::expected<void, ConnectError>{};
  };
  std::expected<void, ConnectError> upgraded;
  // `impl` was made just above as one of two types, so when the TLS cast fails the other one is
  // certain.
  if (auto* tls = dynamic_cast<WsImpl<asio::ssl::stream<tcp::socket>>*>(impl.get())) upgraded = co_await upgrade(tls->ws);
  else upgraded = co_await upgrade(static_cast<WsImpl<tcp::socket>*>(impl.get())->ws);
  if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));

  // Uses the same message reads as later traffic, so it must finish before the client is handed
  // out and `read` may be called.
  auto shaken = co_await client_handshake(*impl, *options.secret_key);
  if (!shaken) co_return std::unexpected(handshake_error(std::move(shaken.error())));
  log::trace(kRelayClientTarget, "connect done");
  co_return std::make_unique<RelayClient>(std::move(impl));
}

// Stops at the first message that cannot be encoded. With A, a refused B and C, A's frame is
// written, C is not tried and B's error is returned.
Task<std::expected<void, RelaySendError>> RelayClient::write(std::vector<ClientToRelayMsg> messages) {
  // The frames are gathered and leave in one write; those before a refused message still go.
  impl_->hold();
  std::optional<RelaySendError> refused;
  bool failed = false;
  for (auto& message : messages) {
    auto frame = encode(message);
    if (!frame) {
      refused.emplace(std::move(frame.error()));
      break;
    }
    if (co_await impl_->write_one(std::move(*frame))) {
      failed = true;
      break;
    }
  }
  // The release runs first in this expression, so an earlier failure cannot skip it. Without it
  // the layer would go on holding, and later frames would not leave.
  failed = static_cast<bool>(co_await impl_->release()) || failed;
  // A stream error outranks a refused message, as it means the connection is lost.
  if (failed) co_return std::unexpected(RelaySendError(RelaySendError::Kind::kStreamError));
  if (refused) co_return std::unexpected(std::move(*refused));
  co_return std::expected<void, RelaySendError>{};
}

// Returns one decoded message, an error for a broken stream, or an untouched item when the relay
// closed the connection. Text messages are logged and passed over.
Task<ReadItem> RelayClient::read() {
  ReadItem out;
  for (;;) {
    auto [ec, binary] = co_await impl_->read_one();
    if (ec == websocket::error::closed || ec == asio::error::eof) break;
    if (ec) {
      out.item = std::unexpected(ProtocolError(ProtocolError::Kind::kUnexpectedFrame, "a broken stream: " + ec.message()));
      break;
    }
    if (binary) {
      // Decoding gets the shared pointer, not a copy of the bytes; `fresh_message` relies on its
      // count to see whether the storage is still in use.
      out.item = decode(impl_->message, impl_->version);
      break;
    }
    log::warn(kRelayClientTarget, "Got websocket message of unsupported type, skipping.", {{"msg", "Text"}});
  }
  co_return out;
}

// Performs the WebSocket closing handshake, so it can wait for the relay's answer; `abort` is the
// way out that does not wait.
Task<std::expected<void, RelaySendError>> RelayClient::close() {
  auto failed = co_await impl_->close_ws();
  if (failed) co_return std::unexpected(RelaySendError(RelaySendError::Kind::kStreamError));
  co_return std::expected<void, RelaySendError>{};
}

// Closes the socket without a close frame. Reads and writes still waiting on it end with an error,
// and closing twice does no harm because the error is ignored.
void RelayClient::abort() {
  boost::system::error_code ignored;
  impl_->lowest().close(ignored);
}

// A new ping replaces the one before it, so a late pong to the old ping no longer matches. The
// random data is what tells them apart.
PingData PingTracker::new_ping(Clock::time_point now) {
  PingData data;
  random_bytes(std::span<std::uint8_t>(data));
  using namespace std::chrono;
  Clock::duration limit = seconds(5);
  // Three round trips, kept between 500 ms and 5 s: an rtt of 40 ms gives 500 ms, 1 s gives 3 s,
  // and 2 s gives 5 s. Before the first pong the limit is 5 s.
  if (rtt_) limit = std::clamp<Clock::duration>(*rtt_ * 3, milliseconds(500), seconds(5));
  outstanding_ = data;
  sent_ = now;
  deadline_ = now + limit;
  return data;
}

bool PingTracker::pong_received(const PingData& data, Clock::time_point now) {
  // A pong that answers no current ping changes nothing, so the running deadline stays in force.
  if (!outstanding_ || *outstanding_ != data) return false;
  rtt_ = now - sent_;
  // Clearing the ping makes a repeated pong count as unknown, and clearing the deadline ends the
  // wait for this one.
  outstanding_.reset();
  deadline_.reset();
  log::debug(kRelayClientTarget, "Pong received from relay server");
  return true;
}

}  // namespace yw::peer::relay

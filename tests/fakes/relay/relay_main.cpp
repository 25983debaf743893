// The test relay: the least relay server that the relay client needs, for tests and the
// benchmark on loopback. See README.md.
#include <openssl/ssl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "peer/netreport/qad.hpp"
#include "peer/relay/frames.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace yw::peer;
using namespace yw::peer::relay;

namespace {

// Everything the command line can change. main fills it before any coroutine runs, and the
// coroutines read it as they go, so a later change takes effect at once; only quiet is changed
// that way, by the "quiet" command. One thread runs all the coroutines, so neither this nor the
// maps below need a lock.
struct Settings {
  std::uint16_t port = 0;
  std::string cert, key;
  std::string version = "any";  // the subprotocol chosen: any (v2 first), v1, v2, none
  std::string token;            // when set, "Bearer TOKEN" is required
  std::string deny;             // when set, every client is denied with this reason
  bool challenge_only = false;  // ignore the key-export header
  bool quiet = false;           // answers no pings
  std::string bind = "127.0.0.1";
  std::optional<std::uint16_t> discovery;  // the UDP discovery port, when served
  std::optional<std::uint16_t> portal_port;  // a second, plain-HTTP listener (the captive-portal check's port 80)
  std::size_t ping_body = 0;    // bytes of the /ping answer, sent chunked
  std::size_t ping_chunk = 4096;
  std::string portal = "ok";    // the /generate_204 answer: ok, 200, case, missing, redirect, silent
};

Settings settings;
// Null means the listeners speak plain TCP. Otherwise it points at a local of main, which stays
// alive because main leaves through _exit and never unwinds.
asio::ssl::context* tls_context = nullptr;

struct Client;
// The connection that currently receives datagrams for each id. all_clients also keeps connections
// that a newer one with the same id has replaced, so commands on standard input still reach those.
std::map<EndpointId, std::shared_ptr<Client>> clients;
std::set<std::shared_ptr<Client>> all_clients;

// One websocket connection, with the choice between TLS and plain TCP hidden behind the virtual
// calls. It must be owned by a shared_ptr, as send calls shared_from_this.
struct Client : std::enable_shared_from_this<Client> {
  virtual ~Client() = default;
  std::optional<EndpointId> id;
  ProtocolVersion version = ProtocolVersion::kV2;
  // Frames waiting to be written, oldest first. writing is true while a coroutine is draining
  // them, and closed makes send drop whatever comes later.
  std::deque<std::string> out;
  bool writing = false;
  bool closed = false;
  std::set<EndpointId> peers;  // who it sent to: they learn of its leaving
  virtual asio::awaitable<boost::system::error_code> write_one(const std::string& frame) = 0;
  virtual asio::awaitable<std::pair<boost::system::error_code, std::string>> read_one() = 0;
  virtual void shut() = 0;
  virtual SSL* ssl() = 0;

  // Queues the frame and returns without waiting for the write. A websocket stream allows one
  // outstanding write at a time, so only the first call starts a draining coroutine; calls made
  // while it runs just add to the queue, which also keeps the frames in order. The captured self
  // keeps the client alive until the drain ends.
  void send(std::string frame) {
    if (closed) return;
    out.push_back(std::move(frame));
    if (writing) return;
    writing = true;
    asio::co_spawn(executor(), [self = shared_from_this()]() -> asio::awaitable<void> {
      while (!self->out.empty()) {
        std::string frame = std::move(self->out.front());
        self->out.pop_front();
        auto failed = co_await self->write_one(frame);
        // The frames still queued are given up: closed stops send from starting another drain.
        if (failed) {
          self->closed = true;
          break;
        }
      }
      // Nothing suspends between finding the queue empty and this line, so on the single thread no
      // frame can slip in and be left without a writer.
      self->writing = false;
    }, asio::detached);
  }
  virtual asio::any_io_executor executor() = 0;
};

template <class Next>
struct WsClient final : Client {
  // Frames hold raw bytes. Beast sends text messages by default, and those must be valid UTF-8.
  explicit WsClient(Next next) : ws(std::move(next)) { ws.binary(true); }
  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
  asio::awaitable<boost::system::error_code> write_one(const std::string& frame) override {
    auto [ec, n] = co_await ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<std::pair<boost::system::error_code, std::string>> read_one() override {
    // async_read appends to the buffer, so without this a result would also hold the messages
    // before it.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, beast::buffers_to_string(buffer.data())};
  }
  // Closes the TCP socket with no websocket closing handshake. A read or write in progress then
  // ends with an error, which is how the client's own coroutine learns that it must stop.
  void shut() override {
    closed = true;
    boost::system::error_code ignored;
    lowest().close(ignored);
  }
  // The TCP socket sits directly under the websocket on a plain connection, and one layer further
  // down, under the TLS stream, otherwise.
  tcp::socket& lowest() {
    if constexpr (std::is_same_v<Next, tcp::socket>) return ws.next_layer();
    else return ws.next_layer().next_layer();
  }
  // Null on a plain connection, which makes authenticate go straight to the challenge.
  SSL* ssl() override {
    if constexpr (std::is_same_v<Next, tcp::socket>) return nullptr;
    else return ws.next_layer().native_handle();
  }
  asio::any_io_executor executor() override { return ws.get_executor(); }
};

std::string id_bytes(const EndpointId& id) { return std::string(reinterpret_cast<const char*>(id.bytes().data()), 32); }

// The same code in the form the client's protocol version uses: for v2 a status type byte and the
// code byte, for v1 a health type byte followed by the code's text.
std::string status_frame(const Client& c, std::uint8_t code) {
  std::string f;
  if (c.version == ProtocolVersion::kV2) {
    f.push_back(static_cast<char>(FrameType::kStatus));
    f.push_back(static_cast<char>(code));
  } else {
    f.push_back(static_cast<char>(FrameType::kHealth));
    f += HealthStatus{code}.text();
  }
  return f;
}

// libsodium returns 0 when the Ed25519 signature matches.
bool verify(const EndpointId& id, std::string_view message, std::span<const std::uint8_t, 64> signature) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     id.bytes().data()) == 0;
}

// The handshake: the key-export header when it checks out, else the challenge.
asio::awaitable<std::optional<EndpointId>> authenticate(Client& c, const std::optional<std::string>& header) {
  // Only queues the refusal; serve_relay waits a little before it closes the connection, so the
  // frame has time to go out.
  auto deny = [&](std::string reason) {
    std::string f(1, static_cast<char>(FrameType::kServerDeniesAuth));
    f += encode_denied_reason(reason);
    c.send(std::move(f));
  };
  // Saves the client a round trip. Both sides derive the same 32 bytes from the TLS session, with
  // the client's public key as context: the first 16 are the message that was signed, the last 16
  // must equal the suffix in the header. The bytes differ between sessions, so a header made for
  // another connection does not match. A header that fails here is not an error; the challenge
  // follows.
  if (header && c.ssl() && !settings.challenge_only) {
    auto auth = parse_key_material_header(*header);
    std::array<std::uint8_t, 32> exported{};
    if (auth && SSL_export_keying_material(c.ssl(), exported.data(), 32, kKeyExportLabel.data(), kKeyExportLabel.size(),
                                           auth->public_key.bytes().data(), 32, 1) == 1 &&
        std::equal(auth->suffix.begin(), auth->suffix.end(), exported.begin() + 16) &&
        verify(auth->public_key, std::string_view(reinterpret_cast<const char*>(exported.data()), 16), auth->signature)) {
      if (!settings.deny.empty()) {
        deny(settings.deny);
        co_return std::nullopt;
      }
      c.send(std::string(1, static_cast<char>(FrameType::kServerConfirmsAuth)));
      co_return auth->public_key;
    }
  }
  std::array<std::uint8_t, 16> challenge;
  yw::random_bytes(challenge);
  std::string f(1, static_cast<char>(FrameType::kServerChallenge));
  f.append(reinterpret_cast<const char*>(challenge.data()), 16);
  c.send(std::move(f));
  auto [ec, reply] = co_await c.read_one();
  // Layout of the 98 bytes: the type at 0, the public key at 1 to 32, a byte that must be 0x40 at
  // 33, the signature at 34 to 97. The size is tested before the indexes are used. A malformed
  // reply ends the handshake with no denial frame.
  if (ec || reply.size() != 98 || reply[0] != 1 || reply[33] != 0x40) co_return std::nullopt;
  auto id = EndpointId::from_bytes(yw::encoding::bytes_of(std::string_view(reply).substr(1, 32)));
  std::array<std::uint8_t, 64> signature;
  std::copy_n(reply.begin() + 34, 64, signature.begin());
  // The signature covers what challenge_message makes of the challenge, not the 16 random bytes
  // themselves.
  if (!id || !verify(*id, challenge_message(challenge), signature)) {
    deny("bad signature");
    co_return std::nullopt;
  }
  // Comes after the signature check, so a client with a bad signature hears "bad signature" even
  // when a denial reason is set.
  if (!settings.deny.empty()) {
    deny(settings.deny);
    co_return std::nullopt;
  }
  c.send(std::string(1, static_cast<char>(FrameType::kServerConfirmsAuth)));
  co_return id;
}

// Passes a datagram on with the destination id replaced by the sender's. The caller must have
// ruled out an empty frame and set from.id.
void forward(Client& from, std::string_view frame) {
  auto type = static_cast<FrameType>(frame[0]);
  bool batch = type == FrameType::kClientToRelayDatagramBatch;
  // The type byte, the 32-byte id, then one byte for a single datagram or three for a batch: at
  // least 34 or 36 bytes. A shorter frame costs the sender its connection.
  std::size_t head = 1 + 32 + (batch ? 3 : 1);
  if (frame.size() < head) return from.shut();
  // Shared by all senders and updated with each valid destination. A repeated id matches by plain
  // byte comparison and skips from_bytes.
  static std::optional<EndpointId> last;  // a stream goes to one destination: check its point once
  auto bytes = yw::encoding::bytes_of(frame.substr(1, 32));
  std::optional<EndpointId> dst;
  if (last && std::equal(bytes.begin(), bytes.end(), last->bytes().begin())) dst = last;
  else dst = EndpointId::from_bytes(bytes);
  if (!dst) return from.shut();
  last = dst;
  auto found = clients.find(*dst);
  // The destination is not connected: the sender is told so, with the id it asked for, and the
  // datagram is dropped.
  if (found == clients.end()) {
    std::string gone(1, static_cast<char>(FrameType::kEndpointGone));
    gone += id_bytes(*dst);
    return from.send(std::move(gone));
  }
  // Recorded only once the destination is known to be connected; leave tells these ids when the
  // sender goes.
  from.peers.insert(*dst);
  std::string out(1, static_cast<char>(batch ? FrameType::kRelayToClientDatagramBatch : FrameType::kRelayToClientDatagram));
  out += id_bytes(*from.id);
  // Byte 33 is the first after the destination id, so the one or three header bytes and the
  // payload go through unchanged.
  out.append(frame.substr(33));
  found->second->send(std::move(out));
}

void leave(const std::shared_ptr<Client>& c) {
  all_clients.erase(c);
  if (!c->id) return;
  auto found = clients.find(*c->id);
  // A replaced connection must not remove its successor. If an id connects as A and then as B, the
  // map holds B; when A ends, found->second is B, so the entry stays and no peer is told that the
  // id is gone.
  if (found == clients.end() || found->second != c) return;
  clients.erase(found);
  for (const auto& peer : c->peers) {
    if (auto p = clients.find(peer); p != clients.end()) {
      std::string gone(1, static_cast<char>(FrameType::kEndpointGone));
      gone += id_bytes(*c->id);
      p->second->send(std::move(gone));
    }
  }
}

// The life of one relay connection: handshake, registration, the read loop, then removal. A client
// is put in the maps only after it has proved its id, so commands and datagrams do not reach it
// before that.
asio::awaitable<void> serve_relay(std::shared_ptr<Client> c, std::optional<std::string> header) {
  auto id = co_await authenticate(*c, header);
  if (!id) {
    // send returns before its frame is written. Closing at once could cut off the denial, so it
    // gets 100 ms.
    co_await asio::steady_timer(c->executor(), std::chrono::milliseconds(100)).async_wait(asio::use_awaitable);
    c->shut();
    co_return;
  }
  c->id = *id;
  // The older connection gets status 1 and stays open, but the next line points the id at the new
  // one, which takes the datagrams from then on. The order matters: after the assignment the older
  // one could no longer be found here.
  if (auto older = clients.find(*id); older != clients.end()) older->second->send(status_frame(*older->second, 1));
  clients[*id] = c;
  all_clients.insert(c);
  for (;;) {
    auto [ec, frame] = co_await c->read_one();
    // An empty message ends the connection too, as the type is read from frame[0].
    if (ec || frame.empty()) break;
    auto type = static_cast<FrameType>(frame[0]);
    if (type == FrameType::kClientToRelayDatagram || type == FrameType::kClientToRelayDatagramBatch) {
      forward(*c, frame);
    } else if (type == FrameType::kPing && frame.size() == 9) {
      // The pong carries back the ping's 8 bytes. In quiet mode the ping is read and ignored while
      // datagrams still flow, so the connection looks open but unresponsive.
      if (!settings.quiet) c->send(std::string(1, static_cast<char>(FrameType::kPong)) + frame.substr(1));
    }
    // forward may have shut the client over a bad frame, or a write may have failed.
    if (c->closed) break;
  }
  c->shut();
  leave(c);
}

// Writes directly rather than through send: this coroutine is the only writer and finishes each
// write before it reads again.
asio::awaitable<void> serve_echo(std::shared_ptr<Client> c) {
  for (;;) {
    auto [ec, frame] = co_await c->read_one();
    if (ec) break;
    co_await c->write_one(frame);
  }
  c->shut();
}

// The plain HTTP answers: the latency probe's /ping and the captive-portal check.
template <class Next>
asio::awaitable<void> answer_http(Next& next, const http::request<http::string_body>& request) {
  std::string target(request.target());
  std::string out;
  if (target == "/ping") {
    out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(next, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    // With a body of 10000 and chunks of 4096, this sends 4096, 4096 and 1808 bytes, their sizes
    // written in hex as 1000, 1000 and 710. A body of 0 skips the loop and leaves just the closing
    // chunk.
    for (std::size_t sent = 0; !ec && sent < settings.ping_body;) {
      std::size_t size = std::min(settings.ping_chunk, settings.ping_body - sent);
      std::ostringstream chunk;
      chunk << std::hex << size << "\r\n" << std::string(size, 'p') << "\r\n";
      std::tie(ec, n) = co_await asio::async_write(next, asio::buffer(chunk.str()), asio::as_tuple(asio::use_awaitable));
      sent += size;
      // Spreads the body over time, so the client meets it in pieces.
      co_await asio::steady_timer(next.get_executor(), std::chrono::milliseconds(5)).async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The zero-length chunk marks the end of a chunked body.
    if (!ec) co_await asio::async_write(next, asio::buffer(std::string("0\r\n\r\n")), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  if (target != "/generate_204") {
    out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else if (settings.portal == "silent") {
    // The request was read but gets no answer; the connection stays open for 30 seconds, then
    // closes as the coroutine ends.
    co_await asio::steady_timer(next.get_executor(), std::chrono::seconds(30)).async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  } else if (settings.portal == "redirect") {
    out = "HTTP/1.1 302 Found\r\nLocation: http://portal.invalid/login\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    // Echoes the client's challenge, so "abc" gives "response abc". In the "case" mode the whole
    // value is upper-cased, to "RESPONSE ABC".
    std::string response = "response " + std::string(request["X-Dare-Challenge"]);
    if (settings.portal == "case")
      for (auto& c : response) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string status = settings.portal == "200" ? "200 OK" : "204 No Content";
    out = "HTTP/1.1 " + status + "\r\n";
    if (settings.portal != "missing") out += "X-Dare-Response: " + response + "\r\n";
    // A portal's page would follow a 200; the check must not wait for it.
    out += settings.portal == "200" ? "Content-Length: 100000\r\n\r\n" : "Content-Length: 0\r\nConnection: close\r\n\r\n";
  }
  co_await asio::async_write(next, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  // Keeps the connection open with the promised body unsent; returning at once would close it and
  // end the client's wait.
  if (settings.portal == "200")
    co_await asio::steady_timer(next.get_executor(), std::chrono::seconds(30)).async_wait(asio::as_tuple(asio::use_awaitable));
}

template <class Next>
asio::awaitable<void> upgrade(Next next) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, n] = co_await http::async_read(next, buffer, request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // Plain requests share the port with the websocket ones and end here.
  if (!websocket::is_upgrade(request)) {
    co_await answer_http(next, request);
    co_return;
  }
  // The echo path needs no token, gets no subprotocol and skips the relay handshake.
  bool echo = request.target() == "/echo";
  std::string offered(request[http::field::sec_websocket_protocol]);
  std::string chosen;
  if (!echo) {
    if (!settings.token.empty() && request[http::field::authorization] != "Bearer " + settings.token) {
      http::response<http::string_body> refuse{http::status::unauthorized, 11};
      refuse.body() = "token required";
      refuse.prepare_payload();
      co_await http::async_write(next, refuse, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // "any" picks v2 if the client's offer contains it and v1 otherwise; "v1" and "v2" are chosen
    // whatever was offered. With "none" the string stays empty, no subprotocol header is sent, and
    // the client is treated as v2 below.
    if (settings.version == "v1" || (settings.version == "any" && offered.find(kProtocolV2) == std::string::npos)) chosen = kProtocolV1;
    else if (settings.version != "none") chosen = kProtocolV2;
  }
  auto c = std::make_shared<WsClient<Next>>(std::move(next));
  c->version = chosen == kProtocolV1 ? ProtocolVersion::kV1 : ProtocolVersion::kV2;
  // Must be set before the accept, which is what builds and sends the response.
  c->ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& response) {
    if (!chosen.empty()) response.set(http::field::sec_websocket_protocol, chosen);
  }));
  // The upgrade request has already been read from the stream, so it is handed over here instead
  // of being read again.
  auto [accept_ec] = co_await c->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  std::optional<std::string> header;
  if (auto h = request.find(kClientAuthHeader); h != request.end()) header = std::string(h->value());
  if (echo) co_await serve_echo(c);
  else co_await serve_relay(c, header);
}

// plain keeps the portal listener on bare HTTP even when the relay itself uses TLS.
asio::awaitable<void> serve(tcp::socket socket, bool plain = false) {
  // Turns off Nagle's algorithm, so small frames are not held back to be merged with later ones.
  socket.set_option(tcp::no_delay(true));
  if (!tls_context || plain) {
    co_await upgrade(std::move(socket));
    co_return;
  }
  asio::ssl::stream<tcp::socket> tls(std::move(socket), *tls_context);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await upgrade(std::move(tls));
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool plain = false) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection runs in a coroutine of its own, so a slow handshake does not hold up the
    // next accept.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), plain), asio::detached);
  }
}

// The discovery port: a signed, fresh request is answered with the address it came from.
asio::awaitable<void> discovery_loop(asio::ip::udp::socket& socket) {
  namespace wire = yw::peer::netreport::wire;
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    // Only a cancelled socket ends the loop; after another receive error it goes on with the next
    // packet.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto request = wire::parse_request(std::span<const std::uint8_t>(buffer.data(), n));
    if (!request) continue;
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The absolute difference, so a clock ahead of the relay's is refused like one behind it.
    // Refused and unreadable requests get no answer.
    auto skew = std::chrono::milliseconds(std::llabs(now_ms - static_cast<long long>(request->unix_ms)));
    if (skew > wire::kClockSkew) continue;
    yw::netmon::SocketAddr seen;
    if (from.address().is_v4()) {
      auto b = from.address().to_v4().to_bytes();
      seen.ip = yw::netmon::IpAddr::v4(b[0], b[1], b[2], b[3]);
    } else {
      seen.ip = yw::netmon::IpAddr::v6(from.address().to_v6().to_bytes());
    }
    seen.port = from.port();
    auto answer = wire::encode_answer(request->nonce, seen);
    // Sent from the same socket to the address just seen, so the answer returns by the way the
    // request came.
    co_await socket.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
  }
}

// One command a line on standard input, for every connected client; the end of input ends the relay.
asio::awaitable<void> commands(asio::posix::stream_descriptor& in, asio::io_context& io) {
  // Lives outside the loop because a read may bring in more than one line; getline takes one and
  // the rest waits here for the next round.
  asio::streambuf buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    // The end of input arrives as an error, so a last line without a newline is not run.
    if (ec) break;
    std::istream lines(&buffer);
    std::string line;
    std::getline(lines, line);
    std::istringstream words(line);
    std::string word;
    words >> word;
    std::string f;
    if (word == "status") {
      int code = 0;
      words >> code;
      // Built for each client, since the frame depends on its protocol version. f stays empty, so
      // the shared send below is skipped.
      for (const auto& c : all_clients) c->send(status_frame(*c, static_cast<std::uint8_t>(code)));
    } else if (word == "health") {
      std::string text;
      std::getline(words, text);
      // getline leaves the space after the command word at the front: "health all good" gives "
      // all good", and the first character is dropped.
      f = std::string(1, static_cast<char>(FrameType::kHealth)) + text.substr(text.empty() ? 0 : 1);
    } else if (word == "restart") {
      std::uint32_t a = 0, b = 0;
      words >> a >> b;
      f = std::string(1, static_cast<char>(FrameType::kRestarting));
      // Both numbers go out as four bytes, highest first: 1000 becomes 00 00 03 E8.
      for (auto v : {a, b})
        for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((v >> s) & 0xFF));
    } else if (word == "ping") {
      // Eight payload bytes, the same shape as the pings serve_relay answers.
      f = std::string(1, static_cast<char>(FrameType::kPing)) + "12345678";
    } else if (word == "quiet") {
      settings.quiet = true;
    } else if (word == "drop") {
      // Closes the sockets only. Each client's pending read then fails, and its own coroutine
      // takes it out of the maps.
      for (const auto& c : std::set(all_clients)) c->shut();
    }
    if (!f.empty())
      for (const auto& c : all_clients) c->send(f);
    // Printed and flushed for every line, including unknown words, so that whoever drives the
    // relay can wait for it. By then frames are queued, not necessarily written.
    std::cout << "ok " << word << std::endl;
  }
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the option's value; an option that comes last gets an empty string.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--port") settings.port = static_cast<std::uint16_t>(std::stoi(next()));
    else if (a == "--tls") { settings.cert = next(); settings.key = next(); }
    else if (a == "--version") settings.version = next();
    else if (a == "--token") settings.token = next();
    else if (a == "--deny") settings.deny = next();
    else if (a == "--challenge-only") settings.challenge_only = true;
    else if (a == "--bind") settings.bind = next();
    else if (a == "--discovery") settings.discovery = static_cast<std::uint16_t>(std::stoi(next()));
    else if (a == "--portal-port") settings.portal_port = static_cast<std::uint16_t>(std::stoi(next()));
    else if (a == "--ping-body") settings.ping_body = std::stoul(next());
    else if (a == "--ping-chunk") settings.ping_chunk = std::stoul(next());
    else if (a == "--portal") settings.portal = next();
    else { std::cerr << "unknown argument " << a << "\n"; return 2; }
  }
  asio::io_context io(1);
  asio::ssl::context context(asio::ssl::context::tls_server);
  if (!settings.cert.empty()) {
    context.use_certificate_chain_file(settings.cert);
    context.use_private_key_file(settings.key, asio::ssl::context::pem);
    tls_context = &context;
  }
  tcp::acceptor acceptor(io);
  // Port 0 lets the system choose a free port, which is why the real one is printed once the
  // socket listens.
  tcp::endpoint where(asio::ip::make_address(settings.bind), settings.port);
  acceptor.open(where.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(where);
  acceptor.listen();
  std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
  std::optional<asio::ip::udp::socket> discovery;
  if (settings.discovery) {
    discovery.emplace(io, asio::ip::udp::endpoint(asio::ip::make_address(settings.bind), *settings.discovery));
    std::cout << "discovery " << discovery->local_endpoint().port() << std::endl;
    asio::co_spawn(io, discovery_loop(*discovery), asio::detached);
  }
  // Held here because accept_loop keeps only a reference to it; the same goes for discovery and
  // its loop.
  std::optional<tcp::acceptor> portal;
  if (settings.portal_port) {
    tcp::endpoint at(asio::ip::make_address(settings.bind), *settings.portal_port);
    portal.emplace(io);
    portal->open(at.protocol());
    portal->set_option(tcp::acceptor::reuse_address(true));
    portal->bind(at);
    portal->listen();
    std::cout << "portal " << portal->local_endpoint().port() << std::endl;
    asio::co_spawn(io, accept_loop(*portal, true), asio::detached);
  }
  // The descriptor owns what it is given and would close it, so it gets a duplicate and standard
  // input itself stays open.
  asio::posix::stream_descriptor in(io, ::dup(0));
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  asio::co_spawn(io, commands(in, io), asio::detached);
  // Returns once commands has met the end of input and stopped the context.
  io.run();
  // Connections still held by coroutines would outlive the context's services: leave at once.
  std::fflush(stdout);
  ::_exit(0);
}

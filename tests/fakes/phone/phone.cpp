/*
 * Plays a phone against the computer's peer endpoint: it dials over QUIC, opens one two-way stream
 * and exchanges length-limited frames on it, first a JSON hello, then replies, then an optional
 * mutual signature proof, then text. The exact bytes of the last hello and last reply stay in the
 * object, because the proof is computed over them; so a proof can only follow a hello whose
 * accepting reply carried a nonce. Streams, connection and nonce are shared state, so the calls on
 * one phone have to run one after another. Free functions beside it decode pairing links, compute
 * the confirmation number and turn a bound endpoint into a dialable address.
 */
#include "phone.hpp"

#include <boost/asio/awaitable.hpp>
#include <openssl/sha.h>

#include <cstdio>

#include "core/encoding.hpp"
#include "json/record.hpp"
#include "p2p/crypto.hpp"
#include "p2p/peer_stream.hpp"
#include "p2p/proof.hpp"

namespace yw::fakes {

TestPhone::TestPhone(peer::Endpoint endpoint, peer::SecretKey key)
    : endpoint_(std::move(endpoint)), key_(std::make_shared<peer::SecretKey>(std::move(key))) {}

Task<std::unique_ptr<TestPhone>> TestPhone::bind(netmon::IpAddr ip, std::optional<peer::SecretKey> key) {
  co_return co_await bind_with(ip, std::move(key), std::nullopt);
}

Task<std::unique_ptr<TestPhone>> TestPhone::bind(netmon::IpAddr ip, std::optional<peer::SecretKey> key,
                                                 peer::TransportSettings transport) {
  co_return co_await bind_with(ip, std::move(key), std::move(transport));
}

// Passing the key of an earlier phone gives the new endpoint the same identity; without one, each
// bind is a new device. A failed bind throws, while the later steps report failure through their
// Result.
Task<std::unique_ptr<TestPhone>> TestPhone::bind_with(netmon::IpAddr ip, std::optional<peer::SecretKey> key,
                                                      std::optional<peer::TransportSettings> transport) {
  if (!key) key = peer::SecretKey::generate();
  peer::IpConfig at{ip, 0, 0, 0, true, false};
  auto builder = peer::Builder()
                     .default_crypto_provider()
                     .transports({at})
                     .alpns({std::string(kPhoneAlpn)})
                     .secret_key(*key);
  if (transport) builder = std::move(builder).transport_config(std::move(*transport));
  auto bound = co_await peer::Endpoint::bind(std::move(builder));
  if (!bound) throw std::runtime_error("test phone cannot bind: " + bound.error().to_string());
  // The builder was given `*key` and the phone keeps the same key, since `prove` signs with it and
  // the computer's check is against the identity the connection shows.
  co_return std::unique_ptr<TestPhone>(new TestPhone(std::move(*bound), std::move(*key)));
}

Task<Result<void>> TestPhone::dial(peer::EndpointAddress computer) {
  auto dialed = co_await endpoint_->connect(std::move(computer), std::string(kPhoneAlpn));
  if (!dialed) co_return fail("dial failed: " + dialed.error().to_string());
  connection_ = *dialed;
  co_return Result<void>{};
}

// When `raw` is set it is sent as it stands and all the other options are ignored, so a test can
// send a hello that the JSON built here could never produce.
Task<Result<protocol::HelloReply>> TestPhone::connect(peer::EndpointAddress computer, HelloOptions options) {
  std::string hello = options.raw.value_or(
      json::to_text(json::Value(json::Object{{"type", json::Value("connect")},
                                             {"protocol", json::Value(std::int64_t{options.protocol})},
                                             {"device_name", json::Value(options.device_name)},
                                             {"proof", json::Value(options.proof)}})));
  co_return co_await say_hello(std::move(computer), std::move(hello));
}

// The reply may be Pending, in which case the verdict comes as a later frame: the caller goes on
// with `next_reply` until it gets something else. Acceptance alone proves nothing yet; `prove` is
// a separate call.
Task<Result<protocol::HelloReply>> TestPhone::pair(peer::EndpointAddress computer, PairOptions options) {
  std::string hello = json::to_text(json::Value(json::Object{{"type", json::Value("pair")},
                                                             {"protocol", json::Value(std::int64_t{1})},
                                                             {"code", json::Value(options.code)},
                                                             {"device_name", json::Value(options.device_name)},
                                                             {"platform", json::Value(options.platform)},
                                                             {"confirm", json::Value(options.confirm)},
                                                             {"proof", json::Value(options.proof)}}));
  co_return co_await say_hello(std::move(computer), std::move(hello));
}

// Each call dials a new connection and replaces the streams of the one before.
Task<Result<protocol::HelloReply>> TestPhone::say_hello(peer::EndpointAddress computer, std::string hello) {
  if (auto dialed = co_await dial(std::move(computer)); !dialed) co_return std::unexpected(dialed.error());
  auto stream = co_await connection_->open_bi();
  if (!stream) co_return fail("no stream: " + stream.error().to_string());
  send_.emplace(std::move(stream->first));
  recv_.emplace(std::move(stream->second));
  // Kept byte for byte as sent: building the JSON again for the proof could differ in a detail and
  // change the signed message.
  hello_.assign(hello.begin(), hello.end());
  p2p::PeerSink sink(*send_);
  if (auto written = co_await p2p::write_frame(sink, hello_); !written) co_return std::unexpected(written.error());
  co_return co_await next_reply();
}

// Every reply overwrites `reply_`, so after Pending and then Accepted the proof covers the
// Accepted frame alone.
Task<Result<protocol::HelloReply>> TestPhone::next_reply() {
  if (!recv_) co_return fail("not connected");
  p2p::PeerSource source(*recv_);
  auto frame = co_await p2p::read_frame(source, p2p::kMaxFrame);
  if (!frame) co_return std::unexpected(frame.error());
  if (!*frame) co_return fail("the computer ended the stream before its reply");
  // The raw frame is stored before parsing, because the proof needs the received bytes and not the
  // parsed value.
  reply_ = std::move(**frame);
  auto reply = json::from_text<protocol::HelloReply>(std::string_view(reinterpret_cast<const char*>(reply_.data()), reply_.size()));
  if (!reply) co_return std::unexpected(reply.error());
  // Clearing first keeps a nonce from an earlier reply from being used with this one.
  nonce_.reset();
  if (auto* accepted = std::get_if<protocol::hello::Accepted>(&*reply); accepted && accepted->proof) {
    if (accepted->proof->size() != 32) co_return fail("nonce of the wrong size");
    nonce_.emplace();
    std::copy(accepted->proof->begin(), accepted->proof->end(), nonce_->begin());
  }
  co_return std::move(*reply);
}

// Sends our nonce followed by our signature in one frame, then expects exactly 64 bytes back: the
// computer's signature over the same transcript and nonce, made under its own role. The answer is
// taken off the stream here, so the next `next_text` starts with the frame after it.
Task<Result<void>> TestPhone::prove() {
  if (!nonce_ || !connection_) co_return fail("no nonce to prove with");
  p2p::proof::ProofTranscript transcript{hello_, reply_, *nonce_};
  p2p::proof::Nonce mine;
  // A fixed pattern, 1, 8, 15 and so on, so the nonce is the same in every run.
  for (std::size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto computer = connection_->remote_id().bytes();
  const auto phone = key_->public_key().bytes();
  auto message = p2p::proof::proof_message(transcript, p2p::proof::Role::kPhone, phone, computer, mine);
  p2p::Bytes payload(mine.begin(), mine.end());
  auto signature = key_->sign(message);
  payload.insert(payload.end(), signature.begin(), signature.end());
  p2p::PeerSink sink(*send_);
  if (auto written = co_await p2p::write_frame(sink, payload); !written) co_return written;
  p2p::PeerSource source(*recv_);
  auto answer = co_await p2p::read_frame(source, 64);
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer || (*answer)->size() != 64) co_return fail("no answer to the proof");
  std::array<std::uint8_t, 64> sig;
  std::copy((*answer)->begin(), (*answer)->end(), sig.begin());
  // Only the role differs from the message we signed, so our own signature sent back would not
  // verify as the computer's.
  auto expected = p2p::proof::proof_message(transcript, p2p::proof::Role::kComputer, phone, computer, mine);
  if (!p2p::verify_ed25519(computer, expected, sig)) co_return fail("the computer's answer does not verify");
  co_return Result<void>{};
}

Task<Result<protocol::HelloReply>> TestPhone::connect(peer::EndpointAddress computer) {
  return connect(std::move(computer), HelloOptions());
}

Task<Result<void>> TestPhone::connect_and_prove(peer::EndpointAddress computer) {
  return connect_and_prove(std::move(computer), HelloOptions());
}

// An Accepted without a nonce counts as success with no proof exchanged.
Task<Result<void>> TestPhone::connect_and_prove(peer::EndpointAddress computer, HelloOptions options) {
  auto reply = co_await connect(std::move(computer), std::move(options));
  if (!reply) co_return std::unexpected(reply.error());
  if (!std::holds_alternative<protocol::hello::Accepted>(*reply)) co_return fail("hello not accepted: " + json::to_text(*reply));
  if (nonce_) co_return co_await prove();
  co_return Result<void>{};
}

Task<Result<void>> TestPhone::send_text(std::string_view text) {
  if (!send_) co_return fail("not connected");
  p2p::PeerSink sink(*send_);
  co_return co_await p2p::write_frame(sink, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Three outcomes: an error, an empty optional when the computer ended the stream, or the text of
// one frame.
Task<Result<std::optional<std::string>>> TestPhone::next_text() {
  if (!recv_) co_return fail("not connected");
  p2p::PeerSource source(*recv_);
  auto frame = co_await p2p::read_frame(source, p2p::kMaxFrame);
  if (!frame) co_return std::unexpected(frame.error());
  if (!*frame) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string((*frame)->begin(), (*frame)->end()));
}

// Frames without `needle` are read and dropped, so a later call cannot find them. There is no time
// limit here, and `needle` is a view that must outlive the task.
Task<Result<std::string>> TestPhone::read_until(std::string_view needle) {
  for (;;) {
    auto text = co_await next_text();
    if (!text) co_return std::unexpected(text.error());
    if (!*text) co_return fail("stream ended before a frame with " + std::string(needle));
    if ((*text)->find(needle) != std::string::npos) co_return std::move(**text);
  }
}

// Needs a connection that was dialed and not yet hung up.
Task<peer::quic::CloseReason> TestPhone::closed() { co_return co_await connection_->closed(); }

// Ends the connection but keeps the endpoint and key, so the same phone can dial again. The nonce
// stays set, which is why `prove` also checks for a connection.
Task<void> TestPhone::hang_up() {
  if (!connection_) co_return;
  connection_->close(0, "done");
  (void)co_await connection_->closed();
  send_.reset();
  recv_.reset();
  connection_.reset();
}

Task<void> TestPhone::close() {
  if (connection_) connection_->close(0, "done");
  if (endpoint_) co_await endpoint_->close();
}

// The payload is a byte 2, a 32-byte computer id, an 8-character code, the relay and the name each
// behind a length byte, then a count and 6 bytes per address. With an empty relay and the name
// "pc", byte 41 is 0, byte 42 is 2, the name is at 43 and 44, the count at 45 and the first
// address at 46. Bytes after the last address are ignored.
Result<PairingLink> read_pairing_link(std::string_view uri) {
  constexpr std::string_view kPrefix = "yarrowells://pair/";
  if (!uri.starts_with(kPrefix)) return fail("not a pairing link");
  auto payload = encoding::base32_decode(uri.substr(kPrefix.size()));
  if (!payload) return fail("pairing link is not base32");
  const std::vector<std::uint8_t>& b = *payload;
  std::size_t at = 0;
  auto need = [&](std::size_t n) { return at + n <= b.size(); };
  if (!need(1 + 32 + 8) || b[0] != 2) return fail("not a pairing payload");
  at = 1;
  auto id = peer::PublicKey::from_bytes(std::span(b).subspan(at, 32));
  if (!id) return fail("bad computer id");
  at += 32;
  PairingLink link{peer::EndpointAddress{*id, {}}, std::string(b.begin() + at, b.begin() + at + 8), {}};
  at += 8;
  auto text = [&]() -> std::optional<std::string> {
    // The length byte must itself be present before it is read; on failure `at` stays where it
    // was.
    if (!need(1) || !need(1 + b[at])) return std::nullopt;
    std::string out(b.begin() + at + 1, b.begin() + at + 1 + b[at]);
    at += 1 + b[at];
    return out;
  };
  auto relay = text();
  auto name = text();
  if (!relay || !name || !need(1)) return fail("pairing link is cut short");
  link.name = *name;
  // An empty relay means none, and one that does not parse is skipped without failing the link.
  if (!relay->empty())
    if (auto url = peer::RelayUrl::parse(*relay)) link.computer.addrs.emplace_back(*url);
  const std::size_t count = b[at++];
  if (!need(6 * count)) return fail("pairing link is cut short");
  // Four address bytes, then the port with its high byte first: 0x1F 0x90 gives 8080.
  for (std::size_t i = 0; i < count; ++i, at += 6)
    link.computer.addrs.emplace_back(netmon::SocketAddr{netmon::IpAddr::v4(b[at], b[at + 1], b[at + 2], b[at + 3]),
                                                        static_cast<std::uint16_t>((b[at + 4] << 8) | b[at + 5])});
  return link;
}

// Hashes the label, computer id, phone and code in that order, reads the first four digest bytes
// as a big-endian number and keeps its last four digits. Bytes 00 01 00 07 give 65543, so "5543";
// 00 00 00 07 gives "0007", since leading zeros are kept.
std::string expected_number(std::span<const std::uint8_t, 32> computer, std::string_view phone, std::string_view code) {
  std::string input = "yarrowells-pairing-confirmation-v1";
  input.append(reinterpret_cast<const char*>(computer.data()), computer.size());
  input += phone;
  input += code;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  const unsigned long n = ((static_cast<unsigned long>(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3]) % 10'000;
  char text[8];
  std::snprintf(text, sizeof text, "%04lu", n);
  return text;
}

peer::EndpointAddress bound_address(const peer::Endpoint& endpoint) {
  peer::EndpointAddress address{endpoint.id(), {}};
  for (auto socket : endpoint.bound_sockets()) {
    if (socket.ip.is_v4() && socket.ip.bytes[0] == 0 && socket.ip.bytes[1] == 0 && socket.ip.bytes[2] == 0 &&
        socket.ip.bytes[3] == 0)
      socket.ip = netmon::IpAddr::v4(127, 0, 0, 1);
    else if (!socket.ip.is_v4())
      continue;
    address.addrs.emplace_back(socket);
  }
  return address;
}

}  // namespace yw::fakes

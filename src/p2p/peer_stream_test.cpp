// The phone link's first stream over real peer endpoints on loopback: hello, accepted reply,
// stream proof and the computer's answer, and the limiter closing a connection.
#include "p2p/peer_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "json/record.hpp"
#include "p2p/crypto.hpp"
#include "p2p/hello.hpp"
#include "p2p/proof.hpp"
#include "peer/endpoint.hpp"
#include "peer/quic/stream.hpp"
#include "protocol/hello_reply.hpp"
#include "p2p/test_support.hpp"

namespace yw::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kAlpn = "yarrowells/1";

using p2p::testing::run;

// Both ends of the test pass a key, so the ids the endpoints see on the connection are the same
// keys the proof is made and checked with.
peer::Builder on_loopback(std::optional<peer::SecretKey> key = std::nullopt) {
  peer::IpConfig c{*netmon::IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false};
  auto b = peer::Builder().default_crypto_provider().transports({c}).alpns({std::string(kAlpn)});
  if (key) b = std::move(b).secret_key(std::move(*key));
  return b;
}

// Throws on failure, so the test body can use the endpoint without checking a result.
Task<peer::Endpoint> bind(peer::Builder b) {
  auto e = co_await peer::Endpoint::bind(std::move(b));
  if (!e) throw std::runtime_error(e.error().alternate());
  co_return std::move(*e);
}

// Taken from the sockets in use after the bind, so it must be called on a bound endpoint.
peer::EndpointAddress endpoint_address(const peer::Endpoint& e) {
  peer::EndpointAddress a{e.id(), {}};
  for (auto& s : e.bound_sockets()) a.addrs.emplace_back(s);
  return a;
}

// An optional only because a spawned task's result must have an empty state.
Task<std::optional<peer::Connection>> accept(peer::Endpoint& e) {
  // Three steps, each with its own failure: wait for a dial, take it, then finish the handshake.
  // Only the last gives a usable connection.
  auto incoming = co_await e.accept();
  if (!incoming) throw std::runtime_error("endpoint closed");
  auto connecting = incoming->accept();
  if (!connecting) throw std::runtime_error(connecting.error().to_string());
  auto c = co_await connecting->finish();
  if (!c) throw std::runtime_error(c.error().to_string());
  co_return *c;
}

// Filled inside the coroutine and checked once it has run: gtest's ASSERT macros use a plain
// return, which a coroutine cannot contain.
struct Outcome {
  std::string computer;  // what the computer's side ended with
  bool answer_verified = false;
  std::string closed;  // the phone's view of the close
};

// The computer: reads the hello, accepts with a nonce, checks the proof and answers.
Task<std::string> computer_side(peer::Connection c, const peer::SecretKey& key) {
  // The pair holds the send half first and the receive half second, here and in open_bi on the
  // phone's side.
  auto stream = co_await c.accept_bi();
  if (!stream) co_return "no stream";
  PeerSource in(stream->second);
  PeerSink out(stream->first);
  // A frame read can fail in two ways: an error, or an empty optional when the stream ends before
  // a frame starts. Both are checked before the double dereference.
  auto hello_frame = co_await read_frame(in, kHelloFrameLimit);
  if (!hello_frame || !*hello_frame) co_return "no hello";
  auto hello = read_hello(**hello_frame);
  if (!hello || !hello->proof()) co_return "bad hello";
  proof::ProofTranscript transcript;
  // The raw payload is kept, not the parsed hello, since the proof's digest covers the exact
  // bytes.
  transcript.hello = **hello_frame;
  // A fixed nonce lets the phone's side below fill in the same value without parsing the reply.
  transcript.computer_nonce.fill(0x42);
  protocol::HelloReply reply = protocol::hello::Accepted{
      .protocol = kLinkProtocol, .computer_name = "Desk", .hostname = "desk", .os = "linux", .version = "1.0.0",
      .current_addr = std::nullopt,
      .proof = std::vector<std::uint8_t>(transcript.computer_nonce.begin(), transcript.computer_nonce.end())};
  auto text = json::try_to_text(reply);
  // The reply is written from the transcript's own copy, so the bytes that are signed and the
  // bytes that are sent cannot differ.
  transcript.reply.assign(text->begin(), text->end());
  if (!co_await write_frame(out, transcript.reply)) co_return "reply not written";
  // The phone's key comes from the connection, not from anything the hello says, so the proof must
  // be signed by the key that dialed.
  auto phone_key = c.remote_id().bytes();
  auto answer = co_await proof::verify_and_answer(transcript, in, phone_key, key);
  if (!answer) co_return answer.error().message();
  if (!co_await write_frame(out, *answer)) co_return "answer not written";
  (void)co_await stream->first.finish();
  co_return "answered";
}

TEST(PeerStreams, HelloAndStreamProofOverTheEndpoint) {
  asio::io_context io;
  auto phone_key = peer::SecretKey::generate();
  auto computer_key = peer::SecretKey::generate();
  auto outcome = run(io, [&]() -> Task<Outcome> {
    auto computer = co_await bind(on_loopback(computer_key));
    auto phone = co_await bind(on_loopback(phone_key));
    // Accepting has to run beside the dial: awaiting it first would wait for a connection that
    // nobody has opened yet.
    auto accepting = asio::co_spawn(co_await asio::this_coro::executor, accept(computer), asio::use_future);
    auto dialed = co_await phone.connect(endpoint_address(computer), std::string(kAlpn));
    if (!dialed) throw std::runtime_error("dial failed");
    // Polls with a timer because get() on an unready future would block the thread, and the accept
    // coroutine needs this same executor to make progress.
    while (accepting.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // This handle is kept for the limiter step at the end. computer_side gets its own by value,
    // while the key it borrows lives outside the coroutine and outlasts it.
    peer::Connection server = *accepting.get();
    auto serving = asio::co_spawn(co_await asio::this_coro::executor, computer_side(server, computer_key), asio::use_future);

    Outcome result;
    auto stream = co_await dialed->open_bi();
    if (!stream) throw std::runtime_error("no stream");
    PeerSink out(stream->first);
    PeerSource in(stream->second);
    const std::string hello = R"({"type":"connect","protocol":1,"device_name":"P","proof":true})";
    const Bytes hello_bytes(hello.begin(), hello.end());
    (void)co_await write_frame(out, hello_bytes);
    auto reply = co_await read_frame(in, kMaxFrame);
    // If any frame is missing the steps are skipped and answer_verified stays false, so the test
    // fails at its expectations instead of on an empty optional.
    if (reply && *reply) {
      // Made from the hello as sent and the reply as received; the computer's copy is the hello as
      // received and the reply as sent. The signatures verify only if both pairs match.
      proof::ProofTranscript transcript{hello_bytes, **reply, {}};
      transcript.computer_nonce.fill(0x42);
      proof::Nonce phone_nonce;
      phone_nonce.fill(7);
      auto message = proof::proof_message(transcript, proof::Role::kPhone, phone_key.public_key().bytes(),
                                          computer_key.public_key().bytes(), phone_nonce);
      // The payload is the 32-byte nonce followed by the 64-byte signature, 96 bytes in all, which
      // is the one length the computer accepts.
      Bytes payload(phone_nonce.begin(), phone_nonce.end());
      auto sig = phone_key.sign(message);
      payload.insert(payload.end(), sig.begin(), sig.end());
      (void)co_await write_frame(out, payload);
      // The limit of 64 is exactly one signature.
      auto answer = co_await read_frame(in, 64);
      if (answer && *answer && (*answer)->size() == 64) {
        std::array<std::uint8_t, 64> a;
        std::copy((*answer)->begin(), (*answer)->end(), a.begin());
        // Same transcript, keys and phone nonce as the phone signed, with only the role changed,
        // and checked under the computer's key.
        result.answer_verified = verify_ed25519(computer_key.public_key().bytes(),
                                                proof::proof_message(transcript, proof::Role::kComputer,
                                                                     phone_key.public_key().bytes(),
                                                                     computer_key.public_key().bytes(), phone_nonce),
                                                a);
      }
    }
    // The computer's side must be done before the limiter closes the connection below, or the
    // close could cut the exchange short.
    while (serving.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    result.computer = serving.get();

    // With the paired pool used up, the next one is closed at once.
    ProofLimiter limiter(1);
    // The permit must stay in a variable: dropped at once, it would refill the pool of one and the
    // next call would succeed.
    auto held = limiter.try_acquire(true, server);
    if (!held) throw std::runtime_error("the first permit");
    // The pool is at zero, so this call gives no permit and closes the connection from the
    // computer's side.
    if (limiter.try_acquire(true, server)) throw std::runtime_error("a second permit");
    // Ends when the close reaches the phone, which shows that the code and reason cross the link.
    auto reason = co_await dialed->closed();
    result.closed = std::to_string(reason.code) + " " + reason.reason;
    co_await phone.close();
    co_await computer.close();
    co_return result;
  }());
  EXPECT_EQ(outcome.computer, "answered");
  EXPECT_TRUE(outcome.answer_verified);
  EXPECT_EQ(outcome.closed, "1 too many pending proofs");
}

}  // namespace
}  // namespace yw::p2p

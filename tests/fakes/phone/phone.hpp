// phone.hpp: a phone of our own for the tests and the benchmark: it dials the computer's
// endpoint, says hello, proves itself when asked, then sends request frames and reads the
// frames the computer sends, as the phone app does.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "netmon/ip_addr.hpp"
#include "p2p/frames.hpp"
#include "peer/endpoint.hpp"
#include "protocol/hello_reply.hpp"

namespace yw::fakes {

inline constexpr std::string_view kPhoneAlpn = "yarrowells/1";

struct HelloOptions {
  bool proof = true;
  std::uint32_t protocol = 1;
  std::string device_name = "Test phone";
  // Sent as the hello's payload instead of the connect hello built from the fields above.
  std::optional<std::string> raw;
};

// A pair hello: the code as typed, whether the phone shows the confirmation number.
struct PairOptions {
  std::string code;
  bool confirm = true;
  bool proof = true;
  std::string device_name = "Test phone";
  std::string platform = "android";
};

// What a scanned pairing link gives the phone: where the computer is, its code and name.
struct PairingLink {
  peer::EndpointAddress computer;
  std::string code;
  std::string name;
};
// Reads "yarrowells://pair/…" as a phone does, from the layout alone.
Result<PairingLink> read_pairing_link(std::string_view uri);
// The confirmation number as the phone computes it, from the published formula alone.
std::string expected_number(std::span<const std::uint8_t, 32> computer, std::string_view phone, std::string_view code);

class TestPhone {
 public:
  // Bound on `ip` (port chosen by the system) with `key`, or a new key.
  static Task<std::unique_ptr<TestPhone>> bind(netmon::IpAddr ip, std::optional<peer::SecretKey> key = std::nullopt);
  // With QUIC settings of its own (a phone that takes no datagrams, a shorter idle limit).
  static Task<std::unique_ptr<TestPhone>> bind(netmon::IpAddr ip, std::optional<peer::SecretKey> key,
                                               peer::TransportSettings transport);

  const peer::SecretKey& key() const { return *key_; }
  std::string device_id() const { return key_->public_key().to_string(); }

  // Only the QUIC connection: no stream, no hello.
  Task<Result<void>> dial(peer::EndpointAddress computer);
  // Dials, opens the first stream and sends the hello; the computer's reply frame, read.
  Task<Result<protocol::HelloReply>> connect(peer::EndpointAddress computer, HelloOptions options);
  // Not a default argument: g++ 12 frees a braced default twice when the call is awaited.
  Task<Result<protocol::HelloReply>> connect(peer::EndpointAddress computer);
  // Dials and sends a pair hello; the computer's first reply (pending, or the verdict).
  Task<Result<protocol::HelloReply>> pair(peer::EndpointAddress computer, PairOptions options);
  // The next reply on the first stream: the verdict after a pending reply.
  Task<Result<protocol::HelloReply>> next_reply();
  // After an accepted reply with a nonce: signs the transcript and checks the computer's answer.
  Task<Result<void>> prove();
  // connect, then prove when the reply carries a nonce; fails unless accepted.
  Task<Result<void>> connect_and_prove(peer::EndpointAddress computer, HelloOptions options);
  Task<Result<void>> connect_and_prove(peer::EndpointAddress computer);

  Task<Result<void>> send_text(std::string_view text);
  // The next frame on the first stream as text; none at its end.
  Task<Result<std::optional<std::string>>> next_text();
  // Reads frames until one contains `needle`; its text.
  Task<Result<std::string>> read_until(std::string_view needle);

  // How the computer closed the connection.
  Task<peer::quic::CloseReason> closed();
  const std::optional<peer::Connection>& connection() const { return connection_; }
  // Closes the connection and the endpoint.
  Task<void> close();
  // Closes the connection only: the next connect goes out from the same endpoint, with the
  // session ticket the computer gave this one.
  Task<void> hang_up();

 private:
  TestPhone(peer::Endpoint endpoint, peer::SecretKey key);
  static Task<std::unique_ptr<TestPhone>> bind_with(netmon::IpAddr ip, std::optional<peer::SecretKey> key,
                                                    std::optional<peer::TransportSettings> transport);
  Task<Result<protocol::HelloReply>> say_hello(peer::EndpointAddress computer, std::string hello);
  std::optional<peer::Endpoint> endpoint_;
  std::shared_ptr<peer::SecretKey> key_;
  std::optional<peer::Connection> connection_;
  std::optional<peer::quic::SendStream> send_;
  std::optional<peer::quic::RecvStream> recv_;
  p2p::Bytes hello_;
  p2p::Bytes reply_;
  std::optional<std::array<std::uint8_t, 32>> nonce_;
};

// The computer's id with the addresses its sockets are bound to (the unspecified address
// becomes loopback); what a pairing link would carry, handed over directly.
peer::EndpointAddress bound_address(const peer::Endpoint& endpoint);

}  // namespace yw::fakes

// hello.hpp: the phone's first message on a new connection, read from its frame and validated
// into one of its two forms, with the hello's own refusal texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "protocol/endpoint_address.hpp"
#include "protocol/hello_fields.hpp"

namespace yw::peer {
struct EndpointAddress;
}  // namespace yw::peer

namespace yw::p2p {

inline constexpr std::uint32_t kLinkProtocol = 1;

struct Hello {
  struct Connect {
    std::string device_name;
    std::uint32_t protocol = 0;
    bool proof = false;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Pair {
    std::string device_name;
    std::string platform;
    std::string code;  // as sent; normalised by the pairing
    std::uint32_t protocol = 0;
    bool confirm = false;
    bool proof = false;
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  std::variant<Connect, Pair> form;

  static Result<Hello> from_fields(const protocol::HelloFields& fields);
  bool proof() const;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// The payload of the first frame (read with kHelloFrameLimit) to a valid hello.
Result<Hello> read_hello(std::span<const std::uint8_t> payload);

// The endpoint's address as the accepted reply carries it, in the endpoint's order.
protocol::EndpointAddress wire_address(const peer::EndpointAddress& address);

}  // namespace yw::p2p

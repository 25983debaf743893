// hello_reply.hpp: the computer's answer to a phone's hello on the phone link: accepted (with
// the stream proof's nonce when the phone asked for it), pending the owner's confirmation, or
// rejected with one of four reasons. Keys are written in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "protocol/endpoint_address.hpp"

namespace yw::protocol {

enum class HelloRejectReason { kNotPaired, kBadCode, kRateLimited, kIncompatible };

namespace hello {
struct Accepted {
  std::uint32_t protocol = 1;
  std::string computer_name{};
  std::string hostname{};
  std::string os{};
  std::string version{};
  std::optional<EndpointAddress> current_addr{};
  std::optional<std::vector<std::uint8_t>> proof{};  // the computer's 32-byte nonce
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct Pending {
  std::optional<std::string> number{};  // four digits, or null when none is shown
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Rejected {
  HelloRejectReason reason = HelloRejectReason::kNotPaired;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
}  // namespace hello

using HelloReply = std::variant<hello::Accepted, hello::Pending, hello::Rejected>;

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::HelloRejectReason> {
  static constexpr std::string_view name = "HelloRejectReason";
  static constexpr std::string_view texts[] = {"not_paired", "bad_code", "rate_limited", "incompatible"};
};

template <> struct Describe<protocol::hello::Accepted> {
  using T = protocol::hello::Accepted;
  static constexpr std::string_view name = "Accepted";
  static constexpr auto fields = std::tuple{
      field("protocol", &T::protocol),
      field("computer_name", &T::computer_name),
      field("hostname", &T::hostname),
      field("os", &T::os),
      field("version", &T::version),
      field("current_addr", &T::current_addr, Default{}, OmitWhenNone{}),
      field("proof", &T::proof, Default{}, OmitWhenNone{}),
  };
};
template <> struct Describe<protocol::hello::Pending> {
  using T = protocol::hello::Pending;
  static constexpr std::string_view name = "Pending";
  static constexpr auto fields = std::tuple{field("number", &T::number)};
};
template <> struct Describe<protocol::hello::Rejected> {
  using T = protocol::hello::Rejected;
  static constexpr std::string_view name = "Rejected";
  static constexpr auto fields = std::tuple{field("reason", &T::reason)};
};

template <> struct Describe<protocol::HelloReply> {
  static constexpr std::string_view name = "HelloReply";
  static constexpr std::string_view tag = "type";
  static constexpr auto alternatives = std::tuple{alternative<protocol::hello::Accepted>("accepted", "Accepted"),
                                                  alternative<protocol::hello::Pending>("pending", "Pending"),
                                                  alternative<protocol::hello::Rejected>("rejected", "Rejected")};
};

}  // namespace yw::json

// endpoint_address.hpp: the computer's peer address, written into the phone link's greeting
// reply as `current_addr`: the endpoint id and its transport addresses in the endpoint's order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data{};  // the address bytes
  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
};

struct RelayAddr {
  std::string url{};
  friend bool operator==(const RelayAddr&, const RelayAddr&) = default;
};

struct IpAddr {
  std::string addr{};  // "1.2.3.4:5" or "[::1]:5"
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// An object with one key naming the kind: {"Relay":"<url>"}, {"Ip":"<host:port>"} or
// {"Custom":{...}}.
struct TransportAddress {
  using Relay = RelayAddr;
  using Ip = IpAddr;
  using Custom = CustomAddr;
  std::variant<Relay, Ip, Custom> addr{};
  friend bool operator==(const TransportAddress&, const TransportAddress&) = default;
};

struct EndpointAddress {
  std::string id{};  // the endpoint id in its text form
  std::vector<TransportAddress> addrs{};
  friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::CustomAddr> {
  using T = protocol::CustomAddr;
  static constexpr std::string_view name = "CustomAddr";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("data", &T::data)};
};

template <> struct Kind<protocol::TransportAddress> {
  static bool read(Input& in, protocol::TransportAddress& out);
  static void write(Output& out, const protocol::TransportAddress& v);
};

template <> struct Describe<protocol::EndpointAddress> {
  using T = protocol::EndpointAddress;
  static constexpr std::string_view name = "EndpointAddress";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("addrs", &T::addrs)};
};

}  // namespace yw::json

// push_gateway.hpp: the bodies of the push gateway's replies. Health is also the reply of
// client.features, telling a phone that sealed pushes of the second version are on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "protocol/enums.hpp"

namespace yw::protocol {

struct Health {
  // Starts false, so a default-built Health does not announce the feature.
  bool seal_v2 = false;
  friend bool operator==(const Health&, const Health&) = default;
};

struct GatewayRegistered {
  std::string handle{};
  friend bool operator==(const GatewayRegistered&, const GatewayRegistered&) = default;
};

struct GatewayPushResult {
  // A default-built result already reads as kSent, so code that fills one in by hand must set the
  // outcome for every other case.
  PushOutcome outcome = PushOutcome::kSent;
  friend bool operator==(const GatewayPushResult&, const GatewayPushResult&) = default;
};

struct HeartbeatAck {
  // Being optional, this keeps "no value" distinct from a value of 0.
  std::optional<std::uint64_t> fired_at{};
  friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

// Each Describe pairs a JSON key with a member pointer. The key is the string literal, so renaming
// a member leaves the wire format alone, while editing the literal changes it.
template <> struct Describe<protocol::Health> {
  using T = protocol::Health;
  static constexpr std::string_view name = "Health";
  // The two options belong together: a false value is left out when written, so reading must
  // accept the missing key and fall back to false.
  static constexpr auto fields = std::tuple{field("seal_v2", &T::seal_v2, Default{}, OmitWhenFalse{})};
};

template <> struct Describe<protocol::GatewayRegistered> {
  using T = protocol::GatewayRegistered;
  static constexpr std::string_view name = "GatewayRegistered";
  static constexpr auto fields = std::tuple{field("handle", &T::handle)};
};

template <> struct Describe<protocol::GatewayPushResult> {
  using T = protocol::GatewayPushResult;
  static constexpr std::string_view name = "GatewayPushResult";
  static constexpr auto fields = std::tuple{field("outcome", &T::outcome)};
};

template <> struct Describe<protocol::HeartbeatAck> {
  using T = protocol::HeartbeatAck;
  static constexpr std::string_view name = "HeartbeatAck";
  static constexpr auto fields = std::tuple{field("fired_at", &T::fired_at, Default{})};
};

}  // namespace yw::json

// share_identity.hpp: which computer of a shared session is host and which is guest, stored
// with the session. The keys are written as arrays of 32 numbers, as stored rows hold them.
#pragma once

#include <array>
#include <cstdint>

#include "json/record.hpp"

namespace yw::protocol {

enum class ShareSide { kHost, kGuest };

// A computer's 32-byte sharing key.
struct ShareKey {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const ShareKey&, const ShareKey&) = default;
};

struct Identity {
  ShareSide side = ShareSide::kHost;
  ShareKey host{};
  ShareKey guest{};
  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::ShareSide> {
  static constexpr std::string_view name = "ShareSide";
  static constexpr std::string_view texts[] = {"host", "guest"};
};

// An array of exactly 32 integers 0 to 255; anything else fails expecting
// "an array of length 32".
template <> struct yw::json::Kind<yw::protocol::ShareKey> {
  static bool read(Input& in, protocol::ShareKey& out);
  static void write(Output& out, const protocol::ShareKey& key);
};

template <> struct yw::json::Describe<yw::protocol::Identity> {
  using T = protocol::Identity;
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields = std::tuple{field("side", &T::side), field("host", &T::host),
                                            field("guest", &T::guest)};
};

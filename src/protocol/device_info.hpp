// device_info.hpp: paired phones, the phone waiting for the owner to confirm its pairing, and
// the pairing offer shown on the computer. The pairing routes also send these as bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "protocol/enums.hpp"

namespace yw::protocol {

// A paired phone as it is listed. An object must hold every key except `last_seen_at`,
// `approval_key_weak` and `stale`.
struct DeviceInfo {
  std::string id{};
  std::string name{};
  std::string platform{};
  std::int64_t paired_at = 0;  // Unix ms
  // None is written as null, so the key is present even for a phone without a value.
  std::optional<std::int64_t> last_seen_at{};
  bool online = false;
  DeviceRole role = DeviceRole::kFull;
  // Three states: none leaves the key out, while false and true are both written.
  std::optional<bool> approval_key_weak{};
  bool stale = false;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// `number` may be none, which is written as null; the other keys must be present when reading.
struct PendingDevice {
  std::string id{};
  std::string device_id{};
  std::string name{};
  std::string platform{};
  std::optional<std::string> number{};  // the confirmation number
  std::int64_t expires_at = 0;
  friend bool operator==(const PendingDevice&, const PendingDevice&) = default;
};

struct PairingOfferInfo {
  std::string uri{};  // the pairing link
  std::string code{};
  std::int64_t expires_at = 0;
  std::string qr_svg{};
  std::string computer_name{};
  bool closed = false;
  // Holds the waiting phone inside the offer; none leaves the key out instead of writing null,
  // unlike `number` inside it.
  std::optional<PendingDevice> pending{};
  friend bool operator==(const PairingOfferInfo&, const PairingOfferInfo&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::DeviceInfo> {
  using T = protocol::DeviceInfo;
  static constexpr std::string_view name = "DeviceInfo";
  // `stale` is written only when true, and Default lets a text without the key read as false, so
  // the two options must stay together for a round trip.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("platform", &T::platform),
      field("paired_at", &T::paired_at),
      field("last_seen_at", &T::last_seen_at),
      field("online", &T::online),
      field("role", &T::role),
      field("approval_key_weak", &T::approval_key_weak, OmitWhenNone{}),
      field("stale", &T::stale, Default{}, OmitWhenFalse{}),
  };
};

template <> struct Describe<protocol::PendingDevice> {
  using T = protocol::PendingDevice;
  static constexpr std::string_view name = "PendingDevice";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("device_id", &T::device_id),
      field("name", &T::name),
      field("platform", &T::platform),
      field("number", &T::number),
      field("expires_at", &T::expires_at),
  };
};

template <> struct Describe<protocol::PairingOfferInfo> {
  using T = protocol::PairingOfferInfo;
  static constexpr std::string_view name = "PairingOfferInfo";
  // `closed` false and no `pending` both vanish, so an open offer with nobody waiting is written
  // with five keys: uri, code, expires_at, qr_svg and computer_name.
  static constexpr auto fields = std::tuple{
      field("uri", &T::uri),
      field("code", &T::code),
      field("expires_at", &T::expires_at),
      field("qr_svg", &T::qr_svg),
      field("computer_name", &T::computer_name),
      field("closed", &T::closed, Default{}, OmitWhenFalse{}),
      field("pending", &T::pending, OmitWhenNone{}),
  };
};

}  // namespace yw::json

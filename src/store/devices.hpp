// devices.hpp: paired phones as the device queries read them. A revoked phone is invisible:
// every read gives the absent result or false, and every change writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/enums.hpp"

namespace yw::store {

struct DeviceRow {
  std::string id;
  std::string name;
  std::string platform;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen_at;
  protocol::DeviceRole role = protocol::DeviceRole::kView;
  std::optional<bool> approval_key_weak;  // none until a key is registered

  bool operator==(const DeviceRow&) const = default;
};

// What the gate of a phone's request reads.
struct DeviceAccess {
  protocol::DeviceRole role = protocol::DeviceRole::kView;
  std::optional<std::string> approval_key;
  std::int64_t paired_at = 0;
  std::string platform;

  bool operator==(const DeviceAccess&) const = default;
};

}  // namespace yw::store

// device_link.hpp: what the phone link asks of the device rows when a phone connects and
// when one is revoked.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace yw::store {

class Store;

// The unrevoked device's proof_required flag; none when the key has no paired device.
Result<std::optional<bool>> find_active_device(const Store& store, std::string_view device_id);
// Sets revoked_at on the unrevoked row; an unknown or already revoked id changes nothing.
Result<void> revoke_device(const Store& store, std::string_view device_id);

}  // namespace yw::store

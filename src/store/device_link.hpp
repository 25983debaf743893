// device_link.hpp: what the phone link asks of the device rows when a phone connects, pairs
// and is revoked, and of the row of the phone that waits for the owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "protocol/device_info.hpp"

namespace yw::store {

class Store;

// The unrevoked device's proof_required flag; none when the key has no paired device.
Result<std::optional<bool>> find_active_device(const Store& store, std::string_view device_id);
// Sets revoked_at on the unrevoked row; an unknown or already revoked id changes nothing.
Result<void> revoke_device(const Store& store, std::string_view device_id);

// The waiting phone's row, written at `at`; one row per request id.
Result<void> insert_pending_device(const Store& store, const protocol::PendingDevice& pending, std::int64_t at);
Result<void> delete_pending_device(const Store& store, std::string_view id);

// Stores the phone the owner accepted, paired at `now`. A revoked row is paired anew with the
// full role and no approval key; a paired one keeps both. False (nothing written) when the
// paired row requires the stream proof and this pairing gave none.
Result<bool> pair_device(const Store& store, std::string_view device_id, std::string_view name,
                         std::string_view platform, std::int64_t now, bool proof_required);

}  // namespace yw::store

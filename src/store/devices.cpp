// devices.cpp: the reads and changes of paired phones between pairing and revocation. Each
// operation is one statement, so its conditions and its change happen together.
#include "store/devices.hpp"
#include "store/device_link.hpp"

#include <limits>

#include "json/record.hpp"
#include "store/internal/rows.hpp"
#include "store/internal/state.hpp"
#include "store/store.hpp"

namespace yw::store {
namespace {

using internal::Columns;
using internal::Connection;
using internal::Statement;
using protocol::DeviceRole;

// A role the store does not know grants the least.
DeviceRole read_role(std::string_view text) {
  // Falling back instead of failing keeps the rest of the row readable: a phone with an unknown
  // role still appears in the list.
  return json::from_text_of<DeviceRole>(text).value_or(DeviceRole::kView);
}

// The numbers are positions in the SELECT of list_devices; a change to the column order there must
// be made here too.
Result<DeviceRow> decode_device(const Statement& row) {
  Columns c(row);
  DeviceRow device{
      .id = c.text(0),
      .name = c.text(1),
      .platform = c.text(2),
      .paired_at = c.integer(3),
      .last_seen_at = c.optional_integer(4),
      .role = read_role(c.text(5)),
      .approval_key_weak = c.optional_flag(6),
  };
  return c.finish(std::move(device));
}

// Tied in the same way to the column order in device_access.
Result<DeviceAccess> decode_access(const Statement& row) {
  Columns c(row);
  DeviceAccess access{
      .role = read_role(c.text(0)),
      .approval_key = c.optional_text(1),
      .paired_at = c.integer(2),
      .platform = c.text(3),
  };
  return c.finish(std::move(access));
}

// Serves the queries on proof_required and on seal_v2, so the flag has to be their first column.
Result<bool> read_flag(const Statement& row) { return row.flag(0); }

// Each statement passed here picks its row by the unique id, so the count is 0 or 1. Zero means
// that the statement's conditions did not hold, which becomes false and not an error.
Result<bool> changed_one(Result<std::int64_t> changes) {
  if (!changes) return std::unexpected(std::move(changes.error()));
  return *changes == 1;
}

}  // namespace

// Revoking only stamps a row and leaves it in the table, so the revoked_at condition is what hides
// such phones, here and in the other reads. The latest pairing comes first.
Result<std::vector<DeviceRow>> Store::list_devices() const {
  return internal::locked(*this, {"list phones"}, [&](Connection& connection) {
    return internal::query_all(
        connection,
        "SELECT id, name, platform, paired_at, last_seen_at, role, approval_key_weak FROM devices\n"
        "             WHERE revoked_at IS NULL ORDER BY paired_at DESC",
        decode_device);
  });
}

// No value covers both an unknown and a revoked phone; the caller cannot tell them apart.
Result<std::optional<DeviceAccess>> Store::device_access(std::string_view device_id) const {
  return internal::locked(*this, {"read access of phone", device_id}, [&](Connection& connection) {
    return internal::query_one(connection,
                               "SELECT role, approval_key, paired_at, platform FROM devices WHERE "
                               "id = ?1 AND revoked_at IS NULL",
                               decode_access, device_id);
  });
}

// Three layers come back: an error, no paired phone, or the flag. Testing the optional alone says
// only that the phone is paired; a paired phone that needs no proof is an optional holding false.
Result<std::optional<bool>> find_active_device(const Store& store, std::string_view device_id) {
  return internal::locked(store, {"look up phone", device_id}, [&](Connection& connection) {
    return internal::query_one(connection, "SELECT proof_required FROM devices WHERE id = ?1 AND revoked_at IS NULL",
                               read_flag, device_id);
  });
}

Result<void> revoke_device(const Store& store, std::string_view device_id) {
  return internal::locked(store, {"revoke phone", device_id}, [&](Connection& connection) -> Result<void> {
    std::int64_t now = internal::Access::state(store).clock();
    // The revoked_at condition keeps the first revocation time: revoking at 100 and again at 200
    // leaves 100.
    auto changed = internal::execute(connection, "UPDATE devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL",
                                     device_id, now);
    // The row count is not looked at, so an unknown id ends in success.
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  });
}

// A plain INSERT: unlike pair_device it has no conflict clause that would update an existing row.
// The expiry is stored as given and not compared with the time.
Result<void> insert_pending_device(const Store& store, const protocol::PendingDevice& pending, std::int64_t at) {
  return internal::locked(store, {"store pending pairing of phone", pending.device_id}, [&](Connection& connection) -> Result<void> {
    auto inserted = internal::execute(
        connection,
        "INSERT INTO pending_devices(id, device_id, name, platform, at, number, expires_at)\n"
        "             VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        pending.id, pending.device_id, pending.name, pending.platform, at, pending.number, pending.expires_at);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  });
}

// Succeeds as well when no row has this id.
Result<void> delete_pending_device(const Store& store, std::string_view id) {
  return internal::locked(store, {"delete pending pairing"}, [&](Connection& connection) -> Result<void> {
    auto deleted = internal::execute(connection, "DELETE FROM pending_devices WHERE id = ?1", id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
  });
}

Result<bool> pair_device(const Store& store, std::string_view device_id, std::string_view name,
                         std::string_view platform, std::int64_t now, bool proof_required) {
  // SET reads the row as it was, so every CASE below sees the old revoked_at.
  return internal::locked(store, {"pair phone", device_id}, [&](Connection& connection) {
    // A new id is inserted and gives true. For a known id the last WHERE decides: a paired row
    // with proof_required 1 and a pairing with 0 fails all three conditions, so nothing changes
    // and the answer is false. If that row was revoked, it passes, gets the role 'full', and loses
    // its key because a CASE without ELSE yields NULL. The feature flags return to 0 either way,
    // while push_counter is not in the list and keeps its value.
    return changed_one(internal::execute(
        connection,
        "INSERT INTO devices(id, name, platform, paired_at, last_seen_at, revoked_at, proof_required)\n"
        "             VALUES(?1, ?2, ?3, ?4, ?4, NULL, ?5)\n"
        "             ON CONFLICT(id) DO UPDATE SET name = excluded.name, platform = excluded.platform,\n"
        "               paired_at = excluded.paired_at, last_seen_at = excluded.last_seen_at, revoked_at = NULL,\n"
        "               collapse_hmac = 0, live_sealed = 0, command_len = 0, seal_v2 = 0,\n"
        "               proof_required = excluded.proof_required,\n"
        "               role = CASE WHEN devices.revoked_at IS NULL THEN devices.role ELSE 'full' END,\n"
        "               approval_key = CASE WHEN devices.revoked_at IS NULL THEN devices.approval_key END,\n"
        "               approval_key_weak = CASE WHEN devices.revoked_at IS NULL THEN devices.approval_key_weak END\n"
        "             WHERE devices.revoked_at IS NOT NULL OR devices.proof_required = 0 OR excluded.proof_required = 1",
        device_id, name, platform, now, proof_required));
  });
}

// An unknown or revoked phone reads as false, the same as a paired one without the feature.
Result<bool> Store::device_seal_v2(std::string_view device_id) const {
  auto found = internal::locked(*this, {"read seal version of phone", device_id}, [&](Connection& connection) {
    return internal::query_one(connection,
                               "SELECT seal_v2 FROM devices WHERE id = ?1 AND revoked_at IS NULL",
                               read_flag, device_id);
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return found->value_or(false);
}

// False means no paired phone with this id. Setting the role it already has still gives true,
// since SQLite counts the rows an UPDATE matches, not the values that differ.
Result<bool> Store::set_device_role(std::string_view device_id, DeviceRole role) const {
  return internal::locked(*this, {"set role of phone", device_id}, [&](Connection& connection) {
    return changed_one(internal::execute(
        connection, "UPDATE devices SET role = ?2 WHERE id = ?1 AND revoked_at IS NULL", device_id,
        json::text_of(role)));
  });
}

// Swaps the key only if the stored one is still the one the caller expects. When two callers both
// expect none, the first stores its key and gets true; the second finds a key there and gets
// false, with nothing overwritten.
Result<bool> Store::set_approval_key(std::string_view device_id,
                                     std::optional<std::string_view> expected_key,
                                     std::string_view new_key, bool weak) const {
  // IS matches NULL to NULL: no expected key means "only when none is registered yet".
  return internal::locked(*this, {"set approval key of phone", device_id}, [&](Connection& connection) {
    return changed_one(internal::execute(
        connection,
        "UPDATE devices SET approval_key = ?3, approval_key_weak = ?4\n"
        "             WHERE id = ?1 AND revoked_at IS NULL AND approval_key IS ?2",
        device_id, expected_key, new_key, weak));
  });
}

// The first three flags are overwritten on every call, but seal_v2 can only rise here: a stored 1
// and a passed false leave 1. Only a new pairing sets it back to 0.
Result<bool> Store::set_client_features(std::string_view device_id, bool collapse_hmac,
                                        bool live_sealed, bool command_len, bool seal_v2) const {
  auto after = internal::locked(*this, {"set features of phone", device_id}, [&](Connection& connection) {
    return internal::query_returning(
        connection,
        "UPDATE devices SET collapse_hmac = ?2, live_sealed = ?3, command_len = ?4,\n"
        "             seal_v2 = MAX(seal_v2, ?5) WHERE id = ?1 AND revoked_at IS NULL RETURNING "
        "seal_v2",
        read_flag, device_id, collapse_hmac, live_sealed, command_len, seal_v2);
  });
  if (!after) return std::unexpected(std::move(after.error()));
  // This is the value after the update, so it can be true although the caller passed false. It is
  // false too when no paired phone matched.
  return after->value_or(false);
}

// The stored flag and the new proof decide together: 0 without proof stays 0, 0 with proof becomes
// 1, and 1 with proof stays 1. A stored 1 without proof matches no row, so name and last_seen_at
// stay as they were and the result is false, as it is for an unknown or revoked phone.
Result<bool> Store::touch_device(std::string_view device_id, std::string_view name,
                                 bool proof_given) const {
  // Once a phone has connected with a proof, a connection without one changes nothing.
  return internal::locked(*this, {"note phone seen", device_id}, [&](Connection& connection) {
    std::int64_t now = internal::Access::state(*this).clock();
    return changed_one(internal::execute(
        connection,
        "UPDATE devices SET last_seen_at = ?2, name = ?3, proof_required = MAX(proof_required, "
        "?4)\n"
        "             WHERE id = ?1 AND revoked_at IS NULL AND (proof_required = 0 OR ?4)",
        device_id, now, name, proof_given));
  });
}

// Raises the counter and reads it in one statement, so no two calls get the same value: a stored
// 41 becomes 42 and 42 is returned. No value means that some condition failed: phone not paired,
// seal_v2 off, registration replaced, or counter at its limit. Since pairing clears seal_v2, a
// phone paired anew gets no numbers until set_client_features turns it on again.
Result<std::optional<std::int64_t>> Store::next_push_counter(std::string_view device_id,
                                                             std::string_view handle,
                                                             std::string_view content_key) const {
  // The registration check keeps a value from going to a registration replaced since the
  // caller read it; the bound keeps the counter from wrapping.
  return internal::locked(*this, {"count push to phone", device_id}, [&](Connection& connection) {
    return internal::query_returning(
        connection,
        "UPDATE devices SET push_counter = push_counter + 1\n"
        "             WHERE id = ?1 AND revoked_at IS NULL AND seal_v2 = 1 AND push_counter < "
        "9223372036854775807\n"
        "             AND EXISTS (SELECT 1 FROM device_push WHERE device_id = ?1 AND handle = ?2 "
        "AND content_key = ?3)\n"
        "             RETURNING push_counter",
        [](const Statement& row) { return row.integer(0); }, device_id, handle, content_key);
  });
}

}  // namespace yw::store

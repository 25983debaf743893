// push.cpp: push registrations and notification preferences of paired phones.
#include "store/push.hpp"

#include "json/record.hpp"
#include "store/internal/rows.hpp"
#include "store/internal/state.hpp"
#include "store/store.hpp"

namespace yw::store {
namespace {

using internal::Columns;
using internal::Connection;
using internal::Statement;
using protocol::Language;
using protocol::NotifyPrefs;

// Just two tags are ever written: a phone that sent a longer tag such as "en-US" is stored as
// "en". Language::from_tag reads them back.
std::string_view language_text(Language language) { return language.english() ? "en" : "tr"; }

// The numbers are positions in the SELECT of take_push_registration, so both must change together.
// The reads hand back plain values; a column that did not read is reported by finish, which
// therefore comes last.
Result<PushRegistration> decode_registration(const Statement& row) {
  Columns c(row);
  PushRegistration registration{
      .apns_token = c.text(0),
      .env = c.text(1),
      .topic = c.text(2),
      .phone_key = c.text(3),
      .content_key = c.text(4),
      .handle = c.optional_text(5),
      .language = Language::from_tag(c.text(6)),
  };
  return c.finish(std::move(registration));
}

// Positions follow the SELECT of push_targets. The preferences are read from the row directly
// instead of through Columns, which keeps a failure there out of what finish reports; any other
// unreadable column fails the row.
Result<PushTarget> decode_target(const Statement& row) {
  Columns c(row);
  PushTarget target;
  target.device_id = c.text(0);
  // Read as required text, because the query lets no row with a NULL handle through.
  target.handle = c.text(1);
  target.content_key = c.text(2);
  // Preferences that do not read must not cost the phone its notifications.
  if (auto prefs_json = row.optional_text(3); prefs_json && *prefs_json)
    target.prefs = json::from_text<NotifyPrefs>(**prefs_json).value_or(NotifyPrefs{});
  target.language = Language::from_tag(c.text(4));
  target.collapse_hmac = c.flag(5);
  target.live_sealed = c.flag(6);
  target.command_len = c.flag(7);
  target.seal_v2 = c.flag(8);
  return c.finish(std::move(target));
}

// Row decoder for the queries that select a single text column.
Result<std::string> read_text(const Statement& row) { return row.text(0); }

}  // namespace

// Replaces every field of an earlier registration, the handle included. Saving one without a
// handle therefore writes NULL and takes the phone out of push_targets until a handle is saved.
// Nothing here asks whether the device is known; push_targets sorts that out with its join.
Result<void> Store::upsert_push_registration(std::string_view device_id,
                                             const PushRegistration& registration) const {
  return internal::locked(*this, {"save push registration of phone", device_id}, [&](Connection& connection) -> Result<void> {
    // The clock belongs to the store's state, so a test can replace it and know what updated_at
    // will be.
    std::int64_t now = internal::Access::state(*this).clock();
    auto ran = internal::execute(
        connection,
        "INSERT INTO device_push(device_id, apns_token, env, topic, phone_key, content_key, "
        "handle, updated_at, language)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
        "             ON CONFLICT(device_id) DO UPDATE SET apns_token = excluded.apns_token, env "
        "= excluded.env,\n"
        "             topic = excluded.topic, phone_key = excluded.phone_key, content_key = "
        "excluded.content_key,\n"
        "             language = excluded.language, handle = excluded.handle, updated_at = "
        "excluded.updated_at",
        device_id, registration.apns_token, registration.env, registration.topic,
        registration.phone_key, registration.content_key, registration.handle, now,
        language_text(registration.language));
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

// Succeeds with an empty optional when the phone has no registration, so a second call after a
// successful one is harmless.
Result<std::optional<PushRegistration>> Store::take_push_registration(
    std::string_view device_id) const {
  // Two holds of the lock: the read, then the delete, which runs even when nothing was read.
  auto taken = internal::locked(*this, {"take push registration of phone", device_id}, [&](Connection& connection) {
    return internal::query_one(connection,
                               "SELECT apns_token, env, topic, phone_key, content_key, handle, "
                               "language FROM device_push WHERE device_id = ?1",
                               decode_registration, device_id);
  });
  // A row that does not decode ends the call before the delete, so it stays in the table.
  if (!taken) return taken;
  auto deleted = internal::locked(*this, {"take push registration of phone", device_id}, [&](Connection& connection) {
    return internal::execute(connection, "DELETE FROM device_push WHERE device_id = ?1", device_id);
  });
  // When the delete fails the caller gets just the error, not the registration that was read.
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return taken;
}

// None stands for three cases alike: the query failed, there is no row, or the column is not text.
// A text that is no known tag still gives a language, because from_tag decides that.
std::optional<Language> Store::device_language(std::string_view device_id) const {
  auto found = internal::locked(*this, [&](Connection& connection) {
    return internal::query_one(connection, "SELECT language FROM device_push WHERE device_id = ?1",
                               read_text, device_id);
  });
  // The caller falls back to its own language; why the row did not read does not matter.
  if (!found || !*found) return std::nullopt;
  return Language::from_tag(**found);
}

// Keeps the rest of the row, so just the handle is lost, and push_targets skips the phone from
// then on. An unknown device matches no row and still counts as success. updated_at keeps its old
// value.
Result<void> Store::clear_push_handle(std::string_view device_id) const {
  return internal::locked(*this, {"clear push handle of phone", device_id}, [&](Connection& connection) -> Result<void> {
    auto ran = internal::execute(
        connection, "UPDATE device_push SET handle = NULL WHERE device_id = ?1", device_id);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

// One row that fails to decode fails the whole list. The rows come in no fixed order.
Result<std::vector<PushTarget>> Store::push_targets() const {
  return internal::locked(*this, {"list push targets"}, [&](Connection& connection) {
    // The plain join drops registrations without a device and devices without a registration. The
    // left join keeps phones that never saved preferences: their prefs_json is NULL, and
    // decode_target leaves the defaults in place.
    return internal::query_all(
        connection,
        "SELECT d.id, p.handle, p.content_key, n.prefs_json, p.language, d.collapse_hmac, "
        "d.live_sealed, d.command_len, d.seal_v2 FROM devices d\n"
        "             JOIN device_push p ON p.device_id = d.id\n"
        "             LEFT JOIN device_notify n ON n.device_id = d.id\n"
        "             WHERE d.revoked_at IS NULL AND p.handle IS NOT NULL",
        decode_target);
  });
}

Result<void> Store::set_notify_prefs(std::string_view device_id, const NotifyPrefs& prefs) const {
  // Turned into text before the lock is taken, so the lock is held just for the database work.
  std::string prefs_json = json::to_text(prefs);
  return internal::locked(*this, {"save notification settings of phone", device_id}, [&](Connection& connection) -> Result<void> {
    std::int64_t now = internal::Access::state(*this).clock();
    auto ran = internal::execute(
        connection,
        "INSERT INTO device_notify(device_id, prefs_json, updated_at) VALUES (?1, ?2, ?3)\n"
        "             ON CONFLICT(device_id) DO UPDATE SET prefs_json = excluded.prefs_json, "
        "updated_at = excluded.updated_at",
        device_id, prefs_json, now);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

// An empty zone means none was chosen and becomes "UTC". Any other text is returned unchecked, so
// the caller must expect a name that no zone has. Unreadable preferences are an error here.
Result<std::string> Store::notify_timezone(std::string_view device_id) const {
  auto prefs = get_notify_prefs(device_id);
  if (!prefs) return std::unexpected(std::move(prefs.error()));
  if (prefs->timezone.empty()) return std::string("UTC");
  // Moves the text out of the local result; a member returned without this would be copied.
  return std::move(prefs->timezone);
}

Result<NotifyPrefs> Store::get_notify_prefs(std::string_view device_id) const {
  auto stored = internal::locked(*this, {"read notification settings of phone", device_id}, [&](Connection& connection) {
    return internal::query_one(connection, "SELECT prefs_json FROM device_notify WHERE device_id = ?1",
                               read_text, device_id);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // No row means the phone never saved preferences, which is not an error. Stored text that does
  // not parse is one, unlike in decode_target, where it falls back to the defaults.
  if (!*stored) return NotifyPrefs{};
  return json::from_text<NotifyPrefs>(**stored);
}

}  // namespace yw::store

/*
 * Builds the notices a computer sends to its phones about itself and hands them to the notifier.
 * Each builder returns a Notice in two halves: the content, worded in the given language, and the
 * options, such as collapse key, lifetime and sound. Senders call a builder once with a default
 * language just for the options, and again for the content in the language the notifier asks for,
 * so a builder's options must not depend on its language. For updates, the collapse key doubles as
 * the record of what a phone was last told.
 */
#include "daemon/push/host_notices.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cmath>

#include "daemon/notify/format.hpp"
#include "daemon/notify/texts.hpp"
#include "daemon/push/service.hpp"
#include "protocol/device_info.hpp"
#include "protocol/release_note.hpp"

namespace yw::daemon::notify {

namespace {

// Applied to the titles, and to the subtitles that contain a computer name, path or version, whose
// length isn't known beforehand.
constexpr std::size_t kTitleLimit = 60;

using push::InterruptionLevel;
using push::NotifyCategory;
using texts::pick;

// Fills in what the notices have in common; the builder adds the subtitle and body afterwards.
protocol::SealedContent base(std::string_view kind, std::string_view title, std::string thread,
                             const Computer& computer) {
  protocol::SealedContent content;
  content.kind = std::string(kind);
  content.title = format::clip_chars(title, kTitleLimit);
  content.thread = std::move(thread);
  content.computer_id = computer.id;
  return content;
}

// Shared by the online, pairing and update notices, which puts them in one thread per computer:
// the id "c1" gives "pc:c1".
std::string pc_thread(const Computer& computer) { return "pc:" + computer.id; }

}  // namespace

Computer computer_of(const push::Notifier& notifier) {
  return Computer{.id = notifier.computer_id(), .name = notifier.computer_name()};
}

// `make` runs here once for its options and must do so before it is moved into the callback. The
// callback then owns it and calls it again with the language it is given, keeping only the
// content.
void send_notice(push::Notifier& notifier, std::function<Notice(protocol::Language)> make,
                 std::optional<std::string> device) {
  const NoticeOptions options = make(protocol::Language()).options;
  notifier.send_to_phones(
      options, [make = std::move(make)](protocol::Language language) { return make(language).content; },
      std::move(device));
}

Notice back_online(protocol::Language language, const Computer& computer, std::uint64_t running_agents) {
  Notice notice{.content = base("host_online", computer.name, pc_thread(computer), computer), .options = {}};
  notice.content.subtitle = pick(language, "Back online", "Tekrar çevrimiçi");
  notice.content.body = texts::running_agents(language, running_agents);
  // The suffix keeps the collapse key apart from the thread name, as in "pc:c1:conn", so a later
  // online notice replaces only an earlier one of its kind. It goes out silent and passive and is
  // worthless after an hour.
  notice.options = {.collapse_key = pc_thread(computer) + ":conn", .ttl_s = 3600, .sound = false,
                    .level = InterruptionLevel::kPassive, .category = NotifyCategory::kHostStatus, .priority = 5};
  return notice;
}

// Has both the computer and the path in it, so that two full disks don't replace each other's
// notice: "disk:c1:/home" and "disk:c1:/data" stay apart.
std::string low_disk_key(const Computer& computer, std::string_view path) {
  return "disk:" + computer.id + ":" + std::string(path);
}

Notice low_disk(protocol::Language language, const Computer& computer, std::string_view path, double used,
                std::uint64_t bytes_free) {
  Notice notice{.content = base("disk", pick(language, "Low disk space", "Disk alanı azaldı"), "disk", computer),
                .options = {}};
  // The escaped bytes are a middle dot in UTF-8. Name and path are joined first and clipped as one
  // text, so the limit holds for the whole line.
  notice.content.subtitle = format::clip_chars(computer.name + " \xC2\xB7 " + std::string(path), kTitleLimit);
  notice.content.category = "YW_DISK";
  // `used` is a fraction: 0.875 gives 87.5 and rounds to 88, while 1.2 is held to 100 and a
  // negative value to 0, which keeps the result within the unsigned type it is cast to.
  const double percent = std::round(std::clamp(used, 0.0, 1.0) * 100.0);  // half away from zero
  notice.content.body = texts::disk_body(language, static_cast<std::uint32_t>(percent), bytes_free);
  notice.options = {.collapse_key = low_disk_key(computer, path), .ttl_s = 86400, .sound = true,
                    .level = InterruptionLevel::kActive, .category = NotifyCategory::kDisk, .priority = 10};
  return notice;
}

Notice pairing_pending(protocol::Language language, const Computer& computer, std::string_view phone_name,
                       std::string_view phone_id, std::string_view request_id) {
  Notice notice{
      .content = base("device_pairing_pending", pick(language, "A phone wants to pair", "Yeni telefon eşleşmek istiyor"),
                      pc_thread(computer), computer),
      .options = {}};
  notice.content.subtitle = format::clip_chars(computer.name, kTitleLimit);
  notice.content.body = std::string(phone_name).append(pick(language, " is waiting for approval.", " onay bekliyor."));
  notice.content.device_id = std::string(phone_id);
  // Keyed by the request, so a repeat for the same request replaces the first notice and another
  // phone's request gets its own. After two minutes it is no longer worth delivering.
  notice.options = {.collapse_key = "pairing:" + std::string(request_id), .ttl_s = 120, .sound = true,
                    .level = InterruptionLevel::kTimeSensitive, .category = NotifyCategory::kAlways, .priority = 10};
  return notice;
}

// Calls send_to_phones directly because send_notice has no parameter for the last argument, the
// pending device's id.
void send_pairing_pending(push::Notifier& notifier, const protocol::PendingDevice& pending) {
  const Computer computer = computer_of(notifier);
  const NoticeOptions options = pairing_pending(protocol::Language(), computer, pending.name, pending.device_id,
                                                pending.id).options;
  // The callback holds copies of `computer` and `pending`, so it doesn't depend on the caller's
  // objects; the string views are made from those copies inside each call.
  notifier.send_to_phones(
      options,
      [computer, pending](protocol::Language language) {
        return pairing_pending(language, computer, pending.name, pending.device_id, pending.id).content;
      },
      std::nullopt, pending.device_id);
}

Notice test_notice(protocol::Language language, const Computer& computer) {
  Notice notice{
      .content = base("test", pick(language, "Notifications are working", "Bildirimler çalışıyor"), "test", computer),
      .options = {}};
  notice.content.subtitle = format::clip_chars(computer.name, kTitleLimit);
  notice.content.body =
      pick(language, "Notifications from this computer reach your phone with end-to-end encryption.",
           "Bu bilgisayardan gelen bildirimler telefonuna uçtan uca şifreli ulaşıyor.");
  // The fixed key lets a repeated test replace the one before it instead of piling up.
  notice.options = {.collapse_key = "test", .ttl_s = 300, .sound = true, .level = InterruptionLevel::kActive,
                    .category = NotifyCategory::kAlways, .priority = 10};
  return notice;
}

Notice update_notice(protocol::Language language, const Computer& computer, std::string_view version,
                     const protocol::ReleaseNote& note) {
  Notice notice{.content = base("host_updated", pick(language, "Yarro Wells updated", "Yarro Wells güncellendi"),
                                pc_thread(computer), computer),
                .options = {}};
  notice.content.subtitle = format::clip_chars(computer.name + " \xC2\xB7 " + std::string(version), kTitleLimit);
  // Clips a copy, as the caller's note is const. The title and the optional English title are cut
  // separately, since either may be the one shown.
  protocol::ReleaseNote clipped = note;
  for (auto& item : clipped.items) {
    item.title = format::clip_chars(item.title, 60);
    if (item.title_en) item.title_en = format::clip_chars(*item.title_en, 60);
  }
  notice.content.body = texts::update_body(language, clipped);
  notice.options = {.collapse_key = update_key(version), .ttl_s = 86400, .sound = false,
                    .level = InterruptionLevel::kActive, .category = NotifyCategory::kUpdate, .priority = 5};
  return notice;
}

// Used as the collapse key and compared with the stored setting in devices_to_tell_update, so
// changing its form would make phones already told count as untold.
std::string update_key(std::string_view version) { return "update:" + std::string(version); }

// Names one setting per phone, whose value is the collapse key of an update, for example
// "update:1.2.0".
std::string update_told_key(std::string_view device_id) { return "update_told:" + std::string(device_id); }

// Picks the phones that haven't turned update notices off and aren't recorded as told about this
// one. Being a set, the result holds a device once even if it has several targets.
std::set<std::string> devices_to_tell_update(const std::vector<store::PushTarget>& targets, const store::Store& store,
                                             std::string_view collapse_key) {
  std::set<std::string> out;
  for (const store::PushTarget& target : targets) {
    // Only an explicit false skips the phone; a preference that was never set counts as on.
    if (auto update = target.prefs.categories.find("update"); update != target.prefs.categories.end() && !update->second)
      continue;
    // The three levels are the read's result, the optional setting and its text. A failed read or
    // a missing setting falls through to the insert, so in doubt the phone is told again rather
    // than left out.
    auto told = store.get_setting(update_told_key(target.device_id));
    if (told && *told && **told == collapse_key) continue;
    out.insert(target.device_id);
  }
  return out;
}

// Returns a text that says why nothing was sent, or none once the notice is handed to the
// notifier, which doesn't yet mean that it arrived. The parameters are taken by value, so the
// coroutine's frame owns them.
Task<std::optional<std::string>> send_test(std::shared_ptr<push::Notifier> notifier, store::Store store,
                                           std::string device_id) {
  if (!notifier || !notifier->push_on()) co_return std::string("push is turned off on this computer");
  auto targets = store.push_targets();
  if (!targets) co_return targets.error().full();
  // Must come before the send, which moves `device_id` away.
  if (std::ranges::find(*targets, device_id, &store::PushTarget::device_id) == targets->end())
    co_return std::string("this phone is not registered for push yet");
  const Computer computer = computer_of(*notifier);
  send_notice(
      *notifier, [computer](protocol::Language language) { return test_notice(language, computer); },
      std::move(device_id));
  co_return std::nullopt;
}

}  // namespace yw::daemon::notify

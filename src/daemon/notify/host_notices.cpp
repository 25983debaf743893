/*
 * Builds the notices about the computer itself and turns one into a request for the push gateway.
 * Each builder starts from the same base content, fills in subtitle and body in the given
 * language, and sets the delivery options beside it. The content is what gets sealed; the options
 * stay outside it and steer expiry, sound, priority and collapsing. The test send shows the whole
 * path: find the target, build, seal, wrap with gateway_push, send, and clear the stored handle
 * when the phone is reported as unregistered.
 */
#include "daemon/notify/host_notices.hpp"

#include <boost/asio/awaitable.hpp>

#include <cmath>

#include "core/log.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/notify/texts.hpp"
#include "daemon/push/service.hpp"
#include "daemon/state.hpp"
#include "protocol/release_note.hpp"

namespace yw::daemon::notify {

namespace {

constexpr std::string_view kTarget = "yarro_wells::notify";
constexpr std::size_t kTitleLimit = 60;

using push::InterruptionLevel;
using push::NotifyCategory;

const char* pick(protocol::Language language, const char* english, const char* turkish) {
  return language.english() ? english : turkish;
}

// Sets the fields common to every notice and leaves subtitle, body and options to the caller. The
// title is cut to 60 characters, ellipsis included, so a long computer name does not pass through
// whole.
protocol::SealedContent base(std::string_view kind, std::string title, std::string thread, const Computer& computer) {
  protocol::SealedContent content;
  content.kind = std::string(kind);
  content.title = format::clip_chars(title, kTitleLimit);
  content.thread = std::move(thread);
  content.computer_id = computer.id;
  return content;
}

// The thread shared by the online, pairing and update notices of one computer; the disk and test
// notices use fixed threads of their own.
std::string pc_thread(const Computer& computer) { return "pc:" + computer.id; }

}  // namespace

Notice back_online(protocol::Language language, const Computer& computer, std::uint64_t running_agents) {
  Notice notice{.content = base("host_online", computer.name, pc_thread(computer), computer), .options = {}};
  notice.content.subtitle = pick(language, "Back online", "Tekrar çevrimiçi");
  notice.content.body = texts::running_agents(language, running_agents);
  notice.options = {.collapse_key = pc_thread(computer) + ":conn", .ttl_s = 3600, .sound = false,
                    .level = InterruptionLevel::kPassive, .category = NotifyCategory::kHostStatus, .priority = 5};
  return notice;
}

Notice low_disk(protocol::Language language, const Computer& computer, std::string_view path, double used,
                std::uint64_t bytes_free) {
  Notice notice{.content = base("disk", pick(language, "Low disk space", "Disk alanı azaldı"), "disk", computer),
                .options = {}};
  notice.content.subtitle = format::clip_chars(computer.name + " \xC2\xB7 " + std::string(path), kTitleLimit);
  notice.content.category = "YW_DISK";
  // The fraction is held to 0..1 first, so 1.2 reads as 100 percent and a negative value as 0;
  // 0.875 becomes 87.5 and then 88.
  const double percent = std::round(std::clamp(used, 0.0, 1.0) * 100.0);  // half away from zero
  notice.content.body = texts::disk_body(language, static_cast<std::uint32_t>(percent), bytes_free);
  // The key takes the path in full, not the clipped form of the subtitle, so two long paths with
  // the same beginning keep separate keys.
  notice.options = {.collapse_key = "disk:" + computer.id + ":" + std::string(path), .ttl_s = 86400, .sound = true,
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
  notice.content.body = std::string(phone_name) + pick(language, " is waiting for approval.", " onay bekliyor.");
  notice.content.device_id = std::string(phone_id);
  // Keyed by request, so two requests waiting at once do not share a key. This notice lapses after
  // two minutes and is the one here that is time-sensitive and names a fallback key.
  notice.options = {.collapse_key = "pairing:" + std::string(request_id), .ttl_s = 120, .sound = true,
                    .level = InterruptionLevel::kTimeSensitive, .category = NotifyCategory::kAlways, .priority = 10,
                    .fallback_key = "YW_FALLBACK_ATTENTION"};
  return notice;
}

Notice test_notice(protocol::Language language, const Computer& computer) {
  Notice notice{
      .content = base("test", pick(language, "Notifications are working", "Bildirimler çalışıyor"), "test", computer),
      .options = {}};
  notice.content.subtitle = format::clip_chars(computer.name, kTitleLimit);
  notice.content.body =
      pick(language, "Notifications from this computer reach your phone with end-to-end encryption.",
           "Bu bilgisayardan gelen bildirimler telefonuna uçtan uca şifreli ulaşıyor.");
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
  // The caller's note is const, so titles are shortened in a copy, each language's by itself,
  // before the body is composed from them.
  protocol::ReleaseNote clipped = note;
  for (auto& item : clipped.items) {
    item.title = format::clip_chars(item.title, 60);
    if (item.title_en) item.title_en = format::clip_chars(*item.title_en, 60);
  }
  notice.content.body = texts::update_body(language, clipped);
  notice.options = {.collapse_key = "update:" + std::string(version), .ttl_s = 86400, .sound = false,
                    .level = InterruptionLevel::kActive, .category = NotifyCategory::kUpdate, .priority = 5};
  return notice;
}

std::string update_told_key(std::string_view device_id) { return "update_told:" + std::string(device_id); }

// Picks the devices that still have to hear of an update. A device drops out only when its
// "update" category is stored as off or its setting already holds this collapse key; a missing
// category counts as on. With "update:1.4" stored, asking for "update:1.5" lists the device again.
std::set<std::string> devices_to_tell_update(const std::vector<store::PushTarget>& targets, const store::Store& store,
                                             std::string_view collapse_key) {
  std::set<std::string> out;
  for (const store::PushTarget& target : targets) {
    if (auto update = target.prefs.categories.find("update"); update != target.prefs.categories.end() && !update->second)
      continue;
    auto told = store.get_setting(update_told_key(target.device_id));
    // A failed read of the setting falls through and lists the device, so an error can repeat a
    // notice but not suppress one.
    if (told && *told && **told == collapse_key) continue;
    out.insert(target.device_id);
  }
  return out;
}

push::GatewayPush gateway_push(const NoticeOptions& options, std::string handle, std::string key_id,
                               std::string ciphertext_b64, std::optional<push::SealV2> seal_v2,
                               std::string collapse_id, std::int64_t now_ms) {
  push::GatewayPush push;
  push.handle = std::move(handle);
  push.push_type = push::PushType::kAlert;
  push.priority = options.priority;
  // Expiry is an absolute time in whole seconds: now_ms 1700000000999 with a ttl of 120 gives
  // 1700000120. A ttl of 0 leaves the field as constructed.
  if (options.ttl_s) push.expiration = static_cast<std::uint64_t>(now_ms / 1000) + options.ttl_s;
  push.collapse_id = std::move(collapse_id);
  push.interruption_level = options.level;
  if (options.sound) push.sound = "default";
  push.fallback_key = std::string(options.fallback_key);
  push.key_id = std::move(key_id);
  push.ciphertext_b64 = std::move(ciphertext_b64);
  push.seal_v2 = std::move(seal_v2);
  return push;
}

// The returned string says why nothing was attempted; an empty optional means the test was handed
// over, even if sealing or sending then failed. The device id is taken by value because the
// coroutine still uses it after the send; app is a reference and must outlive the task.
Task<std::optional<std::string>> send_test(const AppState& app, std::string device_id) {
  const auto& service = app.push;
  if (!service || !service->sender()) co_return std::string("push is turned off on this computer");
  auto targets = app.daemon->store.push_targets();
  if (!targets) co_return targets.error().full();
  const auto target = std::ranges::find(*targets, device_id, &store::PushTarget::device_id);
  if (target == targets->end()) co_return std::string("this phone is not registered for push yet");
  const Computer computer{.id = service->computer_id(), .name = service->computer_name()};
  Notice notice = test_notice(target->language, computer);
  notice.content.level = "active";
  // Only the content is moved out here; the options stay behind for gateway_push below.
  auto sealed = service->seal_for(*target, std::move(notice.content), notice.options.collapse_key);
  if (!sealed) co_return std::nullopt;  // logged by the sealer; the test counts as handed over
  auto sent = co_await service->sender()->send(gateway_push(notice.options, target->handle, std::move(sealed->key_id),
                                                            std::move(sealed->ciphertext_b64),
                                                            std::move(sealed->seal_v2), std::move(sealed->collapse_id),
                                                            app.daemon->store.now()));
  if (!sent) log::warn(kTarget, "test notification failed: " + sent.error().full(), {{"device", device_id}});
  else if (*sent == protocol::PushOutcome::kUnregistered)
    (void)app.daemon->store.clear_push_handle(device_id);
  co_return std::nullopt;
}

}  // namespace yw::daemon::notify

// host_notices.hpp: what the computer tells phones about itself: back online, a disk almost
// full, a phone waiting to pair, a test push and an update; which phones still have to hear
// about an update; and the test push itself, sent to the asking phone alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"
#include "daemon/push/gateway.hpp"
#include "daemon/push/notifier.hpp"
#include "daemon/push/prefs.hpp"
#include "protocol/language.hpp"
#include "protocol/sealed_content.hpp"
#include "store/store.hpp"

namespace yw::protocol {
struct ReleaseNote;
struct PendingDevice;
}

namespace yw::daemon::notify {

// How one notice is delivered (a time-sensitive one falls back to the attention text).
using NoticeOptions = push::DeliveryOptions;

struct Notice {
  protocol::SealedContent content;
  NoticeOptions options;
};

// Who the computer is on a phone's lock screen.
struct Computer {
  std::string id;
  std::string name;
};

// Who the notifier's computer is.
Computer computer_of(const push::Notifier& notifier);

// Sends the notice `make` builds in each phone's language, with the options of its default
// language's notice; to `device` alone when given.
void send_notice(push::Notifier& notifier, std::function<Notice(protocol::Language)> make,
                 std::optional<std::string> device = {});

Notice back_online(protocol::Language language, const Computer& computer, std::uint64_t running_agents);
// The low-disk notice's collapse key, which also marks the day the disk was warned of.
std::string low_disk_key(const Computer& computer, std::string_view path);
// `used` is the used share of the disk, 0 to 1.
Notice low_disk(protocol::Language language, const Computer& computer, std::string_view path, double used,
                std::uint64_t bytes_free);
Notice pairing_pending(protocol::Language language, const Computer& computer, std::string_view phone_name,
                       std::string_view phone_id, std::string_view request_id);
// Tells the owner's phones that `pending` waits for the confirmation; the waiting phone (one
// paired before that pairs again) is not among them.
void send_pairing_pending(push::Notifier& notifier, const protocol::PendingDevice& pending);
Notice test_notice(protocol::Language language, const Computer& computer);
Notice update_notice(protocol::Language language, const Computer& computer, std::string_view version,
                     const protocol::ReleaseNote& note);

// The update notice's collapse key, which the phones' "update_told:" settings keep.
std::string update_key(std::string_view version);
// The setting that remembers the last update a phone was told of.
std::string update_told_key(std::string_view device_id);
// The phones with the update category on whose "update_told:" setting is not `collapse_key`.
std::set<std::string> devices_to_tell_update(const std::vector<store::PushTarget>& targets,
                                             const store::Store& store, std::string_view collapse_key);

// Sends the test notice to the calling phone whatever its switches and away mode; none when
// it was handed to delivery, else the reason for the phone. No notifier: push is off.
Task<std::optional<std::string>> send_test(std::shared_ptr<push::Notifier> notifier, store::Store store,
                                           std::string device_id);

}  // namespace yw::daemon::notify

// push.hpp: a phone's push registration and the push targets that the notification service
// seals for: every paired phone whose registration the gateway has accepted.
#pragma once

#include <optional>
#include <string>

#include "protocol/language.hpp"
#include "protocol/notify_prefs.hpp"

namespace yw::store {

// Kept exactly as the phone sent it; the store decodes none of the texts.
struct PushRegistration {
  std::string apns_token;
  std::string env;
  std::string topic;
  std::string phone_key;
  std::string content_key;
  std::optional<std::string> handle;  // none until the gateway accepts, or after it drops it
  protocol::Language language;

  bool operator==(const PushRegistration&) const = default;
};

struct PushTarget {
  std::string device_id;
  std::string handle;
  std::string content_key;
  protocol::NotifyPrefs prefs;  // the defaults when none are stored or they do not read
  protocol::Language language;
  bool collapse_hmac = false;
  bool live_sealed = false;
  bool command_len = false;
  bool seal_v2 = false;

  bool operator==(const PushTarget&) const = default;
};

}  // namespace yw::store

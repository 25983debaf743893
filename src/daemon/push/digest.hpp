// digest.hpp: the day's summary each phone gets in its own 18:00 hour: turns, errors, changed
// files, tokens and cost, with the counts of agents and routines. The setting
// "notify.digest_sent" remembers, per phone, the local date last decided, so each phone is
// decided once a day whether or not there was anything to send.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/push/host_notices.hpp"
#include "store/store.hpp"

namespace yw::daemon::notify {

inline constexpr std::string_view kDigestSentKey = "notify.digest_sent";

struct DueDevice {
  std::string device_id;
  std::string date;  // the phone's local date
  friend bool operator==(const DueDevice&, const DueDevice&) = default;
};

// (device id, time-zone name) of the phones to look at.
using ZoneList = std::vector<std::pair<std::string, std::string>>;

// The next phone from `*next` on whose local time at `now_ms` lies in 18:00-18:59 and whose
// entry in `sent` is not its local date; `*next` moves past it. None when the list is done.
std::optional<DueDevice> next_digest_device(const ZoneList& phones, std::size_t* next, std::int64_t now_ms,
                                            const std::map<std::string, std::string>& sent);

// The setting's map; empty when it is missing or is not one JSON object of texts.
std::map<std::string, std::string> decode_digest_sent(const std::optional<std::string>& stored);

struct DayStats {
  std::uint64_t turns = 0, errors = 0, files = 0, tokens = 0;
  double cost_usd = 0;
  std::uint64_t agents = 0, routines = 0;
  friend bool operator==(const DayStats&, const DayStats&) = default;
};

// The computer's day so far (`day` its local date, `midnight_ms` its local midnight); none for
// a day without turns and without finished routine runs.
std::optional<DayStats> day_stats(const store::Store& store, std::string_view day, std::int64_t midnight_ms);

Notice digest_notice(protocol::Language language, const Computer& computer, const DayStats& stats,
                     std::string_view local_date);

// One pass of the daily check: decides the due phones, sends each its digest through `send`
// (the phone's push target and the notice) and records their dates. Without `send` (push off)
// the dates are still recorded.
using DigestSend = std::function<void(const store::PushTarget&, Notice)>;
void daily_digest(const store::Store& store, const Computer& computer, std::int64_t now_ms, const DigestSend& send);

}  // namespace yw::daemon::notify

// periods.hpp: phones' away periods: starting one (a meeting lasts an hour, a night ends at
// the phone's next local 08:00), ending and expiring them with their summary, the status a
// phone reads, and the summary of what happened meanwhile. Starts, ends and expiries are
// serialised by one lock; reads take none.
//
// The summary of an open period is kept per phone and brought up to date from what changed
// since it was last built: the agents whose row or timeline moved are read again (only their
// new items), every other agent gives its earlier result, so its cost does not grow with the
// history behind the period.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "protocol/away.hpp"
#include "protocol/device_params.hpp"
#include "store/store.hpp"

namespace yw::daemon::away {

inline constexpr std::int64_t kMeetingMs = 3'600'000;

struct PeriodHooks {
  // Raised after every change: the heartbeat prepares a new offline push.
  std::function<void()> refresh{};
  // The client event away_changed.
  std::function<void(const std::string& device, const protocol::AwayStatus&)> publish{};
  // The live activities re-sent with the new away fields.
  std::function<void(const std::string& device)> live{};
};

class Periods final {
 public:
  Periods(store::Store store, PeriodHooks hooks);
  ~Periods();

  Result<protocol::AwayStatus> start(const std::string& device, const protocol::SetAway& request);
  // Ends the phone's open period now (or at its end time when that passed) with its summary.
  Result<void> end(const std::string& device);
  // Ends every period whose end time has passed; failures are logged, the others go on.
  void expire_due();
  Result<protocol::AwayStatus> load_state(const std::string& device);
  Result<protocol::AwaySummary> summarize(const std::string& device, std::int64_t at);
  // The mode of the phone's open period; a period past its end counts until it is expired.
  std::optional<protocol::AwayMode> mode_of(const std::string& device) const;

  const store::Store& store() const { return store_; }

 private:
  struct Cache;
  // As their public forms, with the phone's row already read.
  Result<protocol::AwaySummary> summarize_row(const std::string& device,
                                              const std::optional<store::AwaySessionRow>& row, std::int64_t at);
  Result<protocol::AwayStatus> status_of(const std::string& device, const std::optional<store::AwaySessionRow>& row);
  Result<void> end_unlocked(const std::string& device);
  Result<void> announce_change(const std::string& device);

  store::Store store_;
  PeriodHooks hooks_;
  std::mutex away_lock_;
  std::mutex cache_lock_;
  std::unique_ptr<Cache> cache_;
};

// The (device, started_at) of every open period when all of them allow safe steps and none is
// past its end; none otherwise (also without any open period).
Result<std::optional<std::vector<std::pair<std::string, std::int64_t>>>> safe_step_periods(
    const store::Store& store);
// Whether some phone has an open period (its end time not looked at).
Result<bool> any_open(const store::Store& store);

}  // namespace yw::daemon::away

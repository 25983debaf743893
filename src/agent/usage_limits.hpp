// usage_limits.hpp: the "usage.limits" answer: asks Claude Code ("/usage") and the Codex app
// server ("account/rateLimits/read"), each in a short-lived child of its own and both at once,
// and keeps the pair for a minute so that clients asking often start no new processes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "json/value.hpp"
#include "protocol/agent_params.hpp"
#include "protocol/usage_limits.hpp"

namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace yw::agent {
class Providers;
}  // namespace yw::agent

namespace yw::agent::limits {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kProbeLimit = 30s;
inline constexpr std::chrono::steady_clock::duration kCacheFor = 60s;

using protocol::UsageLimits;
using protocol::UsageWindow;

struct CodexLimits {
  std::optional<std::string> plan;
  std::vector<UsageWindow> windows;
};

// No windows, plan or error, fetched now: where each probe starts.
UsageLimits empty_record(protocol::ProviderId provider);

// The "rateLimits" of a rate-limits answer: its plan and its primary and secondary windows.
CodexLimits parse_codex_limits(const json::Value& result);

// One probe each, blocking the calling thread for at most `limit`. Never fail: what went
// wrong is the record's error.
UsageLimits probe_claude(const Providers& providers, std::chrono::milliseconds limit = kProbeLimit);
UsageLimits probe_codex(const Providers& providers, std::chrono::milliseconds limit = kProbeLimit);

// Both probes at once on `blocking`; Claude Code's record first.
Task<std::vector<UsageLimits>> probe(const Providers& providers,
                                     const boost::asio::any_io_executor& blocking,
                                     std::chrono::milliseconds limit = kProbeLimit);

// One per service. Requests are served one after another, so a request that waited for a
// probe in progress gets its fresh answer.
class UsageLimitsCache final {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  UsageLimitsCache(const boost::asio::any_io_executor& executor,
                   const boost::asio::any_io_executor& blocking,
                   Clock clock = &std::chrono::steady_clock::now,
                   std::chrono::milliseconds probe_limit = kProbeLimit);
  ~UsageLimitsCache();

  // The cached pair while younger than kCacheFor, unless `refresh` is asked; else a new probe.
  Task<std::vector<UsageLimits>> get(const Providers& providers, protocol::GetUsageLimits params);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yw::agent::limits

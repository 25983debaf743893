// agent_summary.hpp: the snapshot of one agent as clients get it, in the agent_upsert event
// and in the replies of the agent methods. Never read back: the store keeps agents as rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/enums.hpp"
#include "protocol/live_state.hpp"
#include "protocol/provider_id.hpp"
#include "protocol/queued_message.hpp"
#include "protocol/usage_totals.hpp"

namespace yw::protocol {

struct AgentSummary {
  std::string id{};
  ProviderId provider{};
  std::string title{};
  std::optional<std::string> short_name{};
  std::string cwd{};  // the project folder
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  AccessMode mode = AccessMode::kAsk;
  AgentStatus status = AgentStatus::kStarting;
  std::optional<std::string> session_ref{};
  std::optional<std::string> preview{};
  std::optional<std::string> last_error{};
  std::optional<std::string> job_id{};
  std::int64_t created_at = 0;  // Unix ms
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> archived_at{};
  UsageTotals usage{};
  std::optional<Attention> attention{};
  std::optional<Activity> activity{};
  std::optional<Progress> progress{};
  std::vector<QueuedMessage> queued{};
  std::vector<BackgroundTask> background{};
  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

// The bytes of text an agent's queue holds.
inline std::size_t queued_bytes(const AgentSummary& agent) {
  std::size_t bytes = 0;
  for (const auto& queued : agent.queued) bytes += queued.text.size();
  return bytes;
}

// A record whose queue holds this much is long: its frame is written once where it is
// published.
inline constexpr std::size_t kLongQueueBytes = 64 * 1024;

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::AgentSummary> {
  using T = protocol::AgentSummary;
  static constexpr std::string_view name = "AgentSummary";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("provider", &T::provider),
      field("title", &T::title),
      field("short_name", &T::short_name, OmitWhenNone{}),
      field("cwd", &T::cwd),
      field("model", &T::model),
      field("effort", &T::effort),
      field("mode", &T::mode),
      field("status", &T::status),
      field("session_ref", &T::session_ref),
      field("preview", &T::preview),
      field("last_error", &T::last_error),
      field("job_id", &T::job_id),
      field("created_at", &T::created_at),
      field("updated_at", &T::updated_at),
      field("archived_at", &T::archived_at),
      field("usage", &T::usage),
      field("attention", &T::attention),
      field("activity", &T::activity),
      field("progress", &T::progress),
      field("queued", &T::queued),
      // Left out when empty, so read back as empty.
      field("background", &T::background, Default{}, OmitWhenEmpty{}),
  };
};

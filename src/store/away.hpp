// away.hpp: a phone's away period as stored, and the summaries of ended periods that still
// wait for delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/away.hpp"

namespace yw::store {

struct AwaySessionRow {
  protocol::AwayState state;
  std::optional<std::int64_t> ended_at;  // none while the period is open
  std::uint32_t edits = 0;
  std::uint32_t tests = 0;
  std::optional<protocol::AwaySummary> summary;  // none until the period ends
  std::vector<std::string> active;               // agents active when it started

  bool operator==(const AwaySessionRow&) const = default;
};

// What tells whether an agent changed since an earlier look: its row's stamp and the
// newest change counter of its timeline.
struct AgentHead {
  std::string agent_id;
  std::int64_t updated_at = 0;
  std::string status;
  std::optional<std::string> short_name;
  std::uint64_t timeline_seq = 0;  // 0 without items

  bool operator==(const AgentHead&) const = default;
};

struct AwayOutboxEntry {
  std::string device_id;
  std::int64_t started_at = 0;
  std::string summary_json;  // as stored, unparsed

  bool operator==(const AwayOutboxEntry&) const = default;
};

}  // namespace yw::store

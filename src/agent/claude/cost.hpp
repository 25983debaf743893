// cost.hpp: keeping a Claude Code session's cost from being counted twice. Claude Code
// reports a cumulative total with every result; a resumed session repeats old results, so
// each result is counted once by its key and only the growth of the total is added.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "protocol/claude_cost_baseline.hpp"

namespace yw::agent::claude {

// The stored baseline when the session resumes the very session it belongs to, with its
// total back at 0 (the program's total restarts in each process); otherwise a fresh one:
// total 0 for a new session, unknown for a resumed one.
protocol::ClaudeCostBaseline cost_baseline_for_session(std::string_view session_id, bool resumes,
                                                       std::optional<protocol::ClaudeCostBaseline> stored);

// Starts over when `session_id` is another session than the baseline's.
void reset_session(protocol::ClaudeCostBaseline& baseline, std::string_view session_id);

struct ObservedResult {
  enum class Kind { kDuplicate, kCounted, kNotCounted };
  Kind kind = Kind::kNotCounted;
  double delta = 0;  // the cost to add, for kCounted
  friend bool operator==(const ObservedResult&, const ObservedResult&) = default;
};

// Counts one "result" message: a result seen before is a duplicate; otherwise the growth of
// "total_cost_usd" over the known total is counted when both are known.
ObservedResult observe_result(protocol::ClaudeCostBaseline& baseline, const json::Value& message);

// The key a result is remembered by: "uuid:<uuid>", else "body:" and a hash of its text.
std::string result_key(const json::Value& message);

}  // namespace yw::agent::claude

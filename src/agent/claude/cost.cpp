#include "agent/claude/cost.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "agent/internal/siphash.hpp"
#include "agent/json_helpers.hpp"

namespace yw::agent::claude {

protocol::ClaudeCostBaseline cost_baseline_for_session(std::string_view session_id, bool resumes,
                                                       std::optional<protocol::ClaudeCostBaseline> stored) {
  if (stored && resumes && stored->session_ref == session_id) {
    // The results counted stay known, but a new process counts its total from 0 again.
    protocol::ClaudeCostBaseline resumed = *std::move(stored);
    resumed.total = 0.0;
    return resumed;
  }
  protocol::ClaudeCostBaseline fresh;
  fresh.session_ref = std::string(session_id);
  // A resumed session's earlier cost is unknown: its first result only sets the total.
  if (!resumes) fresh.total = 0.0;
  return fresh;
}

void reset_session(protocol::ClaudeCostBaseline& baseline, std::string_view session_id) {
  if (baseline.session_ref == session_id) return;
  baseline.session_ref = std::string(session_id);
  baseline.total.reset();
  baseline.results.clear();
}

std::string result_key(const json::Value& message) {
  if (auto uuid = json_str(message, "uuid")) return "uuid:" + *uuid;
  // The text's bytes and a closing 0xFF byte: baselines already stored hold keys made so.
  std::string body = json::to_text(message);
  body += '\xFF';
  return fmt::format("body:{:x}", siphash::hash13(body));
}

ObservedResult observe_result(protocol::ClaudeCostBaseline& baseline, const json::Value& message) {
  if (auto session = json_str(message, "session_id")) reset_session(baseline, *session);
  std::string key = result_key(message);
  if (std::find(baseline.results.begin(), baseline.results.end(), key) != baseline.results.end())
    return ObservedResult{.kind = ObservedResult::Kind::kDuplicate};
  baseline.results.push_back(std::move(key));

  std::optional<double> now;
  if (const json::Value* total = message.find("total_cost_usd")) {
    if (auto v = total->if_f64(); v && std::isfinite(*v) && !(*v < 0)) now = *v;
  }
  ObservedResult out;
  if (now && baseline.total && *now >= *baseline.total)
    out = ObservedResult{.kind = ObservedResult::Kind::kCounted, .delta = *now - *baseline.total};
  baseline.total = now;
  return out;
}

}  // namespace yw::agent::claude

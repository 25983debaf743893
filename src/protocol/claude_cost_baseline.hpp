// claude_cost_baseline.hpp: the cost bookkeeping of a Claude Code session, kept in the setting
// "claude_cost_baseline:<agent id>" so that a restarted agent does not count a result twice.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

struct ClaudeCostBaseline {
  std::string session_ref{};
  std::optional<double> total{};  // a total that is not finite is stored as null and reads as none
  std::vector<std::string> results{};  // ids of the results already counted
  friend bool operator==(const ClaudeCostBaseline&, const ClaudeCostBaseline&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::ClaudeCostBaseline> {
  using T = protocol::ClaudeCostBaseline;
  static constexpr std::string_view name = "ClaudeCostBaseline";
  static constexpr auto fields =
      std::tuple{field("session_ref", &T::session_ref), field("total", &T::total), field("results", &T::results)};
};

// today_stats.hpp: today's totals for stats.today.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.hpp"

namespace yw::protocol {

struct TodayStats {
  std::string day{};  // the local date, year-month-day
  // 32 bits hold up to 4294967295 turns; the token totals use 64.
  std::uint32_t turns = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
  // cost_usd is compared exactly: 0.1 + 0.2 does not equal 0.3 as a double.
  friend bool operator==(const TodayStats&, const TodayStats&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::TodayStats> {
  using T = protocol::TodayStats;
  static constexpr std::string_view name = "TodayStats";
  // All five keys are required on reading, zero totals included, since no field has a Default.
  static constexpr auto fields = std::tuple{
      field("day", &T::day),
      field("turns", &T::turns),
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
      field("cost_usd", &T::cost_usd),
  };
};

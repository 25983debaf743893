// usage_totals.hpp: an agent's running token and cost totals, kept in the agent's row and
// sent inside the agent snapshot.
#pragma once

#include <cstdint>
#include <optional>

#include "json/record.hpp"
#include "protocol/stored_float.hpp"

namespace yw::protocol {

struct UsageTotals {
  // Turns whose provider did not report that figure; none until one such turn happens.
  std::optional<std::uint32_t> input_unknown_turns{};
  std::optional<std::uint32_t> output_unknown_turns{};
  std::optional<std::uint32_t> cache_read_unknown_turns{};
  std::optional<std::uint32_t> cost_unknown_turns{};
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  StoredF64 cost_usd{};
  std::uint32_t turns = 0;
  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::UsageTotals> {
  using T = protocol::UsageTotals;
  static constexpr std::string_view name = "UsageTotals";
  static constexpr auto fields = std::tuple{
      field("input_unknown_turns", &T::input_unknown_turns, Default{}, OmitWhenNone{}),
      field("output_unknown_turns", &T::output_unknown_turns, Default{}, OmitWhenNone{}),
      field("cache_read_unknown_turns", &T::cache_read_unknown_turns, Default{}, OmitWhenNone{}),
      field("cost_unknown_turns", &T::cost_unknown_turns, Default{}, OmitWhenNone{}),
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
      field("cache_read_tokens", &T::cache_read_tokens),
      field("cost_usd", &T::cost_usd),
      field("turns", &T::turns),
  };
};

// attempt.hpp: the self-update bookkeeping kept in settings as compact JSON text: the
// attempt in flight across the installer's restart, and the downgrade guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace yw::protocol {

struct Attempt {
  std::string from;
  std::string to;
  std::int64_t at = 0;  // Unix ms
  friend bool operator==(const Attempt&, const Attempt&) = default;
};

struct ReleaseHistory {
  std::optional<std::string> highest;
  std::int64_t since = 0;
  friend bool operator==(const ReleaseHistory&, const ReleaseHistory&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::Attempt> {
  using T = protocol::Attempt;
  static constexpr std::string_view name = "Attempt";
  static constexpr auto fields = std::tuple{field("from", &T::from), field("to", &T::to), field("at", &T::at)};
};

template <> struct yw::json::Describe<yw::protocol::ReleaseHistory> {
  using T = protocol::ReleaseHistory;
  static constexpr std::string_view name = "ReleaseHistory";
  static constexpr auto fields = std::tuple{field("highest", &T::highest), field("since", &T::since)};
};

// usage_limits.hpp: the usage limits of one provider for usage.limits, with its windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/provider_id.hpp"

namespace yw::protocol {

// The type sets no bounds on used_percent. An absent scope or resets_at is none, which differs
// from an empty string or a time of 0.
struct UsageWindow {
  std::string kind{};
  std::optional<std::string> scope{};
  double used_percent = 0;
  std::optional<std::int64_t> resets_at{};  // Unix ms
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

// An error and windows can be present together as far as the type goes, so a reader must check
// both.
struct UsageLimits {
  ProviderId provider{};
  std::optional<std::string> plan{};
  std::vector<UsageWindow> windows{};
  std::optional<std::string> error{};
  std::int64_t fetched_at = 0;
  friend bool operator==(const UsageLimits&, const UsageLimits&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::UsageWindow> {
  using T = protocol::UsageWindow;
  static constexpr std::string_view name = "UsageWindow";
  // When reading, kind and used_percent must be present, while the two optional fields may be
  // missing; when writing, an absent one becomes null.
  static constexpr auto fields = std::tuple{
      field("kind", &T::kind),
      field("scope", &T::scope),
      field("used_percent", &T::used_percent),
      field("resets_at", &T::resets_at),
  };
};

template <> struct Describe<protocol::UsageLimits> {
  using T = protocol::UsageLimits;
  static constexpr std::string_view name = "UsageLimits";
  // An empty windows list is still written as [], and the key is required when reading because it
  // has no Default.
  static constexpr auto fields = std::tuple{
      field("provider", &T::provider),
      field("plan", &T::plan),
      field("windows", &T::windows),
      field("error", &T::error),
      field("fetched_at", &T::fetched_at),
  };
};

}  // namespace yw::json

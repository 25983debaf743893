// interest_profile.hpp: what the owner's agents have worked on, built from earlier work,
// cached in the setting `interests.profile` and sent as the profile.interests reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/stored_float.hpp"

namespace yw::protocol {

struct InterestEvidence {
  std::string kind{};
  std::uint32_t count = 0;
  friend bool operator==(const InterestEvidence&, const InterestEvidence&) = default;
};

struct InterestScore {
  std::string id{};
  StoredF32 score{};
  std::vector<InterestEvidence> evidence{};
  friend bool operator==(const InterestScore&, const InterestScore&) = default;
};

struct InterestProfile {
  std::vector<InterestScore> interests{};
  std::uint32_t sessions = 0;
  std::int64_t computed_at = 0;  // Unix ms
  friend bool operator==(const InterestProfile&, const InterestProfile&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::InterestEvidence> {
  using T = protocol::InterestEvidence;
  static constexpr std::string_view name = "InterestEvidence";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("count", &T::count)};
};

template <> struct Describe<protocol::InterestScore> {
  using T = protocol::InterestScore;
  static constexpr std::string_view name = "InterestScore";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("score", &T::score), field("evidence", &T::evidence)};
};

template <> struct Describe<protocol::InterestProfile> {
  using T = protocol::InterestProfile;
  static constexpr std::string_view name = "InterestProfile";
  static constexpr auto fields = std::tuple{
      field("interests", &T::interests),
      field("sessions", &T::sessions),
      field("computed_at", &T::computed_at),
  };
};

}  // namespace yw::json

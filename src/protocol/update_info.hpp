// update_info.hpp: the update status that the updater publishes, and the outcome of the last
// update attempt inside it. The updater owns the status; only the part clients rely on so far
// is declared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace yw::protocol {

struct UpdateOutcome {
  std::string result{};
  std::string from{};  // the version before
  std::string to{};    // the version tried
  std::int64_t at = 0;
  friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

struct UpdateInfo {
  std::optional<UpdateOutcome> last{};  // none until an attempt was made
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::UpdateOutcome> {
  using T = protocol::UpdateOutcome;
  static constexpr std::string_view name = "UpdateOutcome";
  static constexpr auto fields =
      std::tuple{field("result", &T::result), field("from", &T::from), field("to", &T::to), field("at", &T::at)};
};

template <> struct Describe<protocol::UpdateInfo> {
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields = std::tuple{field("last", &protocol::UpdateInfo::last)};
};

}  // namespace yw::json

// update_info.hpp: the update status that the updater publishes, and the outcome of the last
// update attempt inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

struct UpdateOutcome {
  std::string result{};  // "updated" or "rolled_back"
  std::string from{};    // the version before
  std::string to{};      // the version tried
  std::int64_t at = 0;
  friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

struct UpdateInfo {
  std::string current{};
  bool enabled = false;
  // idle, manual, up_to_date, available, waiting, installing, error
  std::string status{"idle"};
  std::optional<std::string> latest{};
  std::optional<std::int64_t> checked_at{};  // Unix ms
  std::optional<std::string> message{};
  // downloading, verifying, installing, restarting: while status is "installing"
  std::optional<std::string> stage{};
  std::optional<float> progress{};  // the part of the installer downloaded, 0 to 1
  bool requested = false;
  std::optional<UpdateOutcome> last{};  // none until an attempt was settled
  std::optional<std::uint64_t> size{};
  std::vector<std::string> notes{};
  std::vector<std::string> notes_en{};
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
  using T = protocol::UpdateInfo;
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields = std::tuple{
      field("current", &T::current, Default{}),
      field("enabled", &T::enabled, Default{}),
      field("status", &T::status, Default{}),
      field("latest", &T::latest, Default{}),
      field("checked_at", &T::checked_at, Default{}),
      field("message", &T::message, Default{}),
      field("stage", &T::stage, Default{}, OmitWhenNone{}),
      field("progress", &T::progress, Default{}, OmitWhenNone{}),
      field("requested", &T::requested, Default{}),
      field("last", &T::last, Default{}, OmitWhenNone{}),
      field("size", &T::size, Default{}, OmitWhenNone{}),
      field("notes", &T::notes, Default{}, OmitWhenEmpty{}),
      field("notes_en", &T::notes_en, Default{}, OmitWhenEmpty{}),
  };
};

}  // namespace yw::json

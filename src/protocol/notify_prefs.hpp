// notify_prefs.hpp: a paired phone's notification preferences, stored as one JSON document
// per phone. Every key has a default, so an empty object reads as the defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace yw::protocol {

// Minutes of the day; whether they are valid minutes is the notifier's to decide.
struct QuietHours {
  std::uint32_t start_min = 0;
  std::uint32_t end_min = 0;
  friend bool operator==(const QuietHours&, const QuietHours&) = default;
};

struct NotifyPrefs {
  std::optional<QuietHours> quiet{};
  std::string timezone{};
  // Category name to on or off; a category without an entry takes the notifier's default.
  std::map<std::string, bool> categories{};
  friend bool operator==(const NotifyPrefs&, const NotifyPrefs&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::QuietHours> {
  using T = protocol::QuietHours;
  static constexpr std::string_view name = "QuietHours";
  static constexpr auto fields = std::tuple{field("start_min", &T::start_min), field("end_min", &T::end_min)};
};

template <> struct Describe<protocol::NotifyPrefs> {
  using T = protocol::NotifyPrefs;
  static constexpr std::string_view name = "NotifyPrefs";
  static constexpr auto fields = std::tuple{
      field("quiet", &T::quiet, Default{}),
      field("timezone", &T::timezone, Default{}),
      field("categories", &T::categories, Default{}),
  };
};

}  // namespace yw::json

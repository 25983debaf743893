// release_note.hpp: the notes of one release, read from the release-notes document built into
// the service and sent in the reply of the release-notes method.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

// A Turkish title and body, their English forms, and an icon name.
struct ReleaseItem {
  std::optional<std::string> title_en{};
  std::optional<std::string> body_en{};
  std::optional<std::string> icon{};
  std::string title{};
  std::string body{};
  friend bool operator==(const ReleaseItem&, const ReleaseItem&) = default;
};

struct ReleaseNote {
  std::string version{};
  std::string date{};  // year-month-day
  std::vector<ReleaseItem> items{};
  friend bool operator==(const ReleaseNote&, const ReleaseNote&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::ReleaseItem> {
  using T = protocol::ReleaseItem;
  static constexpr std::string_view name = "ReleaseItem";
  static constexpr auto fields = std::tuple{
      field("title_en", &T::title_en, Default{}, OmitWhenNone{}),
      field("body_en", &T::body_en, Default{}, OmitWhenNone{}),
      field("icon", &T::icon, Default{}, OmitWhenNone{}),
      field("title", &T::title),
      field("body", &T::body, Default{}),
  };
};

template <> struct Describe<protocol::ReleaseNote> {
  using T = protocol::ReleaseNote;
  static constexpr std::string_view name = "ReleaseNote";
  static constexpr auto fields =
      std::tuple{field("version", &T::version), field("date", &T::date), field("items", &T::items)};
};

}  // namespace yw::json

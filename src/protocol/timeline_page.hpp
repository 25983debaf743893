// timeline_page.hpp: one page of an agent's timeline, the reply of timeline.subscribe and
// timeline.fetch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/timeline_item.hpp"

namespace yw::protocol {

// The initial values serve code that builds a page; they do not stand in for keys absent from
// JSON.
struct TimelinePage {
  std::string agent_id{};
  std::vector<TimelineItem> items{};
  // Has the width of TimelineItem::seq, so no item's counter is cut off.
  std::uint64_t max_seq = 0;
  bool has_older = false;
  bool has_newer = false;
  friend bool operator==(const TimelinePage&, const TimelinePage&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::TimelinePage> {
  using T = protocol::TimelinePage;
  static constexpr std::string_view name = "TimelinePage";
  // None of the fields has a Default or is optional, so an empty page still needs "items":[] and
  // both flags.
  static constexpr auto fields = std::tuple{
      field("agent_id", &T::agent_id),
      field("items", &T::items),
      field("max_seq", &T::max_seq),
      field("has_older", &T::has_older),
      field("has_newer", &T::has_newer),
  };
};

#include "core/time_zone.hpp"

#include <date/tz.h>

#include <algorithm>
#include <exception>

namespace yw::time_zone {

const date::time_zone* find(std::string_view name) {
  static const std::vector<date::time_zone>* zones = []() -> const std::vector<date::time_zone>* {
    try {
      return &date::get_tzdb().zones;
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  if (zones == nullptr || name.empty()) return nullptr;
  auto it = std::lower_bound(zones->begin(), zones->end(), name,
                             [](const date::time_zone& zone, std::string_view wanted) { return zone.name() < wanted; });
  if (it == zones->end() || it->name() != name) return nullptr;
  return &*it;
}

}  // namespace yw::time_zone

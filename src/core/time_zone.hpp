// time_zone.hpp: one lookup of IANA zone names in the system's zone database, loaded once.
// Names match exactly (case included; the system lists links as zones of their own) and never
// reach the file system.
#pragma once

#include <string_view>

namespace date {
class time_zone;
}

namespace yw::time_zone {

// The zone called `name`; none for an empty or unknown name, or with no zone database.
const date::time_zone* find(std::string_view name);

}  // namespace yw::time_zone

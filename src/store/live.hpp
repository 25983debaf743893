// live.hpp: the tokens of live activities on phones: one start token per phone, and one
// activity token per phone and agent shown.
#pragma once

#include <cstdint>
#include <string>

namespace yw::store {

// A phone's start token and how many live activities it shows.
struct LiveStart {
  std::string token;
  std::int64_t activities = 0;

  bool operator==(const LiveStart&) const = default;
};

// A live activity that shows one agent on one phone.
struct LiveActivity {
  std::string device_id;
  std::string token;

  bool operator==(const LiveActivity&) const = default;
};

}  // namespace yw::store

// uuid.hpp: random (version 4) and time-ordered (version 7) UUIDs from the system's random
// source, written as lower-case hyphenated text. Version 7 ids made by one process sort in
// the order they were made, even within one millisecond or when the clock steps back.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>

namespace yw::uuid {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string text() const;
  unsigned version() const { return bytes[6] >> 4; }
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

Uuid make_v4();
Uuid make_v7();

std::string v4();
std::string v7();

// Makes version 7 ids in strictly increasing order: the 48-bit millisecond time, then a
// 42-bit counter that starts at a random value each new millisecond and counts up within
// one, then 32 random bits. An id asked for at a time before the last one's carries the
// last one's time instead.
class V7Generator final {
 public:
  Uuid next(std::uint64_t unix_ms);

 private:
  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
};

}  // namespace yw::uuid

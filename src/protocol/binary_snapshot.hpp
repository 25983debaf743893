// binary_snapshot.hpp: the size and write time of each provider's program, so the provider
// refresh can tell that a program was installed, removed or replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yw::protocol::providers {

struct BinaryStamp {
  std::filesystem::path path{};
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified{};
  friend bool operator==(const BinaryStamp&, const BinaryStamp&) = default;
};

// The program of a provider id text, as the provider registry finds it, or none.
using BinaryLookup = std::function<std::optional<std::filesystem::path>(std::string_view id)>;

// One entry per id whose program is found and whose metadata can be read; compare two
// snapshots to notice a change.
std::map<std::string, BinaryStamp> binary_snapshot(std::vector<std::string> ids, const BinaryLookup& binary);

}  // namespace yw::protocol::providers

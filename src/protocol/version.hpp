// version.hpp: release version texts as three numbers, compared as numbers ("1.2.10" is newer
// than "1.2.9").
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace yw::protocol::version {

using Triple = std::array<std::uint64_t, 3>;

// White space trimmed, leading "v"s dropped, cut at the first "-" or "+", then one to three
// decimal parts split at "."; a missing minor or patch is 0. Nothing when it is no version.
std::optional<Triple> parse(std::string_view text);

// Nothing when either text is no version.
std::optional<std::strong_ordering> compare(std::string_view a, std::string_view b);

// True only when both are versions and `a` is the higher.
bool is_newer(std::string_view a, std::string_view b);

}  // namespace yw::protocol::version

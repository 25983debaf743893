// short_names.hpp: the compact labels that phones and notifications show for agents. A name
// keeps whole words within a character budget and is made unique among the names other
// agents hold, first with the folder's name, then with a number.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace yw::notify::names {

// The leading words of `text` (split at runs of Unicode white space), joined by single
// spaces, as many as fit in `budget` characters. A first word longer than the budget gives
// the empty text. Invalid UTF-8 is read with U+FFFD in place of each bad sequence.
std::string fit_words(std::string_view text, std::size_t budget);

// A name of at most 24 characters from `base` that is not among `taken` (exact comparison):
// the base itself, else the base with " · " and the leading words of `second`, else the base
// with " 2", " 3", ...
std::string unique_short_name(std::string_view base, std::string_view second,
                              std::span<const std::string> taken);

}  // namespace yw::notify::names

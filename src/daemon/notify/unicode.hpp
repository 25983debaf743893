// unicode.hpp: the character classes and case mappings of the notification texts, from ICU.
#pragma once

#include <string>
#include <string_view>

namespace yw::daemon::notify::unicode {

// Scalar values; an invalid sequence reads as U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);

bool is_space(char32_t c);             // White_Space
bool is_letter_or_digit(char32_t c);   // Alphabetic, or any numeric type
bool is_numeral(char32_t c);           // any numeric type

// Full case mappings (one character may become several): upper case by the Turkish rules
// ("i" becomes "İ"), lower case by the root rules.
std::string upper_turkish(std::string_view text);
std::string lower(std::string_view text);

}  // namespace yw::daemon::notify::unicode

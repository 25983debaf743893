// utf8.hpp: character-wise walking of UTF-8 text, for the text rules that count and cut by
// Unicode characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace yw::daemon::utf8 {

// Decodes the character starting at `at` and advances `at` past it; a broken sequence gives
// U+FFFD and advances one byte.
char32_t next(std::string_view text, std::size_t& at);

// Appends the UTF-8 form of `c`.
void append(std::string& out, char32_t c);

}  // namespace yw::daemon::utf8

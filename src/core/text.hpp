// text.hpp: UTF-8 text helpers that count and cut by Unicode scalar values instead of bytes,
// so no cut ever leaves half a character behind. Inputs are UTF-8; functions that need valid
// input say so.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace yw::text {

// The scalar value at `pos`, moving `pos` past it; an invalid sequence gives nothing and moves
// `pos` by one byte.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);
// `text` with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 `text`.
std::size_t count_scalars(std::string_view text);
// The first `count` scalar values of valid UTF-8 `text` (all of it when it has fewer).
std::string_view first_scalars(std::string_view text, std::size_t count);

// The largest index at or below `index` that starts a character (or is the end of `text`).
std::size_t floor_char_boundary(std::string_view text, std::size_t index);
// The longest prefix of at most `max_bytes` bytes that ends between characters.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);

// The Unicode White_Space property (line breaks included).
bool is_whitespace(char32_t c);
// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
// Valid UTF-8 `text` without its control characters.
std::string remove_controls(std::string_view text);

// Only A to Z are changed; every other byte stays.
std::string ascii_lowercase(std::string_view text);

}  // namespace yw::text

namespace yw::timeline {

// The marker that ends every cut text: a line feed, U+2026, a space and "[truncated]".
inline constexpr std::string_view kTruncatedMarker = "\n\xE2\x80\xA6 [truncated]";

// `text` when it fits in `limit` bytes; otherwise its longest prefix that ends between
// characters and leaves room for the marker, followed by the marker. A limit below the
// marker's 16 bytes gives the marker alone.
std::string truncate_text(std::string_view text, std::size_t limit);

}  // namespace yw::timeline

// format.hpp: the text rules shared by every notification: first lines and sentences,
// Markdown removed, the two ways of cutting a text to a number of characters, command
// shortening, Turkish infinitive phrases, and the two local-time formats. Lengths count
// Unicode scalar values; white space, letters and digits are Unicode's. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yw::daemon::notify::format {

// The pieces of `text` between runs of Unicode white space (invalid UTF-8 read as U+FFFD).
std::vector<std::string> words(std::string_view text);
// The next word of `text` from byte `at` on, as it stands in `text` (its invalid UTF-8
// unread), moving `at` past it; false when only white space is left. Walks a long text
// without copying it.
bool next_word(std::string_view text, std::size_t& at, std::string_view& word);
// The words joined by single spaces; with `max_chars`, only the first that many characters
// of that, and the text is read no further than they need.
std::string collapse(std::string_view text, std::size_t max_chars = std::string::npos);

// The first line that is not blank, trimmed; empty when there is none.
std::string first_line(std::string_view text);
// Without the Markdown marks # * [ ] _ ` and the targets of links, white space collapsed.
std::string strip_markdown(std::string_view text);
// The first sentence of the first non-blank line, Markdown removed, cut at a word to 120.
std::string first_sentence(std::string_view text);

// White space collapsed; longer than `limit` characters, the leading whole words that fit in
// `limit` - 1 and "…" ("…" alone when the first word is too long). Lock-screen texts.
std::string clip_at_word(std::string_view text, std::size_t limit);
// White space collapsed; longer than `limit` characters, its first `limit` - 1 characters and
// "…", whole characters only. Texts whose every character counts (commands, targets).
std::string clip_chars(std::string_view text, std::size_t limit);

// The command trimmed, or its first and last arguments around "…", in `limit` characters.
// Quoted arguments are never split.
std::string shorten_command(std::string_view command, std::size_t limit);

// The text without trailing full stops and " istiyor" when it then ends in "mak" or "mek".
std::optional<std::string> infinitive_phrase(std::string_view text);

}  // namespace yw::daemon::notify::format

namespace yw::daemon::clock {

// "%H:%M" of a Unix time in milliseconds in the computer's zone; empty outside years -9999
// to 9999.
std::string local_hhmm(std::int64_t unix_ms);
// Today as "%Y-%m-%d" in the computer's zone.
std::string local_today();

}  // namespace yw::daemon::clock

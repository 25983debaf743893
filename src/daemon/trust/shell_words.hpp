// shell_words.hpp: splits command text into words as a POSIX shell quotes them: single
// quotes keep everything, double quotes keep all but the escapes of $ ` " \ and line feed,
// a backslash outside quotes escapes the next character. No expansion of any kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yw::daemon::shell_words {

// The words; none when a quote is left open or the text ends in a lone backslash.
std::optional<std::vector<std::string>> split(std::string_view text);

}  // namespace yw::daemon::shell_words

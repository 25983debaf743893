// rules.hpp: the rules text of a shared session: its normal form and limits, and the two
// built-in texts.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "protocol/share_state.hpp"

namespace yw::share {

inline constexpr std::size_t kMaxRulesChars = 4000;

// The built-in rules in English or Turkish, five lines joined by line feeds.
std::string_view default_rules(bool english);

// Line ends made line feeds, white space trimmed, then the limits checked in order: empty,
// too long (in characters), control characters, invisible characters.
Result<std::string> normalize_rules(std::string_view text);

// What clients see of a new session: the built-in rules of the starting client's language
// at version 1, every grant off, no link; everything else empty or none.
protocol::ShareState new_state(std::string_view session_id, protocol::ShareSide side, protocol::ShareStage stage,
                               std::string_view computer_name, bool english, std::int64_t now);

}  // namespace yw::share

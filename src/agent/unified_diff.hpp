// unified_diff.hpp: the unified diff of two texts, as shown for file edits. Lines are
// compared whole, line endings included, so a changed line ending shows as a change.
#pragma once

#include <string>
#include <string_view>

namespace yw::agent {

// "--- a/<path>", "+++ b/<path>" and hunks with three lines of context from a shortest edit
// script; the empty text when nothing differs. Cut to kToolTextLimit bytes.
std::string unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text);

}  // namespace yw::agent

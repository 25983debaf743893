// fake_scripts.hpp: scripts of the fake agent program shared by tests at every level (test
// code only).
#pragma once

#include <string_view>

namespace yw::fake_scripts {

// Claude Code's opening, then a turn that starts and never ends: for what needs a running turn.
inline constexpr std::string_view kClaudeBusy = R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect "type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
expect-eof
)";

}  // namespace yw::fake_scripts

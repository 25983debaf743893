// services.hpp: the small services of other subsystems that the agents call: titles,
// previews, the hand-off cut and the away state; the permission and trusted-command texts come
// from the notification texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/mcp_server_spec.hpp"
#include "core/error.hpp"
#include "daemon/notify/texts.hpp"
#include "protocol/enums.hpp"
#include "protocol/language.hpp"
#include "protocol/permission_item.hpp"
#include "store/store.hpp"

namespace yw::daemon::agents {

// The first non-blank line, trimmed; past 60 characters its first 60 and "…".
std::string title_from_prompt(std::string_view text);
// White-space runs become one space; past 160 characters the first 160 and "…".
std::string preview_text(std::string_view text);
// White-space runs become one space, trimmed.
std::string collapse_whitespace(std::string_view text);

}  // namespace yw::daemon::agents


namespace yw::daemon::handoff {
// Trimmed; past 4000 characters the first 2000, " […] " and the last 2000.
std::string cut(std::string_view text);
}  // namespace yw::daemon::handoff


namespace yw::daemon::away {
Result<bool> any_phone_away(const store::Store& store);
// (phone id, away session start) of the phones that allow safe steps now.
Result<std::vector<std::pair<std::string, std::int64_t>>> safe_step_phones(const store::Store& store);
}  // namespace yw::daemon::away


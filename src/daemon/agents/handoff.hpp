// handoff.hpp: the prompt that tells a new agent program what happened before it took over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/timeline_item.hpp"

namespace yw::daemon::handoff {

// One line per item that gives one, in item order.
std::vector<std::string> lines(const std::vector<protocol::TimelineItem>& items);
std::string prompt(const std::vector<protocol::TimelineItem>& items, std::string_view old_label,
                   std::string_view new_label, std::string_view cwd);

}  // namespace yw::daemon::handoff

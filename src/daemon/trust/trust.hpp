// trust.hpp: trusted shell commands. A rule covers a command for one folder or for every
// folder; the agent actor approves a covered command without asking. The owner's manual
// approvals are logged for 8 days, and commands approved often in the last 7 become
// suggestions. Log target "yarro_wells::trust".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "protocol/timeline_item.hpp"
#include "protocol/trust_rule.hpp"
#include "store/store.hpp"

namespace yw::daemon::trust {

// ";", "&", "|", "`", "$(", ">", "<", a line feed or a carriage return.
bool has_shell_operators(std::string_view command);
// Runs of white space become one space; none at either end.
std::string normalize_command(std::string_view command);
// The rule command, or it followed by a space and more words; never a command with an operator.
bool rule_matches(std::string_view rule_command, std::string_view command);

// The rule covering `command` in `folder`: the folder's own rules first, then those for every
// folder, newest first within each. None on a store error. `folder` must be the agent's own
// folder, never one the agent names.
std::optional<protocol::TrustRule> find_matching_rule(const store::Store& store, std::string_view folder,
                                                      std::string_view command);

// Whether the owner approved this command in this folder before (within the kept 8 days).
// Commands with operators, quotes or backslashes never count.
bool was_approved(const store::Store& store, std::string_view folder, std::string_view command);

// Logs a manual approval and drops those older than 8 days; failures are only logged.
void record_approval(const store::Store& store, std::string_view folder, std::string_view command);

// Adds a rule (a blank folder: every folder), or answers the existing one for the same folder
// and command; audited as "trust.add".
Result<protocol::TrustRule> add_rule(const store::Store& store, std::optional<std::string_view> folder,
                                     std::string_view command, std::string_view source);

// The rules and at most five suggestions: commands approved 3 times or more in one folder in
// the last 7 days, not dismissed and not covered by a rule.
Result<protocol::TrustList> suggestions(const store::Store& store);

// The folder a shell request is trusted in: the agent's folder, when the request names no
// folder of its own or one inside the agent's folder; none otherwise, so such a request is
// never answered by trust.
std::optional<std::string> request_folder(const protocol::tool::Shell& shell, std::string_view agent_folder);

// `AgentActor::remember_approval` after the actor has found the request among its pending ones
// and read its stored item: for an allowed shell request, logs the approval in the agent's
// folder and, when `remember` is set, adds a rule with source "remember" (a failure is logged
// at DEBUG). Other items change nothing.
void remember_approval(const store::Store& store, const protocol::TimelineItem& item,
                       std::string_view agent_folder, bool remember);

}  // namespace yw::daemon::trust

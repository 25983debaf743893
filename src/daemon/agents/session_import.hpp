// session_import.hpp: earlier Claude Code and Codex sessions of a project folder, offered for
// import, and their adoption as agents of the service: the transcript's items become the new
// agent's timeline, and its first turn resumes the session in the agent program.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/enums.hpp"
#include "protocol/importable_session.hpp"
#include "protocol/provider_id.hpp"

namespace yw::store {
class Store;
}

namespace yw::daemon {
class Hub;
}

namespace yw::daemon::agents {

inline constexpr std::size_t kListedSessions = 100;

// The newest sessions (of `cwd` when given), with the agent that already holds each; the titles
// of imported agents follow their sessions'. Blocking: it reads transcript files.
Result<std::vector<protocol::ImportableSession>> list_sessions(const store::Store& store, const Hub& hub,
                                                               const std::filesystem::path& home,
                                                               std::optional<std::string_view> cwd);

// A new closed agent with the session's timeline; the agent already made from it when there is
// one. One import at a time, so the same session imported twice at once makes one agent.
// `allow_folder` is the folder check that creation applies. Blocking.
Result<protocol::AgentSummary> import_session(const store::Store& store, const Hub& hub,
                                              const std::filesystem::path& home, std::string_view session_id,
                                              protocol::AccessMode mode,
                                              std::optional<protocol::ProviderId> provider,
                                              const std::function<Result<void>(std::string_view)>& allow_folder = {});

// A session id as a transcript file name: no path separators, no "..", nothing empty.
bool is_valid_session_id(std::string_view id);

}  // namespace yw::daemon::agents

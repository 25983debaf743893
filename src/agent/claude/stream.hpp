// stream.hpp: the output side of a Claude Code session. One reader task per process
// takes the output lines strictly in order, turns each message into provider events, keeps
// the turn's bookkeeping, routes control answers and, at the end, reports how it ended.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/claude/session.hpp"
#include "agent/process.hpp"
#include "agent/provider_event.hpp"
#include "core/asio_fwd.hpp"
#include "json/value.hpp"

namespace yw::agent::claude {

// Runs until the output ends; `Exited` is always its last event.
Task<void> stdout_reader(process::AgentOutput output, std::shared_ptr<process::AgentProcess> process,
                         std::shared_ptr<ClaudeShared> shared);

// Handles one message; never fails. May wait for room in the event channel and for writes.
Task<void> parse_event(const json::Value& message, const ClaudeSession& session);

// Waits for room in the event channel; an event for an actor that is gone is dropped.
Task<void> emit(ClaudeShared& shared, ProviderEvent event);

// The notice text of an "api_retry" message: "Retrying the API request" and its "error" text.
std::string api_retry_text(const json::Value& message);

// One element of a "background_tasks_changed" message's "tasks"; none without a "task_id".
std::optional<BackgroundTaskBrief> task_brief(const json::Value& task);

}  // namespace yw::agent::claude

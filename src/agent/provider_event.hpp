// provider_event.hpp: what a running agent-program session reports to its agent's actor. The
// protocol readers and the session operations produce these; the actor turns them into
// timeline items, agent state and notifications.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/claude_cost_baseline.hpp"
#include "protocol/enums.hpp"
#include "protocol/model_info.hpp"
#include "protocol/permission_item.hpp"
#include "protocol/timeline_item.hpp"
#include "protocol/todo_item.hpp"
#include "protocol/tool_call.hpp"
#include "protocol/turn_summary.hpp"

namespace yw::agent {

// One entry of an agent program's list of background tasks.
struct BackgroundTaskBrief {
  std::string task_id;
  std::string description;  // empty when the program gave none
  std::string kind;         // "shell", "monitor", "agent", "workflow" or "other"
  friend bool operator==(const BackgroundTaskBrief&, const BackgroundTaskBrief&) = default;
};

namespace event {

// The program reported the id of its session (and the model it runs).
struct SessionStarted {
  std::string session_ref;
  std::optional<std::string> model;
  friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
};
struct ModelsListed {
  std::vector<protocol::ModelInfo> models;
  friend bool operator==(const ModelsListed&, const ModelsListed&) = default;
};
struct TurnStarted {
  friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
// More streamed text of the message (or, with `reasoning`, the reasoning) named by `key`.
struct TextDelta {
  std::string key;
  std::string delta;
  bool reasoning = false;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
// The item named by `key` is complete; `text`, when present, is its whole final text.
struct TextDone {
  std::string key;
  std::optional<std::string> text;
  bool reasoning = false;
  friend bool operator==(const TextDone&, const TextDone&) = default;
};
struct ToolStarted {
  protocol::ToolCall call;
  friend bool operator==(const ToolStarted&, const ToolStarted&) = default;
};
struct ToolOutputDelta {
  std::string call_id;
  std::string delta;
  friend bool operator==(const ToolOutputDelta&, const ToolOutputDelta&) = default;
};
// `detail`, when present, replaces the detail shown so far.
struct ToolFinished {
  std::string call_id;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<protocol::ToolDetail> detail;
  protocol::ToolStatus status = protocol::ToolStatus::kCompleted;
  friend bool operator==(const ToolFinished&, const ToolFinished&) = default;
};
// The agent's whole to-do list.
struct TodosChanged {
  std::vector<protocol::TodoItem> items;
  friend bool operator==(const TodosChanged&, const TodosChanged&) = default;
};
// digest, human and resolution are left empty for the actor to fill.
struct PermissionRequested {
  protocol::PermissionItem item;
  friend bool operator==(const PermissionRequested&, const PermissionRequested&) = default;
};
// A pending request closed without the user's answer: withdrawn, cancelled, or its turn or
// process ended.
struct RequestResolved {
  std::string request_id;
  friend bool operator==(const RequestResolved&, const RequestResolved&) = default;
};
struct ModeChanged {
  protocol::AccessMode mode = protocol::AccessMode::kAsk;
  friend bool operator==(const ModeChanged&, const ModeChanged&) = default;
};
// The whole current list.
struct BackgroundTasksChanged {
  std::vector<BackgroundTaskBrief> tasks;
  friend bool operator==(const BackgroundTasksChanged&, const BackgroundTasksChanged&) = default;
};
struct BackgroundTaskStarted {
  std::string task_id;
  std::optional<std::string> command;
  std::optional<std::string> output_path;
  friend bool operator==(const BackgroundTaskStarted&, const BackgroundTaskStarted&) = default;
};
// `status` as the program wrote it ("completed", "killed", "stopped", ...).
struct BackgroundTaskEnded {
  std::string task_id;
  std::string status;
  std::string summary;
  std::optional<std::string> output_path;
  friend bool operator==(const BackgroundTaskEnded&, const BackgroundTaskEnded&) = default;
};
// The change-tracking members are left empty for the actor to fill.
struct TurnEnded {
  protocol::TurnSummary summary;
  friend bool operator==(const TurnEnded&, const TurnEnded&) = default;
};
struct CostBaseline {
  protocol::ClaudeCostBaseline baseline;
  friend bool operator==(const CostBaseline&, const CostBaseline&) = default;
};
struct Notice {
  std::string code;
  std::string text;
  protocol::NoticeLevel level = protocol::NoticeLevel::kInfo;
  friend bool operator==(const Notice&, const Notice&) = default;
};
// An error for the timeline; the turn goes on.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
// The process ended; no error means it ended without an error report. Always the last event
// of a session.
struct Exited {
  std::optional<std::string> error;
  friend bool operator==(const Exited&, const Exited&) = default;
};

}  // namespace event

using ProviderEvent =
    std::variant<event::SessionStarted, event::ModelsListed, event::TurnStarted, event::TextDelta, event::TextDone,
                 event::ToolStarted, event::ToolOutputDelta, event::ToolFinished, event::TodosChanged,
                 event::PermissionRequested, event::RequestResolved, event::ModeChanged,
                 event::BackgroundTasksChanged, event::BackgroundTaskStarted, event::BackgroundTaskEnded,
                 event::TurnEnded, event::CostBaseline, event::Notice, event::Error, event::Exited>;

}  // namespace yw::agent

// actor.hpp: the task that owns one live agent: its record, its agent program, its queue,
// its pending questions and its streamed text. Nobody else touches that state; the manager
// reaches it through the command mailbox and the program through its event channel.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/event_channel.hpp"
#include "agent/provider.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "daemon/agents/approval_handles.hpp"
#include "daemon/agents/clock.hpp"
#include "daemon/agents/commands.hpp"
#include "daemon/agents/context.hpp"
#include "daemon/agents/turn_changes.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/timeline_item.hpp"
#include "protocol/turn_changes.hpp"

namespace yw::daemon::agents {

inline constexpr std::size_t kTextCap = 262144;
inline constexpr std::size_t kToolTextCap = 65536;
inline constexpr std::chrono::milliseconds kFlushEvery{60};
inline constexpr std::chrono::milliseconds kTickEvery{1000};
inline constexpr std::int64_t kTaskKeepMs = 600000;
inline constexpr std::size_t kConsentQuestions = 16;
// What one agent's queue holds at most; every agent record sent to clients carries it whole.
// A message into an empty queue is taken whatever its length.
inline constexpr std::size_t kMaxQueuedMessages = 64;
inline constexpr std::size_t kMaxQueuedBytes = 524288;
// Bounds on what a misbehaving agent program can make the actor hold.
inline constexpr std::size_t kOpenBlocks = 64;
inline constexpr std::size_t kEarlyTasks = 256;
inline constexpr std::chrono::seconds kConsentWait{73};

using changes::TurnEnd;

using protocol::queued_bytes;

class AgentActor final {
 public:
  struct Start {
    std::shared_ptr<DaemonState> shared;
    store::StoredAgent stored;
    CommandReceiver commands;
    std::int64_t max_seq = 0;
    std::optional<protocol::TurnChanges> baseline;
  };

  explicit AgentActor(Start start);
  // Tests drive the output and event handling directly.
  friend struct ActorProbe;
  ~AgentActor();

  // The actor's whole life; returns when it ends.
  static Task<void> run(std::unique_ptr<AgentActor> actor);

 private:
  using Instant = Clock::Instant;

  struct Block {
    std::string item_id{};
    bool thinking = false;
    std::string text{};
    std::string pending{};
    std::uint64_t pos = 0;
    std::int64_t created_at = 0;
    std::optional<std::string> turn_id{};
  };
  struct ConsentWait {
    std::string setting_key{};
    std::vector<ReplySender<bool>> waiters{};
    Instant deadline{};
    bool control = false;
  };
  struct EarlyTask {
    std::optional<std::string> command;
    std::optional<std::string> output_file;
  };
  struct PendingSwitch {
    protocol::ProviderId provider;
    std::optional<std::string> model;
    std::optional<std::string> effort;
  };

  Task<void> loop();
  // After the loop threw: logs it, stops the program and marks the agent failed.
  Task<void> end_broken(std::exception_ptr failure);
  Task<void> exit_path();
  Task<void> tick();

  // ---- commands ----
  Task<bool> handle_command(AgentCommand& command);
  Task<void> on_send(command::Send& c);
  Task<void> on_unqueue(command::Unqueue& c);
  Task<void> on_send_queued_now(command::SendQueuedNow& c);
  Task<void> on_interrupt(command::Interrupt& c);
  Task<void> on_consent(command::ComputerConsent& c);
  Task<void> on_respond(command::Respond& c);
  Task<void> on_set_mode(command::SetMode& c);
  Task<void> on_set_model(command::SetModel& c);
  Task<void> on_switch(command::SwitchProvider& c);
  Task<void> on_edit(command::Edit& c);
  Task<void> on_task_output(command::TaskOutput& c);
  Task<void> on_stop_task(command::StopTask& c);
  Task<void> on_shutdown(command::Shutdown& c);
  Result<void> enqueue(const std::string& id, std::string text,
                       const std::vector<protocol::ImageAttachment>& images, const std::optional<std::string>& source);
  Result<void> unqueue(const std::string& message_id);
  protocol::PermissionDecision answer_keys(const std::string& request_id, protocol::PermissionDecision decision);
  bool has_running_task(const std::string& task_id) const;
  std::optional<TaskWithOutput> find_recent_task(const std::string& task_id) const;
  Task<void> name_agent(const std::string& text);

  // ---- turns ----
  Task<Result<void>> start_turn(std::vector<store::QueuedMessageRow> batch);
  Task<bool> steer();
  Task<void> finish_turn();
  Task<void> begin_work();
  Result<void> save_baseline();
  Task<bool> close_turn(TurnEnd end);

  // ---- provider sessions ----
  Task<Result<void>> start_provider();
  std::string system_prompt() const;
  Task<Result<void>> switch_provider(protocol::ProviderId provider, std::optional<std::string> model,
                                     std::optional<std::string> effort);

  // ---- provider events ----
  Task<void> handle_provider_event(agent::ProviderEvent& event);
  Task<void> on_permission_requested(protocol::PermissionItem request);
  Task<bool> try_away_answer(const protocol::PermissionItem& request);
  Task<bool> try_trusted_answer(const protocol::PermissionItem& request);
  Task<void> on_turn_ended(agent::event::TurnEnded& ended);
  Task<void> on_exited(agent::event::Exited& exited);
  void on_background_tasks(const agent::event::BackgroundTasksChanged& changed);
  void on_background_ended(const agent::event::BackgroundTaskEnded& ended);

  // ---- output ----
  std::uint64_t take_seq() { return next_seq_++; }
  void push_item(std::string id, protocol::ItemKind kind);
  void update_item(std::string id, protocol::ItemKind kind);
  void store_item(protocol::TimelineItem item);
  void text_delta(const std::string& key, bool thinking, std::string_view chunk);
  void flush_text();
  void close_block(const std::string& key, bool thinking, std::optional<std::string> final_text);
  void close_all_blocks();
  void tool_output(const std::string& call_id, std::string_view chunk);
  void tool_updated(const std::string& call_id, protocol::ToolStatus status, std::optional<protocol::ToolDetail> detail,
                    std::optional<std::string> output, std::optional<std::string> error);
  Result<void> publish_agent();
  Result<void> touch();
  void set_status(protocol::AgentStatus status, std::optional<std::string> error = std::nullopt);
  void resolve_request(const std::string& request_id, protocol::PermissionDecision decision, std::string_view by);
  void end_background_tasks(std::string_view status);
  Result<std::vector<store::QueuedMessageRow>> queued_turn_input();
  void storage_failed(const Error& error);
  Result<void> storage_check() const;
  Error storage_error() const;
  std::string provider_label(const protocol::ProviderId& provider) const;
  std::string model_label() const;
  void push_notice(std::string code, protocol::NoticeLevel level, std::string text);

  // Debug builds check that the actor's state is touched on its strand only.
  void check_strand() const;
  std::int64_t wall() const { return clock_->wall_ms(); }
  const store::Store& store() const { return shared_->store; }
  bool busy() const;
  std::string new_id(std::string_view label);

  std::shared_ptr<DaemonState> shared_;
  std::shared_ptr<Clock> clock_;
  protocol::AgentSummary summary_;
  std::optional<std::string> instructions_;
  CommandReceiver commands_;
  std::optional<agent::Provider> provider_;
  std::optional<agent::EventReceiver> events_;
  std::optional<std::string> storage_failure_;
  // Answered only once the actor has ended: a stop that waits for it must not close the store
  // or drop the manager while the exit path still uses them.
  std::optional<ReplySender<Unit>> shutdown_reply_;
  Instant last_activity_;
  std::optional<Instant> flush_at_;
  Instant last_flush_;
  Instant next_tick_;
  std::uint64_t next_seq_ = 1;
  std::optional<std::string> turn_id_;
  std::unordered_map<std::string, Block> blocks_;
  std::map<std::string, std::string> tool_items_;
  std::map<std::string, std::string> request_items_;
  std::vector<protocol::Attention> attentions_;
  std::map<std::string, EarlyTask> early_task_info_;
  std::map<std::string, std::string> output_files_;  // background task id -> output file
  std::optional<std::string> todo_item_;
  std::map<std::string, ConsentWait> requests_;
  std::optional<PendingSwitch> pending_switch_;
  std::unique_ptr<ApprovalHandleGuard> approval_handle_;
  std::set<std::string> session_consents_;
  bool restart_pending_ = false;
  bool queue_after_interrupt_ = false;
  protocol::TurnChanges baseline_;
  // The mode the owner chose: the agent program may lower it but never raise it.
  protocol::AccessMode owner_mode_ = protocol::AccessMode::kAsk;
  std::minstd_rand rng_;
  std::optional<boost::asio::any_io_executor> executor_;
  // The actor's own tasks (a background task's output being read): cancelled and waited for
  // when the actor ends.
  std::optional<TaskGroup> tasks_;
};

// The compact digest of a permission request: SHA-256 of the tool name, a zero byte and the
// input's compact JSON with sorted keys, as lower-case hex.
std::string permission_digest(const protocol::PermissionItem& request);

}  // namespace yw::daemon::agents

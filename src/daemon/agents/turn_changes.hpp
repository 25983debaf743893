// turn_changes.hpp: which files an agent's work changed. When work begins the repositories of
// the agent's folder are snapshotted (the work baseline); tool calls bring further folders
// under watch; each turn's end compares the baseline with the work tree. The pieces the agent
// actor calls from its turn start, its tool calls and its turn end; the actor keeps the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "daemon/agents/git_snapshot.hpp"
#include "protocol/tool_call.hpp"
#include "protocol/turn_changes.hpp"
#include "protocol/turn_summary.hpp"
#include "protocol/usage_totals.hpp"
#include "store/store.hpp"

namespace yw::daemon::changes {

inline constexpr std::size_t kMaxSeenFolders = 3000;
inline constexpr int kMaxCommandDepth = 3;

// The settings key of an agent's baseline: "work_baseline:" + agent id.
std::string baseline_key(std::string_view agent_id);

// The stored baseline; an empty record (no work_id) when none is stored or it does not read.
Result<protocol::TurnChanges> load_baseline(const store::Store& store, std::string_view agent_id);
// `AgentActor::save_baseline`: the record as JSON under `baseline_key`.
Result<void> save_baseline(const store::Store& store, std::string_view agent_id,
                           const protocol::TurnChanges& baseline);

// Folders a tool call may touch: the parent of an absolute edited or written path, the
// folders a shell command changes to or points git at.
std::vector<std::filesystem::path> tool_call_folders(const protocol::ToolDetail& detail,
                                                     const std::filesystem::path& agent_folder);
std::vector<std::filesystem::path> command_folders(std::string_view command, const std::filesystem::path& start,
                                                   int depth = 0);

// `TurnChanges::new`: a fresh work id, then the agent folder observed.
Task<protocol::TurnChanges> new_turn_changes(std::filesystem::path agent_folder,
                                             boost::asio::any_io_executor blocking);

// `TurnChanges::observe`: snapshots the repositories of folders not seen before, on
// `blocking`, waiting at most 12 s; what could not be taken marks the record incomplete.
// `record` must outlive the wait (it is the actor's own field). `limit` is for tests.
Task<void> observe(protocol::TurnChanges& record, std::vector<std::filesystem::path> candidates,
                   std::filesystem::path agent_folder, boost::asio::any_io_executor blocking,
                   std::chrono::steady_clock::duration limit = kGitJobLimit);

// A tool call started during a turn: its folders observed; a repository met only now marks
// the record incomplete (its earlier changes cannot be seen). True when the record must be
// saved (roots grew or the incomplete flag changed).
Task<bool> observe_tool_call(protocol::TurnChanges& record, protocol::ToolDetail detail,
                             std::filesystem::path agent_folder, boost::asio::any_io_executor blocking);

// The files changed since the baseline, compared on `blocking` and awaited at most 12 s; a
// job that does not answer in time gives no files, unknown 1, not complete.
Task<TreeDiff> turn_files(protocol::BaselineRoots roots, bool incomplete,
                          boost::asio::any_io_executor blocking,
                          std::chrono::steady_clock::duration limit = kGitJobLimit);

// What a turn end reports, as the actor's caller gives it.
struct TurnEnd {
  protocol::TurnOutcome outcome = protocol::TurnOutcome::kCompleted;
  std::optional<std::uint64_t> duration_ms{};
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> output_tokens{};
  std::optional<std::uint64_t> cache_read_tokens{};
  std::optional<std::uint64_t> cache_write_tokens{};
  std::optional<double> cost_usd{};
  std::optional<std::string> error{};
};

// Whether the next queued turn starts after this one: never without queued messages; after a
// completed turn yes, a failed one no, an interrupted one as `queue_after_interrupt` says.
bool turn_continues(protocol::TurnOutcome outcome, bool has_queued, bool queue_after_interrupt);

// The turn added to the agent's totals, without overflow. A figure the turn did not report
// counts the turn among that figure's unknown turns; a counter not kept yet starts from the
// turns so far.
void add_turn_usage(protocol::UsageTotals& totals, const TurnEnd& turn);

// The turn_ended record. A failed turn without an error text carries `last_error`.
protocol::TurnSummary turn_summary(const TurnEnd& turn, const std::optional<std::string>& last_error,
                                   bool continues, TreeDiff files, const std::string& work_id);

}  // namespace yw::daemon::changes

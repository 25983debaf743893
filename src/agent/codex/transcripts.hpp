// transcripts.hpp: Codex's own rollout files under ~/.codex/sessions/, listed for import
// and read as timeline entries, with the thread names Codex keeps in its index file and its
// state database. Sessions this service ran through Codex are never offered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/transcript.hpp"
#include "core/error.hpp"
#include "json/value.hpp"
#include "protocol/tool_call.hpp"

namespace yw::agent::transcript {

std::filesystem::path codex_sessions_dir(const std::filesystem::path& home);

// Importable threads, newest rollout first, at most `limit`; only those recorded for
// `working_folder` when one is given. Never fails.
std::vector<TranscriptSummary> list_codex_sessions(const std::filesystem::path& home,
                                                   std::optional<std::string_view> working_folder, std::size_t limit);

// The thread `thread_id` as timeline entries, the newest kMaxImportedItems of them.
Result<ImportedTranscript> read_codex_session(const std::filesystem::path& home, std::string_view thread_id);

// Rollout files (time in Unix ms, path) up to three folders deep, newest first.
std::vector<std::pair<std::int64_t, std::filesystem::path>> codex_rollout_files(const std::filesystem::path& home);

// Thread id to name, from "session_index.jsonl" and then the newest "state_<N>.sqlite", whose
// names win. The database belongs to Codex: it is only ever opened read-only.
std::map<std::string, std::string> codex_thread_names(const std::filesystem::path& home);

// The state database that codex_thread_names reads: the highest N; nothing without one.
std::optional<std::filesystem::path> codex_state_db(const std::filesystem::path& home);

void apply_thread_name(TranscriptSummary& summary, const std::map<std::string, std::string>& names);

// The summary of one rollout from its first line and its first user text.
std::optional<TranscriptSummary> codex_summary(const std::filesystem::path& path, std::int64_t modified_ms);

// The "text" blocks of a completed item's "content", joined with "\n".
std::optional<std::string> codex_item_text(const json::Value& item);

// A completed "CommandExecution" item as a shell tool call.
protocol::ToolCall codex_command_call(const json::Value& item);

}  // namespace yw::agent::transcript

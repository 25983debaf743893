// transcripts.hpp: Claude Code's own session transcripts, one JSON-lines file per
// session under ~/.claude/projects/<folder name>/, listed for import and read as timeline
// entries. The home folder is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/transcript.hpp"
#include "core/error.hpp"
#include "json/value.hpp"

namespace yw::agent::transcript {

std::filesystem::path claude_projects_dir(const std::filesystem::path& home);

// Claude Code's folder name for a working folder: ASCII letters and digits kept, every other
// character one "-". Different folders can share a name.
std::string project_folder_name(std::string_view working_folder);

// Importable sessions, newest file first, at most `limit`; only those recorded for
// `working_folder` when one is given. Sessions that an SDK started are left out. Never
// fails: what cannot be read is left out.
std::vector<TranscriptSummary> list_claude_sessions(const std::filesystem::path& home,
                                                    std::optional<std::string_view> working_folder,
                                                    std::size_t limit);

// The session `session_id` as timeline entries, the newest kMaxImportedItems of them.
Result<ImportedTranscript> read_claude_session(const std::filesystem::path& home, std::string_view session_id);

// The summary of one transcript: its working folder and a title from its title records or
// first user text, read from the file's head and tail only.
std::optional<TranscriptSummary> claude_summary(const std::filesystem::path& path, std::int64_t modified_ms);

// The title records of one file: a custom title beats an AI title beats a summary.
struct TitleSlots {
  std::optional<std::string> custom_title, ai_title, summary;
};
// Takes a title record from `line` when it holds one; a later record replaces an earlier one.
void scan_title_line(std::string_view line, TitleSlots& slots);

// The cleaned text blocks of a user message's content array, joined with "\n".
std::optional<std::string> user_content_text(const json::Value& content);

}  // namespace yw::agent::transcript

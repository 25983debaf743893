// transcript.hpp: sessions that the owner ran in Claude Code or Codex outside the service,
// found in those programs' own files, and the text rules both readers share. Everything here
// reads files synchronously and keeps no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/timeline_item.hpp"

namespace yw::agent {

// One importable session.
struct TranscriptSummary {
  std::string session_id;
  std::string cwd;                    // the working folder the transcript records
  std::string title;                  // one line of at most 80 characters
  std::optional<std::string> source = std::nullopt;  // how the session was started, as the program says
  std::int64_t modified_ms = 0;       // the file's last change, Unix ms
  friend bool operator==(const TranscriptSummary&, const TranscriptSummary&) = default;
};

// One timeline entry read from a transcript; the agent manager makes timeline items of them.
struct TranscriptItem {
  std::int64_t at = 0;  // Unix ms
  protocol::ItemKind kind;
  friend bool operator==(const TranscriptItem&, const TranscriptItem&) = default;
};

struct ImportedTranscript {
  TranscriptSummary summary;
  std::vector<TranscriptItem> items{};  // oldest first, at most kMaxImportedItems
  std::optional<std::string> last_reply = std::nullopt;
  std::uint32_t user_messages = 0;  // counted before the oldest entries are dropped
  friend bool operator==(const ImportedTranscript&, const ImportedTranscript&) = default;
};

namespace transcript {

inline constexpr std::size_t kMaxImportedItems = 600;
inline constexpr std::size_t kMaxTitleChars = 80;

// A user's text without leading IDE and system-reminder blocks; nothing for texts the program
// wrote itself (commands, hook output, interruption notes) or that are empty.
std::optional<std::string> clean_user_text(std::string_view text);

// The first line of `text`, trimmed and cut to 80 characters; nothing when empty.
std::optional<std::string> title_text(std::string_view text);

// "2025-03-01T10:20:30.500Z" as Unix ms, always read as UTC; nothing for other shapes.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);

// The path with "/" as "\", no trailing "\" and lower-cased: how folders are compared.
std::string folder_key(std::string_view path);
bool same_folder(std::string_view a, std::string_view b);

}  // namespace transcript
}  // namespace yw::agent

// texts.hpp: the composed texts of notifications, live-activity rows and localised timeline
// items, each in Turkish or English: what a permission request is about, bodies of every
// notification kind, durations, sizes and counts; and the fitting of a notification's content
// into the push budget. Builders never fail: missing inputs give their default texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "protocol/language.hpp"
#include "protocol/permission_item.hpp"
#include "protocol/sealed_content.hpp"

namespace yw::protocol {
struct AgentSummary;
struct ReleaseNote;
struct TurnSummary;
}  // namespace yw::protocol

namespace yw::daemon::notify {

// The sealed content's JSON may not exceed this many bytes.
inline constexpr std::size_t kContentBudget = 2300;

// The content as JSON within the budget, dropping the detail's last action, its files from the
// end, its command, its folder, the whole detail, then the question with its options, until it
// fits; "notification content exceeds the encrypted APNs budget" when nothing is left to drop.
Result<std::string> fit_content(protocol::SealedContent content);

}  // namespace yw::daemon::notify

namespace yw::daemon::notify::texts {

using protocol::Language;

inline constexpr std::string_view kInstallEffectKind = "download_and_update_config";

// The English or the Turkish text, as `language` reads.
inline std::string_view pick(Language language, std::string_view english, std::string_view turkish) {
  return language.english() ? english : turkish;
}

// What the request asks for in plain words, with the kind's key ("delete_files", "network",
// "run_tests", ...); `project` decides what lies outside the project.
protocol::PermissionHuman permission_title(Language language, const protocol::PermissionItem& request,
                                           const std::filesystem::path& project);
// The kind's title in `language`: by its key, else by the Turkish title; else `title` itself.
std::string translate_kind_title(Language language, std::optional<std::string_view> key, std::string_view title);
// Fills the keys of an explanation stored before they existed, matching the texts of `language`.
void backfill_kind_keys(Language language, protocol::PermissionHuman& human);

struct TitleBody {
  std::string title;
  std::string body;
  friend bool operator==(const TitleBody&, const TitleBody&) = default;
};
TitleBody permission_request(Language language, const std::optional<protocol::ToolDetail>& detail,
                             std::string_view tool_name);
std::string question_body(Language language, std::string_view question, std::span<const std::string> options);
std::string plan_steps(Language language, std::string_view plan);
std::string turn_finished(Language language, std::optional<std::string_view> final_message, std::uint64_t files);
std::string turn_failed(Language language, std::optional<std::string_view> error);
std::string provider_exit(Language language, std::string_view provider_label);
std::string done_title(Language language, std::optional<std::uint64_t> duration_ms);
std::string duration(Language language, std::uint64_t ms);
std::string usage_limit(Language language, std::string_view provider_label, std::optional<std::string_view> resets_at);
// The detail of a finished turn and the number of files it changed.
std::pair<protocol::ContentDetail, std::size_t> turn_detail(const protocol::TurnSummary& summary);
protocol::ContentDetail agent_detail(const protocol::AgentSummary& agent, std::optional<std::string_view> message);
std::string routine_finished(Language language, std::optional<std::string_view> output);
std::string routine_failed(Language language, std::optional<std::string_view> error, bool canceled, bool timed_out,
                           std::uint64_t timeout_secs, std::optional<std::int64_t> next_attempt_ms);
std::string routine_skipped(Language language, std::uint32_t skipped, std::string_view run_time);
std::string running_agents(Language language, std::uint64_t count);
std::string offline_agents(Language language, std::uint64_t count);
std::string disk_body(Language language, std::uint32_t percent_used, std::uint64_t bytes_free);
std::string bytes(Language language, std::uint64_t count);
std::string digest_body(Language language, std::uint64_t turns, std::uint64_t errors, std::uint64_t files,
                        std::uint64_t tokens, double cost_usd);
std::string digest_subtitle(Language language, std::uint64_t agents, std::uint64_t routines);
std::string task_counts(Language language, std::uint64_t finished, std::uint64_t waiting, std::uint64_t stopped);
std::string update_body(Language language, const protocol::ReleaseNote& note);
std::optional<std::string> duration_and_files(Language language, std::optional<std::uint64_t> duration_ms,
                                              std::uint64_t files);
std::string trusted_command_notice(Language language, std::string_view command);

// The text of a Markdown list item ("- ", "* ", "1. ", "2) "), Markdown removed; none for any
// other line or an empty item. A plan's steps are such items.
std::optional<std::string> list_item_text(std::string_view line);

}  // namespace yw::daemon::notify::texts

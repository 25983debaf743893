/*
 * Matches and records trust in shell commands through the store, which holds the rules and
 * approvals; the functions here keep no state. Commands with a shell operator are turned away and
 * others brought to one normal form, so lookups can compare plain text. remember_approval starts
 * from an answered request: it picks the folder, logs the approval and may add a rule. Logged
 * approvals then feed was_approved and suggestions.
 */
#include "daemon/trust/trust.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "daemon/trust/change_analysis.hpp"

namespace yw::daemon::trust {
namespace {

constexpr std::string_view kTarget = "yarro_wells::trust";
// Must not be shorter than the window below, or approvals would be dropped before they could be
// counted.
constexpr std::int64_t kKeepApprovals = 691'200'000;   // 8 days
constexpr std::int64_t kSuggestWindow = 604'800'000;  // 7 days
constexpr std::uint32_t kSuggestMinimum = 3;
constexpr std::size_t kMaxSuggestions = 5;

// The dollar sign counts only with a parenthesis, so "echo $HOME" has no operator. The search
// ignores quoting: a quoted ";" counts as well.
constexpr std::array<std::string_view, 9> kOperators = {";", "&", "|", "`", "$(", ">", "<", "\n", "\r"};

bool rule_covers(const protocol::TrustRule& rule, std::string_view cwd, std::string_view command) {
  bool folder_fits = !rule.cwd || *rule.cwd == cwd;
  return folder_fits && rule_matches(rule.command, command);
}

}  // namespace

bool has_shell_operators(std::string_view command) {
  for (std::string_view op : kOperators)
    if (command.find(op) != std::string_view::npos) return true;
  return false;
}

std::string normalize_command(std::string_view command) {
  std::string out;
  std::size_t pos = 0;
  bool gap = false;
  while (pos < command.size()) {
    std::size_t start = pos;
    auto c = text::decode_next(command, pos);  // a stray byte counts as part of a word
    if (c && text::is_whitespace(*c)) {
      gap = true;
      continue;
    }
    // A gap is written only when the next word arrives, so white space at the end adds nothing,
    // and none is put before the first word.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(command.substr(start, pos - start));
  }
  return out;
}

// Only `command` is normalized here; `rule_command` must already be in normal form, as add_rule
// stores it.
bool rule_matches(std::string_view rule_command, std::string_view command) {
  if (rule_command.empty() || has_shell_operators(command)) return false;
  std::string normal = normalize_command(command);
  if (normal == rule_command) return true;
  // The space keeps the match to whole words: "npm test" covers "npm test -- --watch", but in "npm
  // tests" the next character is "s".
  return normal.size() > rule_command.size() && normal.starts_with(rule_command) &&
         normal[rule_command.size()] == ' ';
}

std::optional<protocol::TrustRule> find_matching_rule(const store::Store& store, std::string_view folder,
                                                      std::string_view command) {
  if (has_shell_operators(command)) return std::nullopt;
  auto rules = store.list_trust_rules();
  if (!rules) return std::nullopt;
  // Two passes, so a rule for this folder wins even over a newer one for every folder; within a
  // pass the order is the store's.
  for (const auto& rule : *rules)
    if (rule.cwd && *rule.cwd == folder && rule_matches(rule.command, command)) return rule;
  for (const auto& rule : *rules)
    if (!rule.cwd && rule_matches(rule.command, command)) return rule;
  return std::nullopt;
}

bool was_approved(const store::Store& store, std::string_view folder, std::string_view command) {
  // Normalizing also shrinks white space inside quotes, so two commands that differ only there
  // would look the same though they pass different text.
  if (has_shell_operators(command) || command.find_first_of("\"'\\") != std::string_view::npos)
    return false;
  std::string normal = normalize_command(command);
  if (normal.empty()) return false;
  auto found = store.has_trust_approval(folder, normal);
  return found && *found;
}

void record_approval(const store::Store& store, std::string_view folder, std::string_view command) {
  if (has_shell_operators(command)) return;
  std::string normal = normalize_command(command);
  if (normal.empty()) return;
  std::int64_t now = store.now();
  auto added = store.add_trust_approval(folder, normal, now);
  // Old rows go only after a successful add; `added` holds the first error of the two steps, so
  // one warning serves both.
  if (added) added = store.prune_trust_approvals(now - kKeepApprovals);
  if (!added) log::warn(kTarget, "cannot record approval: " + added.error().full());
}

Result<protocol::TrustRule> add_rule(const store::Store& store, std::optional<std::string_view> folder,
                                     std::string_view command, std::string_view source) {
  if (has_shell_operators(command))
    return fail("commands with ; & | ` $( > < or line breaks cannot be trusted");
  std::string normal = normalize_command(command);
  if (normal.empty()) return fail("command is empty");
  std::optional<std::string> cwd;
  if (folder) {
    std::string_view trimmed = text::trim(*folder);
    if (!trimmed.empty()) cwd = std::string(trimmed);
  }
  protocol::TrustRule rule{.id = uuid::v4(),
                           .cwd = cwd,
                           .command = normal,
                           .source = std::string(source),
                           .created_at = store.now()};
  auto inserted = store.insert_trust_rule(rule);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto rules = store.list_trust_rules();
  if (!rules) return std::unexpected(std::move(rules.error()));
  // An equal rule may already be stored and keeps its own id and source, so the stored one is
  // answered, not the `rule` built above.
  for (auto& stored : *rules) {
    if (stored.cwd != cwd || stored.command != normal) continue;
    store.audit("user", "trust.add", (cwd ? *cwd : std::string("*")) + " " + normal);
    return std::move(stored);
  }
  return fail("rule vanished");
}

Result<protocol::TrustList> suggestions(const store::Store& store) {
  auto rules = store.list_trust_rules();
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto counts = store.count_trust_approvals(store.now() - kSuggestWindow, kSuggestMinimum);
  if (!counts) return std::unexpected(std::move(counts.error()));
  protocol::TrustList list{.rules = std::move(*rules)};
  for (const auto& row : *counts) {
    // Only accepted rows count towards the limit, so a covered command does not use up a place.
    if (list.suggestions.size() >= kMaxSuggestions) break;
    if (has_shell_operators(row.command)) continue;
    bool covered = false;
    for (const auto& rule : list.rules) covered = covered || rule_covers(rule, row.cwd, row.command);
    if (covered) continue;
    // The count is 64 bits wide and is capped, not wrapped: 5,000,000,000 becomes 4,294,967,295.
    list.suggestions.push_back({.cwd = row.cwd,
                                .command = row.command,
                                .approvals = static_cast<std::uint32_t>(std::min<std::int64_t>(
                                    row.n, std::numeric_limits<std::uint32_t>::max()))});
  }
  return list;
}

// A request in /w/sub by an agent in /w is trusted as /w, so approvals and rules from subfolders
// share one folder.
std::optional<std::string> request_folder(const protocol::tool::Shell& shell, std::string_view agent_folder) {
  if (shell.cwd && !changes::path_inside_folder(std::filesystem::path(agent_folder), *shell.cwd))
    return std::nullopt;
  return std::string(agent_folder);
}

void remember_approval(const store::Store& store, const protocol::TimelineItem& item,
                       std::string_view agent_folder, bool remember) {
  const auto* request = std::get_if<protocol::PermissionItem>(&item.kind);
  if (request == nullptr || !request->detail) return;
  const auto* shell = std::get_if<protocol::tool::Shell>(&*request->detail);
  if (shell == nullptr) return;
  auto folder = request_folder(*shell, agent_folder);
  if (!folder) return;
  record_approval(store, *folder, shell->command);
  if (!remember) return;
  auto added = add_rule(store, *folder, shell->command, "remember");
  if (!added)
    log::debug("yarro_wells::agents::actor",
               "not trusting " + shell->command + ": " + added.error().full());
}

}  // namespace yw::daemon::trust

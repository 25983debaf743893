/*
 * Decides which phones are due their evening summary, gathers the day's numbers from the store and
 * hands one notice per due phone to a callback. `daily_digest` drives it: targets and the saved
 * dates go through `next_digest_device`, then `day_stats` runs once for all due phones, and the
 * updated dates are written back at the end. Two calendars are in play: the phone's local date
 * decides whether it is due, while the computer's local day bounds what is counted.
 */
#include "daemon/push/digest.hpp"

#include <algorithm>
#include <ctime>
#include <set>

#include "daemon/notify/texts.hpp"
#include "daemon/notify/zones.hpp"
#include "json/record.hpp"

namespace yw::daemon::notify {

namespace {

// Minutes since local midnight, as a half-open range: 18:59 is 1139 and counts, 19:00 is 1140 and
// does not.
constexpr std::uint32_t kDigestFrom = 18 * 60;
constexpr std::uint32_t kDigestUntil = 19 * 60;
// Limits on one digest's reading: runs in total, and timeline items for each agent.
constexpr std::uint32_t kRunsRead = 500;
constexpr std::uint32_t kItemsRead = 1000;

// The computer's local date and midnight at `now_ms`.
std::pair<std::string, std::int64_t> computer_day(std::int64_t now_ms) {
  const std::time_t now = static_cast<std::time_t>(now_ms / 1000);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // Lets `mktime` work out whether summer time held at midnight. On a day when the clocks went
  // forward at 02:00, the flag taken from the evening would put midnight an hour off.
  local.tm_isdst = -1;
  return {text, static_cast<std::int64_t>(std::mktime(&local)) * 1000};
}

}  // namespace

std::optional<DueDevice> next_digest_device(const ZoneList& phones, std::size_t* next, std::int64_t now_ms,
                                            const std::map<std::string, std::string>& sent) {
  while (*next < phones.size()) {
    // The index advances before any check, so a skipped phone is not looked at twice and the loop
    // ends.
    const auto& [device, zone] = phones[(*next)++];
    auto clock = zones::local_clock(zone, now_ms);
    // A zone name that gives no clock leaves the phone out, with no date recorded for it.
    if (!clock || clock->minute < kDigestFrom || clock->minute >= kDigestUntil) continue;
    if (auto last = sent.find(device); last != sent.end() && last->second == clock->date) continue;
    return DueDevice{.device_id = device, .date = std::move(clock->date)};
  }
  return std::nullopt;
}

std::map<std::string, std::string> decode_digest_sent(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto decoded = json::from_text<std::map<std::string, std::string>>(*stored);
  // Unreadable text counts as nobody decided yet. Phones in their digest hour are then due again,
  // and the next save replaces the text.
  return decoded ? std::move(*decoded) : std::map<std::string, std::string>{};
}

std::optional<DayStats> day_stats(const store::Store& store, std::string_view day, std::int64_t midnight_ms) {
  auto usage = store.usage_for_day(day);
  // Usage is the one read that must succeed; if runs, agents or jobs cannot be read, their counts
  // simply stay at zero.
  if (!usage) return std::nullopt;
  std::vector<protocol::JobRun> runs;
  if (auto read = store.list_job_runs(std::nullopt, kRunsRead))
    for (auto& run : *read)
      if (run.started_at >= midnight_ms &&
          (run.status == protocol::RunStatus::kSucceeded || run.status == protocol::RunStatus::kFailed ||
           run.status == protocol::RunStatus::kCanceled))
        runs.push_back(std::move(run));
  if (usage->turns == 0 && runs.empty()) return std::nullopt;

  DayStats stats;
  stats.turns = usage->turns;
  // Negative counts become 0 before the cast, since -5 as an unsigned value would be enormous: -5
  // in and 300 out give 300.
  stats.tokens = static_cast<std::uint64_t>(std::max<std::int64_t>(usage->input_tokens, 0)) +
                 static_cast<std::uint64_t>(std::max<std::int64_t>(usage->output_tokens, 0));
  stats.cost_usd = usage->cost_usd;
  for (const auto& run : runs) stats.errors += run.status == protocol::RunStatus::kFailed;
  // Keyed by the agent's folder and the path, so a file edited three times counts once, while
  // `a.txt` in two folders counts twice.
  std::set<std::pair<std::string, std::string>> files;
  if (auto agents = store.list_agents(true)) {
    // Archived agents are left out of this count, but the loop below still reads every listed
    // agent, so their work today is included.
    stats.agents =
        static_cast<std::uint64_t>(std::ranges::count_if(*agents, [](const auto& a) { return !a.archived_at; }));
    for (const auto& agent : *agents) {
      auto page = store.timeline_before(agent.id, std::nullopt, kItemsRead);
      if (!page) continue;
      for (const auto& item : page->items) {
        // Skips and does not stop, so the result does not depend on the order of items in the
        // page.
        if (item.created_at < midnight_ms) continue;
        if (const auto* call = std::get_if<protocol::ToolCall>(&item.kind)) {
          if (const auto* edit = std::get_if<protocol::tool::Edit>(&call->detail)) files.emplace(agent.cwd, edit->path);
          else if (const auto* write = std::get_if<protocol::tool::Write>(&call->detail))
            files.emplace(agent.cwd, write->path);
        } else if (const auto* turn = std::get_if<protocol::TurnSummary>(&item.kind)) {
          // Failed turns add to the failed runs counted above, so `errors` covers both.
          stats.errors += turn->outcome == protocol::TurnOutcome::kFailed;
        }
      }
    }
  }
  stats.files = files.size();
  if (auto jobs = store.list_jobs()) stats.routines = jobs->size();
  return stats;
}

Notice digest_notice(protocol::Language language, const Computer& computer, const DayStats& stats,
                     std::string_view local_date) {
  Notice notice;
  notice.content.kind = "digest";
  notice.content.title = language.english() ? "Today" : "Bugün";
  notice.content.subtitle = texts::digest_subtitle(language, stats.agents, stats.routines);
  notice.content.body =
      texts::digest_body(language, stats.turns, stats.errors, stats.files, stats.tokens, stats.cost_usd);
  notice.content.thread = "digest";
  notice.content.category = "YW_DIGEST";
  notice.content.computer_id = computer.id;
  notice.options = {.collapse_key = "digest:" + std::string(local_date), .ttl_s = 0, .sound = false,
                    .level = push::InterruptionLevel::kPassive, .category = push::NotifyCategory::kDigest,
                    .priority = 5};
  return notice;
}

void daily_digest(const store::Store& store, const Computer& computer, std::int64_t now_ms, const DigestSend& send) {
  auto targets = store.push_targets();
  // Nothing is recorded on this path, so a later pass within the hour can still decide the phones.
  if (!targets) return;
  auto stored = store.get_setting(kDigestSentKey);
  auto sent = decode_digest_sent(stored ? *stored : std::nullopt);
  ZoneList phones;
  for (const auto& target : *targets) phones.emplace_back(target.device_id, target.prefs.timezone);
  std::vector<DueDevice> due;
  std::size_t next = 0;
  while (auto device = next_digest_device(phones, &next, now_ms, sent)) due.push_back(std::move(*device));
  if (due.empty()) return;

  const auto [day, midnight] = computer_day(now_ms);
  const auto stats = day_stats(store, day, midnight);
  for (const DueDevice& device : due) {
    // Noted before the checks below. Otherwise a phone with nothing to report at 18:05 would be
    // due again after work done at 18:30.
    sent[device.device_id] = device.date;
    if (!stats || !send) continue;
    for (const auto& target : *targets)
      if (target.device_id == device.device_id) send(target, digest_notice(target.language, computer, *stats, device.date));
  }
  (void)store.set_setting(kDigestSentKey, json::to_text(sent));
}

}  // namespace yw::daemon::notify

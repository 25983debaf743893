/*
 * Turns what the daemon learns about its own state into phone notices, in Turkish or English by
 * each phone's language. The hooks hand send_notice or send_to_phones a maker that builds the text
 * for a given language. The away loop and the update announcer are coroutines that hold shared
 * pointers, work between calls to wait() and leave once a wait is cut short. Away summaries go
 * another way: they are sealed and sent here directly, because the gateway's answer decides what
 * becomes of the stored entry. Outbox entries, done marks and the announce setting live in the
 * store, so later passes build on them.
 */
#include "daemon/push/senders.hpp"

#include <charconv>
#include <set>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/log.hpp"
#include "daemon/away/periods.hpp"
#include "daemon/notify/shared_rows.hpp"
#include "daemon/push/digest.hpp"
#include "daemon/push/routine_notices.hpp"
#include "daemon/push/service.hpp"
#include "daemon/release_notes/release_notes.hpp"
#include "json/record.hpp"
#include "protocol/event.hpp"
#include "protocol/release_note.hpp"

namespace yw::daemon::notify {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "yarro_wells::notify";
constexpr std::int64_t kSummaryLifeS = 86'400;
constexpr std::string_view kAnnounceSetting = "update_announce";
constexpr auto kAnnounceFor = std::chrono::hours(24);

// Puts the same word between each pair, without commas: A, B and C give "A and B and C".
std::string joined_names(protocol::Language language, const std::vector<protocol::AwayTask>& tasks) {
  std::string out;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i) out += language.english() ? " and " : " ve ";
    out += tasks[i].short_name;
  }
  return out;
}

// A day after the period ended, in Unix seconds.
std::uint64_t expiration_of(std::int64_t started_at, const protocol::AwaySummary& summary) {
  // Period times are in milliseconds, so an end of 5,000,000 gives 5,000 + 86,400 = 91,400. A
  // period without an end counts from its start. The clamp at 0 comes before the cast, because a
  // negative value would wrap to a huge unsigned one.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(summary.ended_at.value_or(started_at) / 1000 + kSummaryLifeS, 0));
}

// Waits `span` on `timer`; false when the wait was cut short: the group's stop.
Task<bool> wait(asio::steady_timer& timer, std::chrono::milliseconds span) {
  timer.expires_after(span);
  boost::system::error_code ec;
  // redirect_error stores the cancellation in ec; with plain use_awaitable it would be thrown
  // through the loop instead of ending it by a false result.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

std::function<std::optional<protocol::AwayMode>(std::string_view)> away_mode_hook(std::shared_ptr<away::Periods> periods) {
  return [periods = std::move(periods)](std::string_view device) { return periods->mode_of(std::string(device)); };
}

std::function<void(push::Notifier&, const push::DiskUse&)> low_disk_hook() {
  return [](push::Notifier& notifier, const push::DiskUse& disk) {
    const Computer computer = computer_of(notifier);
    if (notifier.disk_warned_on(low_disk_key(computer, disk.mount_point)) == disk.today) return;  // warned today
    send_notice(notifier, [computer, disk](protocol::Language language) {
      return low_disk(language, computer, disk.mount_point, disk.used, disk.available);
    });
  };
}

std::function<void(push::Notifier&, const protocol::Event&)> event_hook() {
  // Made once per hook and held by shared_ptr: std::function may copy the closure, and its copies
  // must go on with the same memory of earlier runs.
  auto memory = std::make_shared<RoutineMemory>();
  return [memory](push::Notifier& notifier, const protocol::Event& event) {
    const auto* upsert = std::get_if<protocol::Event::JobRunUpsert>(&event.body);
    if (!upsert) return;
    auto outcome = routine_outcome(*memory, notifier.store(), upsert->run);
    if (!outcome) return;
    const Computer computer = computer_of(notifier);
    send_notice(notifier, [computer, outcome = std::move(*outcome)](protocol::Language language) {
      return routine_notice(language, computer, outcome);
    });
  };
}

void send_back_online(push::Notifier& notifier, const push::PushService& push) {
  const std::uint64_t running = push.activity_counts().running_agents.value_or(0);
  const Computer computer = computer_of(notifier);
  send_notice(notifier, [computer, running](protocol::Language language) { return back_online(language, computer, running); });
}

void send_reminders(push::Notifier& notifier, std::chrono::steady_clock::time_point now) {
  auto& pending = notifier.pending_requests();
  // due is a list of its own, which lets the loop below erase from pending while walking it.
  auto due = due_reminders(pending, now);
  if (due.empty()) return;
  std::optional<Result<std::vector<store::PushTarget>>> targets;  // read once, when first needed
  for (auto& [key, entry] : due) {
    auto agent = notifier.store().get_agent(entry.agent_id);
    if (!agent || !*agent || !(*agent)->agent.attention) {
      pending.erase(key);
      continue;
    }
    notifier.refocus_computer(entry.agent_id);
    if (!targets) targets = notifier.store().push_targets();
    if (!*targets) {
      log::warn(kTarget, "cannot read push targets: " + targets->error().full());
      continue;
    }
    const push::DeliveryOptions options{.collapse_key = "req:" + key,
                                        .ttl_s = 2100,
                                        .sound = true,
                                        .level = push::InterruptionLevel::kTimeSensitive,
                                        .category = entry.category,
                                        .priority = 10};
    for (const auto& target : **targets) {
      // Only an explicit false silences a phone; one without a "reminder" entry gets the reminder.
      if (auto off = target.prefs.categories.find("reminder"); off != target.prefs.categories.end() && !off->second)
        continue;
      notifier.send_to_phones(
          options,
          [turkish = entry.turkish, english = entry.english](protocol::Language language) {
            auto n = language.english() ? english : turkish;
            // The Turkish literal is split in two because a hex escape swallows every hex digit
            // after it: unsplit, the d that follows would be read as part of the escape.
            n.subtitle = language.english() ? "Waiting for 30 minutes" : "30 dk\xE2\x80\x99" "dır bekliyor";
            return n;
          },
          target.device_id);
    }
  }
}

std::function<void(push::Notifier&)> minute_hook() {
  return [](push::Notifier& notifier) {
    send_reminders(notifier, std::chrono::steady_clock::now());
    const Computer computer = computer_of(notifier);
    // With push off the digest gets an empty DigestSend. The sending closure holds notifier by
    // reference, so it is good only during this call. The notice is already made for one phone,
    // hence the same content whatever language is asked for.
    daily_digest(notifier.store(), computer, notifier.store().now(),
                 notifier.push_on() ? DigestSend([&notifier](const store::PushTarget& target, Notice notice) {
                   notifier.send_to_phones(
                       notice.options, [content = notice.content](protocol::Language) { return content; },
                       target.device_id);
                 })
                                    : DigestSend());
  };
}

bool announce_update(push::Notifier& notifier, const protocol::ReleaseNote& note) {
  const std::string collapse_key = update_key(note.version);
  auto targets = notifier.store().push_targets();
  if (!targets) return false;
  const std::set<std::string> tell = devices_to_tell_update(*targets, notifier.store(), collapse_key);
  if (tell.empty()) return false;
  // With push off the answer is still true, so the announcer keeps trying until its deadline and
  // does not clear the setting yet.
  if (!notifier.push_on()) return true;
  const Computer computer = computer_of(notifier);
  auto make = [computer, note](protocol::Language language) {
    return update_notice(language, computer, note.version, note);
  };
  // Two passes over one list, english == false first. tell is checked for each phone because
  // targets also holds those already told.
  for (const bool english : {false, true})
    for (const auto& target : *targets)
      if (target.language.english() == english && tell.contains(target.device_id))
        send_notice(notifier, make, target.device_id);
  return true;
}

std::chrono::milliseconds update_first_wait(const char* configured) {
  if (configured && *configured) {
    std::uint64_t ms = 0;
    const std::string_view text(configured);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text must be a number from 0 to 86,400,000 (one day). "1500" gives 1.5 s and "0"
    // no wait; "1500ms" stops before the end, "-5" does not parse as unsigned and "86400001" is
    // over the limit, so these three get the default. A number too big for 64 bits is caught by
    // ec.
    if (ec == std::errc() && end == text.data() + text.size() && ms <= 86'400'000)
      return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(20);
}

void spawn_update_announcer(TaskGroup& tasks, std::shared_ptr<push::Notifier> notifier,
                            std::chrono::milliseconds first_wait, std::chrono::milliseconds period) {
  // The lambda must capture nothing: its object is gone when this function returns, while the
  // coroutine runs on. The parameters live in the coroutine's own frame and last as long as it
  // does.
  auto loop = [](std::shared_ptr<push::Notifier> notifier, std::chrono::milliseconds first_wait,
                 std::chrono::milliseconds period) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (!co_await wait(timer, first_wait)) co_return;
    const auto deadline = std::chrono::steady_clock::now() + kAnnounceFor;
    const store::Store& store = notifier->store();
    while (true) {
      // Read anew in each round, so a setting changed meanwhile ends the loop at the next check.
      // An unreadable setting counts as empty.
      auto setting = store.get_setting(kAnnounceSetting);
      const std::string wanted = setting && *setting ? **setting : std::string();
      const auto note = release_notes::current();
      // Another version or none marked: the setting is left for the start that marked it.
      if (!note || wanted.empty() || wanted != note->version) co_return;
      // Announces before looking at the deadline, so at least one try is made. Only this break
      // leads to the clearing of the setting; a stop or a version mismatch returns and leaves it
      // as it is. With a period of 300 s, a day allows about 288 rounds.
      if (!announce_update(*notifier, *note) || std::chrono::steady_clock::now() >= deadline) break;
      if (!co_await wait(timer, period)) co_return;
    }
    (void)store.set_setting(kAnnounceSetting, "");
  };
  tasks.spawn(loop(std::move(notifier), first_wait, period));
}

Notice away_summary_notice(protocol::Language language, const Computer& computer, std::int64_t started_at,
                           const protocol::AwaySummary& summary) {
  const bool en = language.english();
  Notice notice;
  auto& c = notice.content;
  c.kind = "away_summary";
  c.title = en ? "While you were away" : "Sen yokken";
  // The counts cover all tasks, but the body names only finished ones and those waiting for a
  // plan. With A and B done and C waiting for a plan, "2 done · 1 waiting for you" stands over "A
  // and B finished. C is waiting for plan approval." Another kind of request raises the second
  // count and adds no line.
  c.subtitle = en ? fmt::format("{} done \xC2\xB7 {} waiting for you", summary.done.size(), summary.waiting.size())
                  : fmt::format("{} bitti \xC2\xB7 {} kararını bekliyor", summary.done.size(), summary.waiting.size());
  std::vector<std::string> lines;
  if (!summary.done.empty()) lines.push_back(joined_names(language, summary.done) + (en ? " finished." : " bitti."));
  for (const auto& task : summary.waiting)
    if (task.request_kind == protocol::PermissionKind::kPlan)
      lines.push_back(task.short_name + (en ? " is waiting for plan approval." : " planını onaylamanı bekliyor."));
  for (std::size_t i = 0; i < lines.size(); ++i) c.body += (i ? " " : "") + lines[i];
  c.thread = "away";
  c.category = "YW_AWAY_SUMMARY";
  c.computer_id = computer.id;
  c.notification_id = "away:" + std::to_string(started_at);
  notice.options = {.collapse_key = "away:" + std::to_string(started_at),
                    .ttl_s = 0,
                    .sound = false,
                    .level = push::InterruptionLevel::kActive,
                    .category = push::NotifyCategory::kAlways,
                    .priority = 10};
  return notice;
}

Task<void> away_tick(std::shared_ptr<push::Notifier> notifier, std::shared_ptr<push::PushService> service,
                     std::shared_ptr<away::Periods> periods) {
  periods->expire_due();
  const store::Store& store = periods->store();
  const Computer computer = computer_of(*notifier);
  // Overdue periods have ended by now even when push is off. Without a sender nothing below runs,
  // so outbox entries stay and no finished task is marked as told.
  if (!service || !service->sender()) co_return;

  // Summaries of ended periods, oldest first; each stays until the gateway took it.
  if (auto outbox = store.take_away_outbox(); outbox && !outbox->empty()) {
    auto targets = store.push_targets();
    // When the targets cannot be read, the loop runs over an empty list and the entries wait for a
    // later pass.
    for (const auto& entry : targets ? *outbox : std::vector<store::AwayOutboxEntry>{}) {
      auto target = std::ranges::find(*targets, entry.device_id, &store::PushTarget::device_id);
      if (target == targets->end()) continue;
      auto summary = json::from_text<protocol::AwaySummary>(entry.summary_json);
      if (!summary) continue;
      Notice notice = away_summary_notice(target->language, computer, entry.started_at, *summary);
      notifier->finish_content(notice.content, notice.options.level);
      auto sealed = service->seal_for(*target, notice.content, notice.options.collapse_key);
      if (!sealed) continue;
      push::GatewayPush unsealed{.handle = target->handle,
                                 .push_type = push::PushType::kAlert,
                                 .priority = 10,
                                 .expiration = expiration_of(entry.started_at, *summary),
                                 .interruption_level = push::InterruptionLevel::kActive,
                                 .category = std::nullopt,
                                 .sound = std::nullopt,
                                 .fallback_key = std::string(push::kFallbackKey),
                                 .live = std::nullopt};
      // A retry seals the push anew: the resealer keeps it without its seal.
      auto reseal = service->resealer(*target, notice.content, notice.options.collapse_key, unsealed);
      // unsealed is moved away here, so the resealer must have taken its copy before this line.
      push::GatewayPush push = push::PushService::with_seal(std::move(unsealed), std::move(*sealed));
      auto sent = co_await service->sender()->send(push, std::move(reseal));
      if (!sent) {
        log::warn(kTarget, "away summary pending: " + sent.error().full(), {{"device", entry.device_id}});
      } else if (*sent == protocol::PushOutcome::kUnregistered) {
        (void)store.clear_push_handle(entry.device_id);
      } else {
        (void)store.delete_away_outbox_entry(entry.device_id, entry.started_at);
      }
    }
  }

  // Tasks finished during a short break, each told once.
  auto devices = store.list_devices();
  if (!devices) co_return;
  for (const auto& device : *devices) {
    if (periods->mode_of(device.id) != protocol::AwayMode::kShortBreak) continue;
    auto summary = periods->summarize(device.id, store.now());
    if (!summary) continue;
    for (const auto& task : summary->done) {
      if (!task.agent_id || task.job_id) continue;
      // A later pass may list the same finished task again, and this mark keeps it from being told
      // twice. It is set before the send, so a notice that fails afterwards is lost rather than
      // repeated.
      auto fresh = store.mark_away_done(device.id, task.task_id);
      if (!fresh || !*fresh) continue;
      const FinishedTask finished{.task_id = task.task_id,
                                  .short_name = task.short_name,
                                  .sentence = task.sentence,
                                  .duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(task.duration_ms, 0)),
                                  .agent_id = *task.agent_id};
      send_notice(
          *notifier, [computer, finished](protocol::Language language) { return task_done_notice(language, computer, finished); },
          device.id);
    }
  }
}

void spawn_away_loop(TaskGroup& tasks, std::shared_ptr<push::Notifier> notifier, std::shared_ptr<push::PushService> push,
                     std::shared_ptr<away::Periods> periods, std::chrono::milliseconds period) {
  auto loop = [](std::shared_ptr<push::Notifier> notifier, std::shared_ptr<push::PushService> push,
                 std::shared_ptr<away::Periods> periods, std::chrono::milliseconds period) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The wait starts when a pass has ended, so passes of one loop never overlap and a slow
    // gateway pushes the next one back.
    do {
      co_await away_tick(notifier, push, periods);
    } while (co_await wait(timer, period));
  };
  tasks.spawn(loop(std::move(notifier), std::move(push), std::move(periods), period));
}

}  // namespace yw::daemon::notify

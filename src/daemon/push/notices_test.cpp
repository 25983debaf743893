// The notices the computer sends about itself, routines and the day, and the digest's choice
// of phones.
#include <gtest/gtest.h>

#include "daemon/notify/shared_rows.hpp"
#include "daemon/notify/test_support.hpp"
#include "daemon/notify/zones.hpp"
#include "daemon/push/digest.hpp"
#include "daemon/push/host_notices.hpp"
#include "daemon/push/routine_notices.hpp"
#include "protocol/release_note.hpp"
#include "store/internal/state.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::notify {
namespace {

using protocol::Language;
using store::testing::sql;
using testing::utc;

// Checks the texts, collapse keys and delivery options of notices about a computer, its updates,
// routines and daily digest, in English and Turkish, and the choice of phones to tell. Builders
// run on plain values; cases that need saved phones, settings or jobs use the StoreTest fixture
// and its own store. Times are passed in, so zone and reminder cases don't wait for a clock.
const Language kEn(Language::Which::kEnglish);
const Language kTr(Language::Which::kTurkish);
const Computer kComputer{.id = "c0ffee", .name = "Studio"};


TEST(HostNotices, TextsAndDelivery) {
  auto online = back_online(kEn, kComputer, 1);
  EXPECT_EQ(online.content.body, "1 agent is running.");
  EXPECT_EQ(back_online(kTr, kComputer, 0).content.body, "0 ajan devam ediyor.");
  EXPECT_EQ(online.options.collapse_key, "pc:c0ffee:conn");
  EXPECT_EQ(online.options.category, push::NotifyCategory::kHostStatus);

  // The free space is 5 * 1073741824 bytes, so the expected 5.0 GB counts units of 2^30 bytes.
  auto disk = low_disk(kEn, kComputer, "/home", 0.925, 5ull * 1073741824);
  EXPECT_EQ(disk.content.subtitle, "Studio \xC2\xB7 /home");
  EXPECT_EQ(disk.content.body, "93% full, 5.0 GB free.");  // 92.5 rounds away from zero
  EXPECT_EQ(disk.options.collapse_key, "disk:c0ffee:/home");

  auto pairing = pairing_pending(kTr, kComputer, "Ayşe'nin iPhone'u", "dev2", "req9");
  EXPECT_EQ(pairing.content.title, "Yeni telefon eşleşmek istiyor");
  EXPECT_EQ(pairing.content.body, "Ayşe'nin iPhone'u onay bekliyor.");
  EXPECT_EQ(pairing.content.device_id, "dev2");
  EXPECT_EQ(pairing.options.collapse_key, "pairing:req9");
  EXPECT_EQ(pairing.options.level, push::InterruptionLevel::kTimeSensitive);

  // Four items exceed the two titles the body names, so the rest is counted: 4 - 2 = 2 more.
  // English takes title_en and Turkish title, so the items carry both.
  protocol::ReleaseNote note;
  for (const char* title : {"Bir", "İki", "Üç", "Dört"}) {
    protocol::ReleaseItem item;
    item.title = title;
    item.title_en = std::string("en-") + title;
    note.items.push_back(item);
  }
  auto update = update_notice(kEn, kComputer, "1.4.0", note);
  EXPECT_EQ(update.content.body, "en-Bir \xC2\xB7 en-İki \xC2\xB7 2 more");
  EXPECT_EQ(update_notice(kTr, kComputer, "1.4.0", note).content.body, "Bir \xC2\xB7 İki \xC2\xB7 2 yenilik daha");
  EXPECT_EQ(update.options.collapse_key, "update:1.4.0");
  EXPECT_EQ(test_notice(kEn, kComputer).options.ttl_s, 300u);
}

// GoogleTest builds a new fixture for each test, so phones and settings don't carry over. dir_
// stands before store_ because members are built in declaration order and destroyed in reverse:
// the directory is there before the database opens in it.
class StoreTest : public ::testing::Test {
 protected:
  store::testing::TempDir dir_;
  store::Store store_ = store::testing::open_or_die(dir_.db());

  // Adds one paired phone: device row, push registration, then preferences. The arguments go into
  // the SQL and JSON as raw text, so pass plain words without quotes, and categories as a JSON
  // object. It returns void because the ASSERT macros need that.
  void phone(const std::string& id, const std::string& zone, const std::string& categories = "{}") {
    sql(store_, "INSERT INTO devices(id, name, platform, paired_at, role) VALUES('" + id + "', 'p', 'ios', 1, 'full')");
    store::PushRegistration registration{.apns_token = "aa", .env = "sandbox", .topic = "t", .phone_key = "k",
                                         .content_key = "ck", .handle = "h-" + id, .language = {}};
    ASSERT_TRUE(store_.upsert_push_registration(id, registration));
    auto prefs = json::from_text<protocol::NotifyPrefs>("{\"timezone\":\"" + zone + "\",\"categories\":" + categories + "}");
    ASSERT_TRUE(prefs);
    ASSERT_TRUE(store_.set_notify_prefs(id, *prefs));
  }
};

TEST_F(StoreTest, DevicesToTellUpdate) {
  phone("told", "UTC");
  phone("off", "UTC", "{\"update\":false}");
  phone("new", "UTC");
  // The mark is compared with the version key asked about, so 1.5.0 brings "told" back, while
  // "off" stays out both times through its update switch.
  ASSERT_TRUE(store_.set_setting(update_told_key("told"), "update:1.4.0"));
  auto targets = *store_.push_targets();
  EXPECT_EQ(devices_to_tell_update(targets, store_, "update:1.4.0"), std::set<std::string>{"new"});
  EXPECT_EQ(devices_to_tell_update(targets, store_, "update:1.5.0"), (std::set<std::string>{"new", "told"}));
}

TEST(Digest, DueDevicesInTheirOwnEvening) {
  const ZoneList phones{{"ist", "Europe/Istanbul"}, {"ber", "Europe/Berlin"}, {"sp", "America/Sao_Paulo"},
                        {"bad", "europe/istanbul"}};
  // Walks the list from index 0 until no further phone is due and joins the answers as id=date, in
  // the phone's local date. sent holds the date of the last digest by device id.
  auto due_at = [&](std::int64_t now, const std::map<std::string, std::string>& sent = {}) {
    std::string out;
    std::size_t next = 0;
    while (auto d = next_digest_device(phones, &next, now, sent)) out += d->device_id + "=" + d->date + " ";
    return out;
  };
  EXPECT_EQ(due_at(utc(2026, 7, 1, 14, 59)), "");             // 17:59 in Istanbul
  EXPECT_EQ(due_at(utc(2026, 7, 1, 15, 0)), "ist=2026-07-01 ");  // 18:00
  EXPECT_EQ(due_at(utc(2026, 7, 1, 16, 0)), "ber=2026-07-01 ");  // 19:00 in Istanbul, 18:00 in Berlin (summer)
  EXPECT_EQ(due_at(utc(2026, 12, 1, 17, 30)), "ber=2026-12-01 ");  // Berlin's winter evening
  // São Paulo's 18:00 is 21:00 UTC, also in its southern summer.
  EXPECT_EQ(due_at(utc(2026, 12, 17, 21, 0)), "sp=2026-12-17 ");
  EXPECT_EQ(due_at(utc(2026, 12, 17, 21, 0), {{"sp", "2026-12-17"}}), "");
  EXPECT_EQ(due_at(utc(2026, 12, 17, 21, 0), {{"sp", "2026-12-16"}}), "sp=2026-12-17 ");
  // A zone name that is wrongly cased follows the computer's own clock.
  for (int hour = 0; hour < 24; ++hour) {
    const auto at = utc(2026, 12, 17, hour, 30);
    const auto computer = zones::local_clock("", at);
    ASSERT_TRUE(computer);
    // The zone of the machine running the test is unknown, so the expectation is worked out from
    // the computer's own time: the phone is due in minutes 1080 to 1139, which is 18:00 to 18:59.
    const bool evening = computer->minute >= 18 * 60 && computer->minute < 19 * 60;
    EXPECT_EQ(due_at(at).find("bad=" + computer->date) != std::string::npos, evening) << hour;
  }

  // Spaces after the object are accepted; other text after it, or a date that isn't a string,
  // gives an empty map.
  EXPECT_EQ(decode_digest_sent("{\"a\":\"2026-01-01\"}  "), (std::map<std::string, std::string>{{"a", "2026-01-01"}}));
  EXPECT_TRUE(decode_digest_sent("{\"a\":\"2026-01-01\"} x").empty());
  EXPECT_TRUE(decode_digest_sent("{\"a\":1}").empty());
}

TEST(Digest, Text) {
  DayStats stats{.turns = 5, .errors = 1, .files = 3, .tokens = 12'345, .cost_usd = 0.4, .agents = 1, .routines = 2};
  auto notice = digest_notice(kEn, kComputer, stats, "2026-12-17");
  EXPECT_EQ(notice.content.body, "5 turns finished, 1 error. 3 files changed. 12.3K tokens \xC2\xB7 $0.40");
  EXPECT_EQ(notice.content.subtitle, "1 agent \xC2\xB7 2 routines");
  EXPECT_EQ(notice.options.collapse_key, "digest:2026-12-17");
  EXPECT_EQ(digest_notice(kTr, kComputer, stats, "d").content.body,
            "5 tur bitti, 1 hata. 3 dosya değişti. 12.3K token \xC2\xB7 $0.40");
}

TEST_F(StoreTest, DigestRecordsTheDayEvenWithoutWork) {
  phone("ist", "Europe/Istanbul");
  std::vector<std::string> sent;
  // 15:30 UTC is 18:30 in Istanbul, inside the evening hour, so nothing is sent for lack of work
  // and not because of the time.
  const auto now = utc(2026, 7, 1, 15, 30);
  daily_digest(store_, kComputer, now, [&](const store::PushTarget& t, Notice) { sent.push_back(t.device_id); });
  EXPECT_TRUE(sent.empty());  // no turns and no runs today
  EXPECT_EQ(**store_.get_setting(kDigestSentKey), "{\"ist\":\"2026-07-01\"}");
}

// One RoutineMemory runs through the whole test, so expectations build on the runs reported before
// them; moving a line can change the skip counts that follow.
TEST_F(StoreTest, RoutineOutcomes) {
  protocol::JobSpec spec;
  spec.name = "Nightly build";
  spec.notify = protocol::NotifyPolicy::kNever;
  spec.timeout_secs = 60;
  ASSERT_TRUE(store_.upsert_job("j", spec, 1, 1, std::nullopt));
  RoutineMemory memory;
  // Reports one state of a run of job "j". Repeating an id means the same run seen again, as r1
  // does when it goes from running to failed.
  auto outcome = [&](std::string id, protocol::RunStatus status,
                     protocol::RunTrigger trigger = protocol::RunTrigger::kSchedule,
                     std::optional<std::string> error = {}) {
    protocol::JobRun run;
    run.id = std::move(id);
    run.job_id = "j";
    run.status = status;
    run.trigger = trigger;
    run.error = std::move(error);
    return routine_outcome(memory, store_, run);
  };
  using S = protocol::RunStatus;
  EXPECT_FALSE(outcome("r1", S::kRunning));
  EXPECT_FALSE(outcome("r1", S::kFailed));  // policy never
  EXPECT_FALSE(outcome("r1", S::kFailed));  // and decided once
  // A catch-up run is reported as missed even under the never policy and although it succeeded.
  EXPECT_EQ(outcome("r2", S::kSucceeded, protocol::RunTrigger::kCatchUp)->kind, RoutineOutcome::Kind::kMissed);
  // Skips in a row are counted across run ids: s1, s2 and s3 give 1, 2 and 3. The success of r3
  // ends the row, so s4 starts again at 1.
  EXPECT_EQ(outcome("s1", S::kSkipped)->skips, 1u);
  EXPECT_EQ(outcome("s2", S::kSkipped)->skips, 2u);
  auto third = outcome("s3", S::kSkipped);
  ASSERT_TRUE(third);
  EXPECT_EQ(routine_notice(kEn, kComputer, *third).content.body.substr(0, 10), "Skipped 3 ");
  EXPECT_FALSE(outcome("r3", S::kSucceeded));  // ends the skips, notifies nothing
  EXPECT_EQ(outcome("s4", S::kSkipped)->skips, 1u);

  spec.notify = protocol::NotifyPolicy::kOnFailure;
  // Saving the same job id again puts the runs below under the new policy: failed and canceled
  // ones are told, a successful one isn't.
  ASSERT_TRUE(store_.upsert_job("j", spec, 1, 1, std::nullopt));
  auto timed_out = outcome("r4", S::kFailed, protocol::RunTrigger::kSchedule, "timed out after 60s");
  ASSERT_TRUE(timed_out);
  auto failed = routine_notice(kEn, kComputer, *timed_out);
  EXPECT_EQ(failed.content.body, "Timed out (1m).");
  EXPECT_EQ(failed.content.kind, "job_failed");
  EXPECT_EQ(failed.options.ttl_s, 86'400u);
  EXPECT_EQ(routine_notice(kEn, kComputer, *outcome("r5", S::kCanceled)).content.body, "Canceled.");
  EXPECT_FALSE(outcome("r6", S::kSucceeded));

  ASSERT_TRUE(store_.delete_job("j"));
  EXPECT_FALSE(outcome("r7", S::kFailed));  // the routine is gone
}

TEST(SharedRows, DueRemindersOnce) {
  // The type is local to the test, so due_reminders has to be generic over the table's entries.
  struct Pending {
    std::chrono::steady_clock::time_point filed_at;
    bool reminded = false;
  };
  const auto now = std::chrono::steady_clock::now();
  // The limit is 1800 seconds, inclusive: 1799 is one second short. An entry filed in the future
  // has a negative age and must not count as old.
  std::unordered_map<std::string, Pending> table{{"new", {now - std::chrono::seconds(1799), false}},
                                                 {"due", {now - std::chrono::seconds(1800), false}},
                                                 {"future", {now + std::chrono::hours(2), false}}};
  auto first = due_reminders(table, now);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, "due");
  EXPECT_TRUE(table["due"].reminded);
  // An hour later "new" is 1799 + 3600 = 5399 seconds old, "due" carries its reminded mark, and
  // "future" still lies an hour ahead.
  EXPECT_TRUE(due_reminders(table, now + std::chrono::hours(1)).size() == 1);  // "new" only, not "due" again
}

TEST(SharedRows, AgentRows) {
  std::vector<protocol::AgentSummary> agents(4);
  for (std::size_t i = 0; i < agents.size(); ++i) agents[i].id = "a" + std::to_string(i);
  agents[1].provider = *protocol::ProviderId::parse("gemini");
  agents[1].attention = protocol::Attention{};
  agents[2].activity = protocol::Activity{.kind = "edit", .target = std::string(50, 'x')};
  // The limit of 3 cuts the fourth agent, the map gives a1 the number 7, and the callback supplies
  // the line text.
  auto rows = live::agent_rows(agents, 3, {{"a1", 7}}, [](const protocol::AgentSummary& a) { return "line " + a.id; });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].number, 7u);
  EXPECT_EQ(rows[1].provider, "acp:gemini");
  EXPECT_EQ(rows[1].phase, 1);
  EXPECT_EQ(rows[0].phase, 2);
  EXPECT_EQ(rows[2].activity_target->size(), 39u + 3u);  // 39 characters and the ellipsis
  EXPECT_EQ(rows[2].line, "line a2");
}

}  // namespace
}  // namespace yw::daemon::notify

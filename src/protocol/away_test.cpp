/*
 * Checks how the away, notification and push gateway records are read from JSON and written back.
 * Two tables of cases go through one helper, which reads a text, writes the result again and
 * returns an empty string or a description of the failure, so one comparison covers both accepted
 * and refused texts. A last test starts from records built in code and sends them through the
 * shared round trip check. Error texts are compared whole, column numbers included, so changing a
 * field's name, order or default can break a case here.
 */
#include "protocol/away.hpp"

#include <gtest/gtest.h>

#include "protocol/notify_prefs.hpp"
#include "protocol/push_gateway.hpp"
#include "protocol/records_test_support.hpp"

namespace yw::protocol {
namespace {

// Returns "" when the text reads and, if `written` is given, is written back exactly so. On a read
// error it returns the message; on a differing text it returns what was written, so that the
// failed comparison shows it.
template <class T>
std::string away_read_back(std::string_view text, std::string_view written) {
  auto got = json::from_text<T>(text);
  if (!got) return got.error().message();
  std::string again = json::to_text(*got);
  // An empty `written` skips this check, so a case can expect success without fixing the written
  // form.
  if (!written.empty() && again != written) return "written as " + again;
  return "";
}

// One row of a table. A row that expects an error leaves `written` empty, since nothing is written
// after a failed read.
struct AwayReadCase {
  std::string name;
  // A plain function pointer lets rows for different record types share one table: each names its
  // own instantiation of away_read_back.
  std::string (*read)(std::string_view, std::string_view);
  std::string text;
  std::string want;          // "" when the text reads
  std::string written = {};  // the text written back, when checked
};

// The six task keys that must be present, without braces, so that cases can put other keys before
// or after them.
const std::string kTask = R"("task_id":"t","short_name":"s","time":1,"sentence":"x","duration_ms":2,"files_changed":3)";

TEST(AwayRecords, ReadAndWriteRules) {
  // An enum value may be a plain string or an object with one key and null, as in {"sleep":null};
  // it is written back as the string. Columns count from 1: {"mode":"nap"} fails at 13, the
  // closing quote of "nap".
  const AwayReadCase cases[] = {
      {"state without until", away_read_back<AwayState>,
       R"({"mode":"meeting","started_at":5,"safe_steps":true,"source":"focus"})", "",
       R"({"mode":"meeting","started_at":5,"until":null,"safe_steps":true,"source":"focus"})"},
      {"state with null until", away_read_back<AwayState>,
       R"({"mode":{"sleep":null},"started_at":5,"until":null,"safe_steps":false,"source":"app"})", "",
       R"({"mode":"sleep","started_at":5,"until":null,"safe_steps":false,"source":"app"})"},
      {"state array of four", away_read_back<AwayState>, R"(["sleep",1,null,true])",
       "invalid length 4, expected struct AwayState with 5 elements at line 1 column 21"},
      {"state missing keys in order", away_read_back<AwayState>, R"({"source":"app","mode":"sleep"})",
       "missing field `started_at` at line 1 column 31"},
      {"unknown mode", away_read_back<AwayState>, R"({"mode":"nap"})",
       "unknown variant `nap`, expected one of `short_break`, `meeting`, `sleep` at line 1 column 13"},
      {"mode of another kind", away_read_back<AwayState>, R"({"mode":1})", "expected value at line 1 column 9"},
      {"task without digest and job", away_read_back<AwayTask>, "{" + kTask + "}", "",
       "{\"task_id\":\"t\",\"agent_id\":null,\"short_name\":\"s\",\"time\":1,\"sentence\":\"x\",\"duration_ms\":2,"
       "\"files_changed\":3,\"request_id\":null,\"request_kind\":null}"},
      {"task with request", away_read_back<AwayTask>,
       R"({"digest":"d","job_id":"j","agent_id":"a","request_id":"r","request_kind":"plan",)" + kTask + "}", "",
       "{\"digest\":\"d\",\"task_id\":\"t\",\"agent_id\":\"a\",\"job_id\":\"j\",\"short_name\":\"s\",\"time\":1,"
       "\"sentence\":\"x\",\"duration_ms\":2,\"files_changed\":3,\"request_id\":\"r\",\"request_kind\":\"plan\"}"},
      {"empty task array", away_read_back<AwayTask>, "[]",
       "invalid length 1, expected struct AwayTask with 11 elements at line 1 column 2"},
      {"task array ending at job", away_read_back<AwayTask>, R"([null,"t",null])",
       "invalid length 4, expected struct AwayTask with 11 elements at line 1 column 15"},
      {"task with bad request kind", away_read_back<AwayTask>, "{" + kTask + R"(,"request_kind":"ask"})",
       "unknown variant `ask`, expected one of `tool`, `plan`, `question` at line 1 column 110"},
      {"open summary", away_read_back<AwaySummary>,
       R"({"waiting":[],"done":[],"stopped":[],"auto_allowed":{"edits":0,"tests":1},"sentence":"s"})", "",
       R"({"session":null,"ended_at":null,"waiting":[],"done":[],"stopped":[],"auto_allowed":{"edits":0,"tests":1},"sentence":"s"})"},
      {"summary without counts and sentence", away_read_back<AwaySummary>, R"({"waiting":[],"done":[],"stopped":[]})",
       "missing field `auto_allowed` at line 1 column 37"},
      {"summary with a bad task", away_read_back<AwaySummary>,
       R"({"waiting":[{"task_id":"t"}],"done":[],"stopped":[],"auto_allowed":[0,0],"sentence":"s"})",
       "missing field `short_name` at line 1 column 27"},
      {"counts array of one", away_read_back<AwayCounts>, "[1]",
       "invalid length 1, expected struct AwayCounts with 2 elements at line 1 column 3"},
  };
  // The trace names the failing row, which the shared loop would not show otherwise.
  for (const AwayReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text, c.written), c.want);
  }
  // A status for a phone that is not away still carries its counts.
  EXPECT_EQ(json::to_text(AwayStatus{}),
            R"({"state":null,"auto_allowed":{"edits":0,"tests":0},"waiting":0,"done":0,"stopped":0})");
}

TEST(NotifyAndGatewayRecords, ReadAndWriteRules) {
  // Preferences and health read from {} and [] alike. A category given twice keeps its last value:
  // turn true, digest false, turn false is written as digest false, turn false. The quiet start
  // has no range check on reading, so 5000 stays 5000.
  const AwayReadCase cases[] = {
      {"empty prefs", away_read_back<NotifyPrefs>, "{}", "", R"({"quiet":null,"timezone":"","categories":{}})"},
      {"empty prefs array", away_read_back<NotifyPrefs>, "[]", "", R"({"quiet":null,"timezone":"","categories":{}})"},
      {"prefs array of two", away_read_back<NotifyPrefs>, R"([[5000,60],"Europe/Istanbul"])", "",
       R"({"quiet":{"start_min":5000,"end_min":60},"timezone":"Europe/Istanbul","categories":{}})"},
      {"null timezone", away_read_back<NotifyPrefs>, R"({"timezone":null})",
       "invalid type: null, expected a string at line 1 column 16"},
      {"category given twice", away_read_back<NotifyPrefs>, R"({"categories":{"turn":true,"digest":false,"turn":false}})",
       "", R"({"quiet":null,"timezone":"","categories":{"digest":false,"turn":false}})"},
      {"category not a boolean", away_read_back<NotifyPrefs>, R"({"categories":{"turn":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {"quiet without end", away_read_back<NotifyPrefs>, R"({"quiet":{"start_min":1}})",
       "missing field `end_min` at line 1 column 24"},
      {"health empty", away_read_back<Health>, "{}", "", "{}"},
      {"health empty array", away_read_back<Health>, "[]", "", "{}"},
      {"health sealed", away_read_back<Health>, R"({"seal_v2":true,"other":[1]})", "", R"({"seal_v2":true})"},
      {"health null", away_read_back<Health>, R"({"seal_v2":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {"registered", away_read_back<GatewayRegistered>, R"({"handle":"h"})", ""},
      {"registered empty array", away_read_back<GatewayRegistered>, "[]",
       "invalid length 0, expected struct GatewayRegistered with 1 element at line 1 column 2"},
      {"push sent", away_read_back<GatewayPushResult>, R"({"outcome":"sent"})", ""},
      {"push unregistered as object", away_read_back<GatewayPushResult>, R"({"outcome":{"unregistered":null}})", "",
       R"({"outcome":"unregistered"})"},
      {"push capital letter", away_read_back<GatewayPushResult>, R"({"outcome":"Sent"})",
       "unknown variant `Sent`, expected `sent` or `unregistered` at line 1 column 17"},
      {"heartbeat empty", away_read_back<HeartbeatAck>, "{}", "", R"({"fired_at":null})"},
      {"heartbeat negative", away_read_back<HeartbeatAck>, R"({"fired_at":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 14"},
  };
  for (const AwayReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text, c.written), c.want);
  }
}

TEST(AwayRecords, RoundTrips) {
  // A negative start and, below, a negative duration show that these signed fields take values
  // under zero unchanged.
  AwayState state{.mode = AwayMode::kMeeting, .started_at = -3, .until = 99, .safe_steps = true,
                  .source = AwaySource::kFocus};
  // Each optional is filled here, while `bare` leaves them none; the two go through the round trip
  // both alone and inside a summary's lists.
  AwayTask task{.digest = "d", .task_id = "t", .agent_id = "a", .job_id = "j", .short_name = "s", .time = 4,
                .sentence = "did", .duration_ms = -1, .files_changed = 2, .request_id = "r",
                .request_kind = PermissionKind::kQuestion};
  AwayTask bare{.task_id = "u", .short_name = "n"};
  test::expect_round_trip(state);
  test::expect_round_trip(AwayState{});
  test::expect_round_trip(AwayCounts{3, 4});
  test::expect_round_trip(AwayStatus{.state = state, .auto_allowed = {1, 0}, .waiting = 1, .done = 2, .stopped = 3});
  test::expect_round_trip(task);
  test::expect_round_trip(bare);
  // `stopped` stays empty to cover a list without entries next to filled ones.
  test::expect_round_trip(AwaySummary{.session = state, .ended_at = 100, .waiting = {task}, .done = {bare, task},
                                      .stopped = {}, .auto_allowed = {5, 6}, .sentence = "away"});
  test::expect_round_trip(AwaySummary{});
  test::expect_round_trip(NotifyPrefs{.quiet = QuietHours{1320, 420}, .timezone = "UTC",
                                      .categories = {{"digest", false}, {"turn", true}}});
  test::expect_round_trip(NotifyPrefs{});
  test::expect_round_trip(Health{true});
  // False is left out of the written text, so this one passes through {} and relies on the absent
  // key reading as false.
  test::expect_round_trip(Health{false});
  test::expect_round_trip(GatewayRegistered{"h"});
  test::expect_round_trip(GatewayPushResult{PushOutcome::kUnregistered});
  // The largest unsigned 64-bit value, 2^64 - 1: the check fails if the number passes through a
  // signed integer or a double on the way.
  test::expect_round_trip(HeartbeatAck{18446744073709551615u});
  test::expect_round_trip(HeartbeatAck{});
}

}  // namespace
}  // namespace yw::protocol

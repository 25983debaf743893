// Routines through a running `yarro-wells serve` and its WebSocket: the schedule preview,
// the save checks, runs of shell commands as real child processes (output, exit codes,
// cancelling, a time-out that ends the whole tree) and an agent routine run by the fake agent
// installed as `claude` on the service's PATH.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "core/test_pids.hpp"
#include "program.hpp"
#include "service.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono;

// The JSON text of the first scalar member `key` in `frame` at or after `from` (a string with
// its quotes, a number, null or a truth value), or "" when there is none.
std::string member(const std::string& frame, const std::string& key, std::size_t from = 0) {
  const std::string name = "\"" + key + "\": ";
  const std::size_t at = frame.find(name, from);
  if (at == std::string::npos) return "";
  std::size_t end = at + name.size();
  if (frame[end] == '"') {
    for (++end; end < frame.size() && frame[end] != '"'; ++end)
      if (frame[end] == '\\') ++end;
    return frame.substr(at + name.size(), end + 1 - at - name.size());
  }
  while (end < frame.size() && frame[end] != ',' && frame[end] != '}' && frame[end] != ']') ++end;
  return frame.substr(at + name.size(), end - at - name.size());
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }
std::string unquoted(const std::string& json) { return json.size() >= 2 ? json.substr(1, json.size() - 2) : json; }

std::int64_t epoch_ms() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

// The first five instants after `after` on days `matches` accepts, at `minute_of_day` UTC.
std::vector<std::int64_t> days_after(std::int64_t after, const std::function<bool(year_month_day)>& matches,
                                     int minute_of_day = 0) {
  std::vector<std::int64_t> out;
  for (sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(after))); out.size() < 5; day += days(1)) {
    const std::int64_t at = duration_cast<milliseconds>((day + minutes(minute_of_day)).time_since_epoch()).count();
    if (at > after && matches(year_month_day(day))) out.push_back(at);
  }
  return out;
}

std::string list_of(const std::vector<std::int64_t>& times) {
  std::string out = "[";
  for (std::size_t i = 0; i < times.size(); ++i) out += (i ? ", " : "") + std::to_string(times[i]);
  return out + "]";
}

class Routines : public ::testing::Test {
 protected:
  void start(std::string extra_config = "") {
    port_ = free_port();
    fs::create_directories(data() / "home");
    fs::create_directories(bin());
    std::ofstream(data() / "config.toml") << "listen = \"127.0.0.1:" << port_ << "\"\n" << extra_config;
    ASSERT_EQ(set_password(data(), "a long password\n").status, 0);
    daemon_.emplace(data(), bin().string() + ":/usr/bin:/bin");
    ASSERT_EQ(http_get(port_, "/api/health").status, 200);
    token_ = login();
    ASSERT_EQ(token_.size(), 43u);
  }
  fs::path data() const { return temp_.path() / "data"; }
  fs::path bin() const { return temp_.path() / "bin"; }
  std::string host() const { return "localhost:" + std::to_string(port_); }
  std::string login() { return log_in(port_, "a long password"); }
  // Sends the requests (method, params) on one socket; the answer frame of each, in order.
  std::vector<std::string> calls(const std::vector<std::pair<std::string, std::string>>& requests) {
    std::string list = "[";
    for (std::size_t i = 0; i < requests.size(); ++i)
      list += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i + 1) + R"(,"method":")" + requests[i].first +
              R"(","params":)" + requests[i].second + "}";
    Launch launch;
    launch.program = "/usr/bin/python3";
    launch.args = {YW_WS_CLIENT, std::to_string(port_), token_, "requests", list + "]"};
    Ran ran = run(launch);
    auto lines = lines_of(ran.out);
    EXPECT_EQ(lines.size(), requests.size() + 1) << ran.out << ran.err;
    if (!lines.empty()) lines.erase(lines.begin());  // the hello
    lines.resize(requests.size());
    return lines;
  }
  std::string call(const std::string& method, const std::string& params) { return calls({{method, params}})[0]; }

  // Saves a routine; its id, or "" when the save failed.
  std::string save(const std::string& spec) {
    const std::string answer = call("jobs.save", R"({"id":null,"spec":)" + spec + "}");
    EXPECT_THAT(answer, StartsWith(R"({"kind": "response")")) << answer;
    return unquoted(member(answer, "id", answer.find("\"result\"")));
  }
  // A manual routine that asks Claude Code to "check the build" in a project folder of its own
  // (the data folder is no project).
  std::string save_check_routine(std::string_view mode) {
    const fs::path work = temp_.path() / "project";
    fs::create_directories(work);
    return save(
        R"({"name":"build check","enabled":false,"schedule":{"type":"manual"},"action":{"type":"agent","spec":)"
        R"({"provider":"claude","cwd":")" + work.string() + R"(","mode":")" + std::string(mode) +
        R"(","model":null,"effort":null,"title":null,"instructions":null},"prompt":"check the build"},)"
        R"("timeout_secs":60})");
  }
  std::string start_run(const std::string& job) {
    const std::string answer = call("jobs.run_now", R"({"id":")" + job + R"("})");
    EXPECT_THAT(answer, HasSubstr(R"("status": "running")")) << answer;
    return unquoted(member(answer, "id", answer.find("\"result\"")));
  }
  // The run's record once it is no longer running (polled through jobs.runs).
  std::string finished(const std::string& job, seconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::string answer = call("jobs.runs", R"({"job_id":")" + job + R"(","limit":1})");
      if (member(answer, "status") != quoted("running") || Clock::now() > deadline) return answer;
      std::this_thread::sleep_for(200ms);
    }
  }

  TempDir temp_;
  std::uint16_t port_ = 0;
  std::optional<Daemon> daemon_;
  std::string token_;
};

std::string shell_spec(const std::string& command, const std::string& extra = "", const std::string& name = "tidy") {
  return R"({"name":")" + name + R"(","enabled":false,"schedule":{"type":"manual"},)"
         R"("action":{"type":"shell","command":")" + command + R"(","cwd":null},"timeout_secs":null)" + extra + "}";
}

TEST_F(Routines, PreviewTheNextFiveRunsOrTheScheduleError) {
  start();
  using Pick = std::function<bool(year_month_day)>;
  auto weekday_of = [](year_month_day d) { return weekday(sys_days(d)); };
  const Pick second_sunday_of_march = [=](year_month_day d) {
    return d.month() == March && weekday_of(d) == Sunday && unsigned(d.day()) > 7 && unsigned(d.day()) <= 14;
  };
  const Pick first_sunday_of_november = [=](year_month_day d) {
    return d.month() == November && weekday_of(d) == Sunday && unsigned(d.day()) <= 7;
  };
  const Pick weekday_nearest_15th = [=](year_month_day d) {
    const year_month_day fifteenth = d.year() / d.month() / 15;
    const weekday w = weekday_of(fifteenth);
    const sys_days nearest = sys_days(fifteenth) + days(w == Saturday ? -1 : w == Sunday ? 1 : 0);
    return sys_days(d) == nearest;
  };
  struct Case {
    const char* name;
    std::string schedule;
    std::function<std::vector<std::int64_t>(std::int64_t now)> want;  // none: an error
    std::string error;
  };
  const std::string ny = R"(","timezone":"America/New_York"})";
  const std::string utc = R"(","timezone":"UTC"})";
  const std::int64_t in_an_hour = epoch_ms() + 3'600'000;
  const Case cases[] = {
      // 02:30 does not exist on the night clocks go forward: the jump itself, 03:00 EDT.
      {"the skipped hour", R"({"type":"cron","expr":"30 2 * 3 0#2)" + ny,
       [&](std::int64_t now) { return days_after(now, second_sunday_of_march, 7 * 60); }, ""},
      // Both 01:00 and 01:30 come twice on the night clocks go back: the earlier of each, once.
      {"the repeated hour", R"({"type":"cron","expr":"*/30 1 * 11 0#1)" + ny,
       [&](std::int64_t now) {
         std::vector<std::int64_t> out;
         for (std::int64_t day : days_after(now - 6 * 3'600'000, first_sunday_of_november))
           for (std::int64_t at : {day + 5 * 3'600'000, day + 5 * 3'600'000 + 1'800'000})
             if (at > now && out.size() < 5) out.push_back(at);
         return out;
       }, ""},
      {"13th or Friday", R"({"type":"cron","expr":"0 0 13 * fri)" + utc,
       [&](std::int64_t now) {
         return days_after(now, [&](year_month_day d) { return d.day() == day(13) || weekday_of(d) == Friday; });
       }, ""},
      {"last day of the month", R"({"type":"cron","expr":"0 0 L * *)" + utc,
       [&](std::int64_t now) {
         return days_after(now, [](year_month_day d) { return d == d.year() / d.month() / last; });
       }, ""},
      {"last Friday", R"({"type":"cron","expr":"0 0 * * 5L)" + utc,
       [&](std::int64_t now) {
         return days_after(now, [&](year_month_day d) {
           return weekday_of(d) == Friday && (sys_days(d) + days(7) > sys_days(d.year() / d.month() / last));
         });
       }, ""},
      {"second Monday", R"({"type":"cron","expr":"0 0 * * 1#2)" + utc,
       [&](std::int64_t now) {
         return days_after(now, [&](year_month_day d) {
           return weekday_of(d) == Monday && unsigned(d.day()) > 7 && unsigned(d.day()) <= 14;
         });
       }, ""},
      {"weekday nearest the 15th", R"({"type":"cron","expr":"0 0 15W * *)" + utc,
       [&](std::int64_t now) { return days_after(now, weekday_nearest_15th); }, ""},
      {"daily", R"({"type":"cron","expr":"@daily)" + utc,
       [&](std::int64_t now) { return days_after(now, [](year_month_day) { return true; }); }, ""},
      {"weekly", R"({"type":"cron","expr":"@weekly)" + utc,
       [&](std::int64_t now) { return days_after(now, [&](year_month_day d) { return weekday_of(d) == Sunday; }); },
       ""},
      {"monthly", R"({"type":"cron","expr":"@monthly)" + utc,
       [&](std::int64_t now) { return days_after(now, [](year_month_day d) { return d.day() == day(1); }); }, ""},
      {"annually", R"({"type":"cron","expr":"@annually)" + utc,
       [&](std::int64_t now) {
         return days_after(now, [](year_month_day d) { return d.day() == day(1) && d.month() == January; });
       }, ""},
      {"hourly", R"({"type":"cron","expr":"@hourly)" + utc,
       [&](std::int64_t now) {
         std::vector<std::int64_t> out;
         for (std::int64_t at = now / 3'600'000 * 3'600'000 + 3'600'000; out.size() < 5; at += 3'600'000)
           out.push_back(at);
         return out;
       }, ""},
      {"manual", R"({"type":"manual"})", [](std::int64_t) { return std::vector<std::int64_t>{}; }, ""},
      {"once, ahead", R"({"type":"once","at":)" + std::to_string(in_an_hour) + "}",
       [&](std::int64_t) { return std::vector<std::int64_t>{in_an_hour}; }, ""},
      {"once, passed", R"({"type":"once","at":1000})", [](std::int64_t) { return std::vector<std::int64_t>{}; }, ""},
      {"30th of February", R"({"type":"cron","expr":"0 0 30 2 *)" + utc, nullptr,
       "no next run: CronScheduler time search limit exceeded."},
      {"six fields", R"({"type":"cron","expr":"0 0 9 * * *)" + utc, nullptr,
       "invalid cron expression: Invalid pattern: Pattern must consist of five fields, seconds are not allowed by "
       "configuration."},
      {"four fields", R"({"type":"cron","expr":"0 9 * *)" + utc, nullptr,
       "invalid cron expression: Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, "
       "month, day of week, and optional second)."},
      {"empty", R"({"type":"cron","expr":"  )" + utc, nullptr,
       "invalid cron expression: CronPattern cannot be an empty string."},
      {"L in the minute field", R"({"type":"cron","expr":"L * * * *)" + utc, nullptr,
       "invalid cron expression: Component error: L not allowed in the current field."},
      {"# in the hour field", R"({"type":"cron","expr":"0 1#2 * * *)" + utc, nullptr,
       "invalid cron expression: Component error: Nth specifier # not allowed in the current field."},
      {"W in the day of week", R"({"type":"cron","expr":"0 0 * * 5W)" + utc, nullptr,
       "invalid cron expression: Component error: W not allowed in the current field."},
      {"illegal characters", R"({"type":"cron","expr":"0 0 * * $)" + utc, nullptr,
       "invalid cron expression: Pattern contains illegal characters: $"},
      {"zone in the wrong case", R"({"type":"cron","expr":"0 9 * * *","timezone":"europe/istanbul"})", nullptr,
       "unknown timezone: europe/istanbul"},
      {"unknown zone keeps its blanks", R"({"type":"cron","expr":"0 9 * * *","timezone":" Nowhere/Land "})", nullptr,
       "unknown timezone:  Nowhere/Land "},
  };
  std::vector<std::pair<std::string, std::string>> requests;
  for (const Case& c : cases) requests.emplace_back("jobs.preview_schedule", R"({"schedule":)" + c.schedule + "}");
  const std::int64_t before = epoch_ms();
  const auto answers = calls(requests);
  const std::int64_t after = epoch_ms();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.want) {
      // The service read its clock between the two readings here; either may be on its side
      // of a boundary.
      const std::string tail = R"(, "result": )";
      EXPECT_THAT(answers[i], ::testing::AnyOf(::testing::EndsWith(tail + list_of(c.want(before)) + "}"),
                                               ::testing::EndsWith(tail + list_of(c.want(after)) + "}")));
    } else {
      EXPECT_THAT(answers[i], StartsWith(R"({"kind": "error", "id": )" + std::to_string(i + 1)));
      EXPECT_EQ(member(answers[i], "message"), quoted(c.error)) << answers[i];
    }
  }
}

TEST_F(Routines, SaveChecksInOrderThenKeepsTheRoutine) {
  start();
  const fs::path work = temp_.path() / "project";  // the data folder is no project
  fs::create_directories(work);
  std::ofstream(work / "notes.txt") << "a file\n";
  auto agent = [](std::string cwd, std::string prompt, std::string schedule = R"({"type":"manual"})") {
    return R"({"name":"agent","enabled":true,"schedule":)" + schedule +
           R"(,"action":{"type":"agent","spec":{"provider":"claude","cwd":")" + cwd +
           R"(","mode":"ask","model":null,"effort":null,"title":null,"instructions":null},"prompt":")" + prompt +
           R"("},"timeout_secs":null})";
  };
  const std::string bad_cron = R"({"type":"cron","expr":"0 0 * *","timezone":"UTC"})";
  const std::string missing = (work / "missing").string();
  const std::string file = (work / "notes.txt").string();
  const struct {
    const char* name;
    std::string params, error;
  } cases[] = {
      {"blank name before a blank command", R"({"id":null,"spec":)" + shell_spec("  ", "", "  ") + "}",
       "job name is empty"},
      {"blank command before a bad schedule",
       R"({"id":null,"spec":{"name":"n","enabled":true,"schedule":)" + bad_cron +
           R"(,"action":{"type":"shell","command":" ","cwd":null},"timeout_secs":null}})",
       "command is empty"},
      {"blank prompt before a missing folder", R"({"id":null,"spec":)" + agent(missing, " \\t") + "}", "prompt is empty"},
      {"a missing folder", R"({"id":null,"spec":)" + agent(missing, "go") + "}", "folder does not exist: " + missing},
      {"a file for a folder", R"({"id":null,"spec":)" + agent(file, "go") + "}", "folder does not exist: " + file},
      {"a folder too broad", R"({"id":null,"spec":)" + agent("/", "go") + "}",
       "choose a project folder: / is too broad for an agent"},
      {"a bad schedule", R"({"id":null,"spec":)" + agent(work.string(), "go", bad_cron) + "}",
       "invalid cron expression: Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, "
       "month, day of week, and optional second)."},
      {"an unknown zone", R"({"id":null,"spec":)" +
                              agent(work.string(), "go", R"({"type":"cron","expr":"0 9 * * *","timezone":"Mars/Base"})") +
                              "}",
       "unknown timezone: Mars/Base"},
      {"an id that names no routine", R"({"id":"nope","spec":)" + shell_spec("true") + "}", "no job nope"},
      {"no next run", R"({"id":null,"spec":)" +
                          agent(work.string(), "go", R"({"type":"cron","expr":"0 0 30 2 *","timezone":"UTC"})") + "}",
       "no next run: CronScheduler time search limit exceeded."},
  };
  std::vector<std::pair<std::string, std::string>> requests;
  for (const auto& c : cases) requests.emplace_back("jobs.save", c.params);
  const auto answers = calls(requests);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_THAT(answers[i], StartsWith(R"({"kind": "error")"));
    EXPECT_EQ(member(answers[i], "message"), quoted(cases[i].error)) << answers[i];
  }
  EXPECT_EQ(call("jobs.list", "{}"), R"({"kind": "response", "id": 1, "result": []})") << "nothing was written";

  // A shell folder is not checked; the same definition twice makes two routines.
  const std::string spec = R"({"name":"daily","enabled":true,"schedule":{"type":"cron","expr":"0 9 * * *",)"
                           R"("timezone":"UTC"},"action":{"type":"shell","command":"true","cwd":")" + missing +
                           R"("},"timeout_secs":null})";
  const std::string first = save(spec), second = save(spec);
  ASSERT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_NE(first, second);
  // Members come in the order of their names: the routine's record starts before its id.
  const std::string listed = call("jobs.list", "{}");
  const std::size_t record = listed.rfind("{\"created_at\"", listed.find(quoted(first)));
  ASSERT_NE(record, std::string::npos) << listed;
  const std::string created = member(listed, "created_at", record);
  const std::string next = member(listed, "next_run_at", record);
  EXPECT_NE(next, "null");
  EXPECT_EQ(std::stoll(next) % 86'400'000, 9 * 3'600'000) << "09:00 UTC";

  // Saved again, disabled: no next run, the same creation time.
  std::string disabled = spec;
  disabled.replace(disabled.find("true"), 4, "false");
  const std::string again = call("jobs.save", R"({"id":")" + first + R"(","spec":)" + disabled + "}");
  EXPECT_EQ(member(again, "next_run_at"), "null") << again;
  EXPECT_EQ(member(again, "created_at"), created);
  EXPECT_EQ(member(again, "enabled"), "false");

  const auto deleted = calls({{"jobs.delete", R"({"id":")" + second + R"("})"}, {"jobs.delete", R"({"id":"nope"})"}});
  EXPECT_EQ(deleted[0], R"({"kind": "response", "id": 1, "result": {}})");
  EXPECT_EQ(deleted[1], R"({"kind": "response", "id": 2, "result": {}})");
  const std::string left = call("jobs.list", "{}");
  EXPECT_THAT(left, HasSubstr(quoted(first)));
  EXPECT_THAT(left, Not(HasSubstr(quoted(second))));
}

TEST_F(Routines, ShellRunsGiveTheirOutputTailsExitCodesAndCancelOnce) {
  start();
  const struct {
    const char* name;
    std::string command, status, exit_code, output, error;
  } cases[] = {
      {"both streams, no line feed", R"(printf abc; printf oops >&2)", "succeeded", "0", R"("abc\noops")", "null"},
      {"a line feed on the first", R"(echo abc; printf oops >&2)", "succeeded", "0", R"("abc\noops")", "null"},
      {"standard error only", R"(printf oops >&2)", "succeeded", "0", R"("oops")", "null"},
      {"nothing", "true", "succeeded", "0", R"("")", "null"},
      {"an exit code", R"(echo half; exit 3)", "failed", "3", R"("half\n")", R"("exited with code 3")"},
      {"invalid UTF-8", R"(printf 'a\\377b')", "succeeded", "0", R"("a\ufffdb")", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = save(shell_spec(c.command));
    const std::string run = start_run(job);
    const std::string ended = finished(job);
    EXPECT_EQ(member(ended, "id", ended.find("\"result\"")), quoted(run));
    EXPECT_EQ(member(ended, "trigger"), quoted("manual"));
    EXPECT_EQ(member(ended, "status"), quoted(c.status)) << ended;
    EXPECT_EQ(member(ended, "exit_code"), c.exit_code);
    EXPECT_EQ(member(ended, "output"), c.output);
    EXPECT_EQ(member(ended, "error"), c.error);
    EXPECT_NE(member(ended, "finished_at"), "null");
  }

  // 200,000 bytes: the last 65,536 behind the marker, then cut to 65,536 bytes with its own mark.
  const std::string large = save(shell_spec("head -c 200000 /dev/zero | tr '\\\\0' x"));
  start_run(large);
  const std::string collected = "\u2026 [earlier output cut]\n" + std::string(65536, 'x');
  const std::string stored = collected.substr(0, 65520) + "\n\u2026 [truncated]";
  std::string json = "\"";
  for (char c : stored) json += c == '\n' ? "\\n" : std::string(1, c);
  for (std::size_t at; (at = json.find("\u2026")) != std::string::npos;) json.replace(at, 3, "\\u2026");
  EXPECT_EQ(member(finished(large), "output"), json + "\"");

  // Cancelled while it sleeps: once, then "run is not active" (also once it has ended).
  const std::string slow = save(shell_spec("sleep 30"));
  const std::string run = start_run(slow);
  const auto cancels = calls({{"jobs.cancel_run", R"({"run_id":")" + run + R"("})"},
                              {"jobs.cancel_run", R"({"run_id":")" + run + R"("})"}});
  EXPECT_EQ(cancels[0], R"({"kind": "response", "id": 1, "result": {}})");
  EXPECT_EQ(member(cancels[1], "message"), quoted("run is not active")) << cancels[1];
  const std::string ended = finished(slow, 10s);
  EXPECT_EQ(member(ended, "status"), quoted("canceled")) << ended;
  EXPECT_EQ(member(ended, "error"), quoted("cancelled"));
  EXPECT_EQ(member(call("jobs.cancel_run", R"({"run_id":")" + run + R"("})"), "message"), quoted("run is not active"));
  EXPECT_EQ(member(call("jobs.run_now", R"({"id":"nope"})"), "message"), quoted("no job nope"));
}

TEST_F(Routines, ATimeOutEndsTheWholeTreeAndDropsTheOutput) {
  start();
  const fs::path pid_file = temp_.path() / "grandchild.pid";
  const std::string job = save(shell_spec("echo started; sleep 300 & echo $! > " + pid_file.string() + "; sleep 300",
                                          R"(,"timeout_secs":1)"));
  const auto began = Clock::now();
  start_run(job);
  const std::string ended = finished(job, 20s);
  EXPECT_LT(Clock::now() - began, 15s);
  EXPECT_EQ(member(ended, "status"), quoted("failed")) << ended;
  EXPECT_EQ(member(ended, "error"), quoted("timed out after 1s"));
  EXPECT_EQ(member(ended, "output"), "null");
  const pid_t grandchild = testing::pids_in(pid_file, 1, 5s)[0];
  ASSERT_GT(grandchild, 0);
  testing::KillAtEnd left(grandchild);
  const auto deadline = Clock::now() + 5s;
  while (::kill(grandchild, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_NE(::kill(grandchild, 0), 0) << "the background sleep outlived the time-out";
}

// A routine still running when the service stops ends with it, its background children too.
TEST_F(Routines, AnOrderlyStopEndsTheShellOfARunningRoutine) {
  for (int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    start();
    const fs::path pid_file = temp_.path() / "shell.pid";
    fs::remove(pid_file);
    const std::string job = save(shell_spec("sleep 300 & echo $$ $! > " + pid_file.string() + "; wait"));
    start_run(job);
    const auto pids = testing::pids_in(pid_file, 2, 10s);
    const pid_t shell = pids[0], background = pids[1];
    testing::KillAtEnd left(shell, background);
    ASSERT_GT(shell, 0);
    ASSERT_GT(background, 0);
    daemon_->signal(number);
    ASSERT_EQ(daemon_->wait_exit(kStopLimit), 0) << daemon_->error_output();
    const auto deadline = Clock::now() + 5s;
    while ((::kill(shell, 0) == 0 || ::kill(background, 0) == 0) && Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(::kill(shell, 0), 0) << "the routine's shell outlived the service";
    EXPECT_NE(::kill(background, 0), 0) << "the routine's background sleep outlived the service";
  }
}

// A crash in the middle of three runs, two of commands that put a child in the background,
// one of those with its environment cleared: the routines' own processes end with the
// service, the children at the next start, before that start records the runs as failed.
TEST_F(Routines, NothingOfARoutineOutlivesACrashOfTheService) {
  start();
  const fs::path plain_file = temp_.path() / "plain.pid", behind_file = temp_.path() / "behind.pid",
                 bare_file = temp_.path() / "bare.pid";
  const std::string plain = save(shell_spec("echo $$ > " + plain_file.string() + "; exec sleep 300", "", "plain"));
  const std::string behind =
      save(shell_spec("sleep 300 & echo $$ $! > " + behind_file.string() + "; wait", "", "behind"));
  const std::string bare =
      save(shell_spec("env -i /bin/sleep 305 & echo $! > " + bare_file.string() + "; wait", "", "bare"));
  for (const std::string& job : {plain, behind, bare}) start_run(job);
  const pid_t sleeper = testing::pids_in(plain_file, 1, 20s)[0];
  const auto behind_pids = testing::pids_in(behind_file, 2, 20s);
  const pid_t shell = behind_pids[0], background = behind_pids[1];
  const pid_t bare_child = testing::pids_in(bare_file, 1, 20s)[0];
  testing::KillAtEnd left(sleeper, shell, background, bare_child);
  ASSERT_GT(sleeper, 0);
  ASSERT_GT(background, 0);
  ASSERT_GT(bare_child, 0);

  daemon_->signal(SIGKILL);
  ASSERT_EQ(daemon_->wait_exit(kStopLimit), -1);
  const auto ended = Clock::now() + 10s;
  while ((process_running(sleeper) || process_running(shell)) && Clock::now() < ended) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(process_running(sleeper)) << "a routine's command outlived the service";
  EXPECT_FALSE(process_running(shell)) << "a routine's shell outlived the service";

  daemon_.emplace(data(), bin().string() + ":/usr/bin:/bin");
  ASSERT_EQ(http_get(port_, "/api/health").status, 200);
  EXPECT_FALSE(process_running(background)) << "the background child outlived the next start";
  EXPECT_FALSE(process_running(bare_child)) << "the child without the routine's environment outlived the next start";
  token_ = login();
  for (const std::string& job : {plain, behind, bare}) {
    const std::string last = call("jobs.runs", R"({"job_id":")" + job + R"(","limit":1})");
    EXPECT_EQ(member(last, "status"), quoted("failed")) << last;
    EXPECT_EQ(member(last, "error"), quoted("daemon restarted during the run"));
  }
}

// What a run that finished started in the background is the owner's: it outlives an orderly
// stop and a crash of the service and the starts after them. What a run still running when
// the service ended left ends at the next start, also a child that made a session of its own,
// outside the shell's tree, and one that cleared its environment as well.
TEST_F(Routines, WhatAFinishedRunLeftOutlivesTheServiceAndWhatARunningOneLeftDoesNot) {
  start();
  const fs::path kept_file = temp_.path() / "kept.pid";
  const std::string server =
      save(shell_spec("nohup /bin/sleep 310 >/dev/null 2>&1 & echo $! > " + kept_file.string() + "; echo started", "",
                      "dev server"));
  start_run(server);
  const std::string done = finished(server);
  EXPECT_EQ(member(done, "status"), quoted("succeeded")) << done;
  EXPECT_EQ(member(done, "output"), quoted("started\\n")) << done;
  const pid_t kept = testing::pids_in(kept_file, 1, 20s)[0];
  testing::KillAtEnd left(kept);
  ASSERT_GT(kept, 0);
  for (int number : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(number);
    const fs::path away_file = temp_.path() / ("away" + std::to_string(number) + ".pid"),
                   bare_file = temp_.path() / ("bare" + std::to_string(number) + ".pid");
    const std::string busy = save(shell_spec("(setsid /bin/sleep 311 & echo $! > " + away_file.string() +
                                                 "); (setsid env -i /bin/sleep 312 & echo $! > " + bare_file.string() +
                                                 "); exec /bin/sleep 300",
                                             "", "busy " + std::to_string(number)));
    start_run(busy);
    const pid_t away = testing::pids_in(away_file, 1, 20s)[0], bare = testing::pids_in(bare_file, 1, 20s)[0];
    left.add(away);
    left.add(bare);
    ASSERT_GT(away, 0);
    ASSERT_GT(bare, 0);

    daemon_->signal(number);
    ASSERT_EQ(daemon_->wait_exit(kStopLimit), number == SIGINT ? 0 : -1) << daemon_->error_output();
    EXPECT_TRUE(process_running(kept));
    daemon_.emplace(data(), bin().string() + ":/usr/bin:/bin");
    // The start ends what earlier runs left before it listens.
    ASSERT_EQ(http_get(port_, "/api/health").status, 200);
    token_ = login();
    EXPECT_TRUE(process_running(kept)) << "the finished run's background process was ended at the start";
    EXPECT_FALSE(process_running(away)) << "the running run's child in a session of its own outlived the start";
    EXPECT_FALSE(process_running(bare)) << "the running run's child without its environment outlived the start";
  }
  EXPECT_THAT(read_file(data() / "daemon.log"), HasSubstr("ended 2 helper process(es) that an earlier run left"));
}

// A burst of runs whose shells put a child with a cleared environment in the background and
// end at once, often before the service has looked at them: the child of each, still holding
// the run's output open, ends at the start after a crash.
TEST_F(Routines, ChildrenOfShellsThatEndedAtOnceEndAtTheStartAfterACrash) {
  start();
  constexpr int kRuns = 12;
  std::vector<std::string> jobs;
  std::vector<fs::path> files;
  for (int i = 0; i < kRuns; ++i) {
    files.push_back(temp_.path() / ("quick" + std::to_string(i) + ".pid"));
    jobs.push_back(save(shell_spec("env -i /bin/sleep 307 & echo $! > " + files.back().string(), "",
                                   "quick " + std::to_string(i))));
  }
  std::vector<std::pair<std::string, std::string>> burst;
  for (const std::string& job : jobs) burst.emplace_back("jobs.run_now", R"({"id":")" + job + R"("})");
  for (const std::string& answer : calls(burst)) EXPECT_THAT(answer, HasSubstr(R"("status": "running")")) << answer;
  std::vector<pid_t> children;
  testing::KillAtEnd left;
  for (const fs::path& file : files) {
    const pid_t pid = testing::pids_in(file, 1, 20s)[0];
    ASSERT_GT(pid, 0) << file;
    children.push_back(pid);
    left.add(pid);
  }
  for (const std::string& job : jobs) {
    const std::string last = call("jobs.runs", R"({"job_id":")" + job + R"(","limit":1})");
    ASSERT_EQ(member(last, "status"), quoted("running")) << "the child holds the output open: " << last;
  }

  daemon_->signal(SIGKILL);
  ASSERT_EQ(daemon_->wait_exit(kStopLimit), -1);
  daemon_.emplace(data(), bin().string() + ":/usr/bin:/bin");
  ASSERT_EQ(http_get(port_, "/api/health").status, 200);
  for (pid_t pid : children) EXPECT_FALSE(process_running(pid)) << pid << " outlived the next start";
}

// The agent program is not installed: the run fails with the manager's reason, and the agent
// made for it keeps no prompt queued that nobody would send again.
TEST_F(Routines, AnAgentRoutineWhoseProgramIsMissingFailsAndQueuesNothing) {
  start();
  const std::string job = save_check_routine("ask");
  ASSERT_FALSE(job.empty());
  start_run(job);
  const std::string ended = finished(job, 60s);
  EXPECT_EQ(member(ended, "status"), quoted("failed")) << ended;
  EXPECT_EQ(member(ended, "error"), quoted("claude CLI is not installed or not on PATH"));
  const std::string agent = member(ended, "agent_id");
  ASSERT_NE(agent, "null") << ended;
  const std::string agents = call("agents.list", R"({"include_archived":true})");
  ASSERT_NE(agents.find("\"id\": " + agent), std::string::npos) << agents;
  EXPECT_THAT(agents, HasSubstr(R"("queued": [])")) << "the only agent is the run's";
}

TEST_F(Routines, AnAgentRoutineRunsThroughTheAgentProgramWithItsModeCapped) {
  // The fake agent as Claude Code: one turn that answers the routine's prompt, then it waits.
  const fs::path scenario = temp_.path() / "routine.txt";
  std::ofstream(scenario) << R"(expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[{"value":"default","displayName":"Default"}]}}}
expect "text":"check the build"
send {"type":"system","subtype":"init","session_id":"${SESSION_ID}","model":"default"}
send {"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"the build is green"}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"${SESSION_ID}","duration_ms":10,"total_cost_usd":0.25,"usage":{"input_tokens":10,"output_tokens":2}}
expect-eof
)";
  fs::create_directories(bin());
  const fs::path log = temp_.path() / "agent.log";
  std::ofstream(bin() / "claude") << "#!/bin/sh\nexport FAKE_AGENT_MODE=claude FAKE_AGENT_LOG=" << log.string()
                                  << "\ncase \" $* \" in *\" --version \"*) ;; *) export FAKE_AGENT_SCRIPT_FILE="
                                  << scenario.string() << ";; esac\nexec /usr/bin/python3 " << YW_FAKE_AGENT << " \"$@\"\n";
  fs::permissions(bin() / "claude", fs::perms::owner_all);
  start("routine_max_mode = \"ask\"\n");
  const std::string job = save_check_routine("full");
  ASSERT_FALSE(job.empty());
  const std::string run = start_run(job);
  const std::string ended = finished(job, 60s);
  EXPECT_EQ(member(ended, "status"), quoted("succeeded")) << ended << read_file(log);
  EXPECT_EQ(member(ended, "output"), quoted("the build is green"));
  EXPECT_EQ(member(ended, "error"), "null");
  const std::string agent = member(ended, "agent_id");
  ASSERT_NE(agent, "null");

  // The agent stays, titled with the routine's name, its mode capped at ask, tied to the routine.
  const std::string agents = call("agents.list", R"({"include_archived":true})");
  ASSERT_NE(agents.find("\"id\": " + agent), std::string::npos) << agents;
  const std::size_t at = agents.find("\"result\"");
  EXPECT_EQ(member(agents, "title", at), quoted("build check"));
  EXPECT_EQ(member(agents, "mode", at), quoted("ask"));
  EXPECT_EQ(member(agents, "job_id", at), quoted(job));
  EXPECT_EQ(member(agents, "cwd", at), quoted((temp_.path() / "project").string()));
  EXPECT_THAT(read_file(log), HasSubstr(R"("--permission-mode", "default")")) << "ask is Claude Code's default mode";

  daemon_->signal(SIGINT);
  EXPECT_EQ(daemon_->wait_exit(kStopLimit), 0) << daemon_->error_output() << read_file(data() / "daemon.log");
}

}  // namespace
}  // namespace yw::e2e

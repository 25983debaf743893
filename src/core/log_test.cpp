/*
 * Checks the filter and the line layout as plain functions, mostly with tables of cases, then the
 * process-wide logger through real files. The file tests share one logger with the rest of the
 * test process, so their fixture puts it back to standard error after each of them. The last one
 * runs its body in a child process, where the logger has not been used yet.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log_filter.hpp"
#include "core/log_format.hpp"
#include "core/temp_dir.hpp"

namespace yw::log {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;

// For the refused texts the whole message is compared, so it must quote the trimmed directive at
// fault and not the full input: "info,what?" names only "what?".
TEST(LogFilter, ParsesDirectivesOrExplainsRefusal) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: parses
  };
  const Case cases[] = {
      {"info,yw_agent::stderr=warn", ""},
      {" debug , yarro_wells::store = trace ,", ""},
      {"", ""},
      {"OFF,a=Info", ""},
      {"yarro_wells", ""},
      {"loud", ""},  // a bare word that is no level names a target
      {"a=loud", "invalid log directive \"a=loud\": \"loud\" is not one of off, error, warn, info, debug, trace"},
      {"a=", "invalid log directive \"a=\": \"\" is not one of off, error, warn, info, debug, trace"},
      {"=info", "invalid log directive \"=info\": \"\" is not a target"},
      {"a b=info", "invalid log directive \"a b=info\": \"a b\" is not a target"},
      {"a[span]=info", "invalid log directive \"a[span]=info\": \"a[span]\" is not a target"},
      {"info,what?", "invalid log directive \"what?\": not a level or a target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Filter::parse(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a parsed filter.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Each row asks one question of one filter. In "warn,a=debug,a::b=error" both targets cover
// "a::b::c"; the longer one comes first and allows kError only, so kWarn is refused, while "a::c"
// falls to "a" and gets kDebug.
TEST(LogFilter, MostSpecificDirectiveDecides) {
  struct Case {
    std::string_view filter, target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {"info,yw_agent::stderr=warn", "yarro_wells", Level::kInfo, true},
      {"info,yw_agent::stderr=warn", "yarro_wells", Level::kDebug, false},
      {"info,yw_agent::stderr=warn", "yw_agent::stderr", Level::kInfo, false},
      {"info,yw_agent::stderr=warn", "yw_agent::stderr", Level::kWarn, true},
      {"info,yw_agent::stderr=warn", "yw_agent::stderr::child", Level::kInfo, false},
      {"info,yw_agent::stderr=warn", "yw_agent::stderrx", Level::kInfo, true},
      {"info,yw_agent::stderr=warn", "yw_agent::process", Level::kInfo, true},
      {"warn,a=debug,a::b=error", "a::b::c", Level::kWarn, false},
      {"warn,a=debug,a::b=error", "a::c", Level::kDebug, true},
      {"a::b=error,a=debug", "a::b", Level::kWarn, false},  // order does not matter
      {"a=debug,a=error", "a", Level::kWarn, false},        // a repeated target: the last wins
      {"debug,info", "x", Level::kDebug, false},            // so does a repeated default
      {"yarro_wells=debug", "other", Level::kError, false},  // no default: others are silent
      {"yarro_wells", "yarro_wells::store", Level::kTrace, true},
      {"trace,noisy=off", "noisy::deep", Level::kError, false},
      {"off", "anything", Level::kError, false},
      {"", "anything", Level::kError, false},
      {"ERROR", "anything", Level::kError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " for " + std::string(c.target));
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
  }
}

// The default is "info" here, so a debug event of "x" passes only if the environment's "debug" was
// taken. The row with bad UTF-8 starts with a valid "debug" to show that nothing of a refused
// value is kept.
TEST(LogFilter, EnvironmentValueReplacesTheDefaultOnlyWhenValid) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> env;
    bool debug_of_x;  // what the chosen filter says of a debug event of "x"
  };
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"valid", "debug", true},
      {"empty counts as unset", "  ", false},
      {"invalid", "x=chatty", false},
      {"not UTF-8", "debug,\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = choose_filter(c.env, "info");
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->enabled(Level::kDebug, "x"), c.debug_of_x);
    EXPECT_TRUE(choice->enabled(Level::kInfo, "x"));
  }
  auto bad_default = choose_filter(std::nullopt, "info,=x");
  ASSERT_FALSE(bad_default.has_value());
  // message() gives the outer text alone; the cause appears in full(), as a later test shows.
  EXPECT_EQ(bad_default.error().message(), "invalid default log filter");
}

sys_time<milliseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

TEST(LogFormat, TimesAreRfc3339UtcWithMilliseconds) {
  EXPECT_EQ(format_time(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_time(at(2026, 12, 16, 20, 10, 5, 123)), "2026-12-16T20:10:05.123Z");
  EXPECT_EQ(format_time(at(2028, 2, 29, 23, 59, 59, 999)), "2028-02-29T23:59:59.999Z");
  // Finer fractions are cut, not rounded up into the next second.
  EXPECT_EQ(format_time(at(2026, 1, 2, 3, 4, 5, 999) + microseconds(999)), "2026-01-02T03:04:05.999Z");
  // One millisecond before the epoch: cutting toward zero instead of flooring would give the wrong
  // day.
  EXPECT_EQ(format_time(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59.999Z");
}

// Compares whole lines with colour off. The path holds one backslash, which quoting turns into
// two, and the expected literal needs four to say so; the value of bs needs no quotes and keeps
// its single one.
TEST(LogFormat, LinesCarryLevelTargetMessageAndFields) {
  const auto t = at(2026, 12, 16, 20, 10, 5, 123);
  struct Case {
    std::string_view name;
    Level level;
    std::string_view message;
    std::vector<Field> fields;
    std::string want;
  };
  const Case cases[] = {
      {"plain", Level::kInfo, "listening", {{"addr", "127.0.0.1:7878"}},
       "2026-12-16T20:10:05.123Z  INFO yarro_wells: listening addr=127.0.0.1:7878\n"},
      {"five-letter level", Level::kError, "failed", {},
       "2026-12-16T20:10:05.123Z ERROR yarro_wells: failed\n"},
      {"quoted values", Level::kWarn, "odd",
       {{"path", "C:\\My Files"}, {"said", "a \"b\""}, {"empty", ""}, {"bs", "a\\b"}},
       "2026-12-16T20:10:05.123Z  WARN yarro_wells: odd path=\"C:\\\\My Files\" "
       "said=\"a \\\"b\\\"\" empty=\"\" bs=a\\b\n"},
      {"line breaks cannot forge lines", Level::kDebug, "one\ntwo\r", {{"v", "x\ny\x1b"}},
       "2026-12-16T20:10:05.123Z DEBUG yarro_wells: one\\ntwo\\r v=\"x\\ny\\u{1b}\"\n"},
      {"invalid UTF-8 is replaced", Level::kTrace, "bad \xFF", {{"v", "\xC3"}},
       "2026-12-16T20:10:05.123Z TRACE yarro_wells: bad \xEF\xBF\xBD v=\xEF\xBF\xBD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(t, c.level, "yarro_wells", c.message, c.fields, false), c.want);
  }
  const std::string coloured =
      format_line(t, Level::kWarn, "yarro_wells", "m", std::vector<Field>{{"k", "v"}}, true);
  // The padding space sits inside the colour, as the name is padded before it is styled.
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_TRUE(coloured.ends_with("m \x1b[3mk\x1b[0m=v\n"));
}

// A file that does not exist reads as an empty string, which the thread test relies on when it
// asks for more rolled files than there are.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The logger outlives each test, so TearDown clears YW_LOG first and then installs standard error
// with the default filter. That also lets go of the log file before dir_ is destroyed.
class LogFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("YW_LOG");
    ASSERT_TRUE(init_stderr().has_value());
  }
  yw::testing::TempDir dir_;
};

// YW_LOG replaces the default filter: its bare level is warn, so info of yarro_wells is dropped,
// while yw_test and what lies below it go up to debug, which still drops trace.
TEST_F(LogFileTest, WritesFilteredUncolouredLinesToTheFile) {
  ::setenv("YW_LOG", "warn,yw_test=debug", 1);
  const fs::path file = dir_ / "daemon.log";
  ASSERT_TRUE(init_file(file, 10'485'760, 2).has_value());
  EXPECT_FALSE(enabled(Level::kInfo, "yarro_wells"));
  EXPECT_TRUE(enabled(Level::kDebug, "yw_test::child"));
  info("yarro_wells", "dropped");
  warn("yarro_wells", "kept", {{"n", "1"}});
  debug("yw_test::child", "also kept", {{"who", "a b"}});
  trace("yw_test", "too fine");

  const std::string text = read(file);
  const std::regex layout(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z  WARN yarro_wells: kept n=1\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z DEBUG yw_test::child: also kept who=\"a b\"\n");
  // regex_match must consume the whole text, so an extra line fails as surely as a missing one.
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(LogFileTest, LinesFromManyThreadsNeverInterleave) {
  const fs::path file = dir_ / "daemon.log";
  // A line here is at most 64 bytes, so 4096 bytes hold 64 of them and the 1800 lines need about
  // 29 files; keeping 50 leaves room for every line to survive.
  ASSERT_TRUE(init_file(file, 4096, 50).has_value());
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        info("yarro_wells", "busy", {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
    });
  for (auto& th : threads) th.join();

  // The rolled files in order, oldest first, hold every line whole once joined.
  std::string all;
  // Number 50 would be the oldest and 1 is the newest, so counting down gives writing order; the
  // current file comes last.
  for (unsigned n = 50; n >= 1; --n) all += read(fs::path(file) += "." + std::to_string(n));
  all += read(file);
  const std::regex line("\\S+  INFO yarro_wells: busy thread=\\d i=\\d+");
  std::istringstream lines(all);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
  // The regex shows that no line is torn, the count that none is lost.
  EXPECT_EQ(count, kThreads * kLines);
  for (unsigned n = 1; fs::exists(fs::path(file) += "." + std::to_string(n)); ++n)
    EXPECT_LE(fs::file_size(fs::path(file) += "." + std::to_string(n)), 4096u);
}

// The two calls fail in different places: the zero budget when the log is opened, the bad default
// filter before that.
TEST_F(LogFileTest, RefusesBadSettingsAndKeepsTheCurrentLogger) {
  auto zero = init_file(dir_ / "daemon.log", 0, 2);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "log budget and retention must be positive");
  EXPECT_FALSE(fs::exists(dir_ / "daemon.log"));
  auto bad = init_file(dir_ / "daemon.log", 100, 2, "info,?");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().full(),
            "invalid default log filter: invalid log directive \"?\": not a level or a target");
}

TEST_F(LogFileTest, AnInvalidEnvironmentFilterIsIgnoredSilently) {
  // Watched in a fresh process, whose logger reads YW_LOG when it is first used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path file = dir_ / "daemon.log";
  auto run = [&] {
    ::setenv("YW_LOG", "yarro_wells=chatty", 1);
    // The exit codes tell failures apart: 2 for a failed init, 3 for a wrong filter. Refusing info
    // for yw_agent::stderr takes the default filter's own directive, so it shows that the built-in
    // text was used.
    if (!init_file(file, 1000, 1) || !init_stderr()) std::exit(2);
    if (!enabled(Level::kInfo, "yarro_wells") || enabled(Level::kInfo, "yw_agent::stderr")) std::exit(3);
    std::exit(0);
  };
  // The pattern is matched against the child's standard error, so a warning about the bad value
  // would fail the test. setenv happens in the child and leaves this process alone.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace yw::log

/*
 * Checks the Codex answer parser directly, then both probes and the cache against fake agents that
 * play small scripts in place of the real programs. The fixture builds a private directory with
 * its own PATH, log and store, and its providers() method turns one script per agent into a
 * registry. Probe tests compare the returned record and then read the shared log to see how the
 * child was started and what reached its stdin. The cache test drives time through a clock it owns
 * and counts starts in that same log, so a reused answer shows as an unchanged count.
 */
#include "agent/usage_limits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "agent/provider_test_support.hpp"
#include "agent/providers.hpp"
#include "core/version.hpp"
#include "platform/test_support.hpp"

namespace yw::agent::limits {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ProviderId;
using testing::install_fake;

// The parse result is dereferenced unchecked, so pass only valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// Pins how a window is classified and how its reset time is scaled. A duration of 1440 minutes is
// already "week", while 300, a negative, a fractional or a missing duration gives "session". Reset
// times arrive in seconds and leave in milliseconds: 1765800000 becomes 1765800000000 and -5
// becomes -5000. A fractional time, or one too large to multiply by 1000, drops only the reset
// time, whereas a percentage that is no number drops the whole window.
TEST(ParseCodexLimits, ReadsPlanAndBothWindows) {
  struct Case {
    std::string_view name, result;
    std::optional<std::string> plan;
    std::vector<UsageWindow> want;
  };
  const Case cases[] = {
      {"both windows",
       R"({"rateLimits":{"planType":"plus","primary":{"usedPercent":12.5,"windowDurationMins":300,"resetsAt":1765800000},
          "secondary":{"usedPercent":40,"windowDurationMins":10080}}})",
       "plus",
       {{"session", std::nullopt, 12.5, 1765800000000}, {"week", std::nullopt, 40, std::nullopt}}},
      {"a day is a week window", R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":1440}}})",
       std::nullopt, {{"week", std::nullopt, 1, std::nullopt}}},
      {"odd durations are sessions",
       R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":-2000},
          "secondary":{"usedPercent":2,"windowDurationMins":2000.5}}})",
       std::nullopt, {{"session", std::nullopt, 1, std::nullopt}, {"session", std::nullopt, 2, std::nullopt}}},
      {"unreadable reset times",
       R"({"rateLimits":{"primary":{"usedPercent":1,"resetsAt":1.5},
          "secondary":{"usedPercent":2,"resetsAt":9223372036854775807}}})",
       std::nullopt, {{"session", std::nullopt, 1, std::nullopt}, {"session", std::nullopt, 2, std::nullopt}}},
      {"a negative reset time", R"({"rateLimits":{"primary":{"usedPercent":0,"resetsAt":-5}}})", std::nullopt,
       {{"session", std::nullopt, 0, -5000}}},
      {"windows without a number", R"({"rateLimits":{"planType":7,"primary":{"usedPercent":"1"},"secondary":3}})",
       std::nullopt, {}},
      {"no rate limits", R"({"planType":"plus"})", std::nullopt, {}},
      {"not an object", "null", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexLimits got = parse_codex_limits(parsed(c.result));
    EXPECT_EQ(got.plan, c.plan);
    EXPECT_EQ(got.windows, c.want);
  }
}

// Gives each test a fresh directory with its own agents, log and store. Member order matters:
// bin_, log_ and store_ are initialised from dir_, so dir_ must stay declared before them.
class UsageProbeTest : public ::testing::Test {
 protected:
  UsageProbeTest() {
    fs::create_directories(bin_);
    // The PATH handed to Providers is bin_ alone, so an interpreter looked up there has to be
    // linked in.
    fs::create_symlink("/usr/bin/python3", bin_ / "python3");
  }
  // Waits for work still on the pool before the members it may use are destroyed.
  ~UsageProbeTest() override { pool_.join(); }

  // Claude Code and Codex as fake agents running the given scripts; none installs neither.
  std::unique_ptr<Providers> providers(std::optional<std::string> claude, std::optional<std::string> codex) {
    ProviderTables tables;
    if (claude) {
      // An agent without a script is not put into bin_, the only PATH entry, which is how a test
      // gets the "not installed" error.
      install_fake(bin_, "claude");
      tables.claude.env = {{"FAKE_AGENT_SCRIPT", *claude}};
    }
    if (codex) {
      install_fake(bin_, "codex");
      tables.codex.env = {{"FAKE_AGENT_SCRIPT", *codex}};
    }
    platform::Environment env{{"PATH", bin_.string()}, {"HOME", dir_.path().string()},
                              {"FAKE_AGENT_LOG", log_.string()}};
    // The environment is captured by value because the registry outlives this call; store_ and
    // pool_ belong to the fixture and outlive the registry.
    return std::make_unique<Providers>(tables, store_, pool_.get_executor(), [env] { return env; });
  }

  platform::testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path log_ = dir_.path() / "agent.log";
  store::Store store_ = *store::Store::open(dir_.path() / "yarro-wells.db");
  asio::thread_pool pool_{2};
  asio::io_context io_;
};

std::string claude_answer(std::string_view result_json) {
  return "send {\"type\":\"result\",\"result\":" + std::string(result_json) + "}";
}

TEST_F(UsageProbeTest, ClaudeProbeReadsTheUsageTextOrSaysWhy) {
  struct Case {
    std::string_view name;
    std::optional<std::string> script;  // none: not installed
    std::size_t windows;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"windows", claude_answer(R"("Current session: 5% used\u000aCurrent month: 10% used\u000aCurrent week: 7% used")"),
       2, std::nullopt},
      {"no window lines: the first line", claude_answer(R"("  Please sign in.  \u000aRun /login")"), 0,
       "Please sign in."},
      {"empty answer", claude_answer(R"("")"), 0, "no usage limits reported"},
      {"not JSON", "send Current session: 5% used", 0, "no usage limits reported"},
      {"a result that is no text", claude_answer("5"), 0, "no usage limits reported"},
      {"exit status is not read", claude_answer(R"("Current session: 5% used")") + "\nexit 4", 1, std::nullopt},
      {"too slow", "sleep 5", 0, "Claude Code did not answer"},
      {"not installed", std::nullopt, 0, "Claude Code is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the fake of the previous case, as "not installed" would otherwise still find it.
    // Removing a file that is absent is no error.
    fs::remove(bin_ / "claude");
    auto registry = providers(c.script, std::nullopt);
    const std::int64_t before = store::now_ms();
    // The limit lies well under the five seconds that the "too slow" script sleeps, so that case
    // ends by timeout.
    UsageLimits got = probe_claude(*registry, 1500ms);
    EXPECT_EQ(got.provider, ProviderId::claude());
    EXPECT_EQ(got.plan, std::nullopt);
    EXPECT_EQ(got.windows.size(), c.windows);
    EXPECT_EQ(got.error, c.error);
    EXPECT_GE(got.fetched_at, before);
    // Holds for the "too slow" case too, which runs for about 1500 ms: the stamp must therefore be
    // taken when the probe starts, not when it ends.
    EXPECT_LE(got.fetched_at, before + 1000);
  }
  auto log = testing::read_log(log_);
  ASSERT_FALSE(log.empty());
  // The log is kept across the cases, so entry 0 is the start made by the first one.
  EXPECT_EQ(json::to_text(*log[0].find("argv")),
            "[\"" + (bin_ / "claude").string() + R"(","-p","/usage","--output-format","json","--no-session-persistence"])");

  // A configured program that exists but cannot be run.
  const fs::path plain = dir_.path() / "not-a-program";
  // The temporary stream closes at the end of the statement, leaving an ordinary file without
  // execute permission.
  std::ofstream(plain) << "text";
  ProviderTables tables;
  tables.claude.binary = plain.string();
  Providers registry(tables, store_, pool_.get_executor(), [] { return platform::Environment{}; });
  EXPECT_EQ(probe_claude(registry).error, "cannot run Claude Code: Permission denied");
}

TEST_F(UsageProbeTest, CodexProbeAsksForRateLimitsAfterTheHandshake) {
  // Before the real answer the script sends messages that must not be taken for it: a notification
  // without an id, an array, and a result whose id is the string "2". Accepting that last one
  // would end the probe early with an empty result; only the number 2 matches.
  const std::string hello = "expect initialize\nsend {\"method\":\"account/updated\"}\nsend {\"id\":1,\"result\":{}}\n"
                            "send [2]\nsend {\"id\":\"2\",\"result\":{}}\nexpect initialized\nexpect rateLimits\n";
  struct Case {
    std::string_view name;
    std::optional<std::string> script;
    std::optional<std::string> plan;
    std::size_t windows;
    std::optional<std::string> error;
  };
  // An error record may still carry a plan, as "no windows" shows with "free". A null error counts
  // as no error, so that case fails for its empty result instead.
  const Case cases[] = {
      {"limits", hello + "send {\"id\":2,\"result\":{\"rateLimits\":{\"planType\":\"pro\",\"primary\":{\"usedPercent\":3}}}}\nexpect-eof",
       "pro", 1, std::nullopt},
      {"error with a message", hello + "send {\"id\":2,\"error\":{\"message\":\"not signed in\"}}\nexpect-eof",
       std::nullopt, 0, "not signed in"},
      {"error null", hello + "send {\"id\":2,\"error\":null,\"result\":{}}\nexpect-eof", std::nullopt, 0,
       "rate limits unavailable"},
      {"no windows", hello + "send {\"id\":2,\"result\":{\"rateLimits\":{\"planType\":\"free\"}}}\nexpect-eof",
       "free", 0, "no usage limits reported"},
      {"closed first", hello + "exit 0", std::nullopt, 0, "Codex closed without answering"},
      {"too slow", hello + "sleep 5", std::nullopt, 0, "Codex did not answer"},
      {"not installed", std::nullopt, std::nullopt, 0, "Codex is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_ / "codex");
    // Clears the log for each case. The last case starts no agent, so the log is still absent when
    // the final probe below runs and holds that probe's lines alone.
    fs::remove(log_);
    auto registry = providers(std::nullopt, c.script);
    UsageLimits got = probe_codex(*registry, 1500ms);
    EXPECT_EQ(got.provider, ProviderId::codex());
    EXPECT_EQ(got.plan, c.plan);
    EXPECT_EQ(got.windows.size(), c.windows);
    EXPECT_EQ(got.error, c.error);
  }
  auto registry = providers(std::nullopt, hello + "send {\"id\":2,\"result\":{}}\nexpect-eof");
  probe_codex(*registry);
  // Compares the whole conversation, so an extra, missing or reordered message fails. The
  // "initialized" message has no id because it is a notification.
  EXPECT_EQ(testing::stdin_lines(log_),
            (std::vector<std::string>{
                R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"yarro-wells","version":")" + std::string(kProgramVersion) + R"("}}})",
                R"({"method":"initialized"})", R"({"id":2,"method":"account/rateLimits/read"})"}));
}

TEST_F(UsageProbeTest, CacheAnswersForAMinuteUnlessRefreshIsAsked) {
  // This Codex script answers id 2 without ever answering id 1, and that is still enough for a
  // window.
  auto registry = providers(claude_answer(R"("Current session: 5% used")"),
                            "expect initialize\nsend {\"id\":2,\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":1}}}}\nexpect-eof");
  auto now = std::chrono::steady_clock::now();
  // The clock reads `now` by reference, so changing the variable moves the cache's time without
  // sleeping.
  UsageLimitsCache cache(io_.get_executor(), pool_.get_executor(), [&now] { return now; });
  auto get = [&](bool refresh) {
    auto got = testing::run_within(io_, 20s, cache.get(*registry, {.refresh = refresh}));
    // A run that exceeds 20 seconds yields an empty list, which the size check on the first answer
    // reports.
    return got.value_or(std::vector<UsageLimits>{});
  };

  auto first = get(false);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].provider, ProviderId::claude());
  EXPECT_EQ(first[0].windows.size(), 1u);
  EXPECT_EQ(first[1].provider, ProviderId::codex());
  EXPECT_EQ(first[1].windows.size(), 1u);
  EXPECT_EQ(testing::starts(log_), 2u);

  now += 10s;
  EXPECT_EQ(get(false), first);  // "fetched_at" included
  EXPECT_EQ(testing::starts(log_), 2u);
  now -= 30s;  // a clock that went back still counts as fresh
  EXPECT_EQ(get(false), first);
  EXPECT_EQ(testing::starts(log_), 2u);

  get(true);
  EXPECT_EQ(testing::starts(log_), 4u);
  // The refresh ran 20 s before the first probe's time, so the clock now stands 61 s after the
  // refresh but only 41 s after the first probe. The two new starts show that age is counted from
  // the latest probe.
  now += 61s;
  get(false);
  EXPECT_EQ(testing::starts(log_), 6u);
}

}  // namespace
}  // namespace yw::agent::limits

// Claude Code's own behaviours that the runner must follow: start failures, plans, denials
// that stop the turn, cost across a resume, mode changes the model makes, retried requests,
// its session listing, and helpers that outlive a killed agent or the shell of its tool.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/claude/test_support.hpp"
#include "agent/claude/transcripts.hpp"
#include "agent/providers.hpp"
#include "core/test_pids.hpp"
#include "harness.hpp"
#include "platform/cgroup.hpp"
#include "platform/process_tree.hpp"
#include "platform/run.hpp"

namespace yw::real {
namespace {

using agent::ProviderEvent;
namespace event = agent::event;

template <class E>
bool is(const ProviderEvent& e) {
  return std::holds_alternative<E>(e);
}

json::Value step(std::string_view when, json::Value fields) {
  json::Object object = *fields.if_object();
  object.insert_or_assign("when", std::string(when));
  return object;
}

json::Value script(json::Array steps) { return json::Object{{"steps", std::move(steps)}}; }

json::Value bash(const std::string& command, bool background = false) {
  json::Object input{{"command", command}, {"description", "Komut"}};
  if (background) input.insert_or_assign("run_in_background", true);
  return json::Object{{"name", "Bash"}, {"input", std::move(input)}};
}

class ClaudeReal : public ::testing::Test {
 protected:
  void SetUp() override { YW_REQUIRE_PROGRAM(Program::kClaude); }
  Folder folder_;
};

TEST_F(ClaudeReal, FailedStartCarriesTheProgramsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "Claude Code refuses the permission flags only as root";
  ModelServer server(folder_.path(), script({}));
  auto options = options_for(Program::kClaude, folder_.path(), server.port());
  options.env.erase("IS_SANDBOX");
  Driver driver(std::move(options));
  auto failed = driver.start();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("exit code 1"), std::string::npos) << *failed;
  EXPECT_NE(failed->find("root"), std::string::npos) << *failed;  // the program's own words

  // The model probe meets the same refusal instead of reporting the program usable.
  auto env = options_for(Program::kClaude, folder_.path(), server.port()).env;
  env.erase("IS_SANDBOX");
  boost::asio::io_context io;
  auto probed = agent::testing::run_within(
      io, 60s, agent::probe_models(protocol::ProviderId::claude(), program_path(Program::kClaude), folder_.path(), env));
  ASSERT_TRUE(probed);
  EXPECT_FALSE(*probed);
  env.insert_or_assign("IS_SANDBOX", "1");
  probed = agent::testing::run_within(
      io, 60s, agent::probe_models(protocol::ProviderId::claude(), program_path(Program::kClaude), folder_.path(), env));
  ASSERT_TRUE(probed);
  ASSERT_TRUE(*probed) << probed->error().full();
  EXPECT_FALSE((*probed)->empty());
}

TEST_F(ClaudeReal, PlanApprovalShowsThePlan) {
  const std::string plan = "1. Dosyayı oku\n2. Başlığı değiştir";
  ModelServer server(folder_.path(),
                     script({step("plan hazırla", json::Object{{"text", "Planım hazır."},
                                                               {"tool", json::Object{{"name", "ExitPlanMode"},
                                                                                     {"input", json::Object{{"plan", plan}}}}}}),
                             step("reddetti", json::Object{{"text", "Tamam, plan yok."}})}));
  auto options = options_for(Program::kClaude, folder_.path(), server.port());
  options.mode = protocol::AccessMode::kReadOnly;
  Driver driver(std::move(options));
  ASSERT_FALSE(driver.start());
  ASSERT_TRUE(driver.send("plan hazırla"));
  ASSERT_TRUE(driver.wait_for(is<event::PermissionRequested>));
  auto asked = driver.last<event::PermissionRequested>()->item;
  EXPECT_EQ(asked.kind, protocol::PermissionKind::kPlan);
  ASSERT_TRUE(asked.detail);
  const auto* shown = std::get_if<protocol::tool::Plan>(&*asked.detail);
  ASSERT_TRUE(shown) << driver.transcript();
  EXPECT_NE(shown->text.find("Dosyayı oku"), std::string::npos) << shown->text;
  ASSERT_TRUE(driver.answer(asked.request_id, protocol::decision::Deny{.message = "reddetti"}));
  ASSERT_TRUE(driver.wait_turn_end());
}

TEST_F(ClaudeReal, DenialThatStopsEndsTheTurnInterrupted) {
  ModelServer server(folder_.path(), script({step("listele", json::Object{{"tool", bash("ls -la /")}})}));
  Driver driver(options_for(Program::kClaude, folder_.path(), server.port()));
  ASSERT_FALSE(driver.start());
  ASSERT_TRUE(driver.send("listele"));
  ASSERT_TRUE(driver.wait_for(is<event::PermissionRequested>));
  auto asked = driver.last<event::PermissionRequested>()->item;
  ASSERT_TRUE(driver.answer(asked.request_id, protocol::decision::Deny{.interrupt = true}));
  ASSERT_TRUE(driver.wait_turn_end());
  auto ended = driver.last<event::TurnEnded>()->summary;
  EXPECT_EQ(ended.outcome, protocol::TurnOutcome::kInterrupted) << driver.transcript();
  EXPECT_FALSE(ended.error) << *ended.error;
}

TEST_F(ClaudeReal, ResumedSessionCountsItsFirstTurnsCost) {
  ModelServer server(folder_.path(), script({step("birinci", json::Object{{"text", "Bir."}}),
                                             step("ikinci", json::Object{{"text", "İki."}})}));
  std::optional<protocol::ClaudeCostBaseline> baseline;
  std::string session;
  double first_cost = 0;
  {
    Driver first(options_for(Program::kClaude, folder_.path(), server.port()));
    ASSERT_FALSE(first.start());
    ASSERT_TRUE(first.send("birinci"));
    ASSERT_TRUE(first.wait_turn_end());
    first_cost = first.last<event::TurnEnded>()->summary.cost_usd.value_or(0);
    baseline = first.last<event::CostBaseline>()->baseline;
    session = first.last<event::SessionStarted>()->session_ref;
  }
  EXPECT_GT(first_cost, 0);
  auto options = options_for(Program::kClaude, folder_.path(), server.port());
  options.resume = session;
  options.cost_baseline = baseline;
  Driver second(std::move(options));
  ASSERT_FALSE(second.start());
  ASSERT_TRUE(second.send("ikinci"));
  ASSERT_TRUE(second.wait_turn_end());
  auto cost = second.last<event::TurnEnded>()->summary.cost_usd;
  ASSERT_TRUE(cost) << second.transcript();
  EXPECT_GT(*cost, 0);
}

TEST_F(ClaudeReal, ModeChangedByTheModelIsReported) {
  ModelServer server(folder_.path(),
                     script({step("önce planla", json::Object{{"tool", json::Object{{"name", "EnterPlanMode"},
                                                                                   {"input", json::Object{}}}}}),
                             step("EnterPlanMode", json::Object{{"text", "Plan kipindeyim."}})}));
  Driver driver(options_for(Program::kClaude, folder_.path(), server.port()));
  ASSERT_FALSE(driver.start());
  ASSERT_TRUE(driver.send("önce planla"));
  ASSERT_TRUE(driver.allow_until_turn_end());
  auto modes = driver.all<event::ModeChanged>();
  ASSERT_FALSE(modes.empty()) << driver.transcript();
  EXPECT_EQ(modes.back().mode, protocol::AccessMode::kReadOnly);
}

TEST_F(ClaudeReal, RetriedRequestsSayWhatFailed) {
  ModelServer server(folder_.path(),
                     script({step("tekrar dene", json::Object{{"status", 429}, {"retry_after", 1}}),
                             step("tekrar dene", json::Object{{"status", 529}, {"error_type", "overloaded_error"}}),
                             step("tekrar dene", json::Object{{"text", "Sonunda geldi."}})}));
  Driver driver(options_for(Program::kClaude, folder_.path(), server.port()));
  ASSERT_FALSE(driver.start());
  ASSERT_TRUE(driver.send("tekrar dene"));
  ASSERT_TRUE(driver.wait_turn_end(120s));
  EXPECT_EQ(driver.last<event::TurnEnded>()->summary.outcome, protocol::TurnOutcome::kCompleted) << driver.transcript();
  EXPECT_EQ(driver.streamed_text(), "Sonunda geldi.");
  auto notices = driver.all<event::Notice>();
  ASSERT_EQ(notices.size(), 2u) << driver.transcript();
  // The request text and what the program names the failure, nothing of ours.
  for (const auto& n : notices) {
    EXPECT_EQ(n.code, "api_retry");
    EXPECT_TRUE(n.text.starts_with("Retrying the API request ")) << n.text;
    EXPECT_EQ(n.text.find_first_of("()"), std::string::npos) << n.text;
  }
}

// A session the user had in a terminal (not one we started) is found for import, also when
// the folder is given with an end slash.
TEST_F(ClaudeReal, SessionsAreListedForAFolderWithAnEndSlash) {
  ModelServer server(folder_.path(), script({step("kaydet", json::Object{{"text", "Kaydedildi."}})}));
  auto options = options_for(Program::kClaude, folder_.path(), server.port());
  const fs::path home = options.env.at("HOME");
  const std::string work = options.cwd.string();
  auto env = options.env;
  auto ran = platform::run_captured({.program = options.program, .args = {"-p", "kaydet bunu"}, .cwd = work, .env = env},
                                    60s);
  ASSERT_TRUE(ran) << ran.error().full();
  ASSERT_TRUE(ran->status.success()) << ran->err;
  EXPECT_NE(ran->out.find("Kaydedildi."), std::string::npos) << ran->out;
  // Any print-mode run is recorded as an SDK session; a terminal session differs only in
  // its entry point, so the real transcript is marked as one.
  for (const auto& entry : fs::recursive_directory_iterator(home / ".claude" / "projects")) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at; (at = text.find("\"entrypoint\":\"sdk-cli\"")) != std::string::npos;)
      text.replace(at, 22, "\"entrypoint\":\"cli\"");
    std::ofstream(entry.path(), std::ios::trunc) << text;
  }
  for (const std::string& folder : {work, work + "/"}) {
    SCOPED_TRACE(folder);
    auto listed = agent::transcript::list_claude_sessions(home, folder, 10);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].cwd, work);
  }
}

// A background shell the agent started is reparented when the agent dies by a signal; it
// must still end with the agent, and be reaped.
TEST_F(ClaudeReal, BackgroundHelpersEndWhenTheAgentDies) {
  ASSERT_TRUE(platform::become_subreaper());
  ModelServer server(folder_.path(), script({step("arka planda", json::Object{{"tool", bash("sleep 45", true)}}),
                                             step("sleep 45", json::Object{{"text", "Arka planda çalışıyor."}})}));
  Driver driver(options_for(Program::kClaude, folder_.path(), server.port()));
  ASSERT_FALSE(driver.start());
  ASSERT_TRUE(driver.send("arka planda uyu"));
  ASSERT_TRUE(driver.allow_until_turn_end());
  // The helper runs, outside the agent's process group.
  std::vector<std::uint32_t> helpers;
  for (int i = 0; i < 50 && helpers.empty(); ++i) {
    for (std::uint32_t pid : marked(driver.marker())) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (text.starts_with(std::string("sleep\0" "45", 8))) helpers.push_back(pid);
    }
    if (helpers.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(helpers.empty()) << "no background sleep found\n" << driver.transcript();

  ASSERT_EQ(::kill(static_cast<pid_t>(driver.pid()), SIGKILL), 0);
  ASSERT_TRUE(driver.wait_for(is<event::Exited>, 30s));
  EXPECT_TRUE(none_left(driver.marker(), 10s));
  for (std::uint32_t pid : helpers) {
    // Gone entirely: ended and reaped, not left a zombie.
    bool reaped = false;
    for (int i = 0; i < 50 && !reaped; ++i) {
      reaped = !fs::exists("/proc/" + std::to_string(pid));
      if (!reaped) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(reaped) << pid;
  }
}

// Each Bash command runs in a session of its own. One that clears its environment and goes
// to the background keeps nothing of the agent once the tool's shell has returned (no
// marker, no session, no parent) but its cgroup: it ends when the agent is stopped.
TEST_F(ClaudeReal, AToolsChildThatClearedItsEnvironmentEndsWithTheAgent) {
  if (!platform::own_cgroup_folder()) GTEST_SKIP() << "NOT RUN: no cgroup of ours to change here (needs root or delegation)";
  ASSERT_TRUE(platform::become_subreaper());
  const std::string command = "env -i /bin/sleep 3747 >/dev/null 2>&1 </dev/null &";
  ModelServer server(folder_.path(), script({step("arka planda", json::Object{{"tool", bash(command)}}),
                                             step("sleep 3747", json::Object{{"text", "Arka planda."}})}));
  Driver driver(options_for(Program::kClaude, folder_.path(), server.port()));
  ASSERT_FALSE(driver.start());
  ASSERT_TRUE(driver.send("arka planda uyu"));
  ASSERT_TRUE(driver.allow_until_turn_end());
  // Found once `env` has run the sleep.
  std::vector<std::uint32_t> helpers;
  for (int i = 0; i < 100 && helpers.empty(); ++i) {
    for (const platform::ProcessEntry& entry : platform::list_processes().value_or(std::vector<platform::ProcessEntry>{})) {
      std::ifstream cmdline("/proc/" + std::to_string(entry.pid) + "/cmdline");
      std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (text == std::string("/bin/sleep\0" "3747\0", 16)) helpers.push_back(entry.pid);
    }
    if (helpers.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(helpers.size(), 1u) << driver.transcript();
  yw::testing::KillAtEnd guard(helpers[0]);
  std::ifstream environ("/proc/" + std::to_string(helpers[0]) + "/environ");
  EXPECT_EQ(environ.peek(), std::char_traits<char>::eof()) << "the helper cleared its environment";

  driver.kill();
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = !fs::exists("/proc/" + std::to_string(helpers[0]));
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << "the tool's child outlived the agent";
}

}  // namespace
}  // namespace yw::real

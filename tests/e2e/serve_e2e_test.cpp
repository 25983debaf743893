// `yarro-wells serve` as the sign-in task runs it: standard error on a pipe, a data folder of
// its own, a free loopback port. The test sees only its log, its store, its answers over HTTP
// and its exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "program.hpp"
#include "service.hpp"

namespace yw::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

class Serve : public ::testing::Test {
 protected:
  fs::path data() const { return temp_.path() / "data"; }
  fs::path log_file() const { return data() / "daemon.log"; }
  void write_listen(std::string_view listen) {
    fs::create_directories(data());
    std::ofstream(data() / "config.toml") << "listen = \"" << listen << "\"\n";
  }
  // The launcher's sockets in the data folder.
  std::vector<fs::path> panel_sockets() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data()))
      if (entry.path().filename().string().starts_with("YarroWellsPanel-")) found.push_back(entry.path());
    return found;
  }
  // Serves until the health probe answers, then stops it with `stop_signal`.
  void serve_once(std::uint16_t port, int stop_signal) {
    Daemon daemon(data());
    Reply health = http_get(port, "/api/health");
    EXPECT_EQ(health.status, 200) << "log:\n" << (fs::exists(log_file()) ? read_file(log_file()) : "(none)");
    EXPECT_EQ(health.body, "ok");
    EXPECT_THAT(health.head, HasSubstr("content-type: text/plain; charset=utf-8\r\n"));
    EXPECT_EQ(http_get(port, "/nowhere").status, 200);  // the panel's entry page
    const auto sockets = panel_sockets();
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_TRUE(fs::is_socket(sockets[0]));
    daemon.signal(stop_signal);
    EXPECT_EQ(daemon.wait_exit(kStopLimit), 0);
    EXPECT_EQ(panel_sockets(), std::vector<fs::path>{}) << "the launcher's socket is removed at the stop";
    // The store was checkpointed and closed before the end.
    EXPECT_TRUE(fs::exists(data() / "yarro-wells.db"));
    EXPECT_FALSE(fs::exists(data() / "yarro-wells.db-wal"));
    EXPECT_FALSE(fs::exists(data() / "yarro-wells.db-shm"));
  }
  Ran run_serve() {
    Launch launch;
    launch.args = {"serve"};
    launch.env = {{"YARRO_WELLS_HOME", data().string()}};
    return run(launch);
  }

  TempDir temp_;
};

TEST_F(Serve, FirstStartServesAndStopsOnCtrlC) {
  const std::uint16_t port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  write_listen(address);
  serve_once(port, SIGINT);

  const std::string log = read_file(log_file());
  EXPECT_THAT(log, HasSubstr(" WARN yarro_wells: no panel password set; run `yarro-wells set-password` before signing in\n"));
  EXPECT_THAT(log, HasSubstr(" INFO yarro_wells: yarro-wells 1.0.0 listening on http://" + address + "\n"));
  EXPECT_THAT(log, HasSubstr(" INFO yarro_wells: stopping provider processes\n"));
  EXPECT_THAT(log, Not(HasSubstr("not loopback")));
  EXPECT_THAT(log, Not(HasSubstr("from the previous run")));
  EXPECT_LT(log.find("listening on"), log.find("stopping provider processes"));
}

TEST_F(Serve, FindsTheAgentProgramsOnItsPathAndLogsTheirVersions) {
  const std::uint16_t port = free_port();
  write_listen("127.0.0.1:" + std::to_string(port));
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(data() / "home");
  for (const char* name : {"claude", "codex"}) {
    std::ofstream(bin / name) << "#!/bin/sh\nFAKE_AGENT_MODE=" << name << " exec " << YW_FAKE_AGENT
                              << " \"$@\"\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  {
    Daemon daemon(data(), bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(http_get(port, "/api/health").status, 200);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(kStopLimit), 0);
  }
  const std::string log = read_file(log_file());
  EXPECT_THAT(log, HasSubstr(" INFO yarro_wells: provider provider=claude installed=true "
                             "version=\"2.1.0 (Claude Code)\"\n"));
  EXPECT_THAT(log, HasSubstr(" INFO yarro_wells: provider provider=codex installed=true "
                             "version=\"codex-cli 0.50.0\"\n"));
  EXPECT_LT(log.find("provider=codex"), log.find("listening on"));
}

TEST_F(Serve, SecondStartKeepsTheKeyDateAndClosesWhatTheFirstLeftRunning) {
  const std::uint16_t port = free_port();
  write_listen("127.0.0.1:" + std::to_string(port));
  serve_once(port, SIGINT);
  std::string first_date;
  {
    Database db(data() / "yarro-wells.db");
    auto date = db.column("SELECT value FROM settings WHERE key = 'devices.keys_required_after'");
    ASSERT_EQ(date.size(), 1u);
    first_date = date[0];
    EXPECT_GT(std::stoll(first_date), 1'600'000'000'000) << "milliseconds since 1970";
    // What a crash mid-work would leave: two agents at work, one already closed.
    for (const auto& [id, status] : std::initializer_list<std::pair<const char*, const char*>>{
             {"a1", "running"}, {"a2", "needs_input"}, {"a3", "closed"}})
      db.exec(std::string("INSERT INTO agents (id, provider, title, cwd, mode, status, created_at, updated_at) "
                          "VALUES ('") + id + "', 'claude', 't', '/', 'auto', '" + status + "', 1, 1)");
  }
  fs::remove(log_file());
  std::this_thread::sleep_for(5ms);  // so a rewritten date would differ

  serve_once(port, SIGTERM);
  Database db(data() / "yarro-wells.db");
  EXPECT_EQ(db.column("SELECT value FROM settings WHERE key = 'devices.keys_required_after'"),
            std::vector<std::string>{first_date});
  EXPECT_EQ(db.column("SELECT status FROM agents ORDER BY id"), (std::vector<std::string>{"closed", "closed", "closed"}));
  const std::string log = read_file(log_file());
  EXPECT_THAT(log, HasSubstr(" INFO yarro_wells: 2 agent(s) from the previous run are now closed (resumable)\n"));
  EXPECT_THAT(log, HasSubstr("stopping provider processes"));
}

TEST_F(Serve, AddressBeyondLoopbackIsWarnedAboutAndStillServed) {
  const std::uint16_t port = free_port();
  const std::string address = "0.0.0.0:" + std::to_string(port);
  write_listen(address);
  serve_once(port, SIGINT);
  EXPECT_THAT(read_file(log_file()),
              HasSubstr(" WARN yarro_wells: listening on " + address +
                        ", which is not loopback; prefer a tunnel in front of 127.0.0.1\n"));
}

TEST_F(Serve, StartUpFailsNamingTheAddressAndTheReason) {
  Listener taken;
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:7878", "Error: invalid listen address localhost:7878\n\nCaused by:\n    invalid socket address syntax\n"},
      {busy, "Error: cannot bind " + busy + "\n\nCaused by:\n    Address already in use\n"},
  };
  for (const auto& [listen, report] : cases) {
    SCOPED_TRACE(listen);
    write_listen(listen);
    Ran ran = run_serve();
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, report);
    EXPECT_THAT(read_file(log_file()), Not(HasSubstr("listening on http://")));
  }
}

TEST_F(Serve, FreshFolderGetsItsConfigurationWrittenBeforeTheListenerIsBound) {
  // The default port is held here, or by someone else: either way the bind is refused, so
  // the test never leaves a service running on it.
  std::optional<Listener> hold;
  try {
    hold.emplace(7878);
  } catch (const std::runtime_error&) {
  }
  Ran ran = run_serve();
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: cannot bind 127.0.0.1:7878\n\nCaused by:\n    Address already in use\n");
  EXPECT_THAT(read_file(data() / "config.toml"),
              ::testing::StartsWith("# yarro-wells daemon configuration\n"));
  EXPECT_TRUE(fs::exists(data() / "yarro-wells.db"));
  EXPECT_THAT(read_file(log_file()), HasSubstr("no panel password set"));
}

TEST_F(Serve, RestartFailsInterruptedRoutineRunsAndCatchesUpAMissedOne) {
  const std::uint16_t port = free_port();
  write_listen("127.0.0.1:" + std::to_string(port));
  serve_once(port, SIGINT);
  const fs::path work = temp_.path() / "work";
  fs::create_directories(work);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string spec =
      R"({"name":"nightly","enabled":true,"schedule":{"type":"cron","expr":"0 9 * * *","timezone":"UTC"},)"
      R"("action":{"type":"shell","command":"echo caught up; pwd","cwd":")" + work.string() +
      R"("},"timeout_secs":null,"missed":"run_once","notify":"on_failure","priority":false})";
  {
    Database db(data() / "yarro-wells.db");
    db.exec("INSERT INTO jobs VALUES ('j1', '" + spec + "', 1, 1, " + std::to_string(now - 5 * 60000) + ")");
    for (const char* id : {"r1", "r2"})
      db.exec(std::string("INSERT INTO job_runs VALUES ('") + id +
              "', 'j1', 'schedule', 'running', 10, NULL, NULL, NULL, NULL, NULL)");
  }
  {
    Daemon daemon(data());
    EXPECT_EQ(http_get(port, "/api/health").status, 200);
    Database db(data() / "yarro-wells.db");
    const auto deadline = Clock::now() + 10s;
    while (db.column("SELECT status FROM job_runs WHERE trigger = 'catch_up' AND status != 'running'").empty() &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(kStopLimit), 0);
  }
  Database db(data() / "yarro-wells.db");
  EXPECT_EQ(db.column("SELECT error FROM job_runs WHERE id IN ('r1', 'r2') AND status = 'failed' AND "
                      "finished_at IS NOT NULL"),
            (std::vector<std::string>{"daemon restarted during the run", "daemon restarted during the run"}));
  EXPECT_EQ(db.column("SELECT status || ' ' || exit_code || ' ' || output FROM job_runs WHERE trigger = 'catch_up'"),
            std::vector<std::string>{"succeeded 0 caught up\n" + work.string() + "\n"});
  auto next = db.column("SELECT next_run_at FROM jobs WHERE id = 'j1'");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_GT(std::stoll(next[0]), now);
  const std::string log = read_file(log_file());
  EXPECT_THAT(log, HasSubstr(" WARN yarro_wells::jobs: 2 job run(s) were interrupted by a daemon restart\n"));
  EXPECT_THAT(log, HasSubstr(" INFO yarro_wells::jobs: running a missed job once job=j1\n"));
}

}  // namespace
}  // namespace yw::e2e

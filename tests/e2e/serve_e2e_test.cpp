// `yarro-wells serve` as the sign-in task runs it: standard error on a pipe, a data folder of
// its own, a free loopback port. The test sees only its log, the files in its folder, its
// answers over HTTP and its WebSocket, and its exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "json/value.hpp"
#include "phone_support.hpp"
#include "program.hpp"
#include "service.hpp"
#include "ws_pipe.hpp"

namespace yw::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Fixture for a service run on a data folder inside a fresh temporary folder. Nothing here creates
// data() up front: a test calls write_listen or makes the folder itself, except where the service
// is meant to create it. A Daemon runs beside the test and has to be signalled to stop, while
// run_serve comes back with the exit status and the output of a start that ends by itself.
class Serve : public ::testing::Test {
 protected:
  fs::path data() const { return temp_.path() / "data"; }
  fs::path log_file() const { return data() / "daemon.log"; }
  // Replaces the whole config.toml, so a test with more settings appends them after this call. The
  // file is closed at the end of the statement, before a service can read it.
  void write_listen(std::string_view listen) {
    fs::create_directories(data());
    std::ofstream(data() / "config.toml") << "listen = \"" << listen << "\"\n";
  }
  // The launcher's sockets in the data folder.
  std::vector<fs::path> panel_sockets() const {
    // The iterator throws when data() does not exist, so this is for use once the folder has been
    // made. The order of the entries is unspecified; the callers compare the count or an empty
    // list.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data()))
      if (entry.path().filename().string().starts_with("YarroWellsPanel-")) found.push_back(entry.path());
    return found;
  }
  // Serves until the health probe answers, then stops it with `stop_signal`.
  void serve_once(std::uint16_t port, int stop_signal) {
    // The ASSERT below leaves just this helper, not the calling test, which then goes on to its
    // own checks of the log.
    Daemon daemon(data());
    Reply health = http_get(port, "/api/health");
    EXPECT_EQ(health.status, 200) << "log:\n" << (fs::exists(log_file()) ? read_file(log_file()) : "(none)");
    EXPECT_EQ(health.body, "ok");
    EXPECT_THAT(health.head, HasSubstr("content-type: text/plain; charset=utf-8\r\n"));
    EXPECT_EQ(http_get(port, "/nowhere").status, 200);  // the panel's entry page
    // Taken after the health probe has answered, when the start is complete enough for the socket
    // to be there, and before the signal, since the stop removes it.
    const auto sockets = panel_sockets();
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_TRUE(fs::is_socket(sockets[0]));
    daemon.signal(stop_signal);
    EXPECT_EQ(daemon.wait_exit(kStopLimit), 0);
    EXPECT_EQ(panel_sockets(), std::vector<fs::path>{}) << "the launcher's socket is removed at the stop";
    // The store was checkpointed and closed before the end.
    EXPECT_TRUE(fs::exists(data() / "yarro-wells.db"));
    // SQLite deletes the -wal and -shm files when the last connection closes cleanly, so either
    // one left behind means the process ended with the store still open.
    EXPECT_FALSE(fs::exists(data() / "yarro-wells.db-wal"));
    EXPECT_FALSE(fs::exists(data() / "yarro-wells.db-shm"));
  }
  // Runs `serve` in the foreground of the test, for starts that are expected to fail.
  // YARRO_WELLS_HOME points it at the fixture's folder, so the configuration, store and log it
  // touches are the test's own.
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
  // A text that is not found gives npos, the largest value, so the comparison alone would pass if
  // the stopping line were missing; the check for that line above rules this out.
  EXPECT_LT(log.find("listening on"), log.find("stopping provider processes"));
}

TEST_F(Serve, FindsTheAgentProgramsOnItsPathAndLogsTheirVersions) {
  const std::uint16_t port = free_port();
  write_listen("127.0.0.1:" + std::to_string(port));
  // The two wrappers differ just in FAKE_AGENT_MODE, which makes one fake program answer as either
  // agent. Through exec the fake takes the place of the shell, and "$@" hands it the service's
  // arguments unchanged.
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(data() / "home");
  for (const char* name : {"claude", "codex"}) {
    std::ofstream(bin / name) << "#!/bin/sh\nFAKE_AGENT_MODE=" << name << " exec " << YW_FAKE_AGENT
                              << " \"$@\"\n";
    // A newly written file has no execute permission, and without it the wrapper could not be
    // started from the search path.
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  {
    // The test's bin comes first on the search path, so a real claude or codex in the system
    // folders is not picked instead of the wrappers.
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
  // The programs are looked up and asked for their versions before the service reports that it
  // listens.
  EXPECT_LT(log.find("provider=codex"), log.find("listening on"));
}

// Every provider keeps its entry whether its program is found or not: the catalog's ACP agents
// and a configured one, none of them installed, are logged at the start and listed to the
// panel as not installed, in their order.
TEST_F(Serve, ListsEveryProviderWhetherItsProgramIsFoundOrNot) {
  const std::uint16_t port = free_port();
  write_listen("127.0.0.1:" + std::to_string(port));
  fs::create_directories(data() / "home");
  // Appended, because write_listen would replace the file, and after `listen`, because in TOML a
  // key that follows a table header belongs to that table.
  std::ofstream(data() / "config.toml", std::ios::app)
      << "[[providers.acp]]\nid = \"mine\"\nname = \"My agent\"\ncommand = \"" << (temp_.path() / "no-such-agent").string()
      << "\"\n";
  ASSERT_EQ(set_password(data(), "a long password\n").status, 0);
  // The vectors are compared element by element, so this list fixes the order as well as the set:
  // a provider added to the catalog needs its entry here at the same place, ahead of the
  // configured "mine".
  const std::vector<std::string> ids = {"claude", "codex", "jcode", "gemini", "opencode", "goose", "qwen", "kimi",
                                        "copilot", "cursor", "cline", "auggie", "droid", "mine"};
  // The search path is one folder that is not created, so agents installed on the machine running
  // the test cannot turn an entry into installed=true.
  Daemon daemon(data(), (temp_.path() / "empty-bin").string());
  ASSERT_EQ(http_get(port, "/api/health").status, 200);
  auto ws = connect_ws(port, log_in(port, "a long password"));
  const json::Value listed = ws->call("providers.list", json::Value(obj({})));
  std::vector<std::string> seen;
  if (const json::Value* entries = at(listed, {"result"}); entries && entries->if_array())
    for (const json::Value& entry : *entries->if_array()) {
      seen.push_back(text_at(entry, {"provider"}));
      const json::Value* installed = entry.find("installed");
      EXPECT_TRUE(installed && *installed == json::Value(false)) << json::to_text(entry);
    }
  EXPECT_EQ(seen, ids) << json::to_text(listed);
  ws.reset();
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit(kStopLimit), 0);
  const std::string log = read_file(log_file());
  for (const std::string& id : ids)
    EXPECT_THAT(log, HasSubstr(" INFO yarro_wells: provider provider=" + id + " installed=false version=-\n"));
}

// The status of each agent, the archived too, as agents.list gives them, by id.
std::map<std::string, std::string> agent_statuses(WsPipe& ws) {
  std::map<std::string, std::string> out;
  const json::Value listed = ws.call("agents.list", json::Value(obj({{"include_archived", json::Value(true)}})));
  // An error answer has no result array and leaves the map empty; the caller notices through its
  // check for three agents and its comparison of the whole map.
  if (const json::Value* agents = at(listed, {"result"}); agents && agents->if_array())
    for (const json::Value& agent : *agents->if_array()) out[text_at(agent, {"id"})] = text_at(agent, {"status"});
  return out;
}

// An iPhone paired after the first start must sign what needs the owner's approval; the
// second start keeps that date, so the phone is still asked to. The first run is killed with
// an agent at work and one waiting for an answer: the second closes both, and only them.
TEST_F(Serve, SecondStartKeepsTheKeyDateAndClosesWhatTheFirstLeftRunning) {
  YW_PHONES_NEED_ROOT();
  PhoneNamespace ns;
  ASSERT_TRUE(ns.ok()) << "cannot set up the phone's network namespace";
  const std::uint16_t port = free_port();
  fs::create_directories(data() / "home");
  const fs::path project = temp_.path() / "project";
  fs::create_directories(project);
  const std::string providers = install_fake_agents(temp_.path());
  // The providers' text goes last, so that tables it opens cannot take in the top-level keys
  // written before it.
  std::ofstream(data() / "config.toml") << "listen = \"127.0.0.1:" << port << "\"\nshort_names_model = false\n"
                                        << providers;
  ASSERT_EQ(set_password(data(), "a long password\n").status, 0);
  const std::string search_path = (temp_.path() / "bin").string() + ":/usr/bin:/bin";
  const std::string approval_needed = "update Yarro Wells on this phone to confirm this action";
  // No agent has the id "nope", yet the expected answer is the demand for approval and not a
  // complaint about the agent. The check of the phone therefore comes before the agent is looked
  // up, and asking changes nothing.
  auto full_mode_refusal = [](LinkedPhone& phone) {
    return text_at(phone.call("agents.set_mode", R"({"agent_id":"nope","mode":"full"})"), {"error", "message"});
  };

  // Both outlive the first service: the phone has to come back to the second one with the same
  // pairing, and the ids and statuses are compared with what that one lists.
  std::unique_ptr<LinkedPhone> phone;
  std::map<std::string, std::string> before;
  {
    Daemon daemon(data(), search_path);
    ASSERT_EQ(http_get(port, "/api/health").status, 200);
    const std::string owner = log_in(port, "a long password");
    phone = pair_with_service(ns, port, owner, "full", "ios");
    ASSERT_TRUE(phone) << read_file(log_file());
    EXPECT_EQ(full_mode_refusal(*phone), approval_needed);

    ASSERT_TRUE(model_probes_ran(data())) << read_file(log_file());
    auto ws = connect_ws(port, owner);
    // Starts one agent on a script of its own and waits until the panel is told it has reached
    // `status`. Each call overwrites the same claude.script, so the agents are started one after
    // another. The status doubles as client_request_id, which keeps the three requests distinct as
    // long as no status is used twice.
    auto start_agent = [&](std::string_view script, std::optional<std::string> prompt, std::string_view status) {
      std::ofstream(temp_.path() / "claude.script") << kClaudeOpening << script;
      const json::Value made = ws->call("agents.create", json::Value(obj(
          {{"spec", json::Value(obj({{"provider", json::Value("claude")}, {"cwd", json::Value(project.string())},
                                     {"mode", json::Value("ask")}}))},
           {"prompt", prompt ? json::Value(*prompt) : json::Value(nullptr)},
           {"client_request_id", json::Value(std::string(status))}})));
      const std::string id = text_at(made, {"result", "id"});
      // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
      // An error answer gives an empty id and fails here.
      EXPECT_EQ(id.size(), 36u) << json::to_text(made);
      EXPECT_TRUE(ws->wait_for([&](const json::Value& f) {
        return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "id"}) == id &&
               text_at(f, {"event", "agent", "status"}) == status;
      })) << status << "\n" << ws->dump();
      return id;
    };
    // The script sends part of an answer but no result message, then waits for its input to close,
    // so the turn stays open and the agent is still "running" when the service is killed.
    start_agent(R"(send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"busy"}}}
expect-eof
)", "work", "running");
    // The permission request p1 is left unanswered: the script waits for a reply naming it, and
    // the agent stays at "needs_input" until the kill.
    start_agent(R"(send {"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}}
send {"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}
expect "request_id":"p1"
)", "ask", "needs_input");
    // One that the owner closed before: archived after its turn.
    const std::string done = start_agent(R"(send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":5}
expect-eof
)", "done", "idle");
    // Archiving turns the idle agent "closed", so at the kill the store holds one agent running,
    // one waiting and one already closed.
    const json::Value archived =
        ws->call("agents.archive", json::Value(obj({{"agent_id", json::Value(done)}, {"archived", json::Value(true)}})));
    ASSERT_EQ(text_at(archived, {"kind"}), "response") << json::to_text(archived);
    before = agent_statuses(*ws);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[done], "closed");
    ws.reset();
    // SIGKILL cannot be caught, so none of the service's stop code runs and the store keeps the
    // two agents as they were. The wait that follows asks merely that the process ended, as there
    // is no exit status of its own to compare.
    daemon.signal(SIGKILL);
    ASSERT_TRUE(daemon.wait_exit(kStopLimit));
  }
  // With the first run's log gone, the lines checked at the end can come just from the second
  // start.
  fs::remove(log_file());
  std::this_thread::sleep_for(5ms);  // so a date written again would differ

  Daemon daemon(data(), search_path);
  ASSERT_EQ(http_get(port, "/api/health").status, 200);
  const std::string owner = log_in(port, "a long password");
  // The phone finds the computer again from a fresh link, as it would from the network.
  auto link = reachable_link(ns, port, owner);
  ASSERT_TRUE(link);
  ASSERT_TRUE(phone->reconnect(std::move(*link))) << read_file(log_file());
  EXPECT_EQ(full_mode_refusal(*phone), approval_needed) << "the date the phone was paired after is kept";
  phone.reset();
  auto ws = connect_ws(port, owner);
  std::map<std::string, std::string> closed;
  // The expected map has the same three ids, each "closed". Map equality compares the keys too, so
  // an agent lost or added by the restart fails the test as well.
  for (const auto& [id, status] : before) closed[id] = "closed";
  EXPECT_EQ(agent_statuses(*ws), closed) << "before the kill: " << before.size();
  ws.reset();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(kStopLimit), 0);
  const std::string log = read_file(log_file());
  // Three agents are stored, but the archived one was closed before the kill, so the count is 3 -
  // 1 = 2.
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
  // Keeps its port bound until the test ends, which makes the second case fail at the bind. The
  // first case fails earlier, while the address is parsed: a host name is not accepted where an IP
  // address is expected.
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

// A second `serve` on the folder of a running one, started as the sign-in task starts it (its
// standard error no terminal), says why on its standard error and leaves the log alone.
TEST_F(Serve, ASecondServeIsRefusedOnItsOwnStandardErrorNotInTheLog) {
  const std::uint16_t port = free_port();
  write_listen("127.0.0.1:" + std::to_string(port));
  Daemon running(data());
  ASSERT_EQ(http_get(port, "/api/health").status, 200);
  // Read after the health probe has answered, so that the running service's start-up lines are
  // already in it.
  const std::string before = read_file(log_file());
  Ran refused = run_serve();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: another Yarro Wells is running on the data folder " + data().string() + "\n");
  const std::string after = read_file(log_file());
  // A prefix and not equality, since the running service may add lines of its own in the meantime;
  // a log rolled or truncated by the second process would lose the prefix.
  EXPECT_THAT(after, ::testing::StartsWith(before)) << "the running service's log was rolled";
  EXPECT_THAT(after, Not(HasSubstr("another Yarro Wells")));
  running.signal(SIGINT);
  EXPECT_EQ(running.wait_exit(kStopLimit), 0);
}

TEST_F(Serve, FreshFolderGetsItsConfigurationWrittenBeforeTheListenerIsBound) {
  // The default port is held here, or by someone else: either way the bind is refused, so
  // the test never leaves a service running on it.
  std::optional<Listener> hold;
  try {
    hold.emplace(7878);
  } catch (const std::runtime_error&) {
  }
  // The data folder does not exist yet; this run has to create it along with its contents.
  Ran ran = run_serve();
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: cannot bind 127.0.0.1:7878\n\nCaused by:\n    Address already in use\n");
  EXPECT_THAT(read_file(data() / "config.toml"),
              ::testing::StartsWith("# yarro-wells daemon configuration\n"));
  // The bind fails, yet the store exists and the password warning is logged: both steps come
  // before the listener.
  EXPECT_TRUE(fs::exists(data() / "yarro-wells.db"));
  EXPECT_THAT(read_file(log_file()), HasSubstr("no panel password set"));
}

// Milliseconds since the epoch, the unit of a "once" schedule's `at`. The system clock is used
// because the service, a separate process, compares the same time; the waiting loops use the
// steady clock, which does not jump.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The runs of routine `job` as jobs.runs gives them.
std::vector<json::Value> runs_of(WsPipe& ws, const std::string& job) {
  // An error answer becomes an empty list, so the callers' checks on the number of runs fail with
  // a message instead of reading a missing run.
  const json::Value answer = ws.call("jobs.runs", json::Value(obj({{"job_id", json::Value(job)}})));
  const json::Value* runs = at(answer, {"result"});
  return runs && runs->if_array() ? *runs->if_array() : std::vector<json::Value>{};
}

// The service killed while two routines run, and down when a third falls due: the next start
// fails the interrupted runs and runs the missed one once, with nothing more scheduled for it.
TEST_F(Serve, RestartFailsInterruptedRoutineRunsAndCatchesUpAMissedOne) {
  const std::uint16_t port = free_port();
  write_listen("127.0.0.1:" + std::to_string(port));
  fs::create_directories(data() / "home");
  ASSERT_EQ(set_password(data(), "a long password\n").status, 0);
  const fs::path work = temp_.path() / "work";
  fs::create_directories(work);
  // The interrupted runs' commands wait while this file exists; the test takes it away at its
  // end, so they end too.
  struct Hold {
    fs::path file;
    // Runs on an early return from a failed ASSERT too. The waiting shells look for the file every
    // 0.1 s and finish soon after it is gone.
    ~Hold() { fs::remove(file); }
  } hold{temp_.path() / "hold"};
  // The file has to exist before the first routine starts; otherwise its loop would end at once
  // and the run would succeed before the kill.
  std::ofstream(hold.file) << "";
  auto routine = [&](const std::string& name, const std::string& schedule, const std::string& command) {
    // The name, command and folder are pasted into the JSON as they are, so they must hold no
    // double quote or backslash. `schedule` is itself JSON. The id is null because the routine is
    // new; jobs.save answers with the id it was given.
    return *json::parse(R"({"id":null,"spec":{"name":")" + name + R"(","enabled":true,"schedule":)" + schedule +
                        R"(,"action":{"type":"shell","command":")" + command + R"(","cwd":")" + work.string() +
                        R"("},"timeout_secs":null,"missed":"run_once","notify":"on_failure","priority":false}})");
  };
  std::vector<std::string> held;
  std::string missed;
  std::int64_t due = 0;
  {
    Daemon daemon(data());
    ASSERT_EQ(http_get(port, "/api/health").status, 200);
    auto ws = connect_ws(port, log_in(port, "a long password"));
    for (const std::string name : {"first", "second"}) {
      const json::Value saved = ws->call(
          "jobs.save", routine(name, R"({"type":"manual"})",
                               "touch started-" + name + "; while [ -e " + hold.file.string() + " ]; do sleep 0.1; done"));
      held.push_back(text_at(saved, {"result", "id"}));
      ASSERT_FALSE(held.back().empty()) << json::to_text(saved);
      const json::Value started = ws->call("jobs.run_now", json::Value(obj({{"id", json::Value(held.back())}})));
      ASSERT_EQ(text_at(started, {"result", "status"}), "running") << json::to_text(started);
    }
    // The answer "running" does not prove that the shell has reached its command; the files made
    // by `touch` do. They appear in `work`, the routines' cwd.
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
      if (fs::exists(work / "started-first") && fs::exists(work / "started-second")) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(work / "started-first") && fs::exists(work / "started-second")) << "both commands run";
    // Leaves 15 s to save the routine and kill the service. Had the service lived past `due`, it
    // could have run the routine on time and there would be nothing to catch up, which the last
    // check of this block excludes.
    due = wall_ms() + 15'000;
    const json::Value saved =
        ws->call("jobs.save", routine("nightly", R"({"type":"once","at":)" + std::to_string(due) + "}", "echo caught up; pwd"));
    missed = text_at(saved, {"result", "id"});
    ASSERT_FALSE(missed.empty()) << json::to_text(saved);
    daemon.signal(SIGKILL);
    ASSERT_TRUE(daemon.wait_exit(kStopLimit));
    ASSERT_LT(wall_ms(), due) << "the service ended before the routine fell due";
  }
  // A run counts as missed once its time is more than a minute and a half gone.
  while (wall_ms() < due + 95'000) std::this_thread::sleep_for(200ms);

  Daemon daemon(data());
  ASSERT_EQ(http_get(port, "/api/health").status, 200);
  auto ws = connect_ws(port, log_in(port, "a long password"));
  std::vector<json::Value> caught;
  // The catch-up may start a little after the health probe answers, so an empty list and a
  // "running" status both mean asking again, for up to 30 s.
  for (const auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    caught = runs_of(*ws, missed);
    if (!caught.empty() && text_at(caught[0], {"status"}) != "running") break;
  }
  ASSERT_EQ(caught.size(), 1u) << ws->dump();
  EXPECT_EQ(text_at(caught[0], {"trigger"}), "catch_up");
  EXPECT_EQ(text_at(caught[0], {"status"}), "succeeded");
  EXPECT_EQ(json::to_text(*at(caught[0], {"exit_code"})), "0");
  // The second line is the output of `pwd`, which shows that the caught-up run used the routine's
  // own folder.
  EXPECT_EQ(text_at(caught[0], {"output"}), "caught up\n" + work.string() + "\n");
  for (const std::string& job : held) {
    const auto runs = runs_of(*ws, job);
    // Still a single run each: the interrupted one is marked failed and not repeated. Their
    // "missed":"run_once" does not apply, as a manual schedule has no due time to miss.
    ASSERT_EQ(runs.size(), 1u) << job;
    EXPECT_EQ(text_at(runs[0], {"status"}), "failed");
    EXPECT_EQ(text_at(runs[0], {"error"}), "daemon restarted during the run");
    // The first service was killed before it could record an end, so the time has to be filled in
    // by the second start.
    EXPECT_TRUE(at(runs[0], {"finished_at"}) && at(runs[0], {"finished_at"})->if_i64()) << json::to_text(runs[0]);
  }
  const json::Value listed = ws->call("jobs.list", json::Value(json::Object{}));
  bool found = false;
  // The conditional yields a copy of the list, which the loop keeps alive while it runs. An error
  // answer gives an empty one, and `found` then fails the test.
  for (const json::Value& job : at(listed, {"result"}) && at(listed, {"result"})->if_array()
                                    ? *at(listed, {"result"})->if_array() : std::vector<json::Value>{})
    if (text_at(job, {"id"}) == missed) {
      found = true;
      // A "once" schedule is used up by its catch-up run, so no further time may be set.
      EXPECT_TRUE(at(job, {"next_run_at"}) && at(job, {"next_run_at"})->is_null()) << json::to_text(job);
    }
  EXPECT_TRUE(found) << json::to_text(listed);
  ws.reset();
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit(kStopLimit), 0);
  const std::string log = read_file(log_file());
  // Counts the two held runs; "nightly" had no run when the service was killed, so it appears as
  // missed and not as interrupted.
  EXPECT_THAT(log, HasSubstr(" WARN yarro_wells::jobs: 2 job run(s) were interrupted by a daemon restart\n"));
  EXPECT_THAT(log, HasSubstr(" INFO yarro_wells::jobs: running a missed job once job=" + missed + "\n"));
}

}  // namespace
}  // namespace yw::e2e

/*
 * Drives the updater end to end against a real HTTP server, a small Python script that signs and
 * serves release manifests from a folder. The fixture starts that server, opens a store and builds
 * updaters around them; a test then puts an installer on the site, publishes a release, runs one
 * check and compares the status, the request log, the stored settings and the admission gate. The
 * updaters' coroutines advance only while a test runs the fixture's `io`, so timers such as the
 * watch after a restart stand still between those calls. By default a fake start records the
 * installer's path, and two tests run the real start with shell scripts. The last groups exercise
 * file names, notes, the release history and the stop without an installer run.
 */
#include "daemon/update/updater.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/test_child.hpp"
#include "core/test_log.hpp"
#include "daemon/test_support.hpp"
#include "daemon/update/history.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFakes = YW_FAKES;
// Handed both to the script's `key` command and to its `publish` command, so the key an updater is
// given matches the signatures on the site.
const std::string kSeed(64, '7');

// A file that is missing gives an empty string and no failure. The polling loops below count on
// this, as they call it before the installer has written anything.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a following command or request reads it.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Asks the script for the public key that belongs to `kSeed`. The trailing newline it prints is
// stripped, since the result is used as `update_key` as it stands.
std::string release_key() {
  std::string out;
  FILE* pipe = ::popen(("python3 " + kFakes + "/update_server.py key " + kSeed).c_str(), "r");
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An update server on loopback serving `site`, a store, and an updater pointed at both.
struct UpdaterTest : ::testing::Test {
  // Members are destroyed in reverse order: the updaters in `made_` go first, then the pool, `io`,
  // the store and the server, and the folder holding the database and the site goes last. Keep
  // `dir` first and `made_` last.
  yw::testing::TempDir dir;
  fs::path site = dir / "site";
  std::unique_ptr<yw::testing::Child> server;
  std::string base;
  store::Store store = *store::Store::open(dir / "store.db");
  // No thread runs this in the background. A test has to run it, through `check`, `run_within` or
  // `run_for`, for anything asynchronous to move on.
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{2};
  agents::AdmissionGate admission;
  std::vector<fs::path> started;  // installers the fake start was asked to run
  std::vector<std::shared_ptr<Updater>> made_;

  void SetUp() override {
    fs::create_directories(site);
    // The server's first line of output is its port. Reading it waits until the server has got
    // that far, and `publish` needs the resulting `base` for the addresses in the manifest.
    server = std::make_unique<yw::testing::Child>(std::vector<std::string>{"python3", kFakes + "/update_server.py", "serve", site.string()});
    base = "http://127.0.0.1:" + server->read_line();
  }

  // Each updater made is stopped at the end, as the service's stop does.
  void TearDown() override {
    // Done here and not in a destructor because the stop is a coroutine: it needs `io` and the
    // pool alive and running to finish.
    for (auto& made : made_) ASSERT_TRUE(yw::testing::run_within(io, 30s, made->stop()));
  }

  void installer(const std::string& name, const std::string& bytes) { write_file(site / name, bytes); }

  // Writes a signed manifest for `version` into the site. `extra` goes to the shell unquoted, so a
  // caller quotes its own values, as in `--notes '...'`. An empty `file` leaves out `--installer`,
  // which makes a release with no installer for this machine. The `ASSERT_EQ` leaves only this
  // function when it fails; the calling test goes on.
  void publish(const std::string& version, const std::string& extra = "", const std::string& file = "setup.run") {
    std::string command = "python3 " + kFakes + "/update_server.py publish " + site.string() + " " + kSeed + " " +
                          version + " --base " + base + "/ " + extra;
    if (!file.empty()) command += " --installer " + (site / file).string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Builds an updater on the fixture's store, gate and executors and keeps a second owner in
  // `made_` for the stop at the end. The gate passed in shares its state with `admission`, which
  // is how a test sees from outside whether an installation holds it closed. Several updaters may
  // be made in one test; they then share the stored attempt, the history and the download folder.
  std::shared_ptr<Updater> make(std::string current = "1.0.0", InstallerStart start = {}, Timings timings = {},
                                bool automatic = false) {
    if (!start)
      start = [this](const fs::path& path) -> Result<void> {
        // The start is run on the `blocking` pool, so this may happen on another thread. Tests
        // read `started` only after the check that caused it has returned.
        started.push_back(path);
        return {};
      };
    return made_.emplace_back(Updater::create(UpdaterOptions{.update_url = base + "/latest.json",
                                          .update_key = release_key(),
                                          .auto_update = automatic,
                                          .data_dir = dir.path(),
                                          .store = store,
                                          .hub = Hub(),
                                          .admission = admission,
                                          .executor = std::make_shared<const boost::asio::any_io_executor>(io.get_executor()),
                                          .blocking = std::make_shared<const boost::asio::any_io_executor>(blocking.get_executor()),
                                          .current = std::move(current),
                                          .timings = timings,
                                          .start_installer = std::move(start)}));
  }

  // Runs `io` until one check is done, for up to 60 seconds. `check_now` puts failures into the
  // status, so tests look at `status` and `message` and not at an error. With `wait` false, a
  // check already running would give back the current status instead.
  protocol::UpdateInfo check(Updater& updater, bool install) {
    return *daemon::testing::run_within(io, 60s, updater.check_now(install, false));
  }

  std::string requests() { return read_file(site / "_requests.log"); }
};

TEST_F(UpdaterTest, ALookFindsTheReleaseAvailableAndDownloadsNothing) {
  installer("setup.run", "#!/bin/sh\n");
  // The carriage return and newlines reach the script as real characters inside the shell's single
  // quotes. The empty line and the padding around "iki" must be gone from the notes, which leaves
  // two entries.
  publish("1.0.1", "--notes 'Bir\r\n\n  iki  \n' --notes-en 'One'");
  auto updater = make();
  auto info = check(*updater, false);
  EXPECT_EQ(info.status, "available") << info.message.value_or("");
  EXPECT_EQ(info.latest, "1.0.1");
  EXPECT_EQ(info.size, 10u);
  EXPECT_EQ(info.notes, (std::vector<std::string>{"Bir", "iki"}));
  EXPECT_EQ(info.notes_en, (std::vector<std::string>{"One"}));
  EXPECT_TRUE(info.checked_at.has_value());
  // The exact log shows both the order, manifest before signature, and that no third request
  // fetched the installer.
  EXPECT_EQ(requests(), "GET /latest.json\nGET /latest.json.sig\n");
  EXPECT_FALSE(fs::exists(dir / "updates"));
}

TEST_F(UpdaterTest, EachFaultOfACheckEndsInItsMessage) {
  struct Case {
    std::string name;
    std::function<void(UpdaterTest&)> prepare;
    bool install;
    std::string status, message;
  };
  // Ten bytes, on which the size cases rest: a manifest saying 12 ends in "download size 10 !=
  // 12", and one saying 9 is stopped as soon as the body exceeds it.
  const std::string body = "0123456789";
  const Case cases[] = {
      {"manifest of exactly 1 MiB", [](UpdaterTest& t) { t.publish("1.0.1", "--pad-to 1048576"); }, false, "available", ""},
      {"manifest one byte over", [](UpdaterTest& t) { t.publish("1.0.1", "--pad-to 1048577"); }, false, "error",
       "release metadata too large"},
      {"no signature file",
       [](UpdaterTest& t) {
         t.publish("1.0.1");
         fs::remove(t.site / "latest.json.sig");
       },
       false, "error", "HTTP status 404"},
      {"signature of another key",
       [](UpdaterTest& t) {
         t.publish("1.0.1");
         // One space added after signing leaves the JSON with the same meaning but changes the
         // signed bytes, so the check must fail on the signature and not on parsing.
         write_file(t.site / "latest.json", read_file(t.site / "latest.json") + " ");
       },
       false, "error", "release manifest rejected: signature does not verify"},
      {"the running version", [](UpdaterTest& t) { t.publish("1.0.0"); }, true, "up_to_date", ""},
      {"no installer for this machine", [](UpdaterTest& t) { t.publish("1.0.1", "", ""); }, true, "up_to_date",
       "no installer for this platform"},
      {"a wrong digest", [](UpdaterTest& t) { t.publish("1.0.1", "--sha256 " + std::string(64, 'a')); }, true, "error",
       "download checksum does not match"},
      {"a body shorter than the size", [](UpdaterTest& t) { t.publish("1.0.1", "--size 12"); }, true, "error",
       "download size 10 != 12"},
      {"a body longer than the size", [](UpdaterTest& t) { t.publish("1.0.1", "--size 9"); }, true, "error",
       "download larger than 9 bytes"},
      {"size zero", [](UpdaterTest& t) { t.publish("1.0.1", "--size 0"); }, true, "error", "implausible installer size 0"},
      {"size over 200 MiB", [](UpdaterTest& t) { t.publish("1.0.1", "--size 209715201"); }, true, "error",
       "implausible installer size 209715201"},
      {"an expired manifest", [](UpdaterTest& t) { t.publish("1.0.1", "--expires 1000"); }, true, "error",
       "no fresh release information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty site and no release history. Without the reset of the
    // history, the 1.0.1 recorded by the first case would make the later offer of 1.0.0 fail as
    // older than the highest version seen, where "up_to_date" is expected.
    for (const auto& entry : fs::directory_iterator(site)) fs::remove(entry.path());
    (void)store.delete_setting(kHistoryKey);
    installer("setup.run", body);
    c.prepare(*this);
    auto info = check(*make(), c.install);
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.message.value_or(""), c.message);
    // Holds for the cases that ask for an install too: a release that is current, unusable or
    // fails verification never reaches the start.
    EXPECT_TRUE(started.empty());
    if (c.status == "error") {
      EXPECT_FALSE(info.stage.has_value());
    }
  }
  // Nothing half-downloaded is left behind, and admission stayed open.
  if (fs::exists(dir / "updates")) {
    EXPECT_TRUE(fs::is_empty(dir / "updates"));
  }
  // A shared hold can be had only while no installation keeps the gate closed. The hold taken here
  // is a temporary and is released at once.
  EXPECT_TRUE(admission.try_shared().has_value());
}

TEST_F(UpdaterTest, AnInstallClosesAdmissionRecordsTheAttemptAndTheWatchReopensIt) {
  installer("setup.run", "#!/bin/sh\nexit 0\n");
  publish("1.0.1");
  Timings quick;
  // Long enough for the second check below to find admission still held, and short enough to
  // expire within the 3 seconds that `io` is run afterwards.
  quick.restart_watch = 1500ms;
  auto updater = make("1.0.0", {}, quick);
  auto info = check(*updater, true);
  EXPECT_EQ(info.status, "installing") << info.message.value_or("");
  EXPECT_EQ(info.stage, "restarting");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], dir / "updates" / "1.0.1-setup.run");
  EXPECT_EQ(read_file(started[0]), "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(admission.try_shared().has_value()) << "routines are refused while the installer runs";
  // The attempt stays in the store while the installer runs, because the process that reads it
  // next is normally the newly installed version, in `settle_last_attempt`.
  auto attempt = store.get_setting(kAttemptKey);
  ASSERT_TRUE(attempt && *attempt);
  EXPECT_TRUE((*attempt)->starts_with(R"({"from":"1.0.0","to":"1.0.1","at":)")) << **attempt;
  // While admission is held, a check asks nobody.
  auto before = requests();
  EXPECT_EQ(check(*updater, true).stage, "restarting");
  EXPECT_EQ(requests(), before);

  // The installer did not replace this process: the watch reopens admission.
  io.restart();
  io.run_for(3s);
  info = updater->status_snapshot();
  EXPECT_EQ(info.status, "error");
  EXPECT_EQ(info.message, "the new version did not take over");
  EXPECT_TRUE(admission.try_shared().has_value());
  // The watch has already reported the failure, so the record must go; left behind, it would be
  // reported again at the next start.
  EXPECT_FALSE(*store.get_setting(kAttemptKey));

  // A second run finds the verified file and does not download it again.
  auto again = make();
  EXPECT_EQ(check(*again, true).stage, "restarting");
  const std::string log = requests();
  // Every logged request begins with "GET" and the paths hold no capital G, so the count is the
  // number of requests: manifest, signature and installer for the first run, manifest and
  // signature for `again`. A repeated download would make it six.
  EXPECT_EQ(std::count(log.begin(), log.end(), 'G'), 5) << log;
}

TEST_F(UpdaterTest, AnInstallWaitsWhileAnAgentWorksAndGoesOnOnceAllRest) {
  installer("setup.run", "#!/bin/sh\nexit 0\n");
  publish("1.0.1");
  auto updater = make();
  using S = protocol::AgentStatus;
  // The idle status has to come last: it lets the installation through, and from then on admission
  // is held and a check returns before it looks for work.
  for (S status : {S::kStarting, S::kRunning, S::kNeedsInput, S::kIdle}) {
    SCOPED_TRACE(static_cast<int>(status));
    const bool busy = status == S::kStarting || status == S::kRunning || status == S::kNeedsInput;
    protocol::AgentSummary agent{.id = "agent-1", .title = "t", .cwd = dir.path().string(), .status = status};
    ASSERT_TRUE(store.insert_agent(agent, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(*work_holder(store), busy ? std::optional<std::string>("agent agent-1 \"t\"") : std::nullopt);
    auto info = check(*updater, true);
    // Removed before the expectations, so the next round can insert the same id and is held back
    // by its own agent alone.
    ASSERT_TRUE(store.delete_agent("agent-1"));
    if (!busy) {
      EXPECT_EQ(info.stage, "restarting") << info.message.value_or("");
      EXPECT_EQ(started.size(), 1u);
      break;
    }
    EXPECT_EQ(info.status, "waiting");
    EXPECT_EQ(info.message, kWaitingMessage);
    EXPECT_EQ(info.stage, std::nullopt);
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(admission.try_shared().has_value()) << "admission stays open while it waits";
    EXPECT_FALSE(*store.get_setting(kAttemptKey));
  }
}

TEST_F(UpdaterTest, AnInstallerThatCannotStartReopensAdmissionAndForgetsTheAttempt) {
  installer("setup.run", "not a program");
  publish("1.0.1");
  // The start fails after admission was closed and the attempt recorded, so both have to be undone
  // in the same check; no watch is there to do it later.
  auto updater = make("1.0.0", [](const fs::path&) -> Result<void> { return fail("Exec format error"); });
  auto info = check(*updater, true);
  EXPECT_EQ(info.status, "error");
  EXPECT_EQ(info.message, "cannot start the installer: Exec format error");
  EXPECT_TRUE(admission.try_shared().has_value());
  EXPECT_FALSE(*store.get_setting(kAttemptKey));
}

TEST_F(UpdaterTest, TheRealInstallerStartRunsItInASessionOfItsOwnWithItsArguments) {
  const fs::path out = dir / "installer.out";
  // The script writes its process id, its session id and its arguments. Field 6 of
  // `/proc/<pid>/stat` is the session, and `$$` inside `$(...)` is still the script's own id, not
  // the subshell's.
  installer("setup.run", "#!/bin/sh\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat) $*\" > " +
                             out.string() + "\n");
  publish("1.0.1");
  auto updater = make("1.0.0", [](const fs::path& path) { return start_installer(path); });
  EXPECT_EQ(check(*updater, true).stage, "restarting");
  // The start does not wait for the installer, so the result is polled for up to 5 seconds. It
  // waits for content, not for the file, because the shell creates the file before `echo` fills
  // it.
  for (int i = 0; i < 100 && read_file(out).empty(); ++i) std::this_thread::sleep_for(50ms);
  std::istringstream seen(read_file(out));
  long pid = 0, sid = 0;
  std::string args;
  seen >> pid >> sid;
  std::getline(seen, args);
  EXPECT_EQ(pid, sid) << "the installer leads a session of its own";
  // Equal ids alone would also hold if the script had somehow become this process's session, so it
  // is compared with the test's own session too.
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  EXPECT_EQ(args, " /S /autostart");
}

// Under a systemd unit the installer is handed to `systemd-run --user`; a fake one on PATH
// records what it was given and runs the command, or refuses, which leaves the session start.
TEST_F(UpdaterTest, UnderSystemdTheInstallerGetsAUnitOfItsOwnElseASession) {
  const fs::path bin = dir / "bin", out = dir / "installer.out", given = dir / "systemd-run.args";
  fs::create_directories(bin);
  // `BY` is set only by the fake `systemd-run`, so the first word tells which way the installer
  // was started; without it the script prints "service".
  installer("setup.run", "#!/bin/sh\necho \"${BY:-service} $$ $(cut -d' ' -f6 /proc/$$/stat) $*\" > " + out.string() + "\n");
  const fs::path setup = site / "setup.run";
  // `start_installer` is called directly on this file, and a file made by `write_file` has no
  // execute permission.
  fs::permissions(setup, fs::perms::owner_all);
  // Sets a variable for the length of the test and puts the old value back at the end, or removes
  // the variable if there was none, so later tests in this process see their usual environment.
  struct Env {
    std::string name, old;
    bool had;
    Env(std::string n, const std::string& value) : name(std::move(n)) {
      const char* v = std::getenv(name.c_str());
      had = v != nullptr;
      // Copied before `setenv`, which may invalidate the pointer `getenv` returned.
      if (had) old = v;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Env() { had ? ::setenv(name.c_str(), old.c_str(), 1) : ::unsetenv(name.c_str()); }
  };
  // systemd sets this variable for the processes of a unit, so the test process looks as if it
  // were running as a service.
  const Env unit("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  // The fake's folder comes first so that it is found before a real `systemd-run`; the system
  // folders stay for `cut`, `setsid` and the shell.
  const Env path("PATH", bin.string() + ":/usr/bin:/bin");
  // A transient unit is started by the user's manager and does not inherit this process's
  // environment, so the variable must be passed on explicitly; the `--setenv` expectation below
  // checks that.
  const Env home("YARRO_WELLS_HOME", dir.path().string());
  struct Case {
    std::string name;
    bool by_systemd;
  };
  for (const Case& c : {Case{"systemd-run starts it", true}, Case{"systemd-run refuses", false}}) {
    SCOPED_TRACE(c.name);
    // Output left by the first case would end the second case's wait at once and be taken for its
    // result.
    fs::remove(out);
    fs::remove(given);
    // The fake records its arguments one to a line in both cases, then either refuses with status
    // 1 or drops everything up to `--` and runs the rest in the background in a new session. The
    // background run lets it return at once, as the start waits for its status.
    write_file(bin / "systemd-run", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + given.string() + "\n" +
                                        (!c.by_systemd ? "exit 1\n" : "while [ \"$1\" != -- ]; do shift; done; shift\nBY=systemd-run setsid \"$@\" &\n"));
    fs::permissions(bin / "systemd-run", fs::perms::owner_all);
    ASSERT_TRUE(start_installer(setup).has_value());
    for (int i = 0; i < 200 && read_file(out).empty(); ++i) std::this_thread::sleep_for(50ms);
    std::istringstream seen(read_file(out));
    long pid = 0, sid = 0;
    std::string by, args;
    seen >> by >> pid >> sid;
    std::getline(seen, args);
    EXPECT_EQ(by, c.by_systemd ? "systemd-run" : "service");
    EXPECT_EQ(args, " /S /autostart");
    EXPECT_EQ(pid, sid) << "the installer leads a session of its own";
    const std::string asked = read_file(given);
    // The unit's name ends in a part that is not fixed here, so the start and the end of the
    // argument list are checked separately. The list is checked in the refusing case too, which
    // shows that systemd was asked before the session start was used.
    EXPECT_TRUE(asked.starts_with("--user\n--collect\n--quiet\n--property=Type=exec\n--unit=yarro-wells-update-")) << asked;
    EXPECT_NE(asked.find("\n--setenv=YARRO_WELLS_HOME=" + dir.path().string() + "\n--\n" + setup.string() +
                         "\n/S\n/autostart\n"),
              std::string::npos)
        << asked;
  }
}

TEST_F(UpdaterTest, TheNextStartSettlesTheAttempt) {
  const std::int64_t now = store::now_ms();
  struct Case {
    std::string name, current, attempt, status, message, result;
  };
  // Builds the record an installation leaves, with `at` in milliseconds. 600'000 is ten minutes,
  // still recent enough to settle; 7'200'000 is two hours, which is too old and leaves the status
  // "idle".
  const auto attempt = [](std::int64_t at) { return R"({"from":"1.0.0","to":"1.0.1","at":)" + std::to_string(at) + "}"; };
  const Case cases[] = {
      {"the new version runs", "1.0.1", attempt(now - 600'000), "up_to_date", "", "updated"},
      {"the old version runs again", "1.0.0", attempt(now - 600'000), "error", "1.0.1 did not start; 1.0.0 is running again",
       "rolled_back"},
      {"an attempt in the future is recent", "1.0.1", attempt(now + 600'000), "up_to_date", "", "updated"},
      {"two hours old", "1.0.1", attempt(now - 7'200'000), "idle", "", ""},
      {"another version altogether", "1.0.2", attempt(now), "idle", "", ""},
      {"not JSON", "1.0.1", "{", "idle", "", ""},
      {"other members beside", "1.0.1", R"({"x":1,"from":"1.0.0","to":"1.0.1","at":)" + std::to_string(now) + "}",
       "up_to_date", "", "updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.set_setting(kAttemptKey, c.attempt));
    auto updater = make(c.current);
    updater->settle_last_attempt();
    auto info = updater->status_snapshot();
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.message.value_or(""), c.message);
    EXPECT_EQ(info.last ? info.last->result : "", c.result);
    if (info.last) {
      EXPECT_EQ(info.latest, "1.0.1");
    }
    // Expected in every case, including the records that are too old, name another version or are
    // not JSON: they change nothing in the status but are removed all the same.
    EXPECT_FALSE(*store.get_setting(kAttemptKey)) << "settled once";
  }
}

// Each place that forgets the attempt says so when the store refuses: the record left behind
// reports the attempt again at the next start.
TEST_F(UpdaterTest, AnAttemptTheStoreCannotForgetIsLogged) {
  // The trigger refuses deletion of this one key and leaves other settings alone. Its text, "disk
  // full", comes back as the last part of each logged line.
  store::testing::sql(store, "CREATE TRIGGER refuse BEFORE DELETE ON settings WHEN old.key = 'update_attempt' "
                             "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  yw::testing::CapturedLog log;
  // The three places share one sentence and differ only in `which`, so the lines can be told apart
  // although they all collect in the same log.
  auto logged = [&](std::string_view which) {
    return log.has(" ERROR yarro_wells::update: cannot forget the update attempt " + std::string(which) +
                   "; the next start reports it again: cannot delete setting update_attempt: disk full");
  };
  const std::string attempt = R"({"from":"1.0.0","to":"1.0.1","at":)" + std::to_string(store::now_ms()) + "}";
  ASSERT_TRUE(store.set_setting(kAttemptKey, attempt));
  auto settled = make("1.0.1");
  settled->settle_last_attempt();
  EXPECT_EQ(settled->status_snapshot().status, "up_to_date");
  EXPECT_TRUE(logged("once settled")) << log.text();

  installer("setup.run", "#!/bin/sh\nexit 0\n");
  publish("1.0.1");
  auto unstarted = make("1.0.0", [](const fs::path&) -> Result<void> { return fail("Exec format error"); });
  EXPECT_EQ(check(*unstarted, true).status, "error");
  EXPECT_TRUE(logged("whose installer did not start")) << log.text();

  Timings quick;
  // The installer start succeeds here, so only the expiry of this short watch leads to the third
  // attempt at deletion. `wait_until` keeps `io` running meanwhile, without which the watch would
  // not advance.
  quick.restart_watch = 100ms;
  auto watched = make("1.0.0", {}, quick);
  EXPECT_EQ(check(*watched, true).stage, "restarting");
  EXPECT_TRUE(yw::testing::run_within(io, 30s, yw::testing::wait_until([&] { return logged("that did not take over"); }, 30s))
                  .value_or(false))
      << log.text();
  EXPECT_EQ(watched->status_snapshot().message, "the new version did not take over");
}

TEST_F(UpdaterTest, WithoutAnAddressNothingIsChecked) {
  // Made without `make`, which always passes an address. An address of blanks counts as empty: the
  // updater is not automatic although `auto_update` is set, while the status still reports
  // `enabled` as true.
  auto updater = Updater::create(UpdaterOptions{
      .update_url = "  ", .update_key = "", .auto_update = true, .data_dir = dir.path(), .store = store, .hub = Hub(), .admission = admission,
      .executor = std::make_shared<const boost::asio::any_io_executor>(io.get_executor()),
      .blocking = std::make_shared<const boost::asio::any_io_executor>(blocking.get_executor())});
  EXPECT_FALSE(updater->automatic());
  auto info = check(*updater, true);
  EXPECT_EQ(info.status, "manual");
  EXPECT_EQ(info.message, kManualMessage);
  EXPECT_TRUE(info.enabled);
  EXPECT_EQ(updater->request_install({}).requested, false);
}

TEST(UpdateParts, FileNamesNotesAndHistory) {
  struct Name {
    std::string version, url, want;
  };
  // The query and fragment are cut and characters outside the permitted set are dropped, not
  // replaced: "a b$(id).run?t=1#f" becomes "abid.run". Percent escapes are not decoded, so
  // "%2e%2e" turns into "2e2e" and not "..". With every slash gone, the name cannot lead out of
  // the download folder.
  for (const auto& c : std::vector<Name>{{"1.2.0", "https://x/d/setup.exe", "1.2.0-setup.exe"},
                                         {"1.2.0", "https://x/d/", "1.2.0-installer"},
                                         {"1.2.0", "https://x/d/..", "1.2.0-installer"},
                                         {"../../../etc/x", "https://x/a b$(id).run?t=1#f", "......etcx-abid.run"},
                                         {"1.0.1/../../x", "https://x/%2e%2e", "1.0.1....x-2e2e"}})
    EXPECT_EQ(installer_file_name(c.version, c.url), c.want) << c.url;
  EXPECT_EQ(note_lines("a\r\n\n  b  \n\n"), (std::vector<std::string>{"a", "b"}));
  // A line holding only a no-break space counts as empty, so trimming goes beyond ASCII blanks; a
  // lone carriage return at the end is trimmed as well.
  EXPECT_EQ(note_lines("  a \r\n\r\n\tb\n \u00a0\nc\r"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(note_lines("").empty());

  protocol::ReleaseHistory h{.highest = std::nullopt, .since = 0};
  // Thirty days are 30 × 86'400'000 = 2'592'000'000 ms, and the warning starts exactly there. Days
  // are rounded down: 3'965'760'000 ms is 45.9 days and reads 45. A `since` later than now, as
  // after the clock was set back, gives no warning.
  EXPECT_EQ(stale_warning(h, 2'591'999'999), std::nullopt);
  EXPECT_EQ(stale_warning(h, 2'592'000'000), "no new release seen for 30 days");
  EXPECT_EQ(stale_warning(h, 3'965'760'000), "no new release seen for 45 days");
  EXPECT_EQ(stale_warning(protocol::ReleaseHistory{.highest = {}, .since = 10}, 5), std::nullopt);
}

TEST(UpdateParts, TheHistoryOnlyRises) {
  yw::testing::TempDir dir;
  auto store = *store::Store::open(dir / "s.db");
  auto h = load_history(store, 1000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->since, 1000);
  // Loading from an empty store also writes the record, so the time without a new release is
  // counted from the first load and not from each start.
  EXPECT_EQ(*store.get_setting(kHistoryKey), R"({"highest":null,"since":1000})");
  // Offers a version to the history at time `now`, with 1.0.0 as the running version, and returns
  // "ok" or the error's text. The calls below build on one another, as all of them change the same
  // `h`.
  auto offer = [&](std::string version, std::int64_t now, std::optional<std::int64_t> expires = {}) {
    protocol::Manifest m{.version = std::move(version), .released_at = "x", .expires = expires};
    auto r = observe(*h, store, m, now, "1.0.0");
    return r ? std::string("ok") : r.error().full();
  };
  EXPECT_EQ(offer("0.9.0", 2000), "ok");
  EXPECT_EQ(h->highest, std::nullopt) << "older than the running version: not recorded";
  EXPECT_EQ(offer("1.0.1", 3000), "ok");
  EXPECT_EQ(offer("v1.0.1", 4000), "ok");
  // "v1.0.1" equals 1.0.1 and does not raise the highest version, so `since` keeps the time of the
  // first sighting, 3000, and does not move to 4000.
  EXPECT_EQ(h->since, 3000);
  EXPECT_EQ(offer("0.9.9", 5000), "release is older than the highest version seen");
  // A manifest is expired from the very millisecond in `expires`: 6000 at time 6000 is refused,
  // 6001 is accepted.
  EXPECT_EQ(offer("1.0.2", 6000, 6000), "no fresh release information");
  EXPECT_EQ(offer("1.0.2", 6000, 6001), "ok");
  EXPECT_EQ(offer("1.x", 7000), "invalid release version");
  EXPECT_EQ(*store.get_setting(kHistoryKey), R"({"highest":"1.0.2","since":6000})");
  // A stored highest version that cannot be parsed makes a well-formed offer fail as well: with
  // nothing to compare against, it is not accepted as newer.
  ASSERT_TRUE(store.set_setting(kHistoryKey, R"({"highest":"abc","since":1})"));
  h = load_history(store, 1);
  EXPECT_EQ(offer("1.0.3", 8000), "invalid release version");
}

// The stop ends the periodic loop: no look after it, however short the period.
TEST_F(UpdaterTest, TheStopEndsThePeriodicLoop) {
  installer("setup.run", "#!/bin/sh\n");
  // The published version is the running one, so each look ends without an installation and the
  // loop goes on to the next period.
  publish("1.0.0");
  Timings timings;
  timings.first_check = 10ms;
  timings.period = 50ms;
  auto updater = make("1.0.0", {}, timings, true);
  // Kept until the end of the test: the loop also ends when this is gone, and then the silence
  // after the stop would prove nothing.
  auto alive = std::make_shared<int>(0);
  updater->spawn_loop(alive);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits until the first look has asked for the signature, so the loop is known to have run
  // before it is stopped. `io` is run in short slices to read the log in between.
  while (requests().find("GET /latest.json.sig") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(20ms);
  }
  ASSERT_NE(requests(), "");
  // `TearDown` stops this updater once more, so a second stop must also come to an end.
  ASSERT_TRUE(yw::testing::run_within(io, 30s, updater->stop()));
  const std::string before = requests();
  io.restart();
  io.run_for(500ms);  // ten periods
  EXPECT_EQ(requests(), before);
}

}  // namespace
}  // namespace yw::daemon::update

// Start at sign-in, the panel launcher and the tray icon against the built executable, with a
// systemctl and an xdg-open of our own on PATH that record their arguments. The fake systemctl
// runs the unit's ExecStart when asked to start it, as the user's service manager would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/bus_test_support.hpp"
#include "program.hpp"
#include "service.hpp"

namespace yw::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The whole answer to one request on a fresh connection, or "" when nothing answers.
std::string http(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The receive timeout applies to each recv, not the whole exchange: a peer that goes quiet for
  // five seconds ends the read loop, and the bytes received so far are returned.
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  // A refused connection skips the exchange and leaves the answer empty, which healthy() reads as
  // "not up".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // Reads until the peer closes, so a request should carry "Connection: close"; on a connection
    // kept open the loop would sit out the receive timeout.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return all;
}

// A refused connection, an empty answer and any status other than 200 all count as not healthy.
bool healthy(std::uint16_t port) {
  return http(port, "GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
      .starts_with("HTTP/1.1 200");
}

// With `want` false this waits for the service to go away instead. The deadline is checked before
// each probe, so a limit of zero returns false without asking at all.
bool healthy_within(std::uint16_t port, std::chrono::milliseconds limit, bool want = true) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (healthy(port) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void write_program(const fs::path& file, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before it becomes executable.
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all);
}

// Each test gets a temporary folder holding its own fake programs, home and data folder, and a
// service port of its own, so it touches neither the user's real unit files nor another test's
// service.
class SignIn : public ::testing::Test {
 protected:
  SignIn() : port_(free_port()) {
    fs::create_directories(bin());
    fs::create_directories(home());
    fs::create_directories(data());
    // The port goes through the config file, so the service and the test's requests agree on it
    // however the service is started: by a Daemon, or by the fake systemctl from the unit.
    std::ofstream(data() / "config.toml") << "listen = \"127.0.0.1:" << port_ << "\"\n";
    // Calls look like "--user start yarro-wells.service", so the verb is $2. Verbs other than
    // start and stop are only logged and succeed. Start reads the program and data folder out of
    // the unit with sed, so it depends on the exact quoting of those two lines. The background job
    // is not a process group leader, so setsid does not fork and $! stays the service's pid for
    // stop and the fixture's destructor.
    write_program(bin() / "systemctl", R"SH(#!/bin/sh
echo "$*" >> "$FAKE_DIR/systemctl.log"
unit="$HOME/.config/systemd/user/yarro-wells.service"
case "$2" in
  start)
    exe=$(sed -n 's/^ExecStart="\(.*\)" serve$/\1/p' "$unit")
    data=$(sed -n 's/^Environment="YARRO_WELLS_HOME=\(.*\)"$/\1/p' "$unit")
    YARRO_WELLS_HOME="$data" setsid "$exe" serve </dev/null >/dev/null 2>&1 &
    echo $! > "$FAKE_DIR/unit.pid" ;;
  stop)
    [ -f "$FAKE_DIR/unit.pid" ] && kill "$(cat "$FAKE_DIR/unit.pid")" 2>/dev/null
    rm -f "$FAKE_DIR/unit.pid" ;;
esac
exit 0
)SH");
    // Logs the argument count before the address, so an address passed as several words would show
    // as something other than "1:".
    write_program(bin() / "xdg-open", "#!/bin/sh\necho \"$#:$1\" >> '" + opened_log().string() + "'\n");
  }
  ~SignIn() override {
    // Whatever the fake service manager started ends with the test.
    std::ifstream pid_file(temp_.path() / "unit.pid");
    // The service is not the test's child, so it is killed but not waited for. With no pid file
    // the read fails and nothing is signalled, which matters because kill with pid 0 would hit the
    // test's own process group.
    if (pid_t pid = 0; pid_file >> pid) ::kill(pid, SIGKILL);
    // Some of these pids may belong to processes that are not children of the test, such as the
    // browser; waitpid then returns at once with an error and the loop goes on.
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  fs::path bin() const { return temp_.path() / "bin"; }
  fs::path home() const { return temp_.path() / "home"; }
  fs::path data() const { return temp_.path() / "data"; }
  fs::path unit() const { return home() / ".config/systemd/user/yarro-wells.service"; }
  fs::path opened_log() const { return temp_.path() / "opened.log"; }
  // The addresses the fake xdg-open was given, waiting a while for `count` of them.
  std::vector<std::string> opened(std::size_t count) const {
    std::vector<std::string> lines;
    // Rereads the whole log up to 100 times, 100 ms apart, so it gives up after about ten seconds.
    // The result may be shorter than `count`, so callers check the size before indexing.
    for (int i = 0; i < 100 && lines.size() < count; ++i) {
      std::ifstream in(opened_log());
      lines.clear();
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() < count) std::this_thread::sleep_for(100ms);
    }
    return lines;
  }
  // POST /api/auth/ticket as the panel's page sends it.
  Reply redeem(std::string_view ticket) const {
    const std::string body = "{\"ticket\":\"" + std::string(ticket) + "\"}";
    // Host and Origin name the same address, which makes this a same-origin request like one from
    // the panel's own page.
    const std::string at = "localhost:" + std::to_string(port_);
    return http_send(port_, "POST /api/auth/ticket HTTP/1.1\r\nHost: " + at + "\r\nOrigin: http://" + at +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  }
  // The ticket of an opened address "1:http://localhost:PORT/PAGE#ticket=T", checking the rest.
  std::string ticket_of(const std::string& line, std::string_view page = "") const {
    const std::string prefix = "1:http://localhost:" + std::to_string(port_) + "/" + std::string(page) + "#ticket=";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    // A wrong address records a failure but does not stop the test; the empty ticket is then
    // passed on to the caller.
    return line.starts_with(prefix) ? line.substr(prefix.size()) : "";
  }
  // The log grows through the whole test, so a check after a second command sees the first one's
  // calls too.
  std::string systemctl_calls() const { return read_file(temp_.path() / "systemctl.log"); }

  Ran command(std::vector<std::string> args, const fs::path& data_dir) const {
    Launch launch;
    launch.args = std::move(args);
    // The fake programs come first on PATH and so win over the real systemctl and xdg-open. The
    // fake systemctl needs HOME to find the unit and FAKE_DIR for its log and pid file.
    launch.env = {{"PATH", bin().string() + ":/usr/bin:/bin"},
                  {"HOME", home().string()},
                  {"YARRO_WELLS_HOME", data_dir.string()},
                  {"FAKE_DIR", temp_.path().string()}};
    launch.limit = std::chrono::seconds(80);
    return run(launch);
  }

  // A service of its own data folder, started beside the one the commands manage.
  pid_t serve_elsewhere(const fs::path& data_dir, std::uint16_t port) {
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "config.toml") << "listen = \"127.0.0.1:" << port << "\"\n";
    pid_t pid = ::fork();
    if (pid == 0) {
      // These strings must stay alive until execve, since argv and envp point into their buffers.
      std::string program = YW_EXECUTABLE, command = "serve";
      std::string yw = "YARRO_WELLS_HOME=" + data_dir.string(), user = "HOME=" + home().string();
      char* argv[] = {program.data(), command.data(), nullptr};
      std::string mapping(kNoPortMapping);
      // This is the child's whole environment: it inherits no PATH and no session bus address from
      // the test run.
      char* envp[] = {yw.data(), user.data(), mapping.data(), nullptr};
      ::setsid();
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    // Recorded so that the destructor kills and reaps it even when an assertion ends the test
    // early.
    started_.push_back(pid);
    return pid;
  }

  // Members are destroyed after the destructor's body has run, so the services are killed while
  // their folder still exists.
  TempDir temp_;
  std::uint16_t port_;
  std::vector<pid_t> started_;
};

TEST_F(SignIn, InstallStartsTheUnitAndUninstallStopsOnlyThisFoldersService) {
  const std::uint16_t other_port = free_port();
  // The same executable on another data folder and port: the bystander that uninstall must leave
  // running.
  serve_elsewhere(temp_.path() / "other-data", other_port);
  ASSERT_TRUE(healthy_within(other_port, 20s));

  Ran installed = command({"install"}, data());
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "Yarro Wells starts at sign-in and is running.\n");
  // The text is compared whole. The fake systemctl parses the Environment and ExecStart lines, so
  // a change to their form has to be made in its sed patterns as well.
  EXPECT_EQ(read_file(unit()), "[Unit]\n"
                               "Description=Yarro Wells\n"
                               "StartLimitIntervalSec=0\n"
                               "\n"
                               "[Service]\n"
                               "Type=simple\n"
                               "Environment=\"YARRO_WELLS_HOME=" + data().string() + "\"\n"
                               "ExecStart=\"" + fs::canonical(YW_EXECUTABLE).string() + "\" serve\n"
                               "Restart=always\n"
                               "RestartSec=10\n"
                               "Delegate=yes\n"
                               "KillMode=process\n"
                               "\n"
                               "[Install]\n"
                               "WantedBy=default.target\n");
  // The stop before the start means that a copy already running under the unit is replaced rather
  // than kept.
  EXPECT_EQ(systemctl_calls(), "--user daemon-reload\n--user enable yarro-wells.service\n"
                               "--user stop yarro-wells.service\n--user start yarro-wells.service\n");
  // A single probe without waiting: install may not return before the service answers.
  EXPECT_TRUE(healthy(port_));

  Ran removed = command({"uninstall"}, data());
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Yarro Wells no longer starts at sign-in.\n");
  EXPECT_FALSE(fs::exists(unit()));
  // Only the end is compared because install's calls are in the same log. Install's last call is
  // included to show that nothing else was called between the two commands.
  EXPECT_THAT(systemctl_calls(), ::testing::EndsWith("--user start yarro-wells.service\n--user stop yarro-wells.service\n"
                                                     "--user disable yarro-wells.service\n--user daemon-reload\n"));
  EXPECT_TRUE(healthy_within(port_, 10s, false));
  EXPECT_TRUE(healthy(other_port));  // another data folder's service is not this one's copy

  // Uninstalling again, with the unit file already gone, still succeeds and prints the same line.
  Ran again = command({"uninstall"}, data());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Yarro Wells no longer starts at sign-in.\n");
}

TEST_F(SignIn, OpenWithoutARunningServiceStartsNothing) {
  Ran opened = command({"open"}, data());
  EXPECT_EQ(opened.status, 1);
  EXPECT_EQ(opened.err, "Error: cannot reach Yarro Wells\n");
  EXPECT_EQ(opened.out, "");
  EXPECT_FALSE(healthy(port_));
  // An empty log shows that the command did not try to start the service through systemctl either.
  EXPECT_EQ(systemctl_calls(), "");
}

TEST_F(SignIn, OpenGivesTheBrowserATicketThatLogsInOnce) {
  // The service runs directly, without the unit. Its PATH also begins with the fakes, so a browser
  // opened from the service's side reaches the fake xdg-open.
  Daemon service(data(), bin().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(healthy_within(port_, 20s));
  Ran first = command({"open"}, data());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "opened\n");
  Ran second = command({"open"}, data());
  EXPECT_EQ(second.status, 0) << second.err;
  auto lines = opened(2);
  ASSERT_EQ(lines.size(), 2u);
  const std::string ticket = ticket_of(lines[0]), other = ticket_of(lines[1]);
  // 32 bytes are 256 bits; at 6 bits a character that takes 42.67, so 43 characters.
  EXPECT_EQ(ticket.size(), 43u);  // 32 random bytes, URL-safe base64 without padding
  EXPECT_NE(ticket, other);

  Reply signed_in = redeem(ticket);
  EXPECT_EQ(signed_in.status, 204) << signed_in.head << signed_in.body;
  EXPECT_TRUE(header_of(signed_in, "set-cookie").has_value());
  EXPECT_EQ(redeem(ticket).status, 401);  // one use
  // Redeemed after the first ticket was spent, so using one ticket does not cancel another.
  EXPECT_EQ(redeem(other).status, 204);   // the second open had a ticket of its own
}

// A browser first started by the service lives on after it: it holds none of the service's
// sockets, so the next start binds the port again while the browser still runs.
TEST_F(SignIn, ABrowserTheServiceStartedKeepsNoneOfItsSockets) {
  const fs::path browser_pid = temp_.path() / "browser.pid";
  // This replaces the fixture's fake. Because of exec, sleep keeps the pid that the shell wrote,
  // so the file names the very process that holds whatever descriptors were inherited.
  write_program(bin() / "xdg-open", "#!/bin/sh\necho $$ > '" + browser_pid.string() + "'\nexec sleep 300\n");
  pid_t browser = 0;
  {
    Daemon service(data(), bin().string() + ":/usr/bin:/bin");
    ASSERT_TRUE(healthy_within(port_, 20s));
    ASSERT_EQ(command({"open"}, data()).status, 0);
    // A file that is missing or still empty leaves `browser` at 0, and the loop opens it afresh on
    // the next pass.
    for (const auto until = Clock::now() + 10s; !(std::ifstream(browser_pid) >> browser) && Clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    // Must come before the pid is recorded: a 0 in started_ would make the destructor kill the
    // test's own process group.
    ASSERT_GT(browser, 0);
    started_.push_back(browser);
    service.signal(SIGINT);
    // The service has to be gone before the checks below, or the port would be busy because of it
    // and not because of the browser.
    ASSERT_EQ(service.wait_exit(kStopLimit), 0);
  }
  // Signal 0 delivers nothing and only tests that the process exists.
  ASSERT_EQ(::kill(browser, 0), 0) << "the browser outlives the service";
  std::vector<std::string> sockets;
  // Each entry is a link to what the descriptor refers to, and a socket's reads like
  // "socket:[12345]". Collecting the matches makes a failure print which descriptors leaked.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(browser) + "/fd"))
    if (const std::string target = fs::read_symlink(entry.path()).string(); target.starts_with("socket:"))
      sockets.push_back(entry.path().filename().string() + " " + target);
  EXPECT_EQ(sockets, std::vector<std::string>{});

  // Starting on the same data folder means the same port, so this start fails if the browser still
  // holds the listening socket.
  Daemon again(data(), bin().string() + ":/usr/bin:/bin");
  EXPECT_TRUE(healthy_within(port_, 20s)) << read_file(data() / "daemon.log");
}

// A session bus of the test's own (dbus-run-session's bus, kept apart from the machine's).
using platform::testing::TestSessionBus;

// The desktop's tray: it takes the watcher's name on `address` and keeps the item that
// registers, which it can then click.
class Tray {
 public:
  explicit Tray(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    // Marks the connection as one to a bus rather than to a single peer, so that starting it says
    // hello and gets a unique name. It has to be set before the start.
    sd_bus_set_bus_client(bus_, 1);
    // The steps run in order and stop at the first failure. The object is added before the name is
    // requested, so whoever sees the name appear can already call the object.
    if (sd_bus_start(bus_) < 0 ||
        sd_bus_add_object_vtable(bus_, &slot_, "/StatusNotifierWatcher", kWatcher, kTable, this) < 0 ||
        sd_bus_request_name(bus_, kWatcher, 0) < 0)
      ok_ = false;
  }
  ~Tray() {
    // The slot goes first, which removes the object while its bus connection is still valid.
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  // The item's bus name once one registered, answering the bus until `limit`.
  std::string item(std::chrono::milliseconds limit) {
    // Messages are handled one at a time, and the wait happens only when none was pending. The
    // wait is in microseconds, so 100'000 is a tenth of a second and the limit is checked at least
    // that often on a quiet bus. A tray that failed to set up returns "" at once.
    for (const auto until = Clock::now() + limit; ok_ && item_.empty() && Clock::now() < until;)
      if (sd_bus_process(bus_, nullptr) == 0) sd_bus_wait(bus_, 100'000);
    return item_;
  }
  // A left click on the item.
  bool click() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Needs item() to have returned a name first. The call blocks until the item replies; "ii"
    // with two zeros is the click position, and an error reply makes the result false.
    const int r = sd_bus_call_method(bus_, item_.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                     "Activate", &error, nullptr, "ii", 0, 0);
    sd_bus_error_free(&error);
    return r >= 0;
  }

 private:
  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  static int registered(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* name = nullptr;
    // `self` is the Tray pointer given when the table was added. The name points into the message,
    // so it is copied into item_ before the message goes; a later registration replaces an earlier
    // one.
    if (sd_bus_message_read(m, "s", &name) >= 0 && name) static_cast<Tray*>(self)->item_ = name;
    return sd_bus_reply_method_return(m, "");
  }
  // sd-bus keeps using the table while the slot lives, so it is static rather than local to the
  // constructor.
  static const sd_bus_vtable kTable[];
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  bool ok_ = true;
  std::string item_;
};

const sd_bus_vtable Tray::kTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Tray::registered, 0),
    SD_BUS_VTABLE_END,
};

// At sign-in under a user unit the tray often starts after the service: the icon shows in it
// all the same, and a click opens the panel signed in.
TEST_F(SignIn, ATrayThatStartsAfterTheServiceShowsTheIconAndAClickOpensThePanel) {
  // Declared before the service and the tray so that it is destroyed last, after both have left
  // it.
  TestSessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon cannot run";
  Daemon service(data(), bin().string() + ":/usr/bin:/bin", {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(healthy_within(port_, 20s));
  // Created only once the service answers, which is the late start this test is about.
  Tray tray(bus.address());
  ASSERT_TRUE(tray.ok());
  ASSERT_THAT(tray.item(20s), ::testing::StartsWith("org.kde.StatusNotifierItem-")) << read_file(data() / "daemon.log");
  ASSERT_TRUE(tray.click());
  auto lines = opened(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(redeem(ticket_of(lines[0])).status, 204);
}

TEST_F(SignIn, ATicketExpiresAfterAMinute) {
  Daemon service(data(), bin().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(healthy_within(port_, 20s));
  ASSERT_EQ(command({"open"}, data()).status, 0);
  auto lines = opened(1);
  ASSERT_EQ(lines.size(), 1u);
  // The ticket already existed when its address was logged, so after this sleep it is at least 61
  // seconds old.
  std::this_thread::sleep_for(61s);
  EXPECT_EQ(redeem(ticket_of(lines[0])).status, 401);
}

TEST_F(SignIn, TheLaunchActionInstallsStartsAndOpensTheSetupPage) {
  // No arguments at all, as when the program is started from a launcher.
  Ran launched = command({}, data());
  EXPECT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(launched.out, "Yarro Wells starts at sign-in and is running.\n");
  EXPECT_TRUE(fs::exists(unit()));
  EXPECT_TRUE(healthy(port_));
  auto lines = opened(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(redeem(ticket_of(lines[0], "setup")).status, 204);

  // Once installed and running, it only opens the page again.
  Ran again = command({}, data());
  EXPECT_EQ(again.out, "");
  // The log still holds the first address, so two lines mean exactly one more was opened.
  EXPECT_EQ(opened(2).size(), 2u);
}

using json_line = std::string;

// The text that follows the first `marker`, or "" when there is none, which is also what ends the
// loop that walks through the CPU figures below.
std::string after(const std::string& text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? "" : text.substr(at + marker.size());
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // Moves on by one character, not by the needle's length, so overlapping matches count: "aa" is
  // found twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What the Python WebSocket client printed: the hello, then one answer frame per request.
std::vector<json_line> ws_requests(std::uint16_t port, const std::string& cookie, const std::string& requests) {
  // Found relative to the fake agent: for "/t/agent/fake" the two parent steps give "/t", and the
  // script is "/t/e2e/ws_client.py".
  const fs::path client = fs::path(YW_FAKE_AGENT).parent_path().parent_path() / "e2e/ws_client.py";
  int out[2];
  // Close-on-exec drops both pipe ends in the client, while its copy on descriptor 1 stays open.
  // The parent closes its own write end too; otherwise the read loop would never see the end of
  // the output.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::string python = "/usr/bin/python3", script = client.string(), port_text = std::to_string(port);
    std::string mode = "requests", body = requests, cookie_text = cookie;
    char* argv[] = {python.data(), script.data(), port_text.data(), cookie_text.data(), mode.data(), body.data(), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // The output is drained before waitpid, since a client blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  std::vector<json_line> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// fs.list_dir, fs.search_dirs and system.snapshot through the panel's WebSocket, on a home
// with links, hidden folders and a link out of it.
TEST_F(SignIn, FolderAndSnapshotMethodsOverTheWebSocket) {
  // The service's home is data/home (see Daemon).
  const fs::path h = data() / "home";
  for (const char* folder : {"Beta", "alpha/.git", "Zeta", ".hidden/api", "node_modules/api", "api", "Api-server/.git",
                             "my-api", "deep/api"})
    fs::create_directories(h / folder);
  // 120 matches for "x", more than the 100 results that the limit check below expects at most.
  for (int i = 0; i < 120; ++i) fs::create_directories(h / "many" / ("x" + std::to_string(i)));
  fs::create_directories(temp_.path() / "outside/api");
  // One link leads out of the home and one stays inside it: the first must be left out and
  // refused, the second listed like a folder.
  fs::create_symlink(temp_.path() / "outside", h / "escape");
  fs::create_symlink(h / "alpha", h / "to-alpha");
  // Resolved, because the service answers with real paths and the temporary folder may itself be
  // reached through a link.
  const std::string home_text = fs::canonical(h).string();

  Daemon service(data(), bin().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(healthy_within(port_, 20s));
  ASSERT_EQ(command({"open"}, data()).status, 0);
  auto lines = opened(1);
  ASSERT_EQ(lines.size(), 1u);
  Reply signed_in = redeem(ticket_of(lines[0]));
  std::string cookie = header_of(signed_in, "set-cookie").value_or("");
  // Keeps only the value: in "s=abc; Path=/" the '=' is at 1 and the ';' at 5, so 5 - 1 - 1 = 3
  // characters from position 2 give "abc".
  cookie = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);

  auto frames = ws_requests(port_, cookie, R"([
    {"id":1,"method":"fs.list_dir","params":{}},
    {"id":2,"method":"fs.list_dir","params":{"path":"/etc"}},
    {"id":3,"method":"fs.list_dir","params":{"path":"~/missing"}},
    {"id":4,"method":"fs.list_dir","params":{"path":"~/escape"}},
    {"id":5,"method":"fs.search_dirs","params":{"query":" API "}},
    {"id":6,"method":"fs.search_dirs","params":{"query":"api","limit":0}},
    {"id":7,"method":"fs.search_dirs","params":{"query":"x","limit":500}},
    {"id":8,"method":"system.snapshot","params":{}}])");
  // With the hello at index 0, the answer to request id n is read from frames[n].
  ASSERT_EQ(frames.size(), 9u);  // the hello first
  const std::string listing = after(frames[1], "\"entries\":");
  EXPECT_THAT(frames[1], HasSubstr("\"parent\": null"));
  EXPECT_THAT(frames[1], HasSubstr("\"path\": \"" + home_text + "\""));
  for (const char* name : {"alpha", "Beta", "Zeta", "to-alpha", "node_modules"})
    EXPECT_THAT(listing, HasSubstr(std::string("\"name\": \"") + name + "\"")) << name;
  for (const char* name : {".hidden", "escape"})
    EXPECT_THAT(listing, Not(HasSubstr(std::string("\"name\": \"") + name + "\""))) << name;
  // The order ignores case: by plain bytes "Beta" would come before "alpha".
  EXPECT_LT(listing.find("\"alpha\""), listing.find("\"Beta\""));
  EXPECT_LT(listing.find("\"Beta\""), listing.find("\"Zeta\""));
  EXPECT_THAT(frames[2], HasSubstr("\"message\": \"folder is outside home and known projects\""));
  EXPECT_THAT(frames[3], HasSubstr("\"message\": \"folder not found: " + home_text + "/missing: No such file or directory\""));
  EXPECT_THAT(frames[4], HasSubstr("\"message\": \"folder is outside home and known projects\""));
  // api (exact), Api-server (prefix, git), my-api (contains); deep/api after api, by depth.
  const std::string& found = frames[5];
  // The quotes on both sides make each entry match a whole path, so the one for "/api" cannot
  // match inside a longer path.
  const std::vector<std::string> order = {"\"" + home_text + "/api\"", "\"" + home_text + "/deep/api\"",
                                          "\"" + home_text + "/Api-server\"", "\"" + home_text + "/my-api\""};
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(found.find(order[i - 1]), found.find(order[i])) << found;
  // The folder is listed when its parent is opened, but a search does not look inside it, though
  // it holds an "api" too.
  EXPECT_THAT(found, Not(HasSubstr("node_modules")));
  EXPECT_THAT(found, Not(HasSubstr("outside")));
  EXPECT_THAT(frames[6], HasSubstr("\"result\": []"));
  // The requested 500 is cut to 100, while a limit of 0 above is taken literally and gives an
  // empty list.
  EXPECT_EQ(count_of(frames[7], "\"is_dir\""), 100u);
  EXPECT_THAT(frames[8], HasSubstr("\"top_processes\""));
  // An upper bound only, since a quiet machine or container may have fewer processes to report.
  EXPECT_LE(count_of(frames[8], "\"pid\""), 12u);
  std::vector<double> busy;
  std::string processes = after(frames[8], "\"top_processes\":");
  // Each pass cuts the text to just after the next marker, and stod reads the number there and
  // stops at the first character that is not part of it.
  for (std::string rest = processes; !(rest = after(rest, "\"cpu_percent\": ")).empty();) busy.push_back(std::stod(rest));
  EXPECT_FALSE(busy.empty());
  // Sorted when read backwards means busiest first, with equal figures allowed.
  EXPECT_TRUE(std::is_sorted(busy.rbegin(), busy.rend())) << processes;
}

}  // namespace
}  // namespace yw::e2e

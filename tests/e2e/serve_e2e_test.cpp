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

namespace yw::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// A socket listening on a loopback port (0: a free one), for as long as the object lives.
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(at.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t free_port() { return Listener().port(); }

struct Reply {
  int status = 0;  // 0: no answer
  std::string head, body;
};

// One request on a fresh connection; the service may still be starting, so connecting is
// retried until `limit`.
Reply http_get(std::uint16_t port, std::string_view path, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      if (Clock::now() > deadline) return {};
      std::this_thread::sleep_for(50ms);
      continue;
    }
    std::string request = "GET " + std::string(path) +
                          " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    Reply reply;
    const std::size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos || all.size() < 12) return reply;
    reply.status = std::stoi(all.substr(9, 3));
    reply.head = all.substr(0, end + 2);
    reply.body = all.substr(end + 4);
    return reply;
  }
}

// The service, started in the background with standard error on a pipe.
class Daemon {
 public:
  explicit Daemon(const fs::path& data, std::string search_path = "/usr/bin:/bin") {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string program = YW_EXECUTABLE, command = "serve";
    std::string home = "YARRO_WELLS_HOME=" + data.string(), path = "PATH=" + search_path;
    std::string user_home = "HOME=" + (data / "home").string();
    char* argv[] = {program.data(), command.data(), nullptr};
    char* envp[] = {home.data(), path.data(), user_home.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    ::close(err[1]);
    stderr_ = err[0];
  }
  ~Daemon() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stderr_);
  }

  void signal(int number) const { ::kill(pid_, number); }

  // The exit status, or none when it is still running at `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_ && Clock::now() < deadline) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      else std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  std::optional<int> status_;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A direct look into the service's store, for what it leaves there.
class Database {
 public:
  explicit Database(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open the store");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // The first column of each row.
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    std::vector<std::string> out;
    while (sqlite3_step(statement) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class Serve : public ::testing::Test {
 protected:
  fs::path data() const { return temp_.path() / "data"; }
  fs::path log_file() const { return data() / "daemon.log"; }
  void write_listen(std::string_view listen) {
    fs::create_directories(data());
    std::ofstream(data() / "config.toml") << "listen = \"" << listen << "\"\n";
  }
  // Serves until the health probe answers, then stops it with `stop_signal`.
  void serve_once(std::uint16_t port, int stop_signal) {
    Daemon daemon(data());
    Reply health = http_get(port, "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_THAT(health.head, HasSubstr("content-type: text/plain; charset=utf-8\r\n"));
    EXPECT_EQ(http_get(port, "/nowhere").status, 404);
    daemon.signal(stop_signal);
    EXPECT_EQ(daemon.wait_exit(10s), 0);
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
    EXPECT_EQ(http_get(port, "/api/health", 30s).status, 200);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(10s), 0);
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

}  // namespace
}  // namespace yw::e2e

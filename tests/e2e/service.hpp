// service.hpp: `yarro-wells serve` started in the background for black-box tests, with a
// data folder of its own and standard error on a pipe, and the plain clients that talk to it:
// raw HTTP over loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "program.hpp"

namespace yw::e2e {

namespace service_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
}  // namespace service_detail
using namespace service_detail;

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

// A port below the kernel's ephemeral range (32768 up), so no test's outgoing connection can
// take it between this check and the service's bind, as a port from bind(0) could.
inline std::uint16_t free_port() {
  static std::minstd_rand pick(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(::time(nullptr)));
  for (int tries = 0; tries < 1000; ++tries) {
    const auto port = static_cast<std::uint16_t>(20000 + pick() % 12000);
    try {
      return Listener(port).port();
    } catch (const std::runtime_error&) {
    }
  }
  return Listener().port();
}

// A fresh data folder for one service, listening on a free loopback port.
struct ServiceFolder {
  TempDir temp;
  fs::path data = temp.path() / "data";
  std::uint16_t port = free_port();
  ServiceFolder() {
    fs::create_directories(data);
    std::ofstream(data / "config.toml") << "listen = \"127.0.0.1:" << port << "\"\n";
  }
};

struct Reply {
  int status = 0;  // 0: no answer
  std::string head, body;
};

// One request on a fresh connection; the service may still be starting, so connecting is
// retried until `limit`. The limit is generous: it is reached only when the service never
// answers, and sanitizer builds started by the dozen on a busy machine can take half a minute
// to reach their listener.
inline Reply http_get(std::uint16_t port, std::string_view path, std::chrono::milliseconds limit = 60s) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait{15, 0};  // an ASan build on a loaded machine can take seconds to answer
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

// How long a stop may take before it counts as hung: the sanitizer-built service on a loaded
// machine (its leak check at exit included) has taken more than 20 s to exit.
inline constexpr std::chrono::seconds kStopLimit{60};

// The service, started in the background with standard error on a pipe.
class Daemon {
 public:
  // `extra_env`: more NAME=VALUE entries for the service's environment.
  explicit Daemon(const fs::path& data, std::string search_path = "/usr/bin:/bin",
                  std::vector<std::string> extra_env = {}) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string program = YW_EXECUTABLE, command = "serve";
    std::string home = "YARRO_WELLS_HOME=" + data.string(), path = "PATH=" + search_path;
    std::string user_home = "HOME=" + (data / "home").string();
    // The desktop tests' own X server, when one runs.
    const char* shown = ::getenv("DISPLAY");
    std::string display = shown ? std::string("DISPLAY=") + shown : "";
    char* argv[] = {program.data(), command.data(), nullptr};
    std::string mapping(kNoPortMapping);
    std::vector<char*> envp = {home.data(), path.data(), user_home.data(), mapping.data()};
    for (auto& entry : extra_env) envp.push_back(entry.data());
    if (!display.empty()) envp.push_back(display.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv, envp.data());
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
  pid_t pid() const { return pid_; }

  // What it wrote to standard error, once it has ended (the pipe then has an end).
  std::string error_output() const {
    if (!status_) return "";
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(stderr_, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }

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

// A shell command, its output dropped (the namespace and nftables steps): its exit status.
inline int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fake agent program installed as `claude` and `codex` in `folder`/bin, each reading its
// script from `folder`/<name>.script, empty while the service starts (its version and model
// probes run the programs too). Gives the config's provider tables pointing at the scripts;
// with `logs`, each program also writes its log to `folder`/<name>.log.
inline std::string install_fake_agents(const fs::path& folder, bool logs = false) {
  fs::create_directories(folder / "bin");
  std::string config;
  for (const std::string name : {"claude", "codex"}) {
    fs::copy_file(YW_FAKE_AGENT, folder / "bin" / name, fs::copy_options::overwrite_existing);
    fs::permissions(folder / "bin" / name, fs::perms::owner_all);
    std::ofstream(folder / (name + ".script")) << "";
    config += "\n[providers." + name + ".env]\nFAKE_AGENT_SCRIPT_FILE = \"" + (folder / (name + ".script")).string() + "\"\n";
    if (logs) config += "FAKE_AGENT_LOG = \"" + (folder / (name + ".log")).string() + "\"\n";
  }
  return config;
}

// How a scripted Claude Code session opens: the initialize answer with no models, the first
// prompt, the session's init as "s-1". A script goes on from there.
inline constexpr std::string_view kClaudeOpening = R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect "type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
)";

// Whether the service's start-up model probes of both agent programs have run (they run the
// programs too, so scripts are written after them), waiting up to `limit`.
inline bool model_probes_ran(const fs::path& data, std::chrono::milliseconds limit = 30s) {
  auto probed = [&] {
    const std::string log = read_file(data / "daemon.log");
    std::size_t count = 0;
    for (const char* line : {"model probe failed", "model list refreshed"})
      for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++count;
    return count >= 2;
  };
  for (const auto until = std::chrono::steady_clock::now() + limit; !probed();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One raw request on a fresh connection (the service must be up); the whole answer.
inline Reply http_send(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return reply;
  }
  for (std::string_view rest = request; !rest.empty();) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end + 2);
  reply.body = all.substr(end + 4);
  return reply;
}

// A header's value in an answer's head (names compared in lower case), or none.
inline std::optional<std::string> header_of(const Reply& reply, std::string name) {
  std::string head = reply.head;
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + 4 + name.size();
  return reply.head.substr(from, reply.head.find("\r\n", from) - from);
}

// The session token a login answer sets in its cookie, or "" when it sets none.
inline std::string session_token_of(const Reply& reply) {
  std::smatch m;
  const std::string cookie = header_of(reply, "set-cookie").value_or("");
  return std::regex_search(cookie, m, std::regex("^yw_session=([A-Za-z0-9_-]{43});")) ? std::string(m[1]) : "";
}

// Logs in from the panel's own origin; the session token, or "".
inline std::string log_in(std::uint16_t port, std::string_view password) {
  const std::string host = "localhost:" + std::to_string(port);
  const std::string body = R"({"password":")" + std::string(password) + R"("})";
  return session_token_of(http_send(port, "POST /api/auth/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
}

}  // namespace yw::e2e

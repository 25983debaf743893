#include "daemon/host/sign_in.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/paths.hpp"
#include "daemon/config.hpp"
#include "daemon/host/launcher.hpp"
#include "daemon/startup.hpp"
#include "platform/environment.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "platform/startup_task.hpp"

namespace yw::daemon::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStartWait = 60s;
constexpr auto kProbeStep = 250ms;
constexpr auto kStopWait = 5s;

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find yarro-wells", Error(ec.message()));
  return path;
}

std::string log_path(const fs::path& data_dir) { return (data_dir / "daemon.log").string(); }

// Probes until the service answers or the minute is up.
Result<void> wait_for_health(const fs::path& data_dir, std::uint16_t port) {
  const auto deadline = Clock::now() + kStartWait;
  for (;;) {
    if (Clock::now() >= deadline) return fail("Yarro Wells did not start; see " + log_path(data_dir));
    if (probe_health(port)) return {};
    std::this_thread::sleep_for(kProbeStep);
  }
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The data folder a process of ours runs for, as paths::data_dir would find it there.
std::optional<fs::path> data_dir_of(const fs::path& proc_entry) {
  auto environ = read_file(proc_entry / "environ");
  if (!environ) return std::nullopt;
  std::optional<std::string> data, home, profile;
  std::istringstream entries(*environ);
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (entry.starts_with("YARRO_WELLS_HOME=")) data = entry.substr(17);
    else if (entry.starts_with("USERPROFILE=")) profile = entry.substr(12);
    else if (entry.starts_with("HOME=")) home = entry.substr(5);
  }
  if (data) return fs::path(*data);
  const fs::path user_home = profile ? *profile : home ? *home : "/";
  return user_home / ".yarro-wells";
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

std::uint16_t configured_port(const fs::path& data_dir) {
  auto config = config::Config::load(paths::config_file(data_dir));
  if (!config) return kDefaultPort;
  auto address = listen_address(config->listen);
  return address ? address->port : kDefaultPort;
}

bool probe_health(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd wait{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&wait, 1, 400) != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
      return false;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  timeval receive{.tv_sec = 0, .tv_usec = 800000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[1024];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  return answer.find("200") != std::string::npos && answer.find("ok") != std::string::npos;
}

Result<std::uint16_t> start_supervised_task(const fs::path& data_dir) {
  const std::uint16_t port = configured_port(data_dir);
  if (probe_health(port)) return port;
  const platform::Environment env = platform::user_environment();
  if (!platform::find_startup_task(env)) return fail("Yarro Wells's supervised unit is missing; run yarro-wells install");
  if (auto started = platform::systemctl_user({"start", std::string(platform::kStartupUnitName)}, env); !started)
    return fail("cannot start Yarro Wells's supervised unit", std::move(started.error()));
  if (auto up = wait_for_health(data_dir, port); !up) return std::unexpected(std::move(up.error()));
  return port;
}

void stop_other_instances(const fs::path& data_dir) {
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return;
  const pid_t me = ::getpid();
  const uid_t user = ::getuid();
  std::vector<pid_t> ending;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    struct stat exe {}, owner {};
    if (pid == me || ::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != user) continue;
    // The same executable file, not only the same name: another build of the program, or
    // another user's copy, is not ours to end.
    if (::stat((it->path() / "exe").c_str(), &exe) != 0 || exe.st_dev != self.st_dev || exe.st_ino != self.st_ino) continue;
    auto folder = data_dir_of(it->path());
    if (!folder || !same_folder(*folder, data_dir)) continue;
    if (::kill(pid, SIGTERM) == 0) ending.push_back(pid);
  }
  const auto deadline = Clock::now() + kStopWait;
  for (pid_t pid : ending) {
    while (::kill(pid, 0) == 0 && Clock::now() < deadline) {
      auto state = read_file("/proc/" + std::to_string(pid) + "/stat");
      if (!state || state->find(") Z") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    if (Clock::now() >= deadline) ::kill(pid, SIGKILL);
  }
}

Result<void> install(const fs::path& data_dir) {
  auto executable = executable_path();
  if (!executable) return std::unexpected(std::move(executable.error()));
  const platform::Environment env = platform::user_environment();
  if (auto registered = platform::register_startup_task(*executable, data_dir, env); !registered)
    return fail("cannot register Yarro Wells's supervised startup unit", std::move(registered.error()));
  (void)platform::systemctl_user({"stop", std::string(platform::kStartupUnitName)}, env);
  stop_other_instances(data_dir);
  if (auto started = start_supervised_task(data_dir); !started) return std::unexpected(std::move(started.error()));
  print(stdout, "Yarro Wells starts at sign-in and is running.\n");
  return {};
}

Result<void> uninstall(const fs::path& data_dir) {
  const platform::Environment env = platform::user_environment();
  if (auto task = platform::find_startup_task(env)) {
    // Stopped first, so its restart setting does not bring it back.
    (void)platform::systemctl_user({"stop", std::string(platform::kStartupUnitName)}, env);
    if (auto removed = platform::remove_startup_task(*task, env); !removed)
      return fail("cannot remove Yarro Wells's supervised startup unit", std::move(removed.error()));
  }
  stop_other_instances(data_dir);
  print(stdout, "Yarro Wells no longer starts at sign-in.\n");
  return {};
}

Result<void> open_command(const fs::path& data_dir) {
  if (!platform::find_startup_task(platform::user_environment())) {
    if (auto installed = install(data_dir); !installed) print(stderr, installed.error().full() + "\n");
  }
  if (!start_supervised_task(data_dir)) {
    const std::uint16_t port = configured_port(data_dir);
    auto executable = executable_path();
    if (!executable) return std::unexpected(std::move(executable.error()));
    if (auto started = platform::launch_detached(*executable, {"serve"}, false); !started)
      return fail("cannot start Yarro Wells", std::move(started.error()));
    if (auto up = wait_for_health(data_dir, port); !up) return up;
  }
  return signal_running_panel(data_dir, true);
}

}  // namespace yw::daemon::host

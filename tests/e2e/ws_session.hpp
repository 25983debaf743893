// ws_session.hpp: a running `yarro-wells serve` with the fake agent installed as `claude` and
// `codex` on its search path, signed in, with WebSocket connections to it (`ws_pipe.hpp`).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <regex>
#include <thread>

#include "json/value.hpp"
#include "program.hpp"
#include "service.hpp"
#include "ws_pipe.hpp"

namespace yw::e2e {

// The params of agents.create in `project`.
inline json::Value create_params(const fs::path& project, std::string_view provider, std::optional<std::string> prompt,
                                 std::string_view request_id, std::string_view mode = "ask") {
  json::Object spec{{"provider", json::Value(std::string(provider))},
                    {"cwd", json::Value(project.string())},
                    {"mode", json::Value(std::string(mode))}};
  return json::Object{{"spec", json::Value(std::move(spec))},
                      {"prompt", prompt ? json::Value(*prompt) : json::Value(nullptr)},
                      {"client_request_id", json::Value(std::string(request_id))}};
}

// The service with the fake agent as both built-in programs. Each program runs the script in
// its file under the test folder, which a test may rewrite before the next start.
class AgentService : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    fs::create_directories(data() / "home");
    fs::create_directories(project());
    const std::string providers = install_fake_agents(temp_.path(), true);
    std::ofstream config(data() / "config.toml");
    config << "listen = \"127.0.0.1:" << port_ << "\"\n";
    // Naming agents by model would run the program once more per agent and count in its log.
    config << "short_names_model = false\n";
    config << providers;
    config.close();
    ASSERT_EQ(set_password(data(), "a long password\n").status, 0);
    daemon_.emplace(data(), bin().string() + ":/usr/bin:/bin");
    ASSERT_EQ(http_get(port_, "/api/health", 30s).status, 200);
    token_ = login();
    ASSERT_EQ(token_.size(), 43u);
    ASSERT_TRUE(model_probes_ran(data())) << read_file(data() / "daemon.log");
    fs::remove(agent_log("claude"));
    fs::remove(agent_log("codex"));
  }

  fs::path data() const { return temp_.path() / "data"; }
  fs::path bin() const { return temp_.path() / "bin"; }
  fs::path project() const { return temp_.path() / "project"; }
  fs::path script(std::string_view program) const { return temp_.path() / (std::string(program) + ".script"); }
  fs::path agent_log(std::string_view program) const { return temp_.path() / (std::string(program) + ".log"); }
  void write_script(std::string_view program, std::string_view text) const { std::ofstream(script(program)) << text; }

  std::string login() { return log_in(port_, "a long password"); }
  std::unique_ptr<WsPipe> connect() { return connect_ws(port_, token_); }

  // The params of agents.create for the project folder.
  json::Value create_params(std::string_view provider, std::optional<std::string> prompt, std::string_view request_id,
                            std::string_view mode = "ask") const {
    return e2e::create_params(project(), provider, std::move(prompt), request_id, mode);
  }

  // The pids of the fake's starts that ran a session (not a probe).
  std::vector<long> agent_pids(std::string_view program) const {
    std::vector<long> pids;
    std::ifstream in(agent_log(program));
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line);
      if (!record) continue;
      const json::Value* pid = record->find("pid");
      if (pid && pid->if_u64()) pids.push_back(static_cast<long>(*pid->if_u64()));
    }
    return pids;
  }
  std::vector<std::string> agent_input(std::string_view program) const {
    std::vector<std::string> lines;
    std::ifstream in(agent_log(program));
    for (std::string line; std::getline(in, line);)
      if (auto record = json::parse(line))
        if (const std::string* text = record->find_string("stdin")) lines.push_back(*text);
    return lines;
  }

  TempDir temp_;
  std::uint16_t port_ = 0;
  std::optional<Daemon> daemon_;
  std::string token_;
};

inline bool process_alive(long pid) {
  // A zombie still has its /proc entry; only a reaped process has none.
  return fs::exists(fs::path("/proc") / std::to_string(pid));
}

// Alive and not a zombie: after the service has ended, its orphans are reaped by whoever
// adopts them, which is not the service.
inline bool process_running(long pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 >= stat.size()) return false;
  return stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

}  // namespace yw::e2e

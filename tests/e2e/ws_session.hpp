// ws_session.hpp: a running `yarro-wells serve` with the fake agent installed as `claude` and
// `codex` on its search path, signed in, and WebSocket connections to it that a test drives
// step by step: a request and its answer, and every event that arrived meanwhile.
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

namespace yw::e2e {

// A request's params or an expected record, written as a list of members.
inline json::Object obj(std::initializer_list<json::Member> members) { return json::Object(members); }

// One WebSocket connection through `ws_pipe.py`: requests go in as lines, every frame comes
// back as a line, read by a thread of its own into `frames`.
class WsPipe {
 public:
  WsPipe(std::uint16_t port, const std::string& cookie) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = (fs::path(YW_WS_CLIENT).parent_path() / "ws_pipe.py").string();
    std::string python = "/usr/bin/python3", port_text = std::to_string(port), token = cookie;
    std::string script_copy = script;
    char* argv[] = {python.data(), script_copy.data(), port_text.data(), token.data(), nullptr};
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_all(); });
  }
  ~WsPipe() {
    ::close(to_);
    const auto deadline = Clock::now() + 5s;
    int raw = 0;
    while (::waitpid(pid_, &raw, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    reader_.join();
    ::close(from_);
  }
  WsPipe(const WsPipe&) = delete;
  WsPipe& operator=(const WsPipe&) = delete;

  // Sends one request and waits for its response or error frame.
  json::Value call(std::string_view method, const json::Value& params, std::chrono::milliseconds limit = 30s) {
    const std::uint64_t id = next_id_++;
    json::Object request{{"id", json::Value(id)}, {"method", json::Value(std::string(method))}, {"params", params}};
    const std::string line = json::to_text(json::Value(std::move(request))) + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    auto answer = wait_for(
        [&](const json::Value& frame) {
          const std::string* kind = frame.find_string("kind");
          const json::Value* got = frame.find("id");
          return kind && (*kind == "response" || *kind == "error") && got && got->if_u64() == id;
        },
        0, limit);
    if (!answer) throw std::runtime_error("no answer to " + std::string(method));
    return *answer;
  }

  // The first frame from index `from` on that `match` takes, waiting up to `limit`.
  std::optional<json::Value> wait_for(const std::function<bool(const json::Value&)>& match, std::size_t from = 0,
                                      std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + limit;
    for (std::size_t i = from;;) {
      for (; i < frames_.size(); ++i)
        if (match(frames_[i])) return frames_[i];
      if (ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (; i < frames_.size(); ++i)
          if (match(frames_[i])) return frames_[i];
        return std::nullopt;
      }
    }
  }
  // The events (the `event` member of each event frame) from index `from` on.
  std::vector<json::Value> events(std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> out;
    for (std::size_t i = from; i < frames_.size(); ++i)
      if (const std::string* kind = frames_[i].find_string("kind"); kind && *kind == "event")
        if (const json::Value* event = frames_[i].find("event")) out.push_back(*event);
    return out;
  }
  // Every frame so far, one per line, for failure messages.
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& frame : frames_) out += json::to_text(frame) + "\n";
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  void read_all() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        auto parsed = json::parse(std::string_view(pending).substr(0, end));
        pending.erase(0, end + 1);
        if (!parsed) continue;
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(*parsed));
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::uint64_t next_id_ = 1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Value> frames_;
  bool ended_ = false;
  std::thread reader_;
};

inline const json::Value* at(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* here = &value;
  for (auto key : keys)
    if (!here || !(here = here->find(key))) return nullptr;
  return here;
}
inline std::string text_at(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* found = at(value, keys);
  return found && found->if_string() ? *found->if_string() : std::string();
}
inline bool is_event(const json::Value& frame, std::string_view type) {
  return text_at(frame, {"kind"}) == "event" && text_at(frame, {"event", "type"}) == type;
}

// A panel client of the service on `port`, once the service's hello event has come.
inline std::unique_ptr<WsPipe> connect_ws(std::uint16_t port, const std::string& token) {
  auto ws = std::make_unique<WsPipe>(port, token);
  if (!ws->wait_for([](const json::Value& f) { return is_event(f, "hello"); })) throw std::runtime_error("no hello");
  return ws;
}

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

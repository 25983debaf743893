// ws_pipe.hpp: a WebSocket connection to the running service, driven through `ws_pipe.py`
// step by step (a request and its answer, and every event that arrived meanwhile), and the
// helpers that read its frames. No test framework here: the benchmarks drive services with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include "json/value.hpp"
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
    return answer(request(method, params), method, limit);
  }
  // Sends one request without waiting: its id, for `answer`.
  std::uint64_t request(std::string_view method, const json::Value& params) {
    const std::uint64_t id = next_id_++;
    json::Object request{{"id", json::Value(id)}, {"method", json::Value(std::string(method))}, {"params", params}};
    const std::string line = json::to_text(json::Value(std::move(request))) + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::write(to_, line.data() + sent, line.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("write");
      sent += static_cast<std::size_t>(n);
    }
    return id;
  }
  // The response or error frame of request `id`, waiting up to `limit`.
  json::Value answer(std::uint64_t id, std::string_view method, std::chrono::milliseconds limit = 30s) {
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
  // Whether the socket ended, the service having closed it, within `limit`.
  bool ended_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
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
}  // namespace yw::e2e

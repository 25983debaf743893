#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "agent/claude/session.hpp"
#include "agent/claude/test_support.hpp"
#include "agent/codex/session.hpp"
#include "agent/acp/session.hpp"
#include "agent/internal/deadline.hpp"
#include "platform/process_tree.hpp"
#include "offline_programs.hpp"

namespace yw::real {

namespace asio = boost::asio;
using agent::ProviderEvent;

namespace {

void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

fs::path build_dir() {
  if (const char* dir = ::getenv("YW_BUILD_DIR")) return dir;
  return fs::current_path();
}

// Variables every program gets: its own home, UTF-8, and no way out but loopback.
platform::Environment base_environment(const fs::path& home) {
  const std::string dead_proxy = "http://127.0.0.1:9";
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", home.string()},
          {"LANG", "C.UTF-8"},
          {"TERM", "dumb"},
          {"NO_PROXY", "127.0.0.1,localhost"},
          {"no_proxy", "127.0.0.1,localhost"},
          {"HTTP_PROXY", dead_proxy},
          {"HTTPS_PROXY", dead_proxy},
          {"ALL_PROXY", dead_proxy},
          {"http_proxy", dead_proxy},
          {"https_proxy", dead_proxy},
          {"all_proxy", dead_proxy}};
}

using fakes::codex_config;
using fakes::kGeminiSettings;
using fakes::kQwenSettings;

bool read_line_within(int fd, std::string& line, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

}  // namespace

std::string_view program_name(Program program) {
  switch (program) {
    case Program::kClaude:
      return "claude";
    case Program::kCodex:
      return "codex";
    case Program::kQwen:
      return "qwen";
    case Program::kGemini:
      return "gemini";
  }
  return "?";
}

fs::path program_path(Program program) {
  fs::path path = fs::path(YW_AGENT_PROGRAMS) / program_name(program);
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return fs::canonical(path, ec);
}

Folder::Folder() {
  static std::mt19937_64 random(std::random_device{}());
  fs::path base = build_dir() / "real-agents";
  fs::create_directories(base);
  std::ostringstream name;
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(test.begin(), test.end(), '/', '-');
  name << test << "-" << ::getpid() << "-" << std::hex
       << (random() & 0xffffff);
  path_ = base / name.str();
  fs::create_directories(path_);
}

Folder::~Folder() {
  if (::getenv("YW_KEEP_REAL_AGENT_FOLDERS")) return;  // for looking into a failure
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ModelServer::ModelServer(const fs::path& folder, const json::Value& script) : log_(folder / "model-requests.jsonl") {
  const fs::path script_file = folder / "model-script.json";
  write_file(script_file, json::to_text(script));
  auto child = platform::spawn({.program = "/usr/bin/python3",
                                .args = {YW_MODEL_SERVER, script_file.string(), log_.string()},
                                .env = {{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}},
                                .stdin_mode = platform::Stdio::kNull,
                                .stderr_mode = platform::Stdio::kNull});
  if (!child) {
    ADD_FAILURE() << child.error().full();
    return;
  }
  platform::UniqueFd out = child->take_stdout();
  child_ = std::move(*child);
  std::string line;
  if (!read_line_within(out.get(), line, 10s) || !line.starts_with("PORT ")) {
    ADD_FAILURE() << "the model server did not start: " << line;
    return;
  }
  port_ = std::stoi(line.substr(5));
}

ModelServer::~ModelServer() {
  if (child_) {
    child_->kill();
    child_->wait_for(5s);
  }
}

std::vector<json::Value> ModelServer::requests() const {
  std::vector<json::Value> records;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    if (auto parsed = json::parse(line)) records.push_back(std::move(*parsed));
  }
  return records;
}

std::size_t ModelServer::requests_for_step(std::int64_t step) const {
  std::size_t n = 0;
  for (const auto& record : requests()) {
    const json::Value* taken = record.find("step");
    if (taken && taken->if_i64() == step) ++n;
  }
  return n;
}

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "bad JSON in a test: " << value.error().message();
    return json::Value();
  }
  return std::move(*value);
}

agent::StartOptions options_for(Program program, const fs::path& root, int port) {
  const fs::path home = root / "home";
  const fs::path work = root / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  agent::StartOptions options;
  options.agent_id = "real-" + std::string(program_name(program));
  options.program = program_path(program);
  options.cwd = work;
  options.env = base_environment(home);
  options.deadlines.start = 60s;
  options.deadlines.request = 60s;
  auto& env = options.env;
  switch (program) {
    case Program::kClaude:
      options.provider = protocol::ProviderId::claude();
      env.insert({{"ANTHROPIC_BASE_URL", base_url},
                  {"ANTHROPIC_API_KEY", "sk-ant-fake"},
                  {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                  {"DISABLE_TELEMETRY", "1"},
                  {"DISABLE_ERROR_REPORTING", "1"},
                  {"DISABLE_AUTOUPDATER", "1"},
                  {"IS_SANDBOX", "1"}});
      break;
    case Program::kCodex:
      options.provider = protocol::ProviderId::codex();
      write_file(home / ".codex" / "config.toml", codex_config(port));
      env.insert({{"CODEX_HOME", (home / ".codex").string()}, {"OPENAI_API_KEY", "sk-fake"}});
      break;
    case Program::kQwen:
      options.provider = *protocol::ProviderId::parse("qwen");
      options.args = {"--acp"};
      write_file(home / ".qwen" / "settings.json", kQwenSettings);
      env.insert({{"OPENAI_BASE_URL", base_url + "/v1"}, {"OPENAI_API_KEY", "sk-fake"}, {"OPENAI_MODEL", "gpt-fake"}});
      break;
    case Program::kGemini:
      options.provider = *protocol::ProviderId::parse("gemini");
      options.args = {"--acp"};
      write_file(home / ".gemini" / "settings.json", kGeminiSettings);
      env.insert({{"GEMINI_API_KEY", "fake-key"}, {"GOOGLE_GEMINI_BASE_URL", base_url}});
      break;
  }
  if (::getenv("YW_TEE_REAL_AGENT_OUTPUT")) {
    // For looking into a program's wire: its output is copied to agent-output.jsonl.
    std::vector<std::string> args{"-c", "\"$0\" \"$@\" | tee -a '" + (root / "agent-output.jsonl").string() + "'",
                                  options.program.string()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.program = "/bin/sh";
    options.args = std::move(args);
  }
  return options;
}

Driver::Driver(agent::StartOptions options) : options_(std::move(options)), channel_(agent::make_event_channel()) {}

Driver::~Driver() {
  if (provider_ && !exited_) kill();
}

template <class T>
std::optional<T> Driver::run(std::chrono::milliseconds limit, Task<T> task) {
  return agent::testing::run_within(io_, limit + 5s, agent::internal::within(limit, std::move(task)))
      .value_or(std::nullopt);
}

std::optional<std::string> Driver::start() {
  auto begin = [](agent::StartOptions options, agent::EventSender events) -> Task<Result<agent::Provider>> {
    co_return co_await agent::Provider::start(std::move(options), std::move(events));
  };
  auto started = run(options_.deadlines.start + 5s, begin(options_, channel_.sender));
  if (!started) return "the start did not end";
  if (!*started) return started->error().full();
  provider_.emplace(std::move(**started));
  while (auto event = channel_.receiver.try_next()) events_.push_back(std::move(*event));
  std::shared_ptr<agent::process::AgentProcess> process;
  if (auto* claude = provider_->session_as<agent::claude::ClaudeSession>()) process = claude->process;
  else if (auto* codex = provider_->session_as<agent::codex::CodexSession>()) process = codex->process();
  else if (auto* acp = provider_->session_as<agent::acp::AcpSession>()) process = acp->process();
  if (process) {
    pid_ = process->pid();
    marker_ = process->tree_marker();
  }
  return std::nullopt;
}

bool Driver::wait_for(const std::function<bool(const ProviderEvent&)>& wanted, std::chrono::milliseconds limit) {
  auto read = [](agent::EventReceiver& receiver, std::vector<ProviderEvent>& events, bool& exited,
                 const std::function<bool(const ProviderEvent&)>& wanted) -> Task<bool> {
    while (auto event = co_await receiver.next()) {
      events.push_back(*event);
      if (std::holds_alternative<agent::event::Exited>(*event)) exited = true;
      if (wanted(*event)) co_return true;
      if (exited) co_return false;
    }
    co_return false;
  };
  auto found = run(limit, read(channel_.receiver, events_, exited_, wanted));
  if (!found || !*found) {
    ADD_FAILURE() << "the awaited event did not come; events so far:\n" << transcript();
    return false;
  }
  return true;
}

bool Driver::wait_turn_end(std::chrono::milliseconds limit) {
  return wait_for([](const ProviderEvent& e) { return std::holds_alternative<agent::event::TurnEnded>(e); }, limit);
}

bool Driver::allow_until_turn_end(std::chrono::milliseconds limit) {
  for (;;) {
    bool ok = wait_for(
        [](const ProviderEvent& e) {
          return std::holds_alternative<agent::event::TurnEnded>(e) ||
                 std::holds_alternative<agent::event::PermissionRequested>(e);
        },
        limit);
    if (!ok) return false;
    const auto* asked = std::get_if<agent::event::PermissionRequested>(&events_.back());
    if (!asked) return true;
    if (auto answered = answer(asked->item.request_id, protocol::decision::Allow{}); !answered) {
      ADD_FAILURE() << answered.error().full();
      return false;
    }
  }
}

Result<void> Driver::send(std::string text) {
  if (!provider_) return fail("not started");
  auto result = run(options_.deadlines.send + 5s, provider_->send(std::move(text), {}));
  return result ? std::move(*result) : fail("send did not end");
}

Result<bool> Driver::set_model(std::optional<std::string> model) {
  if (!provider_) return fail("not started");
  auto result = run(30s, provider_->set_model(std::move(model), std::nullopt));
  return result ? std::move(*result) : fail("set_model did not end");
}

Result<void> Driver::set_mode(protocol::AccessMode mode) {
  if (!provider_) return fail("not started");
  auto result = run(30s, provider_->set_mode(mode));
  return result ? std::move(*result) : fail("set_mode did not end");
}

Result<void> Driver::interrupt() {
  if (!provider_) return fail("not started");
  auto result = run(options_.deadlines.interrupt + 5s, provider_->interrupt());
  return result ? std::move(*result) : fail("interrupt did not end");
}

Result<void> Driver::answer(std::string request_id, protocol::PermissionDecision decision) {
  if (!provider_) return fail("not started");
  auto result = run(30s, provider_->answer(std::move(request_id), std::move(decision)));
  return result ? std::move(*result) : fail("answer did not end");
}

void Driver::kill() {
  if (!provider_) return;
  auto stop = [](agent::Provider& provider) -> Task<bool> {
    co_await provider.kill();
    co_return true;
  };
  run(20s, stop(*provider_));
  if (!exited_)
    wait_for([](const ProviderEvent& e) { return std::holds_alternative<agent::event::Exited>(e); }, 20s);
  provider_.reset();
  exited_ = true;
}

std::string Driver::transcript() const {
  std::string text;
  for (const auto& e : events_) text += "  " + agent::testing::describe(e) + "\n";
  return text;
}

std::string Driver::streamed_text(bool reasoning) const {
  std::string text;
  for (const auto& delta : all<agent::event::TextDelta>())
    if (delta.reasoning == reasoning) text += delta.delta;
  return text;
}

std::vector<std::uint32_t> marked(const std::string& marker) {
  if (marker.empty()) return {};
  return platform::marked_processes(marker);
}

bool none_left(const std::string& marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = marked(marker);
    // A zombie runs nothing; its parent (perhaps init) reaps it.
    std::erase_if(left, [](std::uint32_t pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      auto close = text.rfind(')');
      return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
    });
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace yw::real

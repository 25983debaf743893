// test_support.hpp: what the agents' tests share (test code only): a real store in a temporary
// folder, the fake agent program installed as claude and codex with a script each, the
// manager on a manual clock, and waits bounded in real time.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/providers.hpp"
#include "daemon/agents/clock.hpp"
#include "daemon/agents/manager.hpp"
#include "daemon/agents/context.hpp"
#include "daemon/test_support.hpp"
#include "json/value.hpp"
#include "platform/test_support.hpp"
#include "store/store.hpp"

namespace yw::daemon::agents::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string scenario(std::string_view name) { return read_file(fs::path(YW_SCENARIOS) / name); }

// The fake agent's log records, one JSON object per line.
inline std::vector<json::Value> log_records(const fs::path& log) {
  std::vector<json::Value> records;
  std::ifstream in(log);
  std::string line;
  // Lines that do not parse are skipped, so a log read while the program is still writing its last
  // line gives the whole records before it.
  while (std::getline(in, line))
    if (auto parsed = json::parse(line)) records.push_back(std::move(*parsed));
  return records;
}

// Records without a string under "stdin", such as the start records, are passed over; the order is
// that of the log.
inline std::vector<std::string> stdin_lines(const fs::path& log) {
  std::vector<std::string> lines;
  for (const auto& record : log_records(log))
    if (const std::string* line = record.find_string("stdin")) lines.push_back(*line);
  return lines;
}

// The pid and arguments of every start of the fake.
struct Start {
  long pid = 0;
  std::vector<std::string> argv;
};
// A record counts as a start when it has a "pid", so the size of the result is the number of runs
// logged. A pid that is not an unsigned number becomes 0, and arguments that are not strings are
// dropped.
inline std::vector<Start> starts(const fs::path& log) {
  std::vector<Start> found;
  for (const auto& record : log_records(log)) {
    const json::Value* pid = record.find("pid");
    if (!pid) continue;
    Start start{.pid = static_cast<long>(pid->if_u64().value_or(0)), .argv = {}};
    if (const json::Value* argv = record.find("argv"))
      if (const auto* items = argv->if_array())
        for (const auto& arg : *items)
          if (const auto* text = arg.if_string()) start.argv.push_back(*text);
    found.push_back(std::move(start));
  }
  return found;
}

// Relies on Linux's /proc. Waiting for false therefore also proves that the parent reaped the
// process, not just that it exited.
inline bool process_alive(long pid) {
  // A zombie still has its /proc entry; a reaped or gone process has none.
  return fs::exists(fs::path("/proc") / std::to_string(pid));
}

// A test calls start() first: state_ and manager_ are null until then, and the helpers below use
// manager_ unchecked. Nothing runs io_ in the background, so the manager makes progress only
// inside run() and eventually().
class AgentsTest : public ::testing::Test {
 protected:
  AgentsTest() {
    fs::create_directories(bin_);
    fs::create_directories(home_);
    fs::create_directories(project_);
    // start() hands the providers a PATH of bin_ alone, so python3 can be found by name only
    // through this link.
    fs::create_symlink("/usr/bin/python3", bin_ / "python3");
    for (const char* name : {"claude", "codex", "acp-agent"}) {
      fs::copy_file(YW_FAKE_AGENT, bin_ / name, fs::copy_options::overwrite_existing);
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
  }
  // The order matters: the agents are stopped while io_ can still run their coroutines, then the
  // manager is released, the handlers left over get 100 ms, and the pool is joined before any
  // member is destroyed. A test that never called start() has nothing to stop.
  ~AgentsTest() override {
    if (manager_) {
      // The manager is a parameter, not a capture, because a coroutine keeps its parameters in its
      // own frame, while captures stay in the lambda object.
      daemon::testing::run_within(io_, 20s, [](std::shared_ptr<AgentManager> m) -> Task<bool> {
        co_await m->stop_all();
        co_return true;
      }(manager_));
    }
    manager_.reset();
    // An io_context that has stopped or run out of work returns from a run at once until it is
    // restarted.
    io_.restart();
    io_.run_for(100ms);
    pool_.join();
  }

  // Builds the service's agent side with the scripts each program runs.
  void start(std::string claude_script, std::string codex_script = "", std::string acp_script = "") {
    // Each temporary stream closes at the end of its statement, so the scripts are complete on
    // disk before any program can start.
    std::ofstream(dir_.path() / "claude.script") << claude_script;
    std::ofstream(dir_.path() / "codex.script") << codex_script;
    std::ofstream(dir_.path() / "acp.script") << acp_script;
    agent::ProviderTables tables;
    // Every program has its own script and log, so a test that reads claude_log_ sees no records
    // of the others.
    tables.claude = {.binary = (bin_ / "claude").string(),
                     .env = {{"FAKE_AGENT_SCRIPT_FILE", (dir_.path() / "claude.script").string()},
                             {"FAKE_AGENT_LOG", claude_log_.string()}}};
    tables.codex = {.binary = (bin_ / "codex").string(),
                    .env = {{"FAKE_AGENT_SCRIPT_FILE", (dir_.path() / "codex.script").string()},
                            {"FAKE_AGENT_LOG", codex_log_.string()}}};
    tables.acp.push_back({.id = "fake-acp",
                          .name = "Fake ACP",
                          .command = (bin_ / "acp-agent").string(),
                          .args = {},
                          .env = {{"FAKE_AGENT_SCRIPT_FILE", (dir_.path() / "acp.script").string()},
                                  {"FAKE_AGENT_LOG", acp_log_.string()}}});
    platform::Environment env{{"PATH", bin_.string()}, {"HOME", home_.string()}};
    auto providers =
        std::make_shared<agent::Providers>(std::move(tables), store_, pool_.get_executor(), [env] { return env; });
    state_ = std::make_shared<DaemonState>(
        DaemonState{.config = config::Config{}, .providers = providers, .store = store_, .hub = Hub()});
    // The clock and the naming setting are put in the state before the manager is made from it, so
    // it does not begin with other values.
    state_->agents.clock = clock_;
    // Naming by model runs the program once more; only the tests of naming want that.
    state_->config.short_names_model = name_by_model_;
    manager_ = AgentManager::make(state_, io_.get_executor());
  }

  // Runs `task` on the test's runtime within `limit`.
  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = 20s) {
    auto result = daemon::testing::run_within(io_, limit, std::move(task));
    // A time-out becomes an exception, which gtest reports as a failure of the test.
    if (!result) throw std::runtime_error("timed out");
    return std::move(*result);
  }

  void run(Task<void> task, std::chrono::milliseconds limit = 20s) {
    // The other overload moves a value out of its result, so a void task is wrapped in one that
    // returns true.
    run([](Task<void> task) -> Task<bool> {
      co_await std::move(task);
      co_return true;
    }(std::move(task)), limit);
  }

  // Waits (in real time) until `done` holds.
  bool eventually(std::function<bool()> done, std::chrono::milliseconds limit = 15s) {
    // The outer limit is 5 s longer, so normally the inner deadline decides and the caller gets
    // false instead of the "timed out" exception.
    return run([](std::function<bool()> done, std::chrono::milliseconds limit) -> Task<bool> {
      auto end = std::chrono::steady_clock::now() + limit;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // The condition is tested before the deadline, so it is tried at least once and a success at
      // the last moment counts. Between tries the timer yields io_ to the manager's work.
      while (!done()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        timer.expires_after(10ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return true;
    }(std::move(done), limit), limit + 5s);
  }

  // Requests go to the coroutines as named values (see the note in events.cpp).
  Result<protocol::AgentSummary> create(protocol::CreateAgent request, std::optional<std::string> job = std::nullopt) {
    return run(manager_->create(std::move(request), std::move(job)));
  }
  Result<bool> send(const std::string& id, std::string text, std::string message_id) {
    protocol::SendMessage message{.agent_id = id, .text = std::move(text), .images = {}, .client_message_id = std::move(message_id)};
    return run(manager_->send(std::move(message)));
  }

  // For an id the manager knows; the lookup is dereferenced unchecked.
  protocol::AgentSummary record(const std::string& id) { return *manager_->get_record(id); }

  // Reads the store directly, past the manager. A failed read gives an empty list, so it looks
  // like an agent without items.
  std::vector<protocol::TimelineItem> items(const std::string& id) {
    auto all = store_.all_timeline_items(id);
    return all ? *all : std::vector<protocol::TimelineItem>{};
  }

  // K is one alternative of the item's kind variant; the matches keep the order of the timeline.
  template <class K>
  std::vector<K> kinds(const std::string& id) {
    std::vector<K> found;
    for (const auto& item : items(id))
      if (const auto* kind = std::get_if<K>(&item.kind)) found.push_back(*kind);
    return found;
  }

  // The default id is the same on each call, so a test that needs distinct requests passes its
  // own.
  protocol::CreateAgent create_request(std::string prompt, std::string client_request_id = "c1") {
    protocol::CreateAgent request;
    request.spec.cwd = project_.string();
    request.prompt = std::move(prompt);
    request.client_request_id = std::move(client_request_id);
    return request;
  }
  // The same for the scripted ACP program.
  protocol::CreateAgent acp_request(std::string prompt, std::string client_request_id = "c1") {
    auto request = create_request(std::move(prompt), std::move(client_request_id));
    // The id has to match the entry start() puts in the ACP table.
    request.spec.provider = *protocol::ProviderId::parse("fake-acp");
    return request;
  }

  // Read once by start(), so a test sets it before that call.
  bool name_by_model_ = false;
  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // paths and the store below are made from it, and it goes last, after the store. The manager and
  // state come after io_ and pool_, so they are released before the executors they use.
  platform::testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path home_ = dir_.path() / "home";
  fs::path project_ = dir_.path() / "project";
  fs::path claude_log_ = dir_.path() / "claude.log";
  fs::path codex_log_ = dir_.path() / "codex.log";
  fs::path acp_log_ = dir_.path() / "acp.log";
  store::Store store_ = *store::Store::open(dir_.path() / "yarro-wells.db");
  boost::asio::thread_pool pool_{2};
  boost::asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<DaemonState> state_;
  std::shared_ptr<AgentManager> manager_;
};

}  // namespace yw::daemon::agents::testing

// test_support.hpp: what the routine tests share: a real store file in a private folder, the
// hub, a scripted stand-in for the agent manager, and a loop that runs the io context until
// a condition holds or a limit passes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/test_support.hpp"
#include "daemon/hub.hpp"
#include "daemon/jobs/job_agents.hpp"
#include "daemon/jobs/scheduler.hpp"
#include "protocol/event.hpp"
#include "protocol/timeline_item.hpp"
#include "store/store.hpp"

namespace yw::daemon::jobs::testing {

using yw::testing::TempDir;

// Stands in for the agent manager: keeps agents as records, records every call, and after a
// prompt runs the test's script (which publishes the agent's changes and writes its timeline).
class FakeAgents final : public JobAgents {
 public:
  using Script = std::function<Task<void>(FakeAgents&, std::string agent_id)>;

  FakeAgents(boost::asio::io_context& io, store::Store store, Hub hub)
      : io_(io), store_(std::move(store)), hub_(std::move(hub)) {}

  std::optional<AdmissionPermit> try_admit() override {
    if (!admit) return std::nullopt;
    return AdmissionPermit(std::make_shared<int>(0));
  }

  Task<Result<protocol::AgentSummary>> create(protocol::AgentSpec spec, std::string job_id,
                                              std::string client_request_id) override {
    created.push_back(spec);
    created_for.push_back({job_id, client_request_id});
    if (create_error) co_return std::unexpected(*create_error);
    if (create_throws) throw std::logic_error("broken agent manager");
    protocol::AgentSummary agent;
    agent.id = "agent-" + std::to_string(created.size());
    agent.title = spec.title.value_or("");
    agent.cwd = spec.cwd;
    agent.mode = spec.mode;
    agent.status = protocol::AgentStatus::kClosed;
    agent.job_id = job_id;
    records[agent.id] = agent;
    co_return agent;
  }

  Task<Result<void>> send(std::string agent_id, std::string text, std::string client_message_id,
                          std::string source) override {
    sent.push_back({agent_id, text, client_message_id, source});
    if (send_error) co_return std::unexpected(*send_error);
    if (script) boost::asio::co_spawn(io_, script(*this, agent_id), boost::asio::detached);
    co_return Result<void>();
  }

  Task<Result<void>> interrupt(std::string agent_id) override {
    interrupted.push_back(agent_id);
    co_return Result<void>();
  }

  Task<Result<protocol::AgentSummary>> get_record(std::string agent_id) override {
    auto it = records.find(agent_id);
    if (it == records.end()) co_return fail("no agent " + agent_id);
    co_return it->second;
  }

  // The agent's new status, published as agent_upsert.
  void publish(const std::string& agent_id, protocol::AgentStatus status, std::uint32_t turns,
               std::optional<std::string> last_error = std::nullopt) {
    protocol::AgentSummary& agent = records[agent_id];
    agent.status = status;
    agent.usage.turns = turns;
    agent.last_error = std::move(last_error);
    hub_.publish(protocol::Event(protocol::Event::AgentUpsert{.agent = agent}));
  }

  void add_item(const std::string& agent_id, protocol::ItemKind kind) {
    protocol::TimelineItem item;
    ++items_;
    item.id = "item-" + std::to_string(items_);
    item.agent_id = agent_id;
    item.seq = items_;
    item.pos = items_;
    item.kind = std::move(kind);
    auto written = store_.upsert_timeline_item(item);
    EXPECT_TRUE(written) << written.error().full();
  }

  bool admit = true;
  std::optional<Error> create_error;
  bool create_throws = false;  // as a bug would
  std::optional<Error> send_error;
  Script script;
  std::vector<protocol::AgentSpec> created;
  std::vector<std::vector<std::string>> created_for;
  std::vector<std::vector<std::string>> sent;
  std::vector<std::string> interrupted;
  std::map<std::string, protocol::AgentSummary> records;

 private:
  boost::asio::io_context& io_;
  store::Store store_;
  Hub hub_;
  std::uint64_t items_ = 0;
};

// Runs `io` until `done()` or `limit`; false at the limit.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace yw::daemon::jobs::testing

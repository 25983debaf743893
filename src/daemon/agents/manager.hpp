// manager.hpp: the single owner of all agents. Client methods, routine runs and the consent
// route reach an agent only through it: it creates agents, starts an agent's actor when one
// is needed, hands each request to that actor as a command and waits for the answer, and
// changes the stored record itself when no actor runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "protocol/agent_params.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/enums.hpp"
#include "protocol/permission_decision.hpp"
#include "protocol/provider_id.hpp"
#include "protocol/timeline_page.hpp"
#include "store/store.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace yw::daemon {
struct DaemonState;
}

namespace yw::daemon::computer {
struct AppIdentity;
}

namespace yw::daemon::agents {

using computer::AppIdentity;
struct TaskOutputReply;

// How long the consent route waits for the actor's answer.
inline constexpr std::chrono::milliseconds kComputerConsentLimit{75'000};

// Where an answer to a permission request came from: a phone must repeat the digest.
enum class AnswerOrigin { kPanel, kPhone };

class AgentManager final : public std::enable_shared_from_this<AgentManager> {
 public:
  struct Actors;

  // Actors run on strands of `executor`.
  AgentManager(std::shared_ptr<DaemonState> context, const boost::asio::any_io_executor& executor);
  ~AgentManager();
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  // Builds the manager and sets the context's link to it.
  static std::shared_ptr<AgentManager> make(std::shared_ptr<DaemonState> context,
                                            const boost::asio::any_io_executor& executor);

  const std::shared_ptr<DaemonState>& context() const { return context_; }

  Task<Result<protocol::AgentSummary>> create(protocol::CreateAgent request,
                                              std::optional<std::string> job_id = std::nullopt);
  // Reply: queued (the message waits for a later turn).
  Task<Result<bool>> send(protocol::SendMessage message, std::optional<std::string> source = std::nullopt);
  Task<Result<void>> unqueue(std::string agent_id, std::string message_id);
  Task<Result<void>> send_queued_now(std::string agent_id);
  Task<Result<void>> interrupt(std::string agent_id);
  Task<Result<void>> stop_task(std::string agent_id, std::string task_id);
  Task<Result<TaskOutputReply>> task_output(std::string agent_id, std::string task_id,
                                            std::optional<std::uint32_t> max_bytes);
  Task<Result<void>> respond(std::string agent_id, std::string request_id, std::optional<std::string> digest,
                             protocol::PermissionDecision decision, AnswerOrigin origin = AnswerOrigin::kPanel);
  Task<Result<void>> set_mode(std::string agent_id, protocol::AccessMode mode);
  Task<Result<void>> set_model(std::string agent_id, std::optional<std::string> model,
                               std::optional<std::string> effort);
  // Reply: switched now (false: at the end of the running turn).
  Task<Result<bool>> switch_provider(std::string agent_id, protocol::ProviderId provider,
                                     std::optional<std::string> model, std::optional<std::string> effort, bool now);
  Task<Result<void>> rename(std::string agent_id, std::string title);
  Task<Result<void>> archive(std::string agent_id, bool archived);
  Task<Result<void>> delete_agent(std::string agent_id);
  Result<protocol::AgentSummary> get_record(const std::string& agent_id) const;
  Result<std::vector<protocol::AgentSummary>> list(bool include_archived) const;
  Result<protocol::TimelinePage> fetch_timeline(const std::string& agent_id, std::optional<std::uint64_t> before,
                                                std::optional<std::uint64_t> after,
                                                std::optional<std::uint32_t> limit) const;
  // The same page as its stored rows, not yet read, bounded also by their bytes (a page that
  // stops there says that there is more); `page` holds all but the items.
  struct PageRows {
    protocol::TimelinePage page;
    store::TimelineRows rows;
  };
  Result<PageRows> fetch_timeline_rows(const std::string& agent_id, std::optional<std::uint64_t> before,
                                       std::optional<std::uint64_t> after, std::optional<std::uint32_t> limit,
                                       std::size_t max_bytes) const;
  // Refused when no actor runs, the actor has ended, or no answer came within `limit`.
  Task<bool> computer_consent(std::string agent_id, AppIdentity app,
                              std::chrono::milliseconds limit = kComputerConsentLimit);
  Task<Result<void>> apply_short_name(std::string agent_id, std::string name);

  bool has_actor(const std::string& agent_id) const;
  // Sends every running actor the stop command, one after the other, for `limit` in all;
  // past it the agent programs still running are killed and the stop goes on.
  Task<void> stop_all(std::chrono::milliseconds limit = std::chrono::seconds(20));
  Task<void> stop_actor(std::string agent_id);
  // Removes the entry of an actor that has ended (its mailbox closed); a newer one stays.
  void forget_actor(const std::string& agent_id);
  // The actor's mailbox, starting the actor when none runs. For the actors themselves.
  Actors& actors() { return *actors_; }

 private:
  std::shared_ptr<DaemonState> context_;
  std::unique_ptr<Actors> actors_;
};

}  // namespace yw::daemon::agents

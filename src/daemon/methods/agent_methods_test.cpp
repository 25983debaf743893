// The steering methods' answers when an agent's actor ends under a request: its queue closed
// before the command got in, or the command taken and dropped without an answer.
#include "daemon/methods/agent_methods.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/agents/manager_actors.hpp"
#include "daemon/agents/test_support.hpp"
#include "daemon/session/context.hpp"

namespace yw::daemon::methods {
namespace {

using agents::AgentCommand;

class AgentMethods : public agents::testing::AgentsTest {
 protected:
  void SetUp() override {
    start("");
    add_agent_methods(handlers_);
    app_ = std::make_shared<AppState>(AppState{.host_name = "", .daemon = state_, .agents = manager_});
    auto made = create(create_request("", "c1"));
    ASSERT_TRUE(made);
    id_ = made->id;
  }
  Result<json::Value> call(std::string_view method, protocol::Params params) {
    const session::ErasedHandler* handler = handlers_.find(method);
    if (!handler) throw std::runtime_error("no handler");
    session::RequestContext ctx{.app = app_,
                                .peer = session::Peer::panel(),
                                .features = std::make_shared<session::ClientFeatures>(true),
                                .subscriptions = std::make_shared<session::TimelineSubscriptions>(),
                                .device = std::nullopt};
    return run((*handler)(ctx, std::move(params)));
  }
  // Puts `sender` in the manager's place of the agent's running actor.
  void pose_as_actor(agents::CommandSender sender) {
    std::lock_guard lock(manager_->actors().mutex);
    manager_->actors().map.insert_or_assign(id_, std::move(sender));
  }

  session::Handlers handlers_;
  std::shared_ptr<AppState> app_;
  std::string id_;
};

TEST_F(AgentMethods, AnActorThatEndsUnderTheRequest) {
  {
    auto [sender, receiver] = agents::make_mailbox<AgentCommand>(4);
    receiver.close();
    pose_as_actor(sender);
  }
  auto closed = call("agents.interrupt", protocol::InterruptAgent{.agent_id = id_});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().full(), "agent stopped");

  // This one takes the command and drops it unanswered.
  auto [sender, receiver] = agents::make_mailbox<AgentCommand>(4);
  pose_as_actor(sender);
  boost::asio::co_spawn(
      io_,
      [](agents::CommandReceiver inbox) -> Task<void> {
        co_await inbox.wait_ready();
        (void)inbox.try_take();
      }(std::move(receiver)),
      boost::asio::detached);
  auto dropped = call("agents.stop_task", protocol::StopBackgroundTask{.agent_id = id_, .task_id = "b1"});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().full(), "agent stopped before answering");
  std::lock_guard lock(manager_->actors().mutex);
  manager_->actors().map.clear();
}

}  // namespace
}  // namespace yw::daemon::methods

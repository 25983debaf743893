// The steering methods' answers when an agent's actor ends under a request: its queue closed
// before the command got in, or the command taken and dropped without an answer; and who may
// read a shared chat, in pages of what size.
#include "daemon/methods/agent_methods.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/agents/manager_actors.hpp"
#include "daemon/agents/test_support.hpp"
#include "daemon/session/context.hpp"
#include "daemon/sharing/manager.hpp"
#include "json/record.hpp"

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
  Result<json::Value> call(std::string_view method, protocol::Params params, const session::Handlers* handlers = nullptr,
                           bool shared_switch = true) {
    const session::ErasedHandler* handler = (handlers ? *handlers : handlers_).find(method);
    if (!handler) throw std::runtime_error("no handler");
    auto features = std::make_shared<session::ClientFeatures>(true);
    features->set(session::ClientFeatures::kShared, shared_switch);
    session::RequestContext ctx{.app = app_,
                                .peer = session::Peer::panel(),
                                .features = features,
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

// A guest's shared chat "share-s-1" of 70 items, and a session row whose state does not read.
TEST_F(AgentMethods, ASharedChatIsReadWithSharingOnAndTheSharedSwitchInPagesOfSixty) {
  const protocol::Identity guest{.side = protocol::ShareSide::kGuest};
  ASSERT_TRUE(*store_.insert_share_session("s-1", json::to_text(guest), 1));
  ASSERT_TRUE(*store_.insert_share_session("s-bad", "not an identity", 1));
  std::vector<protocol::TimelineItem> items;
  for (std::uint64_t n = 1; n <= 70; ++n)
    items.push_back({.id = "i" + std::to_string(n), .agent_id = "share-s-1", .seq = n, .pos = n, .created_at = 1,
                     .updated_at = 1, .kind = protocol::item::AssistantMessage{.text = "reply"}});
  ASSERT_TRUE(store_.upsert_timeline_items(items));

  auto bound = run([]() -> Task<std::optional<peer::Endpoint>> {
    auto builder = peer::Builder().default_crypto_provider().transports(
        {peer::IpConfig{netmon::IpAddr::v4(127, 0, 0, 1), 0, 0, 0, true, false}});
    auto e = co_await peer::Endpoint::bind(std::move(builder));
    if (!e) throw std::runtime_error(e.error().to_string());
    co_return std::move(*e);
  }());
  ASSERT_TRUE(bound);
  auto share = sharing::ShareManager::create(io_.get_executor(), *bound, "Desk", store_, state_->hub);
  session::Handlers sharing_on;
  add_agent_methods(sharing_on, share);

  struct Case {
    const char* what;
    bool sharing;
    bool shared_switch;
    std::string method;
    std::string id;
    std::optional<std::uint32_t> limit;
    std::string error;  // empty: a page of `items`
    std::size_t items = 0;
  };
  const Case cases[] = {
      {"fetch, no limit", true, true, "timeline.fetch", "share-s-1", std::nullopt, "", 60},
      {"fetch, a limit of 500", true, true, "timeline.fetch", "share-s-1", 500, "", 60},
      {"fetch, a limit of 5", true, true, "timeline.fetch", "share-s-1", 5, "", 5},
      {"subscribe, a limit of 500", true, true, "timeline.subscribe", "share-s-1", 500, "", 60},
      {"fetch without the switch", true, false, "timeline.fetch", "share-s-1", std::nullopt, "unknown shared chat"},
      {"subscribe without the switch", true, false, "timeline.subscribe", "share-s-1", std::nullopt,
       "no agent share-s-1"},
      {"fetch with sharing off", false, true, "timeline.fetch", "share-s-1", std::nullopt, "unknown shared chat"},
      {"subscribe with sharing off", false, true, "timeline.subscribe", "share-s-1", std::nullopt,
       "no agent share-s-1"},
      {"fetch of an unknown chat", true, true, "timeline.fetch", "share-s-2", std::nullopt, "unknown shared chat"},
      {"subscribe to an unknown chat", true, true, "timeline.subscribe", "share-s-2", std::nullopt,
       "no agent share-s-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    protocol::Params params;
    if (c.method == "timeline.fetch") params = protocol::FetchTimeline{.agent_id = c.id, .limit = c.limit};
    else params = protocol::SubscribeTimeline{.agent_id = c.id, .limit = c.limit};
    auto page = call(c.method, std::move(params), c.sharing ? &sharing_on : nullptr, c.shared_switch);
    if (!c.error.empty()) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().full(), c.error);
      continue;
    }
    ASSERT_TRUE(page) << page.error().full();
    const json::Value* got = page->find("items");
    ASSERT_TRUE(got && got->if_array());
    EXPECT_EQ(got->if_array()->size(), c.items);
  }
  // A store that cannot say is not "unknown": its error is the answer.
  auto unreadable = call("timeline.fetch", protocol::FetchTimeline{.agent_id = "share-s-bad"}, &sharing_on);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().full(), "unknown shared chat");
  share.reset();
  run([](peer::Endpoint e) -> Task<void> { co_await e.close(); }(std::move(*bound)));
}

}  // namespace
}  // namespace yw::daemon::methods


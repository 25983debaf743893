// The steering methods' answers when an agent's actor ends under a request: its queue closed
// before the command got in, or the command taken and dropped without an answer. Timeline
// pages written as text: the same frame as the page's value tree, stopped at their byte bound.
// Who may read a shared chat, in pages of what size.
#include "daemon/methods/agent_methods.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/agents/manager_actors.hpp"
#include "daemon/agents/test_support.hpp"
#include "daemon/methods/page_text.hpp"
#include "daemon/session/budget.hpp"
#include "daemon/session/context.hpp"
#include "daemon/session/dispatch.hpp"
#include "daemon/sharing/manager.hpp"
#include "json/record.hpp"
#include "protocol/server_frame.hpp"
#include "store/test_records.hpp"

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
  session::RequestContext context() const {
    return session::RequestContext{.app = app_,
                                   .peer = session::Peer::panel(),
                                   .features = std::make_shared<session::ClientFeatures>(true),
                                   .subscriptions = std::make_shared<session::TimelineSubscriptions>(),
                                   .device = std::nullopt};
  }
  Result<json::Value> call(std::string_view method, protocol::Params params) {
    const session::ErasedHandler* handler = handlers_.find(method);
    if (!handler) throw std::runtime_error("no handler");
    return run((*handler)(context(), std::move(params)));
  }
  // A context whose client has the `shared` switch as given.
  session::RequestContext shared_context(bool shared_switch) const {
    auto ctx = context();
    auto features = std::make_shared<session::ClientFeatures>(true);
    features->set(session::ClientFeatures::kShared, shared_switch);
    ctx.features = features;
    return ctx;
  }
  // The page's frame as written by the handler, for request 7.
  session::WrittenOutcome written(std::string_view method, protocol::Params params, session::RequestContext ctx) {
    const session::ErasedWrittenHandler* handler = handlers_.find_written(method);
    if (!handler) throw std::runtime_error("no handler");
    ctx.request_id = 7;
    return run((*handler)(ctx, std::move(params)));
  }
  // The frame the page's value tree gives.
  std::string tree_frame(const protocol::TimelinePage& stored, const session::ClientFeatures& features) {
    protocol::TimelinePage page = stored;
    features.localize_items(page.items);
    return json::to_text(protocol::ServerFrame::response(7, page));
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
  // The same service with sharing on.
  auto sharing_on = std::make_shared<AppState>(*app_);
  sharing_on->share = sharing::ShareManager::create(io_.get_executor(), *bound, "Desk", store_, state_->hub);
  const auto context_of = [&](bool sharing, bool shared_switch) {
    auto ctx = shared_context(shared_switch);
    if (sharing) ctx.app = sharing_on;
    return ctx;
  };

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
    auto written_page = written(c.method, std::move(params), context_of(c.sharing, c.shared_switch));
    if (!c.error.empty()) {
      ASSERT_FALSE(written_page);
      EXPECT_EQ(written_page.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(written_page) << written_page.error().message;
    auto frame = json::parse(written_page->frame);
    ASSERT_TRUE(frame);
    const json::Value* result = frame->find("result");
    ASSERT_TRUE(result);
    const json::Value* got = result->find("items");
    ASSERT_TRUE(got && got->if_array());
    EXPECT_EQ(got->if_array()->size(), c.items);
  }
  // A store that cannot say is not "unknown": its error is the answer.
  auto unreadable = written("timeline.fetch", protocol::FetchTimeline{.agent_id = "share-s-bad"}, context_of(true, true));
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message, "unknown shared chat");
  sharing_on.reset();
  run([](peer::Endpoint e) -> Task<void> { co_await e.close(); }(std::move(*bound)));
}

TEST_F(AgentMethods, APageWrittenAsTextIsTheFrameOfItsValueTree) {
  using namespace store::testing;
  protocol::ToolCall edit;
  edit.call_id = "c9";
  edit.name = "Edit";
  edit.status = protocol::ToolStatus::kFailed;
  edit.detail = protocol::tool::Edit{.path = "/tmp/a b.txt", .diff = "-x\n+y"};
  edit.error = "no \"such\" file";
  const protocol::ItemKind kinds[] = {
      user_text("quotes \" and \\ and a line\nbreak, \u00e7ay \u2603"),
      assistant_text("done", false),
      reasoning_text("hmm", true),
      read_call("/home/u/x.png"),
      edit,
      turn_usage(1200, 30, 0.0137),
      turn_ended(),
  };
  std::uint64_t seq = 100;
  for (const auto& kind : kinds) {
    auto item = make_item(id_, "i" + std::to_string(seq), seq, kind);
    ASSERT_TRUE(state_->store.upsert_timeline_item(item));
    ++seq;
  }
  // A rewrite keeps the first pos, whatever the item says: the page shows the stored one.
  auto moved = make_item(id_, "i100", seq, user_text("rewritten"));
  moved.pos = 999;
  ASSERT_TRUE(state_->store.upsert_timeline_item(moved));

  struct Case {
    const char* name;
    std::optional<std::uint64_t> before, after;
    std::optional<std::uint32_t> limit;
  } cases[] = {
      {"newest", std::nullopt, std::nullopt, std::nullopt},
      {"before a pos, limited", 105, std::nullopt, 3},
      {"after a seq", std::nullopt, 101, std::nullopt},
      {"after everything", std::nullopt, 10'000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool english : {false, true}) {
      auto ctx = context();
      ctx.features->set(session::ClientFeatures::kEnglish, english);
      auto page = manager_->fetch_timeline(id_, c.before, c.after, c.limit);
      ASSERT_TRUE(page);
      auto reply = written("timeline.fetch",
                           protocol::FetchTimeline{.agent_id = id_, .before_pos = c.before, .after_seq = c.after, .limit = c.limit},
                           ctx);
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->frame, tree_frame(*page, *ctx.features));
    }
  }
  auto ctx = context();
  auto subscribed = written("timeline.subscribe", protocol::SubscribeTimeline{.agent_id = id_, .after_seq = 0, .limit = 4}, ctx);
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->frame, tree_frame(*manager_->fetch_timeline(id_, std::nullopt, 0, 4), *ctx.features));
}

// Rows of 1,000 bytes and a bound of 2,500: two rows a page, which says that there is more in
// the direction it was read, and paging on in that direction gets every item once.
TEST_F(AgentMethods, APageStopsAtItsByteBoundAndSaysThereIsMore) {
  using namespace store::testing;
  for (std::uint64_t seq = 1; seq <= 5; ++seq)
    ASSERT_TRUE(state_->store.upsert_timeline_item(
        make_item(id_, "i" + std::to_string(seq), seq, assistant_text(std::string(1000 - 120, 'x')))));
  auto page_of = [&](PageAsk ask, std::size_t bound) {
    auto reply = run(write_page(context(), std::move(ask), bound));
    EXPECT_TRUE(reply);
    auto frame = json::parse(reply->frame);
    EXPECT_TRUE(frame);
    return *frame->find("result");
  };
  auto seqs = [](const json::Value& page) {
    std::vector<std::uint64_t> out;
    for (const auto& item : *page.find("items")->if_array()) out.push_back(*item.find("seq")->if_u64());
    return out;
  };
  std::vector<std::uint64_t> forward;
  for (std::optional<std::uint64_t> after = 0; after;) {
    auto page = page_of({.agent_id = id_, .before_pos = {}, .after_seq = after, .limit = 1000}, 2500);
    ASSERT_LE(seqs(page).size(), 2u);
    for (auto s : seqs(page)) forward.push_back(s);
    after = *page.find("has_newer")->if_bool() ? std::optional(forward.back()) : std::nullopt;
  }
  EXPECT_EQ(forward, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

  auto newest = page_of({.agent_id = id_, .before_pos = {}, .after_seq = {}, .limit = 1000}, 2500);
  EXPECT_EQ(seqs(newest), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_TRUE(*newest.find("has_older")->if_bool());
  // A row larger than the bound still makes a page of one, so paging never stalls.
  auto lone = page_of({.agent_id = id_, .before_pos = 4, .after_seq = {}, .limit = 1000}, 10);
  EXPECT_EQ(seqs(lone), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(*lone.find("has_older")->if_bool());
}

// A page takes its room among the replies in flight before it reads its rows: with the room
// held elsewhere it fails with the busy refusal once its wait is over, and gets it when freed.
TEST_F(AgentMethods, APageWaitsForRoomAmongTheRepliesInFlight) {
  auto budget = std::make_shared<session::ByteBudget>(2 * kPageBytes + 512 * 1024);
  auto ctx = context();
  ctx.replies = budget;
  ctx.reply_wait = std::chrono::milliseconds(100);
  ASSERT_TRUE(budget->try_take(budget->total()));
  auto busy = run(write_page(ctx, {.agent_id = id_, .before_pos = {}, .after_seq = {}, .limit = {}}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, session::kRepliesBusy);
  budget->give(budget->total());
  auto page = run(write_page(ctx, {.agent_id = id_, .before_pos = {}, .after_seq = {}, .limit = {}}));
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->held);
  EXPECT_EQ(page->held->bytes(), page->frame.size()) << "the rest went back once the text was done";
  page = std::unexpected(protocol::RpcError{});
  EXPECT_EQ(budget->used(), 0u);
}

// A row larger than the room a page takes up front: the page holds its whole frame, or is
// refused as too large when the frame is more than the whole bound.
TEST_F(AgentMethods, APageLargerThanItsRoomHoldsItsWholeFrameOrIsRefused) {
  using namespace store::testing;
  ASSERT_TRUE(state_->store.upsert_timeline_item(make_item(id_, "big", 1, assistant_text(std::string(400 * 1024, 'x')))));
  constexpr std::size_t kBound = 1024;  // up front: 2 x 1 KiB and the slack, under the row
  const PageAsk ask{.agent_id = id_, .before_pos = {}, .after_seq = {}, .limit = {}};

  auto budget = std::make_shared<session::ByteBudget>(1024 * 1024);
  auto ctx = context();
  ctx.replies = budget;
  ctx.reply_wait = std::chrono::milliseconds(100);
  auto page = run(write_page(ctx, ask, kBound));
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_GT(page->frame.size(), 400u * 1024);
  ASSERT_TRUE(page->held);
  EXPECT_EQ(page->held->bytes(), page->frame.size());
  EXPECT_EQ(budget->used(), page->frame.size());
  const std::size_t frame_size = page->frame.size();
  page = std::unexpected(protocol::RpcError{});
  EXPECT_EQ(budget->used(), 0u);

  // Room for what a page takes up front but not for the frame, within the wait: busy, and
  // what it held goes back.
  const std::size_t elsewhere = budget->total() - 350 * 1024;
  ASSERT_TRUE(budget->try_take(elsewhere));
  auto busy = run(write_page(ctx, ask, kBound));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, session::kRepliesBusy);
  EXPECT_EQ(budget->used(), elsewhere);
  budget->give(elsewhere);

  ctx.replies = std::make_shared<session::ByteBudget>(300 * 1024);
  auto too_large = run(write_page(ctx, ask, kBound));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, std::string(session::kReplyTooLarge) + " (" + std::to_string(frame_size) + " bytes)");
  EXPECT_EQ(ctx.replies->used(), 0u);
}

// A subscription whose page is refused is no subscription; one made earlier stays.
TEST_F(AgentMethods, ASubscribeWhosePageFailsLeavesNoNewSubscription) {
  auto budget = std::make_shared<session::ByteBudget>(4 * kPageBytes);
  auto ctx = context();
  ctx.replies = budget;
  ctx.reply_wait = std::chrono::milliseconds(100);
  ASSERT_TRUE(budget->try_take(budget->total()));
  auto refused = written("timeline.subscribe", protocol::SubscribeTimeline{.agent_id = id_, .after_seq = {}, .limit = {}}, ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, session::kRepliesBusy);
  EXPECT_FALSE(ctx.subscriptions->contains(id_));

  ctx.subscriptions->add(id_);
  auto again = written("timeline.subscribe", protocol::SubscribeTimeline{.agent_id = id_, .after_seq = {}, .limit = {}}, ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(ctx.subscriptions->contains(id_));
}

}  // namespace
}  // namespace yw::daemon::methods

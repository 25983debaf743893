// The steering methods' answers when an agent's actor ends under a request: its queue closed
// before the command got in, or the command taken and dropped without an answer. Timeline
// pages written as text: the same frame as the page's value tree, stopped at their byte bound.
#include "daemon/methods/agent_methods.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "daemon/agents/manager_actors.hpp"
#include "daemon/agents/test_support.hpp"
#include "daemon/methods/page_text.hpp"
#include "daemon/session/budget.hpp"
#include "daemon/session/context.hpp"
#include "daemon/session/dispatch.hpp"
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
  // The page's frame as written by the handler, for request 7.
  Result<session::WrittenReply> written(std::string_view method, protocol::Params params,
                                        session::RequestContext ctx) {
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
      ASSERT_TRUE(reply) << reply.error().full();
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
  EXPECT_EQ(busy.error().full(), session::kRepliesBusy);
  budget->give(budget->total());
  auto page = run(write_page(ctx, {.agent_id = id_, .before_pos = {}, .after_seq = {}, .limit = {}}));
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->held);
  EXPECT_EQ(page->held->bytes(), page->frame.size()) << "the rest went back once the text was done";
  page = std::unexpected(Error("dropped"));
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace yw::daemon::methods

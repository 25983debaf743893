// Two share managers on one private network share a session from the invite to its end,
// through a lost link: the stages on both sides, the relay of the host's conversation, the
// resume and the log both keep.
#include "daemon/sharing/test_support.hpp"

namespace yw::daemon::sharing {
namespace {

TEST_F(ShareManagerTest, TwoComputersShareFromInviteToEndThroughALostLink) {
  const auto invited = invite(*host_);
  ASSERT_TRUE(invited.invite);
  EXPECT_EQ(invited.stage, ShareStage::kInviting);
  auto joined = join(invited.invite->uri);
  ASSERT_TRUE(joined) << joined.error().message();
  ASSERT_TRUE(until([&] { return stage(*host_) == ShareStage::kVerifying; }));
  // The same twelve digits on both screens, and the same session id.
  ASSERT_TRUE(joined->sas);
  EXPECT_EQ(joined->sas->size(), 14u);
  EXPECT_EQ(state(*host_)->sas, joined->sas);
  EXPECT_EQ(state(*host_)->session_id, joined->session_id);
  EXPECT_EQ(state(*host_)->peer->claimed_name, "Laptop");
  EXPECT_EQ(joined->peer->claimed_name, "Desk");

  // The host's own confirmation alone sends nothing; the guest's `verified` brings the offer.
  ASSERT_TRUE(run(host_->manager->verify({.matches = true})));
  settle(200ms);
  EXPECT_EQ(stage(*guest_), ShareStage::kVerifying);
  ASSERT_TRUE(run(guest_->manager->verify({.matches = true})));
  ASSERT_TRUE(until([&] { return stage(*guest_) == ShareStage::kReviewing; }));
  EXPECT_EQ(state(*guest_)->host_folder, "project");
  EXPECT_EQ(state(*guest_)->agent_there->name, "Fix the tests");
  // A guest asking for more than viewing is refused before anything is sent.
  protocol::ShareAccept wider{.rules_version = 1};
  wider.grants.read = protocol::Level::kAsk;
  EXPECT_EQ(run(guest_->manager->accept(wider)).error().message(), "this computer can join as a viewer");
  ASSERT_TRUE(run(guest_->manager->accept({.rules_version = 1})));
  ASSERT_TRUE(until([&] { return stage(*guest_) == ShareStage::kOpen && stage(*host_) == ShareStage::kOpen; }));
  const std::string id = joined->session_id;
  const std::string chat_id = "share-" + id;
  EXPECT_EQ(state(*guest_)->agent_id, chat_id);

  // The conversation: what the person typed and the finished reply travel; a streaming reply,
  // a tool call and a routine's message do not.
  host_item("u1", protocol::item::UserMessage{.text = "Run\r the\ttests"});
  host_item("a1", protocol::item::AssistantMessage{.text = "Running", .streaming = true});
  host_item("t1", protocol::item::Reasoning{.text = "thinking"});
  host_item("j1", protocol::item::UserMessage{.text = "nightly", .source = "job:1"});
  host_item("a1", protocol::item::AssistantMessage{.text = "All 12 pass", .streaming = false});
  ASSERT_TRUE(until([&] { return chat(chat_id).size() == 2; }));
  auto items = chat(chat_id);
  EXPECT_EQ(std::get<protocol::item::UserMessage>(items[0].kind).text, "Run the\ttests");
  EXPECT_EQ(std::get<protocol::item::AssistantMessage>(items[1].kind).text, "All 12 pass");
  // Read through the timeline methods' test.
  EXPECT_TRUE(*ShareManager::shared_chat(*guest_->store, chat_id));
  EXPECT_FALSE(*ShareManager::shared_chat(*host_->store, chat_id));

  // The link is cut; the guest dials again and both logs learn of the loss and the return.
  ASSERT_TRUE(run(host_->manager->close_link("test cut")));
  ASSERT_TRUE(until([&] { return !state(*guest_)->link.connected; }));
  ASSERT_TRUE(until([&] {
    return state(*guest_)->link.connected && state(*host_)->link.connected;
  }));
  host_item("u2", protocol::item::UserMessage{.text = "And lint"});
  ASSERT_TRUE(until([&] { return chat(chat_id).size() == 3; }));
  // Each side's lines reach the other: both logs hold both computers' losses and returns,
  // and both chains are whole.
  ASSERT_TRUE(until([&] {
    auto h = log_events(*host_, id), g = log_events(*guest_, id);
    auto has = [](const auto& v, const std::string& e) { return std::find(v.begin(), v.end(), e) != v.end(); };
    return has(h, "guest:link_back") && has(g, "host:link_back") && has(h, "host:link_back") && has(g, "guest:link_back");
  }));
  for (auto* c : {host_.get(), guest_.get()}) {
    auto page = run(c->manager->read_log({.session_id = id}));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->intact);
  }
  EXPECT_EQ(stage(*host_), ShareStage::kOpen);

  // The guest ends it; the host hears `bye` and both stay shown until dismissed.
  ASSERT_TRUE(run(guest_->manager->end_now()));
  EXPECT_EQ(state(*guest_)->ended, ShareEndReason::kEnded);
  EXPECT_EQ(state(*guest_)->ended_by, Where::kHere);
  ASSERT_NO_FATAL_FAILURE(expect_ended_from_there(*host_, ShareEndReason::kEnded));
  EXPECT_EQ(run(host_->manager->invite({.agent_id = "agent-1"}, agent(), true)).error().message(),
            "dismiss the previous shared session first");
  ASSERT_TRUE(run(guest_->manager->dismiss()));
  EXPECT_FALSE(state(*guest_));
  EXPECT_TRUE(*ShareManager::shared_chat(*guest_->store, chat_id));  // still readable
  EXPECT_EQ(chat(chat_id).size(), 3u);
}

// The host's owner ends the session right after a burst of rules edits, while the pace still
// holds most of their frames: the guest hears the end and ends as the host did, at once, and
// does not take the closed link for a lost one.
TEST_F(ShareManagerTest, TheEndReachesTheGuestBehindABurstThePaceHolds) {
  open_session();
  for (int n = 1; n <= 150; ++n) ASSERT_TRUE(run(host_->manager->set_rules({.text = "- rule " + std::to_string(n)})));
  ASSERT_TRUE(run(host_->manager->end_now()));
  expect_ended_from_there(*guest_, ShareEndReason::kEnded);
}

// The host's owner ends the session while the network drops every packet, for longer than
// the close delay: the `bye` goes out again once the path is back, and the guest ends as the
// host did instead of taking the closed link for a lost one.
TEST_F(ShareManagerTest, TheEndReachesTheGuestWhenItsFirstPacketsAreLost) {
  open_session();
  UdpCut cut;
  ASSERT_TRUE(run(host_->manager->end_now()));
  settle(800ms);  // eight close delays: the host's close was due long since
  EXPECT_EQ(stage(*guest_), ShareStage::kOpen);
  cut.lift();
  expect_ended_from_there(*guest_, ShareEndReason::kEnded);
}

// The stop takes every task of the manager with it, those of a live link too: afterwards
// neither the tick nor the other computer's messages move the session on.
TEST_F(ShareManagerTest, TheStopEndsEveryTaskOfTheManager) {
  open_session();
  auto host_clock = pin_clock(*host_->store);
  testing::finish(io_, host_->manager->stop(), 10s);
  ASSERT_TRUE(run(guest_->manager->end_now()));
  *host_clock += std::chrono::milliseconds(48h).count();
  settle(1s);  // ten ticks
  EXPECT_EQ(stage(*host_), ShareStage::kOpen);
  EXPECT_FALSE(state(*host_)->ended);
}

// A busy turn: 650 finished messages, each relayed as the host's agent writes it. The guest
// takes at most 600 frames in ten seconds, so the host paces them: all reach the chat, in
// order, on the one link, and the session stays open on both sides.
TEST_F(ShareManagerTest, ABusyTurnReachesTheGuestPacedWithinItsLimit) {
  const std::string id = open_session();
  const std::string chat_id = "share-" + id;
  constexpr int kMessages = 650;
  std::vector<std::string> want = say_steps(kMessages);
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kMessages));
  const auto texts = [&] { return replies(chat_id); };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (texts().size() < want.size() && stage(*guest_) == ShareStage::kOpen && std::chrono::steady_clock::now() < deadline)
    settle(100ms);
  EXPECT_EQ(stage(*guest_), ShareStage::kOpen) << ::testing::PrintToString(state(*guest_)->ended);
  EXPECT_EQ(stage(*host_), ShareStage::kOpen);
  EXPECT_EQ(texts(), want);
  for (auto* c : {host_.get(), guest_.get()})
    EXPECT_EQ(std::ranges::count(log_events(*c, id), std::string("host:link_lost")) +
                  std::ranges::count(log_events(*c, id), std::string("guest:link_lost")),
              0)
        << "the link held";
}

// The path stalls for 12 s in the middle of a busy turn of 1,100 messages and comes back: QUIC
// hands the guest what it held at once, and the host's pace keeps that and what follows within
// the guest's window, so the link and the session stay up and the chat gets every message, in
// order. A suite of its own: it runs for about 50 s.
class ShareStalledPath : public ShareManagerTest {};

TEST_F(ShareStalledPath, ABusyTurnThroughATwelveSecondStallReachesTheGuestWhole) {
  yw::testing::CapturedLog log(kShareLogFilter);
  const std::string id = open_session();
  const std::string chat_id = "share-" + id;
  constexpr int kMessages = 1100, kStallAfter = 250;
  std::vector<std::string> want = say_steps(kMessages);
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kMessages));
  const auto texts = [&] { return replies(chat_id); };
  ASSERT_TRUE(until([&] { return texts().size() >= kStallAfter; })) << texts().size();
  {
    UdpCut cut;
    const auto stall_ends = std::chrono::steady_clock::now() + 12s;  // the stall's length, not an ordering wait
    while (std::chrono::steady_clock::now() < stall_ends) settle(100ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  const auto last_in = [&] {
    const auto now = texts();
    return !now.empty() && now.back() == want.back();
  };
  while (!last_in() && stage(*guest_) == ShareStage::kOpen && std::chrono::steady_clock::now() < deadline) settle(100ms);
  EXPECT_EQ(stage(*guest_), ShareStage::kOpen) << ::testing::PrintToString(state(*guest_)->ended) << log.text();
  EXPECT_EQ(stage(*host_), ShareStage::kOpen);
  EXPECT_EQ(log.count("the other computer sends too fast"), 0u) << log.text();
  // The chat keeps its newest 1,024 items.
  want.erase(want.begin(), want.end() - 1024);
  EXPECT_EQ(texts(), want) << texts().size() << " of " << want.size();
  for (auto* c : {host_.get(), guest_.get()})
    EXPECT_EQ(std::ranges::count(log_events(*c, id), std::string("host:link_lost")) +
                  std::ranges::count(log_events(*c, id), std::string("guest:link_lost")),
              0)
        << "the link held";
}

}  // namespace
}  // namespace yw::daemon::sharing

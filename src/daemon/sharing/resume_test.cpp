// The resume of a lost link.
#include "daemon/sharing/test_support.hpp"

namespace yw::daemon::sharing {
namespace {

// The host takes a resume whose time is at most 30 seconds from its own clock, either way.
TEST_F(ShareManagerTest, AResumeIsTakenWithinThirtySecondsOfTheHostsClock) {
  yw::testing::CapturedLog log(kShareLogFilter);
  open_session();
  auto host_clock = pin_clock(*host_->store);
  auto guest_clock = pin_clock(*guest_->store);
  const auto connected = [&](bool up) {
    return state(*guest_)->link.connected == up && state(*host_)->link.connected == up;
  };
  struct Case {
    std::int64_t guest_ahead_ms;
    bool resumes;
  };
  const Case cases[] = {{30'001, false}, {30'000, true}, {-30'001, false}, {-30'000, true}, {0, true}};
  std::int64_t base = host_clock->load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest_ahead_ms);
    // Far enough on that every case's times are above the last accepted one.
    base += 100'000;
    host_clock->store(base);
    guest_clock->store(base + c.guest_ahead_ms);
    const std::size_t seen = guest_->events.size();
    ASSERT_TRUE(run(host_->manager->close_link("test cut")));
    // The loss as the guest published it: a quick resume may already have ended it.
    ASSERT_TRUE(until([&] {
      return std::any_of(guest_->events.begin() + static_cast<std::ptrdiff_t>(seen), guest_->events.end(),
                         [](const protocol::Event& e) {
                           const auto* changed = std::get_if<protocol::event::ShareChanged>(&e.body);
                           return changed && changed->share && !changed->share->link.connected;
                         });
    }));
    if (c.resumes) {
      ASSERT_TRUE(until([&] { return connected(true); }));
      continue;
    }
    const std::size_t stale = log.count("shared session admission ended: stale shared resume");
    ASSERT_TRUE(until([&] { return log.count("shared session admission ended: stale shared resume") > stale; }))
        << log.text();
    EXPECT_TRUE(connected(false));
    // The clocks agree again: the next attempt is taken.
    const std::int64_t later = std::max(host_clock->load(), guest_clock->load());
    host_clock->store(later);
    guest_clock->store(later);
    ASSERT_TRUE(until([&] { return connected(true); }));
    base = later;
  }
  EXPECT_EQ(stage(*host_), ShareStage::kOpen);
  EXPECT_EQ(stage(*guest_), ShareStage::kOpen);
}

// What the host's agent said while the link was down, and what the pace still held when it went,
// reaches the guest's chat after the resume, after what it had and in order, once: the ring
// gives again what was sent and lost, the store the rest, however much it is.
TEST_F(ShareManagerTest, AfterAResumeTheGuestsChatHoldsWhatItMissedInOrderOnce) {
  const std::string chat_id = "share-" + open_session();
  struct Case {
    const char* what;
    int before, held, during;  // messages the guest took before the cut, said just before it, said while down
  };
  const Case cases[] = {
      {"a few while down", 2, 0, 3},
      {"nothing while down", 1, 0, 0},
      {"a busy turn held by the pace when the link went", 0, 400, 2},
      {"more than the ring while down", 1, 0, static_cast<int>(kRelayRing) + 2},
  };
  std::vector<std::string> want;
  int n = 0;
  // Stored and handed to the relay at once, so that what is relayed while down is settled
  // before the link comes back.
  const auto say = [&](std::vector<std::string>* into) {
    const std::string text = "message " + std::to_string(++n);
    const auto seq = static_cast<std::uint64_t>(n);
    protocol::TimelineItem item{.id = "u" + std::to_string(n), .agent_id = "agent-1", .seq = seq, .pos = seq,
                                .created_at = 1, .updated_at = 1, .kind = protocol::item::UserMessage{.text = text}};
    ASSERT_TRUE(host_->store->upsert_timeline_item(item));
    run(host_->manager->relay_items("agent-1", {item}));
    into->push_back(text);
  };
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& item : chat(chat_id)) {
      if (const auto* user = std::get_if<protocol::item::UserMessage>(&item.kind)) out.push_back(user->text);
      else if (const auto* notice = std::get_if<protocol::item::Notice>(&item.kind)) out.push_back("[" + notice->code.value_or("") + "]");
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.before; ++i) say(&want);
    ASSERT_TRUE(until([&] { return texts() == want; })) << ::testing::PrintToString(texts());
    // Past the pace's burst: most of these are still held when the link goes.
    for (int i = 0; i < c.held; ++i) say(&want);
    // Both give the link up while nothing passes; the guest's resumes fail until it does.
    UdpCut cut;
    ASSERT_TRUE(run(host_->manager->close_link("test cut")));
    ASSERT_TRUE(run(guest_->manager->close_link("test cut")));
    ASSERT_TRUE(until([&] { return !state(*host_)->link.connected && !state(*guest_)->link.connected; }));
    settle(2s);  // ticks while the link is down, which must not let the held messages go
    for (int i = 0; i < c.during; ++i) say(&want);
    cut.lift();
    ASSERT_TRUE(until([&] { return state(*guest_)->link.connected && state(*host_)->link.connected; }));
    say(&want);  // and the conversation goes on after them
    ASSERT_TRUE(until([&] { return texts() == want; })) << texts().size() << " of " << want.size() << ": "
                                                        << ::testing::PrintToString(texts());
  }
  EXPECT_EQ(stage(*host_), ShareStage::kOpen);
  EXPECT_EQ(stage(*guest_), ShareStage::kOpen);
}

// The host's own log lines, as (number, event, detail) in the order `c` stored them.
std::vector<std::string> host_lines(Computer& c, const std::string& session_id) {
  std::vector<std::string> out;
  auto rows = c.store->share_log_entries(session_id);
  if (!rows) return out;
  for (const auto& row : *rows)
    if (row.origin == "host") out.push_back(std::to_string(row.origin_seq) + " " + row.event + " " + row.detail);
  return out;
}

// A computer writes at most 255 lines of its own in a session, so what a resume resends, the
// host's whole log with a full ring, stays within the queue's 512 places, and what is past the
// pace's burst waits for it in the queue. A host at its limit, whose last lines and edits the
// cut kept from the guest, resends them all on the resume, with the rules now: the guest ends
// holding every line, once and in order, and the host's rules, within its reader's limit, and
// the session stays open.
TEST_F(ShareManagerTest, AResumeResendsAHostLogAtItsLimitWithinTheQueueAndThePace) {
  yw::testing::CapturedLog log(kShareLogFilter);
  const std::string id = open_session();
  int edits = 0;
  // Edits the rules until the host has written `lines` of its own; a full queue refuses one,
  // which is asked again once the writer has let some go.
  const auto edit_until = [&](std::size_t lines) {
    while (host_lines(*host_, id).size() < lines) {
      const std::string text = "- rule " + std::to_string(edits + 1);
      auto edited = run(host_->manager->set_rules({.text = text}));
      if (edited) ++edits;
      else settle(50ms);
      ASSERT_TRUE(edited || edited.error().message() == "shared link is unavailable") << edited.error().message();
    }
  };
  edit_until(200);
  ASSERT_TRUE(until([&] { return host_lines(*guest_, id).size() == 200; }));
  {
    UdpCut cut;
    edit_until(yw::share::kMaxOwnLines - 2);  // room for the loss and the return
    ASSERT_TRUE(run(host_->manager->close_link("test cut")));
    ASSERT_TRUE(run(guest_->manager->close_link("test cut")));
    ASSERT_TRUE(until([&] { return !state(*host_)->link.connected && !state(*guest_)->link.connected; }));
  }
  const auto want = host_lines(*host_, id);
  ASSERT_EQ(want.size(), yw::share::kMaxOwnLines - 1);
  ASSERT_LT(host_lines(*guest_, id).size(), want.size()) << "the cut kept lines from the guest";
  ASSERT_TRUE(until([&] { return state(*guest_)->link.connected && state(*host_)->link.connected; }));
  ASSERT_TRUE(until([&] { return host_lines(*guest_, id).size() == yw::share::kMaxOwnLines; }))
      << host_lines(*guest_, id).size();
  auto held = host_lines(*guest_, id);
  EXPECT_EQ(held.back(), std::to_string(yw::share::kMaxOwnLines) + " link_back ");
  held.pop_back();
  EXPECT_EQ(held, want);
  // The rules of the last edits, lost with the cut, are the guest's too.
  EXPECT_EQ(state(*guest_)->rules, state(*host_)->rules);
  for (auto* c : {host_.get(), guest_.get()}) {
    EXPECT_EQ(stage(*c), ShareStage::kOpen);
    auto page = run(c->manager->read_log({.session_id = id}));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->intact);
  }
  EXPECT_EQ(log.count("sends too fast"), 0u) << log.text();
}

}  // namespace
}  // namespace yw::daemon::sharing

// The resume of a lost link.
#include "daemon/sharing/test_support.hpp"

namespace yw::daemon::sharing {
namespace {

// The host takes a resume whose time is at most 30 seconds from its own clock, either way.
TEST_F(ShareManagerTest, AResumeIsTakenWithinThirtySecondsOfTheHostsClock) {
  LogCapture log(host_->dir / "share.log");
  open_session();
  auto host_clock = pin_clock(*host_->store);
  auto guest_clock = pin_clock(*guest_->store);
  const auto connected = [&](bool up) {
    return guest_->manager->state()->link.connected == up && host_->manager->state()->link.connected == up;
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
    ASSERT_TRUE(host_->manager->close_link("test cut"));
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

}  // namespace
}  // namespace yw::daemon::sharing

// The owner's operations that end a session: a different number, and blocking the guest.
#include "daemon/sharing/test_support.hpp"

namespace yw::daemon::sharing {
namespace {

TEST_F(ShareManagerTest, ADifferentNumberBlocksTheOtherComputerAndEndsBothSides) {
  const auto invited = invite(*host_);
  ASSERT_TRUE(join(invited.invite->uri));
  ASSERT_TRUE(until([&] { return stage(*host_) == ShareStage::kVerifying; }));
  ASSERT_TRUE(run(guest_->manager->verify({.matches = false})));
  EXPECT_EQ(state(*guest_)->ended, ShareEndReason::kMismatch);
  ASSERT_NO_FATAL_FAILURE(expect_ended_from_there(*host_, ShareEndReason::kMismatch));
  // The guest blocked the host: a new invite from it stops after the challenge.
  ASSERT_TRUE(run(host_->manager->dismiss()));
  ASSERT_TRUE(run(guest_->manager->dismiss()));
  const auto again = invite(*host_);
  auto blocked = join(again.invite->uri);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "this computer is blocked");
  ASSERT_TRUE(until([&] { return stage(*host_) == ShareStage::kEnded; }));
  EXPECT_EQ(state(*host_)->ended, ShareEndReason::kInviteClosed);
}

TEST_F(ShareManagerTest, BlockingTheGuestOfAnOpenSessionEndsItRefused) {
  const std::string id = open_session();
  const std::string guest_key = state(*host_)->peer->key;
  auto peers = run(host_->manager->update_peer({.key = guest_key, .blocked = true}));
  ASSERT_TRUE(peers);
  EXPECT_EQ(state(*host_)->ended, ShareEndReason::kRefused);
  EXPECT_EQ(state(*host_)->ended_by, Where::kHere);
  ASSERT_NO_FATAL_FAILURE(expect_ended_from_there(*guest_, ShareEndReason::kRefused));
  // The host wrote its end before the bye left.
  auto events = log_events(*host_, id);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(std::find(events.begin(), events.end(), "host:ended"), events.end());
}

}  // namespace
}  // namespace yw::daemon::sharing

/*
 * Checks the invite's life cycle at its exact time and count limits, then the displayed invite by
 * parsing its link back. Time is a fixed number passed into each call, so nothing here waits.
 */
#include "share/invite.hpp"

#include <gtest/gtest.h>

#include "p2p/links.hpp"

namespace yw::share {
namespace {

constexpr std::int64_t kNow = 1'766'000'000'000;

// Replaces the generated code with a known one, so that right and wrong entries can be written
// out.
PendingInvite fresh() {
  PendingInvite invite = PendingInvite::create(kNow);
  invite.code = "QRST2345";
  return invite;
}

TEST(PendingInvite, StartsUnusedForFiveMinutes) {
  const PendingInvite invite = PendingInvite::create(kNow);
  EXPECT_EQ(invite.code.size(), 8u);
  EXPECT_EQ(invite.expiry, kNow + 300'000);
  EXPECT_EQ(invite.lock_until, 0);
  EXPECT_EQ(invite.failures, 0u);
  EXPECT_FALSE(invite.used);
}

TEST(PendingInvite, AdmitsOneComputerAndBurnsOnTheFifthWrongCode) {
  PendingInvite invite = fresh();
  // Four failures stay one short of the limit, so the right code still gets in afterwards.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(invite.check("AAAA-AAAA", kNow), CodeCheck::kBadCode);
  EXPECT_EQ(invite.check("qrst-2345", kNow), CodeCheck::kAccepted);  // typed as shown, any case
  EXPECT_EQ(invite.check("QRST2345", kNow), CodeCheck::kBadCode);    // used up

  invite = fresh();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(invite.check("AAAA-AAAA", kNow), CodeCheck::kBadCode);
  // The fifth failure at `kNow` sets the lock to end at `kNow + 30'000`; one millisecond earlier
  // is still locked, while at that moment the check goes on and finds the invite used.
  EXPECT_EQ(invite.check("QRST2345", kNow + 29'999), CodeCheck::kLocked);
  EXPECT_EQ(invite.check("QRST2345", kNow + 30'000), CodeCheck::kBadCode);  // burnt for good

  invite = fresh();
  // The expiry moment itself is already too late. This failure and the short code make two, below
  // the five that burn the invite, so the right code at an earlier time is still accepted.
  EXPECT_EQ(invite.check("QRST2345", kNow + 300'000), CodeCheck::kBadCode);  // expired
  EXPECT_EQ(invite.check("QRST234", kNow), CodeCheck::kBadCode);
  EXPECT_EQ(invite.check("QRST2345", kNow), CodeCheck::kAccepted);
}

TEST(InviteInfo, ShowsTheLinkTheCodeAndAQrPicture) {
  const peer::SecretKey key = peer::SecretKey::generate();
  const peer::EndpointAddress address{key.public_key(), {}};
  const PendingInvite invite = fresh();
  auto info = invite_info(invite, InvitePayload{.computer_name = "Desk", .address = &address});
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_EQ(info->code, "QRST-2345");
  EXPECT_EQ(info->expires_at, kNow + 300'000);
  auto parsed = p2p::parse_share_invite(info->uri);
  ASSERT_TRUE(parsed) << parsed.error().full();
  EXPECT_EQ(parsed->code, "QRST2345");
  EXPECT_EQ(parsed->name, "Desk");
  EXPECT_EQ(parsed->address, address);
  EXPECT_TRUE(info->qr_svg.starts_with("<svg "));
}

}  // namespace
}  // namespace yw::share

/*
 * Decides whether a typed code admits a computer and builds what the host displays for an invite.
 * A check changes the invite's state, so the caller must keep the same object between attempts;
 * times are in milliseconds and come from the caller.
 */
#include "share/invite.hpp"

#include <sodium.h>

#include <limits>

#include "p2p/links.hpp"
#include "p2p/qr.hpp"

namespace yw::share {

PendingInvite PendingInvite::create(std::int64_t now) {
  return PendingInvite{.code = p2p::new_code(), .expiry = now + kInviteLifeMs};
}

CodeCheck PendingInvite::check(std::string_view typed, std::int64_t now) {
  // Attempts during the lock return before the count, so they neither add failures nor extend it.
  if (now < lock_until) return CodeCheck::kLocked;
  const std::string given = p2p::normalize_code(typed);
  // The sizes must match first, since `sodium_memcmp` reads `code.size()` bytes from both sides.
  const bool equal =
      given.size() == code.size() && sodium_memcmp(given.data(), code.data(), code.size()) == 0;
  if (!used && equal && now < expiry) {
    used = true;
    return CodeCheck::kAccepted;
  }
  // A right code that is used up or expired counts as a failure too.
  if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  if (failures == kMaxCodeFailures) {
    used = true;
    lock_until = now + kInviteLockMs;
  }
  return CodeCheck::kBadCode;
}

Result<protocol::ShareInviteInfo> invite_info(const PendingInvite& invite, const InvitePayload& payload) {
  // `payload.address` must be set, although it defaults to null.
  std::string uri = p2p::share_invite_uri(invite.code, payload.computer_name, *payload.address);
  auto svg = p2p::qr_svg(uri);
  if (!svg) return fail("invite does not fit in a QR code");
  return protocol::ShareInviteInfo{.uri = std::move(uri),
                                   .code = p2p::display_code(invite.code),
                                   .expires_at = invite.expiry,
                                   .qr_svg = std::move(*svg)};
}

}  // namespace yw::share

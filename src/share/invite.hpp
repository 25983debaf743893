// invite.hpp: the host's one-time invite code, with its life and failure limit, and the
// invite as the host shows it: the link, the code and a QR picture of the link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "peer/endpoint_address.hpp"
#include "protocol/share_state.hpp"

namespace yw::share {

inline constexpr std::int64_t kInviteLifeMs = 300'000;
inline constexpr std::uint32_t kMaxCodeFailures = 5;
inline constexpr std::int64_t kInviteLockMs = 30'000;

enum class CodeCheck { kAccepted, kBadCode, kLocked };

struct PendingInvite {
  std::string code;  // plain form, 8 characters
  std::int64_t expiry = 0;
  std::int64_t lock_until = 0;
  std::uint32_t failures = 0;
  bool used = false;

  static PendingInvite create(std::int64_t now);
  // One code, one computer: an accepted code uses the invite up; the fifth wrong one burns
  // it and locks every check for 30 seconds.
  CodeCheck check(std::string_view typed, std::int64_t now);
};

struct InvitePayload {
  std::string_view computer_name;
  const peer::EndpointAddress* address = nullptr;
};

// "invite does not fit in a QR code" when the link is too long for any QR version.
Result<protocol::ShareInviteInfo> invite_info(const PendingInvite& invite, const InvitePayload& payload);

}  // namespace yw::share

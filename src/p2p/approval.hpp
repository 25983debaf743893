// approval.hpp: device approvals. For dangerous requests a phone signs, with the P-256 key it
// registered, a message binding the method, a digest of the parameters and a one-time nonce
// handed out shortly before, so a signature cannot be replayed, moved or kept for later.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/value.hpp"
#include "protocol/frames.hpp"

namespace yw::p2p {

// The nonces handed out and not yet used, per device. Not persisted: a restart forgets them.
class PendingApprovals final {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kPerDevice = 16;
  static constexpr std::chrono::seconds kLife{60};

  explicit PendingApprovals(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // A fresh nonce as standard base64, or "too many pending approvals".
  Result<std::string> create(std::string_view device_id);
  // Removes the device's entry for `nonce` (used up whatever follows); an error when there
  // is none or it has expired.
  Result<void> take(std::string_view device_id, std::span<const std::uint8_t, 32> nonce);

 private:
  struct Entry {
    std::array<std::uint8_t, 32> nonce;
    std::chrono::steady_clock::time_point expires;
  };
  Clock clock_;
  std::mutex lock_;
  std::map<std::string, std::vector<Entry>, std::less<>> pending_;
};

namespace approval {

inline constexpr std::string_view kLabel = "yarrowells-device-approval-v1";

Result<std::string> create_pending(PendingApprovals& pending, std::string_view device_id);

// The label, the method's length (64-bit big-endian) and name, SHA-256 of the parameters as
// compact JSON with sorted keys, and the nonce.
std::vector<std::uint8_t> approval_message(std::string_view method, const json::Value& params,
                                           std::span<const std::uint8_t, 32> nonce);

// The check of a signed request. `approval_key` is the stored base64 text of the key.
Result<void> verify(PendingApprovals& pending, std::string_view device_id, std::string_view approval_key,
                    std::string_view method, const json::Value& params,
                    const std::optional<protocol::ApprovalProof>& proof);

}  // namespace approval

}  // namespace yw::p2p

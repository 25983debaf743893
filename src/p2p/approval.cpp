/*
 * Hands out one-time nonces per device and checks signed requests against them. PendingApprovals
 * keeps each nonce with its expiry in a map that create and take change only under lock_. verify
 * decodes the proof and the key, uses up the nonce through take, then rebuilds the signed message
 * and checks the P-256 signature over it.
 */
#include "p2p/approval.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "p2p/crypto.hpp"
#include "protocol/b64.hpp"

namespace yw::p2p {

PendingApprovals::PendingApprovals(Clock clock) : clock_(std::move(clock)) {}

Result<std::string> PendingApprovals::create(std::string_view device_id) {
  std::array<std::uint8_t, 32> nonce;
  {
    std::lock_guard hold(lock_);
    const auto now = clock_();
    // Sweep every device, so expired nonces of devices that never come back do not stay.
    for (auto it = pending_.begin(); it != pending_.end();) {
      // An entry made at t is dropped from t + 60 s on, the same edge at which take refuses it.
      std::erase_if(it->second, [&](const Entry& e) { return e.expires <= now; });
      it = it->second.empty() ? pending_.erase(it) : std::next(it);
    }
    auto found = pending_.find(device_id);
    if (found == pending_.end()) found = pending_.emplace(std::string(device_id), std::vector<Entry>{}).first;
    // Counted after the sweep, so expired entries take up no place. A device without entries
    // starts at size 0, so a refusal leaves no empty vector behind.
    if (found->second.size() >= kPerDevice) return fail("too many pending approvals");
    random_bytes(nonce);
    found->second.push_back(Entry{nonce, now + kLife});
  }
  return encoding::base64_encode(nonce);
}

Result<void> PendingApprovals::take(std::string_view device_id, std::span<const std::uint8_t, 32> nonce) {
  std::lock_guard hold(lock_);
  auto found = pending_.find(device_id);
  if (found == pending_.end()) return fail("approval expired or already used");
  auto& entries = found->second;
  auto entry = std::ranges::find_if(entries, [&](const Entry& e) { return std::ranges::equal(e.nonce, nonce); });
  if (entry == entries.end()) return fail("approval expired or already used");
  // Copied first, because the erase below invalidates the iterator. Erasing before the expiry
  // check means that a late attempt uses the nonce up too.
  const auto expires = entry->expires;
  entries.erase(entry);
  if (entries.empty()) pending_.erase(found);
  if (!(clock_() < expires)) return fail("approval expired");
  return {};
}

namespace approval {

Result<std::string> create_pending(PendingApprovals& pending, std::string_view device_id) {
  return pending.create(device_id);
}

std::vector<std::uint8_t> approval_message(std::string_view method, const json::Value& params,
                                           std::span<const std::uint8_t, 32> nonce) {
  std::vector<std::uint8_t> out(kLabel.begin(), kLabel.end());
  const std::uint64_t length = method.size();
  // High byte first: the 13 characters of "agents.create" give seven zero bytes, then 0x0D.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), method.begin(), method.end());
  // Objects hold their keys sorted, so the text does not depend on the order they came in.
  const auto digest = sha256(encoding::bytes_of(json::to_text(params)));
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

Result<void> verify(PendingApprovals& pending, std::string_view device_id, std::string_view approval_key,
                    std::string_view method, const json::Value& params,
                    const std::optional<protocol::ApprovalProof>& proof) {
  if (!proof) return fail("device approval required");
  auto nonce = protocol::b64::decode_array32("approval nonce", proof->nonce);
  if (!nonce) return fail(nonce.error().message());
  auto signature = protocol::b64::decode_array64("approval signature", proof->sig);
  if (!signature) return fail(signature.error().message());
  auto key = protocol::b64::decode_array65("approval key", approval_key);
  if (!key) return fail(key.error().message());
  // A proof or key that fails to decode has left the nonce in place. From here on it is spent, so
  // after a wrong signature the device needs a new one from create_pending.
  if (auto taken = pending.take(device_id, *nonce); !taken) return taken;
  // The lock is released: the message and the signature check run outside it.
  if (!verify_p256(*key, approval_message(method, params, *nonce), *signature))
    return fail("approval does not match this request");
  return {};
}

}  // namespace approval

}  // namespace yw::p2p

/*
 * Hands a phone a nonce, stores its public key, and builds the check that signed requests go
 * through. The nonce is created in the approvals of the AppState and verified against those same
 * approvals, so handlers and verifier must work on one AppState. Registration relies on
 * ctx.device, the device as it was read before the handler ran, to notice a key stored in between.
 */
#include "daemon/methods/approval_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "daemon/methods/device_methods.hpp"
#include "daemon/methods/reply.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"
#include "p2p/approval.hpp"
#include "protocol/b64.hpp"
#include "protocol/event.hpp"
#include "protocol/replies.hpp"

namespace yw::daemon::methods {

namespace {

Result<json::Value> register_key(const session::RequestContext& ctx, const protocol::RegisterApprovalKey& p) {
  if (!ctx.peer.is_phone()) return fail(std::string(kNoPhone));
  auto key = protocol::b64::decode_array65("approval public key", p.public_key);
  if (!key) return fail(key.error().message());
  // The 65 bytes are one lead byte and two 32-byte coordinates. The length says nothing about the
  // form, so the lead byte is tested as well.
  if ((*key)[0] != 0x04) return fail("approval public key must be an uncompressed P-256 point");
  // Encoding the decoded bytes again gives each key a single spelling, so spacing in the sent text
  // never reaches the store.
  const std::string text = encoding::base64_encode(*key);
  // Compare-and-set against the key the gate read, so two registrations cannot both win.
  std::optional<std::string_view> expected;
  if (ctx.device && ctx.device->approval_key) expected = *ctx.device->approval_key;
  const store::Store& store = ctx.app->daemon->store;
  auto replaced = store.set_approval_key(ctx.peer.device_id, expected, text, p.weak);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  // The outer result carries a store failure, while an inner false means the stored key was no
  // longer the expected one. Either way nothing is audited or broadcast.
  if (!*replaced) return fail("approval key changed");
  store.audit(ctx.peer.device_id, "device.approval_key", p.weak ? "software" : "secure enclave");
  broadcast_devices(*ctx.app);
  return json::Value(json::Object{});
}

}  // namespace

void add_approval_key_methods(session::Handlers& handlers) {
  handlers.add<protocol::GetApprovalChallenge>(
      "auth.challenge",
      [](const session::RequestContext& ctx, protocol::GetApprovalChallenge) -> Task<Result<json::Value>> {
        if (!ctx.peer.is_phone()) co_return fail(std::string(kNoPhone));
        auto nonce = p2p::approval::create_pending(*ctx.app->approvals, ctx.peer.device_id);
        if (!nonce) co_return std::unexpected(std::move(nonce.error()));
        co_return json::try_to_value(protocol::ApprovalChallenge{std::move(*nonce)});
      });
  handlers.add<protocol::GetApprovalStatus>(
      "devices.approval_status",
      [](const session::RequestContext& ctx, protocol::GetApprovalStatus) -> Task<Result<json::Value>> {
        protocol::ApprovalStatus status;
        // With no device or no key, public_key stays empty and the answer holds null.
        if (ctx.device) status.public_key = ctx.device->approval_key;
        co_return json::try_to_value(status);
      });
  handlers.add<protocol::RegisterApprovalKey>(
      "devices.register_approval_key",
      [](const session::RequestContext& ctx, protocol::RegisterApprovalKey p) -> Task<Result<json::Value>> {
        co_return register_key(ctx, p);
      });
}

session::ApprovalVerifier approval_verifier(std::shared_ptr<const AppState> app) {
  // The closure shares ownership of the state, so the approvals live as long as the verifier does.
  return [app = std::move(app)](std::string_view device_id, std::string_view approval_key, std::string_view method,
                                const json::Value& params, const std::optional<protocol::ApprovalProof>& proof) {
    return p2p::approval::verify(*app->approvals, device_id, approval_key, method, params, proof);
  };
}

}  // namespace yw::daemon::methods

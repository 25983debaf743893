/*
 * Answers the requests that list, change and revoke paired devices, and those that pair a new one.
 * The device handlers work on the store and on a weakly held phone link, which they lock for each
 * request and pass on as null once it is gone. The pairing handlers take the pairing from the
 * request's app state, through helpers that turn its absence into an error.
 */
#include "daemon/methods/device_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/methods/approval_methods.hpp"
#include "daemon/methods/reply.hpp"
#include "daemon/phone/link.hpp"
#include "daemon/phone/pairing.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"
#include "protocol/device_params.hpp"

namespace yw::daemon::methods {

namespace {

using protocol::DeviceRole;

// The pointer is borrowed from the app state and must not be kept beyond the request.
Result<phone::Pairing*> pairing_of(const session::RequestContext& ctx) {
  if (!ctx.app->pairing) return fail("the phone link is not running");
  return ctx.app->pairing.get();
}

// Holds the context by reference across the wait, so callers await it in place and keep the
// context alive until it returns.
Task<Result<json::Value>> show_offer(const session::RequestContext& ctx, bool refresh, bool setup) {
  auto pairing = pairing_of(ctx);
  if (!pairing) co_return std::unexpected(std::move(pairing.error()));
  co_return reply_of(co_await (*pairing)->offer(refresh, setup));
}

// Settles a pending request at once, without waiting: true confirms, false refuses.
Result<json::Value> answer(const session::RequestContext& ctx, std::string_view id, bool accept) {
  auto pairing = pairing_of(ctx);
  if (!pairing) return std::unexpected(std::move(pairing.error()));
  return reply_of((*pairing)->answer(id, accept));
}

}  // namespace

void broadcast_devices(const AppState& app) {
  auto live = app.phone_link.lock();
  phone::broadcast_devices(app.daemon->hub, app.daemon->store, live.get());
}

// Each handler copies the weak pointer, so the method table does not keep the link alive.
void add_device_methods(session::Handlers& handlers, std::weak_ptr<phone::PhoneLink> link) {
  handlers.add<protocol::ListDevices>(
      "devices.list", [link](const session::RequestContext& ctx, protocol::ListDevices) -> Task<Result<json::Value>> {
        auto live = link.lock();
        co_return reply_of(phone::list_devices(ctx.app->daemon->store, live.get()));
      });
  handlers.add<protocol::SetDeviceRole>(
      "devices.set_role",
      [link](const session::RequestContext& ctx, protocol::SetDeviceRole p) -> Task<Result<json::Value>> {
        const store::Store& store = ctx.app->daemon->store;
        // Three outcomes: a store error, false for an id that is not paired, and true. Only true
        // goes on to the audit entry and the news to clients.
        auto changed = store.set_device_role(p.id, p.role);
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        if (!*changed) co_return fail("device is not paired");
        // The entry names who acted, the phone's id or "panel", then the target and its new role,
        // as in "d1 view".
        store.audit(ctx.peer.is_phone() ? ctx.peer.device_id : "panel", "device.role",
                    p.id + " " + std::string(json::text_of(p.role)));
        // A phone whose access shrinks reconnects under its new role.
        auto live = link.lock();
        // Only the new role is looked at, not the old one: a change from view to approve also ends
        // the connection, while full keeps it and broadcasts the list. With no link there is
        // nothing to close, so the broadcast is sent for any role.
        if (live && p.role != DeviceRole::kFull) live->close_device_connections(p.id);
        else phone::broadcast_devices(ctx.app->daemon->hub, store, live.get());
        co_return json::Value(json::Object{});
      });
  handlers.add<protocol::RevokeDevice>(
      "devices.revoke",
      [link](const session::RequestContext& ctx, protocol::RevokeDevice p) -> Task<Result<json::Value>> {
        auto live = link.lock();
        const DaemonState& daemon = *ctx.app->daemon;
        // The push service is null while push is off, and the link may be null too.
        co_return reply_of(phone::revoke_device(daemon.store, daemon.hub, ctx.app->push.get(), live.get(), p.id));
      });
  handlers.add<protocol::GetPairingOffer>(
      "devices.pairing_offer",
      [](const session::RequestContext& ctx, protocol::GetPairingOffer p) -> Task<Result<json::Value>> {
        co_return co_await show_offer(ctx, p.refresh, p.setup);
      });
  handlers.add<protocol::OpenPairing>(
      "pairing.open", [](const session::RequestContext& ctx, protocol::OpenPairing) -> Task<Result<json::Value>> {
        // Always asks for a refreshed offer and never for setup, where devices.pairing_offer lets
        // the client choose both.
        co_return co_await show_offer(ctx, true, false);
      });
  handlers.add<protocol::GetPendingPairing>(
      "pairing.pending",
      [](const session::RequestContext& ctx, protocol::GetPendingPairing) -> Task<Result<json::Value>> {
        auto pairing = pairing_of(ctx);
        if (!pairing) co_return std::unexpected(std::move(pairing.error()));
        // pending() is an optional, empty while no phone awaits an answer.
        co_return json::try_to_value((*pairing)->pending());
      });
  handlers.add<protocol::ConfirmPairing>(
      "pairing.confirm",
      [](const session::RequestContext& ctx, protocol::ConfirmPairing p) -> Task<Result<json::Value>> {
        co_return answer(ctx, p.id, true);
      });
  handlers.add<protocol::RefusePairing>(
      "pairing.refuse",
      [](const session::RequestContext& ctx, protocol::RefusePairing p) -> Task<Result<json::Value>> {
        co_return answer(ctx, p.id, false);
      });
}

}  // namespace yw::daemon::methods

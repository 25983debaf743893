#include "daemon/methods/push_methods.hpp"

#include <boost/asio/awaitable.hpp>
#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/methods/reply.hpp"
#include "daemon/push/notifier.hpp"
#include "daemon/push/service.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"
#include "p2p/crypto.hpp"
#include "protocol/b64.hpp"
#include "protocol/device_params.hpp"

namespace yw::daemon::methods {

namespace {

constexpr std::string_view kPushTarget = "yarro_wells::notify";

json::Value registration_reply(bool active, std::optional<std::string> error) {
  json::Object reply{{"active", json::Value(active)},
                     {"error", error ? json::Value(std::move(*error)) : json::Value(nullptr)}};
  return json::Value(std::move(reply));
}

bool hex_token(std::string_view token) {
  return token.size() >= 32 && token.size() <= 200 &&
         std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Task<Result<json::Value>> register_push(const session::RequestContext& ctx, protocol::RegisterPush p) {
  if (!ctx.peer.is_phone()) co_return fail(std::string(kNoPhone));
  std::string token(text::trim(p.apns_token));
  for (char& c : token)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!hex_token(token)) co_return fail("apns_token must be hex");
  auto content_key = protocol::b64::decode_array32("content_key_b64", p.content_key_b64);
  if (!content_key) co_return fail(content_key.error().message());
  auto phone_key = protocol::b64::decode_array32("phone_key", p.phone_key);
  if (!phone_key) co_return fail(phone_key.error().message());
  auto sig = protocol::b64::decode_array64("sig", p.sig);
  if (!sig) co_return fail(sig.error().message());

  const store::Store& store = ctx.app->daemon->store;
  const std::string device = ctx.peer.device_id;
  store::PushRegistration registration{.apns_token = token,
                                       .env = std::string(json::text_of(p.env)),
                                       .topic = p.topic,
                                       .phone_key = p.phone_key,
                                       .content_key = p.content_key_b64,
                                       .handle = std::nullopt,
                                       .language = p.language.value_or(protocol::Language())};
  const auto& service = ctx.app->push;
  if (!service || !service->sender()) {
    if (auto stored = store.upsert_push_registration(device, registration); !stored)
      co_return std::unexpected(std::move(stored.error()));
    co_return registration_reply(false, "push is not configured on this computer");
  }
  const push::PushSender& sender = *service->sender();
  const auto message = push::register_message(sender.public_key(), token, p.env, p.topic, p.ts);
  if (!p2p::verify_ed25519(*phone_key, message, *sig)) co_return fail("the registration is not signed for this computer");

  const push::GatewayRegistration body{
      .phone_key = p.phone_key, .apns_token = token, .env = p.env, .topic = p.topic, .ts = p.ts, .sig = p.sig};
  auto handle = co_await sender.register_phone(body);
  if (!handle) {
    if (auto stored = store.upsert_push_registration(device, registration); !stored)
      co_return std::unexpected(std::move(stored.error()));
    const std::string why = handle.error().full();
    log::warn(kPushTarget, "push registration failed: " + why, {{"device", device}});
    co_return registration_reply(false, why);
  }
  registration.handle = std::move(*handle);
  if (auto stored = store.upsert_push_registration(device, registration); !stored)
    co_return std::unexpected(std::move(stored.error()));
  service->wake();
  if (auto notifier = service->notifier()) notifier->post([](push::Notifier& n) { n.targets_changed(); });
  store.audit(device, "push.register", registration.env);
  co_return registration_reply(true, std::nullopt);
}

Task<Result<json::Value>> register_live(const session::RequestContext& ctx, protocol::RegisterLive p) {
  if (!ctx.peer.is_phone()) co_return fail(std::string(kNoPhone));
  const std::string device = ctx.peer.device_id;
  push::Notifier::LivePrefs prefs{.enabled = p.enabled,
                                  .active_agents = std::move(p.active_agents),
                                  .computer = p.computer,
                                  .start_token = std::move(p.start_token),
                                  .activity = std::nullopt};
  // A token without its agent, or an agent without its token, registers no activity.
  if (p.agent_id && p.activity_token) prefs.activity = std::pair(std::move(*p.agent_id), std::move(*p.activity_token));
  auto notifier = ctx.app->push ? ctx.app->push->notifier() : nullptr;
  if (!notifier) co_return fail("push is not configured on this computer");
  co_return reply_of(co_await notifier->live_register(device, std::move(prefs)));
}

Task<Result<json::Value>> end_live(const session::RequestContext& ctx, protocol::EndLive p) {
  if (!ctx.peer.is_phone()) co_return fail(std::string(kNoPhone));
  co_return reply_of(ctx.app->daemon->store.delete_live_activity(ctx.peer.device_id, p.agent_id));
}

}  // namespace

void add_push_methods(session::Handlers& handlers) {
  handlers.add<protocol::RegisterPush>("push.register", register_push);
  handlers.add<protocol::RegisterLive>("push.live_register", register_live);
  handlers.add<protocol::EndLive>("push.live_end", end_live);
}

}  // namespace yw::daemon::methods

/*
 * Serves a phone's away periods and notification settings, with the device id taken from the
 * connection and not from the params. The away handlers first go through periods_of, which yields
 * the shared Periods object or the error to answer with. The two notification handlers check for a
 * phone themselves and do not need away mode to be available.
 */
#include "daemon/methods/away_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/away/periods.hpp"
#include "daemon/away/summary.hpp"
#include "daemon/methods/reply.hpp"
#include "daemon/push/host_notices.hpp"
#include "daemon/push/service.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"
#include "protocol/device_params.hpp"

namespace yw::daemon::methods {

namespace {

constexpr std::string_view kAwayNoPhone = "paired phone identity missing";

// The pointer is borrowed from ctx.app and must not be deleted or kept beyond the request. The
// phone check comes first, so another kind of peer gets the identity error even when away mode is
// absent.
Result<away::Periods*> periods_of(const session::RequestContext& ctx) {
  if (!ctx.peer.is_phone()) return fail(std::string(kAwayNoPhone));
  if (!ctx.app->away) return fail("away mode is not available");
  return ctx.app->away.get();
}

Task<Result<json::Value>> set_away(const session::RequestContext& ctx, protocol::SetAway p) {
  auto periods = periods_of(ctx);
  if (!periods) co_return std::unexpected(std::move(periods.error()));
  co_return reply_of((*periods)->start(ctx.peer.device_id, p));
}

Task<Result<json::Value>> end_away(const session::RequestContext& ctx, protocol::EndAway) {
  auto periods = periods_of(ctx);
  if (!periods) co_return std::unexpected(std::move(periods.error()));
  if (auto ended = (*periods)->end(ctx.peer.device_id); !ended) co_return std::unexpected(std::move(ended.error()));
  // The state is loaded after the end has succeeded, so the answer shows what holds from now on.
  co_return reply_of((*periods)->load_state(ctx.peer.device_id));
}

Task<Result<json::Value>> get_away(const session::RequestContext& ctx, protocol::GetAway) {
  auto periods = periods_of(ctx);
  if (!periods) co_return std::unexpected(std::move(periods.error()));
  (*periods)->expire_due();
  // Read after expire_due, so a period whose time is up is dealt with before the phone sees its
  // state.
  co_return reply_of((*periods)->load_state(ctx.peer.device_id));
}

Task<Result<json::Value>> away_summary(const session::RequestContext& ctx, protocol::GetAwaySummary) {
  auto periods = periods_of(ctx);
  if (!periods) co_return std::unexpected(std::move(periods.error()));
  (*periods)->expire_due();
  // The time comes from the store's own clock, not from a separate reading of the system time.
  auto summary = (*periods)->summarize(ctx.peer.device_id, (*periods)->store().now());
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  // A context without features counts as not English.
  const bool english = ctx.features && ctx.features->on(session::ClientFeatures::kEnglish);
  co_return json::to_value(away::summary::localize(english, std::move(*summary)));
}

Task<Result<json::Value>> set_prefs(const session::RequestContext& ctx, protocol::SetNotifyPrefs p) {
  if (!ctx.peer.is_phone()) co_return fail(std::string(kAwayNoPhone));
  co_return reply_of(ctx.app->daemon->store.set_notify_prefs(ctx.peer.device_id, p.prefs));
}

Task<Result<json::Value>> send_test(const session::RequestContext& ctx, protocol::SendTestNotification) {
  if (!ctx.peer.is_phone()) co_return fail(std::string(kAwayNoPhone));
  // Named before the co_await: g++ 12 can destroy a temporary inside one twice.
  std::shared_ptr<push::Notifier> notifier = ctx.app->push ? ctx.app->push->notifier() : nullptr;
  // Without a push service the notifier is null and the call is still made. An empty result means
  // sent, otherwise it holds the reason.
  auto why = co_await notify::send_test(std::move(notifier), ctx.app->daemon->store, ctx.peer.device_id);
  // A notification that was not sent is a normal answer, not an error: sent is false and reason
  // has the text. On success the pair is true and null.
  json::Object out{{"sent", json::Value(!why)}, {"reason", why ? json::Value(std::move(*why)) : json::Value(nullptr)}};
  co_return json::Value(std::move(out));
}

}  // namespace

void add_away_methods(session::Handlers& handlers) {
  handlers.add<protocol::SetAway>("away.set", set_away);
  handlers.add<protocol::EndAway>("away.end", end_away);
  handlers.add<protocol::GetAway>("away.get", get_away);
  handlers.add<protocol::GetAwaySummary>("away.summary", away_summary);
  handlers.add<protocol::SetNotifyPrefs>("notify.set_prefs", set_prefs);
  handlers.add<protocol::SendTestNotification>("notify.test", send_test);
}

}  // namespace yw::daemon::methods

#include "daemon/methods/update_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/text.hpp"
#include "daemon/release_notes/release_notes.hpp"
#include "daemon/state.hpp"
#include "daemon/update/updater.hpp"
#include "json/record.hpp"
#include "protocol/release_note.hpp"
#include "protocol/update_info.hpp"

namespace yw::daemon::methods {

namespace {

using session::RequestContext;
using Reply = Task<Result<json::Value>>;

Result<json::Value> status_of(const RequestContext& ctx) {
  if (!ctx.app->updater) return json::try_to_value(protocol::UpdateInfo{});
  return json::try_to_value(ctx.app->updater->status_snapshot());
}

}  // namespace

void add_update_methods(session::Handlers& handlers) {
  handlers.add<protocol::GetReleaseNotes>(
      "server.release_notes", [](const RequestContext&, protocol::GetReleaseNotes p) -> Reply {
        co_return json::try_to_value(release_notes::since(p.since));
      });

  handlers.add<protocol::GetUpdate>("update.get", [](const RequestContext& ctx, protocol::GetUpdate) -> Reply {
    co_return status_of(ctx);
  });

  handlers.add<protocol::CheckUpdate>("update.check", [](const RequestContext& ctx, protocol::CheckUpdate) -> Reply {
    if (!ctx.app->updater) co_return status_of(ctx);
    auto checking = ctx.app->updater->check_once();
    auto info = co_await std::move(checking);
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return json::try_to_value(*info);
  });

  handlers.add<protocol::InstallUpdate>("update.install", [](const RequestContext& ctx, protocol::InstallUpdate) -> Reply {
    if (!ctx.app->updater) co_return status_of(ctx);
    const std::string actor = ctx.peer.is_phone() ? std::string(text::first_scalars(ctx.peer.device_id, 10)) : "panel";
    auto snapshot = ctx.app->updater->status_snapshot();
    ctx.app->daemon->store.audit(actor, "update.install", snapshot.latest.value_or(""));
    co_return json::try_to_value(ctx.app->updater->request_install(std::weak_ptr<const void>(ctx.app)));
  });
}

}  // namespace yw::daemon::methods

#include "daemon/methods/screen_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/host/blocking_job.hpp"
#include "daemon/host/screen.hpp"
#include "daemon/session/method_table.hpp"
#include "daemon/state.hpp"
#include "platform/desktop.hpp"

namespace yw::daemon::methods {

namespace {

json::Value empty() { return json::Value(json::Object{}); }

Result<json::Value> empty_or(Result<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return empty();
}

// What a phone may do is checked at dispatch; input waits for a pool thread, so the job asks
// again right before it acts, and a phone unpaired or demoted meanwhile sends nothing.
struct StillAllowed {
  std::optional<store::Store> store;  // set for a phone
  std::string device_id;
  std::string method;

  static StillAllowed of(const session::RequestContext& ctx, std::string method) {
    StillAllowed out;
    if (ctx.peer.is_phone()) {
      out.store = ctx.app->daemon->store;
      out.device_id = ctx.peer.device_id;
    }
    out.method = std::move(method);
    return out;
  }
  Result<void> check() const {
    if (!store) return {};
    auto access = store->device_access(device_id);
    if (!access) return std::unexpected(std::move(access.error()));
    if (!*access) return fail("device access was removed");
    if (!session::role_allows((*access)->role, method)) return fail("device role does not allow this action");
    return {};
  }
};

Result<void> click_on_first_display(double x, double y, bool double_click) {
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return fail("point outside the screen");
  auto at = platform::absolute_point(1, x, y);
  if (!at) return std::unexpected(std::move(at.error()));
  return platform::click(at->x, at->y, false, double_click);
}

}  // namespace

void add_screen_methods(session::Handlers& handlers) {
  handlers.add<protocol::GetScreenFrame>(
      "screen.frame",
      [](const session::RequestContext& ctx, protocol::GetScreenFrame params) -> Task<Result<json::Value>> {
        auto work = [params] { return host::screen_frame(params.display, params.max_width); };
        auto done = co_await host::run_job<Result<protocol::ScreenFrame>>(ctx.app->blocking->executor(), std::move(work));
        auto frame = host::flatten(std::move(done));
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        co_return json::to_value(*frame);
      });
  handlers.add<protocol::ScreenClick>(
      "screen.click", [](const session::RequestContext& ctx, protocol::ScreenClick params) -> Task<Result<json::Value>> {
        auto work = [params, allowed = StillAllowed::of(ctx, "screen.click")]() -> Result<void> {
          if (!(params.x >= 0 && params.x <= 1 && params.y >= 0 && params.y <= 1)) return fail("point outside the screen");
          if (auto ok = allowed.check(); !ok) return ok;
          return click_on_first_display(params.x, params.y, params.double_click);
        };
        auto done = co_await host::run_job<Result<void>>(ctx.app->blocking->executor(), std::move(work));
        co_return empty_or(host::flatten(std::move(done)));
      });
  handlers.add<protocol::ScreenType>(
      "screen.type", [](const session::RequestContext& ctx, protocol::ScreenType params) -> Task<Result<json::Value>> {
        if (params.text.empty() || params.text.size() > kMostTypedBytes) co_return fail("nothing to type");
        auto work = [text = std::move(params.text), allowed = StillAllowed::of(ctx, "screen.type")]() -> Result<void> {
          if (auto ok = allowed.check(); !ok) return ok;
          return platform::type_text(text);
        };
        auto done = co_await host::run_job<Result<void>>(ctx.app->blocking->executor(), std::move(work));
        co_return empty_or(host::flatten(std::move(done)));
      });
  handlers.add<protocol::GetClipboard>(
      "screen.clipboard_get",
      [](const session::RequestContext& ctx, protocol::GetClipboard) -> Task<Result<json::Value>> {
        auto done = co_await host::run_job<Result<std::optional<std::string>>>(ctx.app->blocking->executor(),
                                                                               [] { return platform::read_clipboard_text(); });
        auto text = host::flatten(std::move(done));
        if (!text) co_return std::unexpected(std::move(text.error()));
        json::Object reply;
        reply.insert_or_assign("text", *text ? json::Value(std::move(**text)) : json::Value(nullptr));
        co_return json::Value(std::move(reply));
      });
  handlers.add<protocol::SetClipboard>(
      "screen.clipboard_set",
      [](const session::RequestContext& ctx, protocol::SetClipboard params) -> Task<Result<json::Value>> {
        if (params.text.size() > platform::kClipboardLimit) co_return fail("more than 1 MB of text");
        auto work = [params = std::move(params), allowed = StillAllowed::of(ctx, "screen.clipboard_set")]() -> Result<void> {
          if (auto ok = allowed.check(); !ok) return ok;
          return platform::write_clipboard_text(params.text, params.paste);
        };
        auto done = co_await host::run_job<Result<void>>(ctx.app->blocking->executor(), std::move(work));
        co_return empty_or(host::flatten(std::move(done)));
      });
}

}  // namespace yw::daemon::methods

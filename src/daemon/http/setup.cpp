#include "daemon/http/setup.hpp"

#include <boost/asio/awaitable.hpp>

#include "agent/providers.hpp"
#include "daemon/host/blocking_job.hpp"
#include "daemon/host/screen.hpp"
#include "daemon/http/request_rules.hpp"
#include "json/record.hpp"
#include "protocol/setup_status.hpp"

namespace yw::daemon::http {

namespace {

Response json_response(unsigned status, std::string body) {
  Response response = text_response(status, std::move(body));
  response.set_header("content-type", "application/json");
  return response;
}

}  // namespace

std::shared_ptr<SetupContext> make_setup_context(std::shared_ptr<agent::Providers> providers,
                                                 std::string ios_invite_url, store::Store store,
                                                 std::shared_ptr<host::BlockingPool> blocking) {
  auto context = std::make_shared<SetupContext>(SetupContext{.providers = std::move(providers),
                                                             .ios_invite_url = std::move(ios_invite_url),
                                                             .store = std::move(store),
                                                             .blocking = std::move(blocking),
                                                             .capture = nullptr,
                                                             .update = nullptr});
  context->capture = std::make_shared<agent::setup::ScreenCaptureCheck>(
      [](unsigned display, unsigned max_width) -> std::optional<std::size_t> {
        auto picture = host::capture_jpeg(display, max_width);
        if (!picture) return std::nullopt;
        return picture->jpeg.size();
      });
  return context;
}

Task<Response> setup_status(const SetupContext& context) {
  // Only what the status needs: a job that held the whole context could outlive the pool's owner.
  auto work = [providers = context.providers, url = context.ios_invite_url, store = context.store,
               capture = context.capture, update = context.update]() -> protocol::SetupStatus {
    return agent::setup::status({
        .providers = *providers,
        .ios_invite_url = url,
        .paired_devices = [store]() -> Result<std::uint64_t> {
          auto devices = store.list_devices();
          if (!devices) return std::unexpected(std::move(devices.error()));
          return devices->size();
        },
        .update = update ? update() : protocol::UpdateInfo{},
        .capture = *capture,
    });
  };
  auto status = co_await host::run_job<protocol::SetupStatus>(context.blocking->executor(), std::move(work));
  if (!status) co_return text_response(500, status.error().full());
  co_return json_response(200, json::to_text(*status));
}

Task<Response> setup_action(const Request& request, const protocol::SetupActionBody& body, const SetupContext& context) {
  if (!auth::is_local_request(request)) co_return text_response(403, "setup actions only work on this computer");
  // No action touches anything on this system: each is refused with the reason.
  auto work = [action = body.action]() -> Result<void> {
    (void)action;
    return fail(std::string(kNoPermissionsNeeded));
  };
  auto done = co_await host::run_job<Result<void>>(context.blocking->executor(), std::move(work));
  if (!done) co_return text_response(500, done.error().full());
  if (!*done) co_return text_response(400, done->error().full());
  co_return empty_response(204);
}

}  // namespace yw::daemon::http

// setup.hpp: the two routes behind the panel's setup page: GET "/api/setup/status" (what the
// computer still needs before agents can be used) and POST "/api/setup/action". Both run
// their work on the blocking pool; the router puts them behind the panel-session guard and
// reads the action's JSON body first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/setup_status.hpp"
#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "daemon/http/message.hpp"
#include "platform/permissions.hpp"
#include "protocol/http_body.hpp"
#include "protocol/update_info.hpp"
#include "store/store.hpp"

namespace yw::agent {
class Providers;
}  // namespace yw::agent

namespace yw::daemon::host {
class BlockingPool;
}  // namespace yw::daemon::host

namespace yw::daemon::http {

// The refusal of every setup action on this system, which asks for no permissions.
using platform::kNoPermissionsNeeded;

struct SetupContext {
  std::shared_ptr<agent::Providers> providers;
  std::string ios_invite_url;  // as the configuration file has it
  store::Store store;          // the paired phones
  std::shared_ptr<host::BlockingPool> blocking;  // where both routes do their work
  // One per service: the capture test is reused for 15 seconds.
  std::shared_ptr<agent::setup::ScreenCaptureCheck> capture;
  // The updater's status; the empty one until the updater runs.
  std::function<protocol::UpdateInfo()> update;
};

// The context with a capture test that fails while this system has no screen capture.
std::shared_ptr<SetupContext> make_setup_context(std::shared_ptr<agent::Providers> providers,
                                                 std::string ios_invite_url, store::Store store,
                                                 std::shared_ptr<host::BlockingPool> blocking);

Task<Response> setup_status(const SetupContext& context);
Task<Response> setup_action(const Request& request, const protocol::SetupActionBody& body, const SetupContext& context);

}  // namespace yw::daemon::http

// test_support.hpp: what the sessions' tests, their methods' and their transports' share: an
// outgoing queue that keeps what a request sent back, and the real sessions over a store and a
// hub, on a road of the few methods a transport's test scripts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/hub.hpp"
#include "daemon/session/dispatch.hpp"
#include "daemon/session/session.hpp"
#include "daemon/state.hpp"
#include "store/store.hpp"

namespace yw::daemon::testing {

// Keeps every frame sent, or refuses them all while `full`.
class RecordingOutgoing final : public session::Outgoing {
 public:
  bool try_send(std::shared_ptr<const std::string> text) override {
    if (full) return false;
    frames.push_back(*text);
    return true;
  }
  std::vector<std::string> frames;
  bool full = false;
};

// The sessions a transport's clients run in its tests: the service's own session core, with
// only a store and a hub behind it (host name "box"), answering the methods on `road`.
inline std::shared_ptr<const session::Sessions> sessions_on(store::Store store, Hub hub,
                                                            std::shared_ptr<const session::Road> road) {
  auto daemon = std::make_shared<DaemonState>(
      DaemonState{.config = {}, .providers = nullptr, .store = std::move(store), .hub = std::move(hub)});
  auto app = std::make_shared<AppState>(AppState{.host_name = "box", .daemon = daemon, .started_at = 1, .auth = nullptr});
  return std::make_shared<const session::ServiceSessions>(std::move(app), std::move(road));
}

}  // namespace yw::daemon::testing

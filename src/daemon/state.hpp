// state.hpp: what request handlers are given, built once by start-up and never replaced. The
// agents' shared state under it, DaemonState, is in agents/context.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/agents/context.hpp"
#include "daemon/agents/manager.hpp"
#include "p2p/approval.hpp"

namespace yw::daemon::auth {
class Auth;
}  // namespace yw::daemon::auth

namespace yw::daemon::host {
class BlockingPool;
class SystemInfo;
}  // namespace yw::daemon::host

namespace yw::daemon {

namespace jobs {
class JobScheduler;
}  // namespace jobs

namespace update {
class Updater;
}  // namespace update

namespace push {
class PushService;
}  // namespace push

namespace phone {
class PhoneLink;
class Pairing;
}  // namespace phone
namespace away {
class Periods;
}  // namespace away
namespace sharing {
class ShareManager;
}  // namespace sharing

struct AppState {
  std::string host_name;  // empty when the system reports none
  std::optional<std::string> owner_name{};  // the account's full name, read once at start-up
  std::shared_ptr<DaemonState> daemon;
  std::shared_ptr<agents::AgentManager> agents{};
  std::shared_ptr<jobs::JobScheduler> jobs{};  // the routine service
  std::int64_t started_at = 0;  // Unix milliseconds
  // The panel's login state: sessions, tickets (Auth::mint_ticket) and the login limiter.
  std::shared_ptr<auth::Auth> auth{};
  // Where handlers run blocking work, and the sampler behind system.snapshot.
  std::shared_ptr<host::BlockingPool> blocking{};
  std::shared_ptr<host::SystemInfo> system_info{};
  // The one-time nonces of device approvals, handed out by auth.challenge.
  std::shared_ptr<p2p::PendingApprovals> approvals = std::make_shared<p2p::PendingApprovals>();
  std::shared_ptr<update::Updater> updater{};  // none in tests that do not need it
  std::shared_ptr<push::PushService> push{};   // holds no sender when push is off
  // The phone link and its pairing: none while no endpoint is bound (and in most tests).
  std::weak_ptr<phone::PhoneLink> phone_link{};
  std::shared_ptr<phone::Pairing> pairing{};
  std::shared_ptr<away::Periods> away{};  // phones' away periods
  std::shared_ptr<sharing::ShareManager> share{};  // none when sharing is off
};

}  // namespace yw::daemon

// state.hpp: the two shared states that start-up builds once and never replaces. DaemonState
// is what the agents' services share; AppState is what request handlers are given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/providers.hpp"
#include "daemon/config.hpp"
#include "daemon/hub.hpp"
#include "store/store.hpp"

namespace yw::daemon::auth {
class Auth;
}  // namespace yw::daemon::auth

namespace yw::daemon {

struct DaemonState {
  config::Config config;  // a copy of its own, read-only
  std::shared_ptr<agent::Providers> providers;
  store::Store store;
  Hub hub;
};

struct AppState {
  std::string host_name;  // empty when the system reports none
  std::shared_ptr<DaemonState> daemon;
  std::int64_t started_at = 0;  // Unix milliseconds
  // The panel's login state: sessions, tickets (Auth::mint_ticket) and the login limiter.
  std::shared_ptr<auth::Auth> auth;
};

}  // namespace yw::daemon

// approval_methods.hpp: the methods by which a phone manages the key it signs approvals with:
// auth.challenge (a one-time nonce), devices.approval_status and
// devices.register_approval_key; and the approval check the device gate calls.
#pragma once

#include "daemon/session/handlers.hpp"
#include "daemon/session/method_table.hpp"

namespace yw::daemon {
struct AppState;
}  // namespace yw::daemon

namespace yw::daemon::methods {

void add_approval_key_methods(session::Handlers& handlers);

// The device gate's check of a signed request, against the nonces of `app`.
session::ApprovalVerifier approval_verifier(std::shared_ptr<const AppState> app);

}  // namespace yw::daemon::methods

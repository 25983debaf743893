// routes.hpp: what the local HTTP server answers. Each route is a plain function from a
// Request to a Response; `router` is what the server calls.
#pragma once

#include "daemon/http/message.hpp"
#include "daemon/http/server.hpp"

namespace yw::daemon::http {

// GET "/api/health": the liveness probe; needs no session and touches no state.
Response health();

// Picks the route for a request: the health probe; any other path is not found.
Response route(const Request& request);

// The server's handler over `route`.
Handler router();

}  // namespace yw::daemon::http

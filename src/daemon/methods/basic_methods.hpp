// basic_methods.hpp: the first client method families, those that need only the store, the
// providers and the connection: server and client bookkeeping, the agent list, usage and
// statistics, the provider list, and removing or dismissing trusted commands.
#pragma once

#include "core/asio_fwd.hpp"
#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

// server.info, client.features, client.journal.
void add_client_methods(session::Handlers& handlers);
// agents.list, stats.today, providers.list.
void add_listing_methods(session::Handlers& handlers);
// usage.limits, probing on `blocking` and caching for a minute.
void add_usage_methods(session::Handlers& handlers, const boost::asio::any_io_executor& executor,
                       const boost::asio::any_io_executor& blocking);
// trust.remove, trust.dismiss.
void add_trust_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods

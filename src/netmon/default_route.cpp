/*
 * Picks the interface name for the default route out of the netlink listing, and renders the error
 * when there is none. A failed listing and a listing without a usable route stay apart as the two
 * kinds of RouteError, which the text methods tell apart.
 */
#include "netmon/default_route.hpp"

#include <fmt/format.h>
#include <net/if.h>

#include "netmon/internal/netlink.hpp"

namespace yw::netmon::interfaces {

namespace {

std::string meta_text(const std::optional<std::source_location>& meta) {
  if (!meta) return "None";
  return fmt::format("Some({}:{})", meta->file_name(), meta->line());
}

}  // namespace

std::string RouteError::display() const {
  return std::holds_alternative<NoRoute>(kind) ? "not route found" : "netlink";
}

std::string RouteError::debug_alt() const {
  if (std::holds_alternative<NoRoute>(kind)) return fmt::format("NoRoute {{\n    meta: {},\n}}", meta_text(meta));
  return fmt::format("Netlink {{\n    source: \"{}\",\n    meta: {},\n}}", std::get<Netlink>(kind).source, meta_text(meta));
}

std::string RouteError::report() const {
  if (const Netlink* n = std::get_if<Netlink>(&kind)) return display() + ": " + n->source;
  return display();
}

std::expected<DefaultRouteDetails, RouteError> query_default_route() {
  auto routes = internal::list_default_routes();
  if (!routes) return std::unexpected(RouteError{RouteError::Netlink{routes.error().message}, std::nullopt});
  // With several default routes the listing order alone decides, IPv4 first.
  for (const internal::DefaultRoute& route : *routes) {
    char name[IF_NAMESIZE] = {};
    // An index that no longer has a name is passed over for the next route. An empty listing and
    // one without a single nameable interface both end in NoRoute below.
    if (if_indextoname(route.oif, name) != nullptr) return DefaultRouteDetails{name};
  }
  return std::unexpected(RouteError{RouteError::NoRoute{}, std::nullopt});
}

}  // namespace yw::netmon::interfaces

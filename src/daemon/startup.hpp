// startup.hpp: the small rules of the start-up sequence, apart from the sequence itself so
// they can be tested without a running service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "daemon/socket_address.hpp"

namespace yw::daemon {

// The `listen` setting read as an address. The error names the text; the parser's reason is
// its cause.
Result<SocketAddress> listen_address(std::string_view listen);

// The warning for an address that other computers may reach; none for loopback.
std::optional<std::string> exposure_warning(const SocketAddress& address);

// The operating system's host name; empty when it reports none.
std::string host_name();
// The host name without any trailing ".local", however many.
std::string computer_name(std::string_view host_name);

}  // namespace yw::daemon

/*
 * Turns the listen setting into an address or an error that wraps the parser's, words the warning
 * for an address beyond loopback, and reads and shortens the host name.
 */
#include "daemon/startup.hpp"

#include <limits.h>
#include <unistd.h>

namespace yw::daemon {

Result<SocketAddress> listen_address(std::string_view listen) {
  auto address = parse_socket_address(listen);
  if (!address) return fail("invalid listen address " + std::string(listen), std::move(address.error()));
  return address;
}

std::optional<std::string> exposure_warning(const SocketAddress& address) {
  if (address.is_loopback()) return std::nullopt;
  return "listening on " + address.to_string() + ", which is not loopback; prefer a tunnel in front of 127.0.0.1";
}

std::string host_name() {
  // Zeroed, with the last byte kept from the call, so a name cut to fit still ends in a zero.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string computer_name(std::string_view host_name) {
  constexpr std::string_view kLocal = ".local";
  while (host_name.ends_with(kLocal)) host_name.remove_suffix(kLocal.size());
  return std::string(host_name);
}

}  // namespace yw::daemon

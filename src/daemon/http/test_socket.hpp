// test_socket.hpp: the server's end of a loopback connection, for the tests of the HTTP server
// and the WebSocket that read what the server set on or left in it.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace yw::daemon::testing {

// The socket of this process whose peer is the client's port `client_port`.
inline std::optional<int> server_end(std::uint16_t client_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == client_port)
      return fd;
  }
  return std::nullopt;
}

// Whether Nagle's algorithm is off on `fd`; none when the option cannot be read.
inline std::optional<bool> sends_without_delay(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) return std::nullopt;
  return on != 0;
}

}  // namespace yw::daemon::testing

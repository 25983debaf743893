// test_initials.hpp: real clients' first Initials, captured for the flood tests and the flood
// benchmark to replay. Header-only and free of gtest, so a benchmark can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "peer/endpoint.hpp"

namespace yw::peer::test {

// One Initial per connection id: `dialer` dials `count` times to a socket on loopback that only
// listens, for at most `rounds` reads of 5 ms; then `dialer` is closed.
inline Task<std::vector<std::vector<std::uint8_t>>> capture_initials(Endpoint dialer, std::string alpn,
                                                                     std::size_t count, int rounds) {
  namespace asio = boost::asio;
  std::vector<std::vector<std::uint8_t>> out;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (fd >= 0) ::close(fd);
    co_await dialer.close();
    co_return out;
  }
  EndpointAddress listener{SecretKey::generate().public_key(),
                           {netmon::SocketAddr{netmon::IpAddr::v4(127, 0, 0, 1), ntohs(at.sin_port), 0, 0}}};
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < count; ++i)
    asio::co_spawn(
        ex, [](Endpoint d, EndpointAddress to, std::string a) -> Task<void> { (void)co_await d.connect(to, a); }(
                dialer, listener, alpn),
        [](std::exception_ptr) {});
  std::vector<std::vector<std::uint8_t>> ids;
  std::array<std::uint8_t, 2048> buf{};
  for (int round = 0; round < rounds && out.size() < count; ++round) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // A long header's destination connection id: its length at byte 5, the id after it.
    if (n < 6 || (buf[0] & 0x80) == 0 || 6 + static_cast<std::size_t>(buf[5]) > static_cast<std::size_t>(n)) continue;
    std::vector<std::uint8_t> dcid(buf.begin() + 6, buf.begin() + 6 + buf[5]);
    if (std::find(ids.begin(), ids.end(), dcid) != ids.end()) continue;
    ids.push_back(std::move(dcid));
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  ::close(fd);
  co_await dialer.close();
  co_return out;
}

}  // namespace yw::peer::test

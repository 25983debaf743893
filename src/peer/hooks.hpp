// hooks.hpp: hooks that may refuse a connection before it is dialled or after its handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"

namespace yw::peer {

struct EndpointAddress;
class Connection;

// What an after-handshake hook decides; a rejection closes the connection with its code.
struct AfterHandshakeOutcome {
  bool accept = true;
  std::uint64_t code = 0;
  std::string reason;
};

// Asked in registration order before a dial and after every handshake.
class EndpointHooks {
 public:
  virtual ~EndpointHooks() = default;
  // True: go on; false: the dial is rejected locally.
  virtual Task<bool> before_connect(const EndpointAddress& address, std::string_view alpn) = 0;
  virtual Task<AfterHandshakeOutcome> after_handshake(const Connection& connection) = 0;
};

struct EndpointHooksList {
  std::vector<std::shared_ptr<EndpointHooks>> inner;
};

}  // namespace yw::peer

// rpc_error.hpp: the error member of an ACP agent's JSON-RPC answer.
#pragma once

#include <cstdint>
#include <string>

namespace yw::agent::acp {

struct AcpRpcError {
  std::int64_t code = 0;
  std::string message;
  friend bool operator==(const AcpRpcError&, const AcpRpcError&) = default;
};

}  // namespace yw::agent::acp

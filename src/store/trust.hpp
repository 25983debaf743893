// trust.hpp: what the trust suggestions count: manual approvals of one shell command in one
// folder.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/trust_rule.hpp"

namespace yw::store {

struct TrustApprovalCount {
  std::string cwd;  // as stored; empty for every folder
  std::string command;
  std::int64_t n = 0;

  bool operator==(const TrustApprovalCount&) const = default;
};

}  // namespace yw::store

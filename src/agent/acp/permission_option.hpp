// permission_option.hpp: one choice an ACP agent offers in a permission request.
#pragma once

#include <string>

namespace yw::agent::acp {

struct AcpPermissionOption {
  std::string option_id;
  // "allow_once", "allow_always", "reject_once", "reject_always"; other kinds are kept.
  std::string kind;
  friend bool operator==(const AcpPermissionOption&, const AcpPermissionOption&) = default;
};

}  // namespace yw::agent::acp

// terms.hpp: the terms both computers sign when a shared session opens, and the rule that
// moves its end time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "protocol/grants.hpp"
#include "share/sas.hpp"

namespace yw::share {

// read and edit keep their level; command, git, delete and network become ask unless off;
// screen becomes off.
protocol::Grants cap_grants(const protocol::Grants& grants);

// Everything the acceptance digest covers. Keys always in host, guest order, whichever side
// computes it.
struct Terms {
  std::string_view session_id;
  Bytes32 host_key;
  Bytes32 guest_key;
  Bytes32 host_session_key;
  Bytes32 guest_session_key;
  std::uint32_t rules_version = 0;
  std::string_view rules_text;
  protocol::Grants host_grants;   // capped here
  protocol::Grants guest_grants;  // capped here
  std::int64_t ends_at = 0;
};
Bytes32 accept_digest(const Terms& terms);

struct ExtensionClock {
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> ends_at;
  std::int64_t now = 0;
};
// The end time after adding `minutes`, or the rule's refusal.
Result<std::int64_t> extended_end(const ExtensionClock& clock, std::uint32_t minutes);

}  // namespace yw::share

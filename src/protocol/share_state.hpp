// share_state.hpp: the shared session as clients see it, published in share_changed. The share
// manager owns its keys; none is fixed yet, so it is written as an empty object.
#pragma once

#include "json/record.hpp"

namespace yw::protocol {

struct ShareState {
  friend bool operator==(const ShareState&, const ShareState&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::ShareState> {
  static constexpr std::string_view name = "ShareState";
  static constexpr auto fields = std::tuple{};
};

// write_marker.hpp: a marker of everything written to the store, for readers that keep what
// they read and want to know whether reading again could give anything new.
#pragma once

#include <cstdint>
#include <utility>

#include "core/error.hpp"

namespace yw::store {

class Store;

// Moves whenever anything was written to the store, by this process or another; equal markers
// mean nothing read before has changed.
Result<std::pair<std::int64_t, std::int64_t>> write_marker(const Store& store);

}  // namespace yw::store

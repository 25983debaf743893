// fieldless.hpp: the declaration shared by the params records that take no fields. Such a
// record reads from any object and from an empty array, and still refuses null.
#pragma once

#include <tuple>

namespace yw::protocol {

struct Fieldless {
  static constexpr auto fields = std::tuple{};
};

}  // namespace yw::protocol

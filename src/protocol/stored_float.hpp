// stored_float.hpp: a float kept in a stored record. JSON has no spelling for NaN or
// infinity, so such a value is written as null; reading takes that null back as NaN, so one
// bad number never makes the whole stored record unreadable.
#pragma once

#include <concepts>
#include <limits>

#include "json/record.hpp"

namespace yw::protocol {

template <std::floating_point F>
struct StoredFloat {
  F value = 0;

  constexpr StoredFloat() = default;
  constexpr StoredFloat(F v) : value(v) {}
  constexpr operator F() const { return value; }
  constexpr StoredFloat& operator+=(F v) {
    value += v;
    return *this;
  }
};

using StoredF64 = StoredFloat<double>;
using StoredF32 = StoredFloat<float>;

}  // namespace yw::protocol

template <class F>
struct yw::json::Kind<yw::protocol::StoredFloat<F>> {
  static bool read(Input& in, protocol::StoredFloat<F>& out) {
    bool was_null = false;
    if (!in.read_null(was_null)) return false;
    if (was_null) {
      out.value = std::numeric_limits<F>::quiet_NaN();
      return true;
    }
    return Kind<F>::read(in, out.value);
  }
  static void write(Output& out, const protocol::StoredFloat<F>& v) { Kind<F>::write(out, v.value); }
};

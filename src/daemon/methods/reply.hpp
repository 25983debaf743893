// reply.hpp: a method's reply from what its service answered: the record as a value, or the
// empty object where there is nothing to say; an error passes through as it is.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "json/record.hpp"

namespace yw::daemon::methods {

// The refusal of a method only a paired phone may call.
inline constexpr std::string_view kNoPhone = "paired phone identity missing";

template <class T>
Result<json::Value> reply_of(Result<T> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>) return json::Value(json::Object{});
  else return json::try_to_value(*outcome);
}

}  // namespace yw::daemon::methods

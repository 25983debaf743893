// permission_kind.hpp: what a waiting agent asks for. Apart from the header of the permission
// records, because the live state and away summaries carry a kind too.
#pragma once

#include <string_view>

#include "json/record.hpp"

namespace yw::protocol {

enum class PermissionKind { kTool, kPlan, kQuestion };

}  // namespace yw::protocol

namespace yw::json {

template <>
struct Describe<protocol::PermissionKind> {
  static constexpr std::string_view name = "PermissionKind";
  static constexpr std::string_view texts[] = {"tool", "plan", "question"};
};

}  // namespace yw::json

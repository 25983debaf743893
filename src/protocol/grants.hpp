// grants.hpp: the level of each capability of a shared session, keyed by the capability
// texts in their order.
#pragma once

#include "json/record.hpp"
#include "protocol/enums.hpp"

namespace yw::protocol {

struct Grants {
  Level read = Level::kOff;
  Level edit = Level::kOff;
  Level command = Level::kOff;
  Level git = Level::kOff;
  Level del = Level::kOff;  // key "delete"
  Level network = Level::kOff;
  Level screen = Level::kOff;
  friend bool operator==(const Grants&, const Grants&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::Grants> {
  using T = protocol::Grants;
  static constexpr std::string_view name = "Grants";
  static constexpr auto fields = std::tuple{
      field("read", &T::read), field("edit", &T::edit),       field("command", &T::command),
      field("git", &T::git),   field("delete", &T::del),      field("network", &T::network),
      field("screen", &T::screen),
  };
};

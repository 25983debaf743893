// hello_fields.hpp: the first frame a phone sends on a new link connection. Three values are
// kept as their exact JSON text: the phone link builds its hello from them and words its own
// refusals.
#pragma once

#include <optional>
#include <string>

#include "json/record.hpp"

namespace yw::protocol {

struct HelloFields {
  std::string type{};  // "connect" or "pair"
  json::RawJson protocol{};
  std::string device_name{};
  std::optional<json::RawJson> platform{};
  std::optional<json::RawJson> code{};
  std::optional<bool> confirm{};
  std::optional<bool> proof{};
  friend bool operator==(const HelloFields&, const HelloFields&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::HelloFields> {
  using T = protocol::HelloFields;
  static constexpr std::string_view name = "HelloFields";
  static constexpr auto fields = std::tuple{
      field("type", &T::type),
      field("protocol", &T::protocol),
      field("device_name", &T::device_name),
      field("platform", &T::platform),
      field("code", &T::code),
      field("confirm", &T::confirm),
      field("proof", &T::proof),
  };
};

// model_info.hpp: the agent programs in the provider list and the models each offers. A
// provider's model list is also cached in the settings and read back at start-up.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/provider_id.hpp"

namespace yw::protocol {

struct ModelInfo {
  std::string id{};
  std::string label{};
  std::vector<std::string> efforts{};
  std::optional<std::string> default_effort{};
  bool is_default = false;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

struct ProviderInfo {
  ProviderId provider{};
  std::optional<std::string> name{};
  bool installed = false;
  std::optional<std::string> binary{};  // the program's path
  std::optional<std::string> version{};
  std::vector<ModelInfo> models{};
  std::optional<std::string> error{};
  friend bool operator==(const ProviderInfo&, const ProviderInfo&) = default;
};

namespace providers {

// Id text to name, in list order, a later entry replacing an earlier one; nameless
// providers are left out.
std::map<std::string, std::string> name_map(std::vector<ProviderInfo> list);

// The first entry for `id`, or none.
std::optional<ProviderInfo> find_info(std::vector<ProviderInfo> list, const ProviderId& id);

}  // namespace providers
}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::ModelInfo> {
  using T = protocol::ModelInfo;
  static constexpr std::string_view name = "ModelInfo";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("label", &T::label),
      field("efforts", &T::efforts, Default{}),
      field("default_effort", &T::default_effort, Default{}),
      field("is_default", &T::is_default, Default{}),
  };
};

template <> struct Describe<protocol::ProviderInfo> {
  using T = protocol::ProviderInfo;
  static constexpr std::string_view name = "ProviderInfo";
  static constexpr auto fields = std::tuple{
      field("provider", &T::provider),
      field("name", &T::name, OmitWhenNone{}),
      field("installed", &T::installed),
      field("binary", &T::binary),
      field("version", &T::version),
      field("models", &T::models),
      field("error", &T::error),
  };
};

}  // namespace yw::json

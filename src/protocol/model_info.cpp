/*
 * Both lookups work on their own copy of the list and move strings out of it, so a caller that
 * passes an lvalue keeps its list whole.
 */
#include "protocol/model_info.hpp"

#include <utility>

namespace yw::protocol::providers {

std::map<std::string, std::string> name_map(std::vector<ProviderInfo> list) {
  std::map<std::string, std::string> names;
  for (ProviderInfo& info : list) {
    if (info.name) names.insert_or_assign(std::string(info.provider.text()), std::move(*info.name));
  }
  return names;
}

std::optional<ProviderInfo> find_info(std::vector<ProviderInfo> list, const ProviderId& id) {
  for (ProviderInfo& info : list) {
    if (info.provider == id) return std::move(info);
  }
  return std::nullopt;
}

}  // namespace yw::protocol::providers

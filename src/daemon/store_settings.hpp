// store_settings.hpp: the store as the configuration's settings store, so start-up can hand
// its open store to config::load_or_init.
#pragma once

#include "daemon/config.hpp"
#include "store/store.hpp"

namespace yw::config {

class StoreSettings final : public SettingsStore {
 public:
  explicit StoreSettings(store::Store store) : store_(std::move(store)) {}

  Result<std::optional<std::string>> get_setting(std::string_view key) override { return store_.get_setting(key); }
  Result<void> set_setting(std::string_view key, std::string_view value) override {
    return store_.set_setting(key, value);
  }
  Result<bool> has_agents_or_devices() override { return store_.has_agents_or_devices(); }

 private:
  store::Store store_;
};

}  // namespace yw::config

// setup_status.hpp: the body of GET /api/setup/status, which the panel's setup page shows, and
// the reading of a string-to-string map kept in a setting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/record.hpp"
#include "protocol/update_info.hpp"

namespace yw::protocol {

struct ProviderState {
  std::string provider{};  // the provider id text
  std::optional<std::string> name{};
  bool installed = false;
  std::optional<std::string> version{};
  std::optional<bool> signed_in{};
  friend bool operator==(const ProviderState&, const ProviderState&) = default;
};

// Every key is always written, a none as null: the panel tells "unknown" from "no".
struct SetupStatus {
  bool accessibility = false;
  bool screen_recording = false;
  std::optional<bool> screen_capture_works{};
  bool full_disk_access = false;
  std::optional<bool> automation{};
  std::vector<ProviderState> providers{};
  std::optional<std::string> ios_invite_url{};
  std::uint64_t paired_devices = 0;
  bool ready = false;
  bool managed = false;
  std::optional<std::string> app_path{};
  std::string platform{};
  std::optional<bool> git{};
  UpdateInfo update{};
  bool restart_needed = false;
  bool restarting = false;
  bool restart_tried = false;
  friend bool operator==(const SetupStatus&, const SetupStatus&) = default;
};

// A JSON object whose values are all strings; a key given twice keeps the later value.
Result<std::map<std::string, std::string>> read_string_map(std::string_view text);

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::ProviderState> {
  using T = protocol::ProviderState;
  static constexpr std::string_view name = "ProviderState";
  static constexpr auto fields = std::tuple{
      field("provider", &T::provider),
      field("name", &T::name),
      field("installed", &T::installed),
      field("version", &T::version),
      field("signed_in", &T::signed_in),
  };
};

template <> struct Describe<protocol::SetupStatus> {
  using T = protocol::SetupStatus;
  static constexpr std::string_view name = "SetupStatus";
  static constexpr auto fields = std::tuple{
      field("accessibility", &T::accessibility),
      field("screen_recording", &T::screen_recording),
      field("screen_capture_works", &T::screen_capture_works),
      field("full_disk_access", &T::full_disk_access),
      field("automation", &T::automation),
      field("providers", &T::providers),
      field("ios_invite_url", &T::ios_invite_url),
      field("paired_devices", &T::paired_devices),
      field("ready", &T::ready),
      field("managed", &T::managed),
      field("app_path", &T::app_path),
      field("platform", &T::platform),
      field("git", &T::git),
      field("update", &T::update),
      field("restart_needed", &T::restart_needed),
      field("restarting", &T::restarting),
      field("restart_tried", &T::restart_tried),
  };
};

}  // namespace yw::json

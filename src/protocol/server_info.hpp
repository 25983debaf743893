// server_info.hpp: what the service tells a client about itself, in the hello event that
// opens every connection and in the reply of server.info.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/enums.hpp"

namespace yw::protocol {

struct ServerInfo {
  std::uint32_t protocol = 0;
  std::string version{};
  std::string hostname{};
  std::string home_dir{};
  std::int64_t started_at = 0;  // Unix ms
  std::vector<std::string> features{};
  std::optional<std::string> owner_name{};
  std::optional<std::string> push_sender_key{};
  std::optional<AccessMode> default_mode{};
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::ServerInfo> {
  using T = protocol::ServerInfo;
  static constexpr std::string_view name = "ServerInfo";
  static constexpr auto fields = std::tuple{
      field("protocol", &T::protocol),
      field("version", &T::version),
      field("hostname", &T::hostname),
      field("home_dir", &T::home_dir),
      field("started_at", &T::started_at),
      field("features", &T::features),
      field("owner_name", &T::owner_name),
      field("push_sender_key", &T::push_sender_key),
      field("default_mode", &T::default_mode, OmitWhenNone{}),
  };
};

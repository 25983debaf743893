// importable_session.hpp: an earlier agent session that sessions.list offers for import.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "protocol/provider_id.hpp"

namespace yw::protocol {

struct ImportableSession {
  std::string id{};
  ProviderId provider{};
  std::string cwd{};
  std::string title{};
  std::int64_t updated_at = 0;
  std::optional<std::string> agent_id{};  // the agent already made from this session
  friend bool operator==(const ImportableSession&, const ImportableSession&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::ImportableSession> {
  using T = protocol::ImportableSession;
  static constexpr std::string_view name = "ImportableSession";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("provider", &T::provider),
      field("cwd", &T::cwd),
      field("title", &T::title),
      field("updated_at", &T::updated_at),
      field("agent_id", &T::agent_id),
  };
};

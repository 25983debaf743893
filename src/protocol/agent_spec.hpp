// agent_spec.hpp: what to launch: the agent program, its folder, its access mode and the
// optional model, effort, title and instructions. Read from a new agent's params and from a
// routine's agent action; written, all seven keys every time, when a routine is stored.
#pragma once

#include <optional>
#include <string>

#include "json/record.hpp"
#include "protocol/enums.hpp"
#include "protocol/provider_id.hpp"

namespace yw::protocol {

struct AgentSpec {
  ProviderId provider{};
  std::string cwd{};
  AccessMode mode = AccessMode::kAsk;
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<std::string> title{};
  std::optional<std::string> instructions{};
  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};

}  // namespace yw::protocol

// No key has a default, so the array form always holds seven elements.
template <> struct yw::json::Describe<yw::protocol::AgentSpec> {
  using T = protocol::AgentSpec;
  static constexpr std::string_view name = "AgentSpec";
  static constexpr auto fields = std::tuple{
      field("provider", &T::provider), field("cwd", &T::cwd),       field("mode", &T::mode),
      field("model", &T::model),       field("effort", &T::effort), field("title", &T::title),
      field("instructions", &T::instructions),
  };
};

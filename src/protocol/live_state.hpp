// live_state.hpp: the changing part of an agent's state (what waits for the owner, what the
// agent does now, a progress pair and the background tasks), kept as JSON text in the agent's
// row and carried inside the agent snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "protocol/permission_kind.hpp"

namespace yw::protocol {

// The decision an agent waits for.
struct Attention {
  std::optional<std::uint64_t> command_len{};
  std::optional<std::string> digest{};
  std::string request_id{};
  PermissionKind kind = PermissionKind::kTool;
  std::string tool_name{};
  std::string title{};
  std::uint32_t option_count = 0;
  friend bool operator==(const Attention&, const Attention&) = default;
};

// What an agent is doing now: a kind and its target.
struct Activity {
  std::string kind{};
  std::string target{};
  friend bool operator==(const Activity&, const Activity&) = default;
};

// A task the agent runs beside its turn.
struct BackgroundTask {
  std::string id{};
  std::string kind{};
  std::string description{};
  std::int64_t started_at = 0;  // Unix ms
  std::optional<std::string> command{};
  std::optional<std::string> status{};
  std::optional<std::int64_t> ended_at{};  // Unix ms
  std::optional<std::string> summary{};
  friend bool operator==(const BackgroundTask&, const BackgroundTask&) = default;
};

// Two counts whose meaning is the agent actor's; written as a two-element array.
using Progress = std::pair<std::uint32_t, std::uint32_t>;

struct LiveState {
  std::optional<Attention> attention{};
  std::optional<Activity> activity{};
  std::optional<Progress> progress{};
  std::vector<BackgroundTask> background{};
  friend bool operator==(const LiveState&, const LiveState&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::Attention> {
  using T = protocol::Attention;
  static constexpr std::string_view name = "Attention";
  static constexpr auto fields = std::tuple{
      field("command_len", &T::command_len, Default{}, OmitWhenNone{}),
      field("digest", &T::digest, Default{}, OmitWhenNone{}),
      field("request_id", &T::request_id),
      field("kind", &T::kind),
      field("tool_name", &T::tool_name),
      field("title", &T::title),
      field("option_count", &T::option_count, Default{}),
  };
};

template <> struct Describe<protocol::Activity> {
  using T = protocol::Activity;
  static constexpr std::string_view name = "Activity";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("target", &T::target)};
};

template <> struct Describe<protocol::BackgroundTask> {
  using T = protocol::BackgroundTask;
  static constexpr std::string_view name = "BackgroundTask";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("kind", &T::kind),
      field("description", &T::description),
      field("started_at", &T::started_at),
      field("command", &T::command, Default{}, OmitWhenNone{}),
      field("status", &T::status, Default{}, OmitWhenNone{}),
      field("ended_at", &T::ended_at, Default{}, OmitWhenNone{}),
      field("summary", &T::summary, Default{}, OmitWhenNone{}),
  };
};

template <> struct Describe<protocol::LiveState> {
  using T = protocol::LiveState;
  static constexpr std::string_view name = "LiveState";
  static constexpr auto fields = std::tuple{
      field("attention", &T::attention, Default{}),
      field("activity", &T::activity, Default{}),
      field("progress", &T::progress, Default{}),
      field("background", &T::background, Default{}, OmitWhenEmpty{}),
  };
};

}  // namespace yw::json

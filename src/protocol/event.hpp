// event.hpp: what the service pushes to its clients: the greeting of a new connection, and
// every change of agents, timelines, routines, devices, pairing, updates, sharing and away
// state. An event is written straight as text, so every object in it keeps declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/away.hpp"
#include "protocol/device_info.hpp"
#include "protocol/job.hpp"
#include "protocol/server_info.hpp"
#include "protocol/share_state.hpp"
#include "protocol/timeline_item.hpp"
#include "protocol/update_info.hpp"

namespace yw::protocol {

// The kinds of an event; also reachable as Event::AgentUpsert and so on. Declared outside
// Event so that each is complete before Event is.
namespace event {

struct AwayChanged {
  std::string device_id{};
  AwayStatus status{};
  friend bool operator==(const AwayChanged&, const AwayChanged&) = default;
};
struct Hello {
  ServerInfo info{};
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct AgentUpsert {
  AgentSummary agent{};
  friend bool operator==(const AgentUpsert&, const AgentUpsert&) = default;
};
struct AgentRemoved {
  std::string agent_id{};
  friend bool operator==(const AgentRemoved&, const AgentRemoved&) = default;
};
struct Timeline {
  std::string agent_id{};
  std::vector<TimelineItem> items{};
  friend bool operator==(const Timeline&, const Timeline&) = default;
};
// A piece of the text of item `item_id`, placed by `seq` and `offset`.
struct TextDelta {
  std::string agent_id{};
  std::string item_id{};
  std::uint64_t seq = 0;
  std::uint32_t offset = 0;
  std::string delta{};
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct JobUpsert {
  Job job{};
  friend bool operator==(const JobUpsert&, const JobUpsert&) = default;
};
struct JobRemoved {
  std::string job_id{};
  friend bool operator==(const JobRemoved&, const JobRemoved&) = default;
};
struct JobRunUpsert {
  JobRun run{};
  friend bool operator==(const JobRunUpsert&, const JobRunUpsert&) = default;
};
struct DevicesChanged {
  std::vector<DeviceInfo> devices{};
  friend bool operator==(const DevicesChanged&, const DevicesChanged&) = default;
};
// `pending` is none when no phone waits for confirmation.
struct PairingChanged {
  std::optional<PendingDevice> pending{};
  friend bool operator==(const PairingChanged&, const PairingChanged&) = default;
};
struct UpdateChanged {
  UpdateInfo update{};
  friend bool operator==(const UpdateChanged&, const UpdateChanged&) = default;
};
// `share` is none when there is no shared session.
struct ShareChanged {
  std::optional<ShareState> share{};
  friend bool operator==(const ShareChanged&, const ShareChanged&) = default;
};

}  // namespace event

struct Event {
  using AwayChanged = event::AwayChanged;
  using Hello = event::Hello;
  using AgentUpsert = event::AgentUpsert;
  using AgentRemoved = event::AgentRemoved;
  using Timeline = event::Timeline;
  using TextDelta = event::TextDelta;
  using JobUpsert = event::JobUpsert;
  using JobRemoved = event::JobRemoved;
  using JobRunUpsert = event::JobRunUpsert;
  using DevicesChanged = event::DevicesChanged;
  using PairingChanged = event::PairingChanged;
  using UpdateChanged = event::UpdateChanged;
  using ShareChanged = event::ShareChanged;

  // Tagged by "type", in this order.
  using Body = std::variant<AwayChanged, Hello, AgentUpsert, AgentRemoved, Timeline, TextDelta, JobUpsert,
                            JobRemoved, JobRunUpsert, DevicesChanged, PairingChanged, UpdateChanged, ShareChanged>;
  Body body{};

  Event() = default;
  template <class K>
    requires std::is_constructible_v<Body, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Event>)
  Event(K&& kind) : body(std::forward<K>(kind)) {}

  // The event's type text ("agent_upsert").
  std::string_view type() const;
  // The compact text of the event object.
  std::string serialize() const;

  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

// The thirteen kinds are instantiated once, in event.cpp.
template <> struct Kind<protocol::Event> {
  static bool read(Input& in, protocol::Event& out);
  static void write(Output& out, const protocol::Event& v);
};

}  // namespace yw::json

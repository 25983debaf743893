// away.hpp: a phone's away period, what was allowed automatically during it, its running
// status and the summary given when it ends. State and summary are stored as JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/enums.hpp"
#include "protocol/permission_kind.hpp"

namespace yw::protocol {

// One away period as it is stored. `mode`, `started_at`, `safe_steps` and `source` must be present
// when a state is read; the initial values below serve records built in code.
struct AwayState {
  AwayMode mode = AwayMode::kShortBreak;
  std::int64_t started_at = 0;  // Unix ms
  // None is written as null, and an object without the key reads as none too.
  std::optional<std::int64_t> until{};
  bool safe_steps = false;
  AwaySource source = AwaySource::kApp;
  friend bool operator==(const AwayState&, const AwayState&) = default;
};

// Declaration order matters as well as the field order below: the tests fill this by position, as
// in AwayCounts{3, 4} for 3 edits and 4 tests.
struct AwayCounts {
  std::uint32_t edits = 0;
  std::uint32_t tests = 0;
  friend bool operator==(const AwayCounts&, const AwayCounts&) = default;
};

// One phone's away state with its running counts; `state` is none when it is not away.
struct AwayStatus {
  std::optional<AwayState> state{};
  AwayCounts auto_allowed{};
  // Plain totals here; AwaySummary carries lists under the same three names.
  std::uint32_t waiting = 0;
  std::uint32_t done = 0;
  std::uint32_t stopped = 0;
  friend bool operator==(const AwayStatus&, const AwayStatus&) = default;
};

// One agent task or routine run in an away summary.
struct AwayTask {
  // None here leaves the key out of the written text, while `agent_id` and the request fields are
  // written as null.
  std::optional<std::string> digest{};
  std::string task_id{};
  std::optional<std::string> agent_id{};
  std::optional<std::string> job_id{};
  std::string short_name{};
  std::int64_t time = 0;  // Unix ms
  std::string sentence{};
  std::int64_t duration_ms = 0;
  std::uint32_t files_changed = 0;
  std::optional<std::string> request_id{};
  // Nothing here ties this to `request_id`; a text with just one of the two still reads.
  std::optional<PermissionKind> request_kind{};
  friend bool operator==(const AwayTask&, const AwayTask&) = default;
};

// The three lists have no default, so a stored summary must hold them all, an empty one as [].
// `session` and `ended_at` may be absent.
struct AwaySummary {
  std::optional<AwayState> session{};
  std::optional<std::int64_t> ended_at{};  // none while the period is open
  std::vector<AwayTask> waiting{};
  std::vector<AwayTask> done{};
  std::vector<AwayTask> stopped{};
  AwayCounts auto_allowed{};
  std::string sentence{};
  friend bool operator==(const AwaySummary&, const AwaySummary&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::AwayState> {
  using T = protocol::AwayState;
  static constexpr std::string_view name = "AwayState";
  // The order here sets the written key order, the positions of the array form and which missing
  // key is reported first: a text with only `source` and `mode` fails on `started_at`.
  static constexpr auto fields = std::tuple{
      field("mode", &T::mode),
      field("started_at", &T::started_at),
      field("until", &T::until),
      field("safe_steps", &T::safe_steps),
      field("source", &T::source),
  };
};

template <> struct Describe<protocol::AwayCounts> {
  using T = protocol::AwayCounts;
  static constexpr std::string_view name = "AwayCounts";
  static constexpr auto fields = std::tuple{field("edits", &T::edits), field("tests", &T::tests)};
};

template <> struct Describe<protocol::AwayStatus> {
  using T = protocol::AwayStatus;
  static constexpr std::string_view name = "AwayStatus";
  static constexpr auto fields = std::tuple{
      field("state", &T::state),
      field("auto_allowed", &T::auto_allowed),
      field("waiting", &T::waiting),
      field("done", &T::done),
      field("stopped", &T::stopped),
  };
};

template <> struct Describe<protocol::AwayTask> {
  using T = protocol::AwayTask;
  static constexpr std::string_view name = "AwayTask";
  // `digest` and `job_id` carry Default, so the reader fills them when an array runs out, and the
  // error falls on the next required field: [] fails with length 1, because `digest` at 0 is
  // defaulted and `task_id` at 1 is not.
  static constexpr auto fields = std::tuple{
      field("digest", &T::digest, Default{}, OmitWhenNone{}),
      field("task_id", &T::task_id),
      field("agent_id", &T::agent_id),
      field("job_id", &T::job_id, Default{}, OmitWhenNone{}),
      field("short_name", &T::short_name),
      field("time", &T::time),
      field("sentence", &T::sentence),
      field("duration_ms", &T::duration_ms),
      field("files_changed", &T::files_changed),
      field("request_id", &T::request_id),
      field("request_kind", &T::request_kind),
  };
};

template <> struct Describe<protocol::AwaySummary> {
  using T = protocol::AwaySummary;
  static constexpr std::string_view name = "AwaySummary";
  // A missing `session` or `ended_at` reads as none, yet both are written back as null, so reading
  // and writing an open summary can add the two keys.
  static constexpr auto fields = std::tuple{
      field("session", &T::session),
      field("ended_at", &T::ended_at),
      field("waiting", &T::waiting),
      field("done", &T::done),
      field("stopped", &T::stopped),
      field("auto_allowed", &T::auto_allowed),
      field("sentence", &T::sentence),
  };
};

}  // namespace yw::json

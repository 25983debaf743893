// job_params.hpp: the params records of the routine methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "protocol/fieldless.hpp"
#include "protocol/job.hpp"

namespace yw::protocol {

struct ListJobs {};

// Without `id` the routine is new. No default: the array form holds both elements.
struct SaveJob {
  std::optional<std::string> id{};
  JobSpec spec{};
};

struct DeleteJob {
  std::string id{};
};

struct RunJobNow {
  std::string id{};
};

struct CancelJobRun {
  std::string run_id{};
};

// Without `job_id` the runs of every routine; the handler lists 50 runs when `limit` has no
// value and at most 500.
struct ListJobRuns {
  std::optional<std::string> job_id{};
  std::optional<std::uint32_t> limit{};
};

struct PreviewSchedule {
  Schedule schedule{};
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::ListJobs> : protocol::Fieldless {
  static constexpr std::string_view name = "ListJobs";
  static constexpr bool never_written = true;
};

template <> struct Describe<protocol::SaveJob> {
  using T = protocol::SaveJob;
  static constexpr std::string_view name = "SaveJob";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("id", &T::id), field("spec", &T::spec)};
};

template <> struct Describe<protocol::DeleteJob> {
  using T = protocol::DeleteJob;
  static constexpr std::string_view name = "DeleteJob";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};

template <> struct Describe<protocol::RunJobNow> {
  using T = protocol::RunJobNow;
  static constexpr std::string_view name = "RunJobNow";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("id", &T::id)};
};

template <> struct Describe<protocol::CancelJobRun> {
  using T = protocol::CancelJobRun;
  static constexpr std::string_view name = "CancelJobRun";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("run_id", &T::run_id)};
};

template <> struct Describe<protocol::ListJobRuns> {
  using T = protocol::ListJobRuns;
  static constexpr std::string_view name = "ListJobRuns";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("job_id", &T::job_id), field("limit", &T::limit, Default{})};
};

template <> struct Describe<protocol::PreviewSchedule> {
  using T = protocol::PreviewSchedule;
  static constexpr std::string_view name = "PreviewSchedule";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("schedule", &T::schedule)};
};

}  // namespace yw::json

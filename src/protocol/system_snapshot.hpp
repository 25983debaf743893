// system_snapshot.hpp: the computer's state for system.snapshot, as the host integration
// samples it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

// Every member has an initial value, so a default-made record is all zeros and empty text, never
// indeterminate.
struct DiskInfo {
  std::string mount{};
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name{};
  float cpu_percent = 0;
  std::uint64_t memory = 0;
  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// The 1, 5 and 15 minute load, always three numbers.
struct LoadAverage {
  // The fixed size means a reader must fill three places; they start at zero.
  std::array<double, 3> values{};
  friend bool operator==(const LoadAverage&, const LoadAverage&) = default;
};

// Equality compares member by member, including taken_at, so two samples with the same readings
// but different times are unequal. A NaN in any float also makes a snapshot unequal to itself.
struct SystemSnapshot {
  std::string hostname{};
  std::string os_version{};
  std::uint64_t uptime_secs = 0;
  float cpu_percent = 0;
  std::uint64_t cpu_count = 0;
  LoadAverage load_avg{};
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  std::vector<DiskInfo> disks{};
  // Being optional keeps a missing battery apart from one at 0 percent.
  std::optional<float> battery_percent{};  // none without a battery
  std::vector<ProcessInfo> top_processes{};
  std::int64_t taken_at = 0;  // Unix ms
  friend bool operator==(const SystemSnapshot&, const SystemSnapshot&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

// Written by hand instead of through Describe, so the load is a plain array such as [0.5,0.4,0.3]
// and not an object with a `values` key.
template <> struct Kind<protocol::LoadAverage> {
  static bool read(Input& in, protocol::LoadAverage& out);
  static void write(Output& out, const protocol::LoadAverage& v);
};

// Each key is tied to its member by pointer, so renaming a member leaves the JSON key as it is.
template <> struct Describe<protocol::DiskInfo> {
  using T = protocol::DiskInfo;
  static constexpr std::string_view name = "DiskInfo";
  static constexpr auto fields =
      std::tuple{field("mount", &T::mount), field("used", &T::used), field("total", &T::total)};
};

template <> struct Describe<protocol::ProcessInfo> {
  using T = protocol::ProcessInfo;
  static constexpr std::string_view name = "ProcessInfo";
  static constexpr auto fields = std::tuple{
      field("pid", &T::pid),
      field("name", &T::name),
      field("cpu_percent", &T::cpu_percent),
      field("memory", &T::memory),
  };
};

template <> struct Describe<protocol::SystemSnapshot> {
  using T = protocol::SystemSnapshot;
  static constexpr std::string_view name = "SystemSnapshot";
  // A member added to the struct needs an entry here as well; the struct alone doesn't give it a
  // JSON key.
  static constexpr auto fields = std::tuple{
      field("hostname", &T::hostname),
      field("os_version", &T::os_version),
      field("uptime_secs", &T::uptime_secs),
      field("cpu_percent", &T::cpu_percent),
      field("cpu_count", &T::cpu_count),
      field("load_avg", &T::load_avg),
      field("memory_used", &T::memory_used),
      field("memory_total", &T::memory_total),
      field("disks", &T::disks),
      field("battery_percent", &T::battery_percent),
      field("top_processes", &T::top_processes),
      field("taken_at", &T::taken_at),
  };
};

}  // namespace yw::json

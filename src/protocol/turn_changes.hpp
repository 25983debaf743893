// turn_changes.hpp: the change tracking's state for one agent: a snapshot per root folder,
// kept between runs under the setting "work_baseline:<agent id>". Only the text form exists,
// and writing it fails for a path that is not UTF-8 rather than store a mangled one.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "json/path.hpp"
#include "json/record.hpp"

namespace yw::protocol {

struct Baseline {
  std::string tree{};               // the git tree object of the snapshot
  std::vector<std::string> skipped{};  // entries left out, kept as given: order and repeats
  bool complete = false;
  friend bool operator==(const Baseline&, const Baseline&) = default;
};

// Ordered by path components, so a/b comes before a-b.
using BaselineRoots = std::map<std::filesystem::path, Baseline>;

struct TurnChanges {
  std::string work_id{};
  bool incomplete = false;
  BaselineRoots roots{};
  std::unordered_set<std::filesystem::path> seen{};  // written in no fixed order

  Result<std::string> serialize() const;
  static Result<TurnChanges> deserialize(std::string_view text);

  friend bool operator==(const TurnChanges&, const TurnChanges&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

// Read as an object whose keys are the paths; a key given twice keeps the later value.
template <>
struct Kind<protocol::BaselineRoots> {
  static bool read(Input& in, protocol::BaselineRoots& out);
  static void write(Output& out, const protocol::BaselineRoots& roots);
};

template <>
struct Describe<protocol::Baseline> {
  using T = protocol::Baseline;
  static constexpr std::string_view name = "Baseline";
  static constexpr auto fields = std::tuple{
      field("tree", &T::tree),
      field("skipped", &T::skipped),
      field("complete", &T::complete),
  };
};

template <>
struct Describe<protocol::TurnChanges> {
  using T = protocol::TurnChanges;
  static constexpr std::string_view name = "TurnChanges";
  static constexpr auto fields = std::tuple{
      field("work_id", &T::work_id),
      field("incomplete", &T::incomplete),
      field("roots", &T::roots),
      field("seen", &T::seen),
  };
};

}  // namespace yw::json

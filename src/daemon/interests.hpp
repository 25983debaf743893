// interests.hpp: what kind of work the owner does with the agents (development, design,
// writing, research, business, data), computed on this computer from recent history with no
// model and no network, cached in the settings for an hour.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "protocol/interest_profile.hpp"
#include "protocol/timeline_item.hpp"

namespace yw::store {
class Store;
}

namespace yw::daemon::interests {

// The six interests, in the order that decides ties.
inline constexpr std::string_view kInterests[] = {"developer", "designer", "writer", "research", "business", "data"};

// Turkish-aware lower-casing: "İ" becomes "i", ASCII "I" becomes "ı", then the full mapping.
std::string normalize(std::string_view text);
// The interests whose request keywords start a word of `text`, in table order, once each.
std::vector<std::string_view> matched_interests(std::string_view text);
std::optional<std::string_view> folder_interest(std::string_view path);
// The interest and the evidence kind of a file, by its name.
std::optional<std::pair<std::string_view, std::string_view>> file_interest(std::string_view path);
std::optional<std::string_view> command_interest(std::string_view command);

using RawScores = std::map<std::string, double>;
using Evidence = std::map<std::pair<std::string, std::string>, std::uint32_t>;

// One source's items, tallied and then folded into the build's totals.
struct SourceTally {
  struct Files {
    double score = 0;
    std::map<std::string, double> kinds;
  };
  std::map<std::string, Files> files;
  std::map<std::string, double> commands;
  std::map<std::string, double> requests;
  std::optional<std::string_view> folder;

  void add(const protocol::TimelineItem& item);
  void add(const protocol::ItemKind& kind);
  void fold(RawScores& raw, Evidence& evidence) const;
};

// The scores in the fixed interest order, each relative to `max`.
std::vector<protocol::InterestScore> interest_scores(const RawScores& raw, const Evidence& evidence, double max);

// The whole build, or the stored profile when it is younger than an hour and `refresh` is
// false. Blocking: run it on the blocking pool. `now_ms` gives the clock (tests).
Result<protocol::InterestProfile> build_profile(const store::Store& store, const std::filesystem::path& home,
                                                bool refresh, std::function<std::int64_t()> now_ms = {});

}  // namespace yw::daemon::interests

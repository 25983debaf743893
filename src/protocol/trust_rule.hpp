// trust_rule.hpp: a shell command the owner trusts, approved without asking, and the
// suggestions of commands approved often enough to be worth trusting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

// One rule pairs a normalised command with one folder or with none. Equality compares all the
// fields, so a rule stops being equal to an earlier copy of itself once uses or last_used_at
// changes; compare id to ask whether two are the same rule.
struct TrustRule {
  std::string id{};
  std::optional<std::string> cwd{};  // none: every folder
  std::string command{};             // normalised
  std::string source{};              // "phone", "manual" or "remember"
  std::int64_t created_at = 0;       // Unix ms
  std::optional<std::int64_t> last_used_at{};
  std::uint32_t uses = 0;
  friend bool operator==(const TrustRule&, const TrustRule&) = default;
};

// Here cwd is a plain string, so a suggestion is tied to a folder and can't stand for every folder
// as a TrustRule can.
struct TrustSuggestion {
  std::string cwd{};
  std::string command{};
  std::uint32_t approvals = 0;
  friend bool operator==(const TrustSuggestion&, const TrustSuggestion&) = default;
};

// The answer of `trust.list`.
struct TrustList {
  std::vector<TrustRule> rules{};
  std::vector<TrustSuggestion> suggestions{};
  friend bool operator==(const TrustList&, const TrustList&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::TrustRule> {
  using T = protocol::TrustRule;
  static constexpr std::string_view name = "TrustRule";
  // The order here is the key order of the text. The two optional fields carry no omit option, so
  // an absent cwd is written as "cwd":null rather than left out.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("cwd", &T::cwd),
      field("command", &T::command),
      field("source", &T::source),
      field("created_at", &T::created_at),
      field("last_used_at", &T::last_used_at),
      field("uses", &T::uses),
  };
};

template <> struct yw::json::Describe<yw::protocol::TrustSuggestion> {
  using T = protocol::TrustSuggestion;
  static constexpr std::string_view name = "TrustSuggestion";
  // Text written straight from the record keeps this order, while going through json::to_value
  // first gives approvals, command, cwd.
  static constexpr auto fields = std::tuple{
      field("cwd", &T::cwd),
      field("command", &T::command),
      field("approvals", &T::approvals),
  };
};

template <> struct yw::json::Describe<yw::protocol::TrustList> {
  using T = protocol::TrustList;
  static constexpr std::string_view name = "TrustList";
  // Neither list has a Default, so both keys must be present when reading, even if empty.
  static constexpr auto fields = std::tuple{
      field("rules", &T::rules),
      field("suggestions", &T::suggestions),
  };
};

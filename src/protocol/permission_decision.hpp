// permission_decision.hpp: how the owner ended a permission request, and the record of when
// and by whom it ended. One JSON form serves the client's answer, the pending-decision row and
// the resolution inside a timeline item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

namespace decision {

struct Allow {
  bool remember = false;  // the manager turns a remembered approval into a trusted command
  friend bool operator==(const Allow&, const Allow&) = default;
};
struct Deny {
  std::optional<std::string> message{};  // passed to the agent with the denial
  bool interrupt = false;                // also stop the agent's turn
  friend bool operator==(const Deny&, const Deny&) = default;
};
// (question, chosen answer) pairs in the order given; a question with several chosen answers
// has one pair per answer. Read, an answer may also be a list of texts, spread into pairs.
struct AnswerList : std::vector<std::pair<std::string, std::string>> {
  using std::vector<std::pair<std::string, std::string>>::vector;
};
struct Answer {
  AnswerList answers{};
  friend bool operator==(const Answer&, const Answer&) = default;
};

}  // namespace decision

// Tagged by "decision": "allow", "deny", "answer". Every field is always written.
using PermissionDecision = std::variant<decision::Allow, decision::Deny, decision::Answer>;

struct PermissionResolution {
  PermissionDecision decision{};
  std::int64_t resolved_at = 0;  // Unix ms
  // "user", "trust", "away", "expired", "turn_ended", "storage", "provider"; kept as any text.
  std::string by{};
  friend bool operator==(const PermissionResolution&, const PermissionResolution&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <>
struct Kind<protocol::decision::AnswerList> {
  static bool read(Input& in, protocol::decision::AnswerList& out);
  static void write(Output& out, const protocol::decision::AnswerList& answers);
};

template <>
struct Kind<protocol::PermissionDecision> {
  static bool read(Input& in, protocol::PermissionDecision& out);
  static void write(Output& out, const protocol::PermissionDecision& v);
};

template <>
struct Describe<protocol::PermissionResolution> {
  using T = protocol::PermissionResolution;
  static constexpr std::string_view name = "PermissionResolution";
  static constexpr auto fields = std::tuple{
      field("decision", &T::decision),
      field("resolved_at", &T::resolved_at),
      field("by", &T::by),
  };
};

}  // namespace yw::json

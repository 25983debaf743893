// share_params.hpp: the params records of the methods of a session shared with a second
// computer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "protocol/enums.hpp"
#include "protocol/fieldless.hpp"
#include "protocol/grants.hpp"

namespace yw::protocol {

// Holds nothing: the request is known by its type alone, as with the three records below.
struct GetShare {};
struct ShareEndNow {};
struct ShareDismiss {};
struct ListSharePeers {};

// The initial values are for a record made in code. A request that leaves out `grants` or
// `duration` is refused for the missing field, not read as one hour; `rules` may be left out.
struct ShareInvite {
  std::string agent_id{};
  Grants grants{};
  ShareDuration duration = ShareDuration::kHour;
  std::optional<std::string> rules{};
};

// The invite text; the join handler takes it apart.
struct ShareJoin {
  std::string invite{};
};

// Just `matches` must be sent; without the others there is no nickname and `remember` is false.
struct ShareVerify {
  bool matches = false;
  std::optional<std::string> nickname{};
  bool remember = false;
};

// `provider` is kept as sent, not parsed as a provider id.
struct ShareAccept {
  // Has to be sent. The version in SessionRules starts at 1, so this 0 differs from that of fresh
  // rules.
  std::uint32_t rules_version = 0;
  Grants grants{};
  std::optional<std::string> folder{};
  std::optional<std::string> provider{};
};

// `id` has no default: the array form must hold all three elements.
struct ShareExtend {
  // Left out, it reads as 0, so a missing number can't be told from a sent 0.
  std::uint32_t minutes = 0;
  // Has three states: true, false, or none when the key is left out or null.
  std::optional<bool> accept{};
  std::optional<std::string> id{};
};

struct ShareSetRules {
  std::string text{};
};

// The log service reads 50 entries when `limit` has no value.
struct GetShareLog {
  std::optional<std::string> session_id{};
  // A request must name its filter: kAll isn't filled in for a missing key.
  LogFilter filter = LogFilter::kAll;
  std::optional<std::uint64_t> before{};
  std::optional<std::uint32_t> limit{};
};

// The options tell "not given" from a given value, so `blocked` false differs from no `blocked`. A
// null reads as none too, and can't be told from a missing key.
struct UpdateSharePeer {
  std::string key{};
  std::optional<std::string> nickname{};
  std::optional<bool> remembered{};
  std::optional<bool> blocked{};
  // No option here: left out means false.
  bool forget = false;
};

}  // namespace yw::protocol

namespace yw::json {

// Adds a name and the flag to what it inherits from Fieldless; the next three do the same.
template <> struct Describe<protocol::GetShare> : protocol::Fieldless {
  static constexpr std::string_view name = "GetShare";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::ShareEndNow> : protocol::Fieldless {
  static constexpr std::string_view name = "ShareEndNow";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::ShareDismiss> : protocol::Fieldless {
  static constexpr std::string_view name = "ShareDismiss";
  static constexpr bool never_written = true;
};
template <> struct Describe<protocol::ListSharePeers> : protocol::Fieldless {
  static constexpr std::string_view name = "ListSharePeers";
  static constexpr bool never_written = true;
};

template <> struct Describe<protocol::ShareInvite> {
  using T = protocol::ShareInvite;
  static constexpr std::string_view name = "ShareInvite";
  static constexpr bool never_written = true;
  // This is also the order of the array form, where just the trailing field with a default may be
  // missing: three or four elements here.
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id), field("grants", &T::grants),
                                            field("duration", &T::duration), field("rules", &T::rules, Default{})};
};

template <> struct Describe<protocol::ShareJoin> {
  using T = protocol::ShareJoin;
  static constexpr std::string_view name = "ShareJoin";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("invite", &T::invite)};
};

template <> struct Describe<protocol::ShareVerify> {
  using T = protocol::ShareVerify;
  static constexpr std::string_view name = "ShareVerify";
  static constexpr bool never_written = true;
  // [true] is a complete array form, since the two fields after it have defaults.
  static constexpr auto fields = std::tuple{field("matches", &T::matches), field("nickname", &T::nickname, Default{}),
                                            field("remember", &T::remember, Default{})};
};

template <> struct Describe<protocol::ShareAccept> {
  using T = protocol::ShareAccept;
  static constexpr std::string_view name = "ShareAccept";
  static constexpr bool never_written = true;
  static constexpr auto fields =
      std::tuple{field("rules_version", &T::rules_version), field("grants", &T::grants),
                 field("folder", &T::folder, Default{}), field("provider", &T::provider, Default{})};
};

template <> struct Describe<protocol::ShareExtend> {
  using T = protocol::ShareExtend;
  static constexpr std::string_view name = "ShareExtend";
  static constexpr bool never_written = true;
  // [30,null,null] is the shortest array form for 30 minutes, as `id` comes last and has no
  // default; the object form {"minutes":30} reads with both others as none.
  static constexpr auto fields = std::tuple{field("minutes", &T::minutes, Default{}),
                                            field("accept", &T::accept, Default{}), field("id", &T::id)};
};

template <> struct Describe<protocol::ShareSetRules> {
  using T = protocol::ShareSetRules;
  static constexpr std::string_view name = "ShareSetRules";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("text", &T::text)};
};

template <> struct Describe<protocol::GetShareLog> {
  using T = protocol::GetShareLog;
  static constexpr std::string_view name = "GetShareLog";
  static constexpr bool never_written = true;
  // `filter` has no default and comes second, so the array form needs at least two elements, of
  // which the first may be null.
  static constexpr auto fields =
      std::tuple{field("session_id", &T::session_id, Default{}), field("filter", &T::filter),
                 field("before", &T::before, Default{}), field("limit", &T::limit, Default{})};
};

template <> struct Describe<protocol::UpdateSharePeer> {
  using T = protocol::UpdateSharePeer;
  static constexpr std::string_view name = "UpdateSharePeer";
  static constexpr bool never_written = true;
  static constexpr auto fields =
      std::tuple{field("key", &T::key), field("nickname", &T::nickname, Default{}),
                 field("remembered", &T::remembered, Default{}), field("blocked", &T::blocked, Default{}),
                 field("forget", &T::forget, Default{})};
};

}  // namespace yw::json

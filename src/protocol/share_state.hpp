// share_state.hpp: the shared session as clients see it (share.state, share_changed), with
// the records it is built from. The service writes these and never reads them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "protocol/enums.hpp"
#include "protocol/grants.hpp"
#include "protocol/share_identity.hpp"
#include "protocol/share_mark.hpp"
#include "protocol/share_wire.hpp"

namespace yw::protocol {

// The order must match the texts in its Describe, which name the values by position.
enum class ShareStage { kInviting, kVerifying, kReviewing, kOpen, kEnded };
enum class LinkPath { kDirect, kRelay };

// An option that is none is written as null, so a client finds all four keys in any state of the
// link.
struct ShareLink {
  bool connected = false;
  std::optional<LinkPath> path{};
  std::optional<std::uint32_t> latency_ms{};
  std::optional<std::int64_t> down_since{};
  friend bool operator==(const ShareLink&, const ShareLink&) = default;
};

// An extension proposal still unanswered.
struct ShareExtension {
  std::string id{};
  std::uint32_t minutes = 0;
  // Relative to the computer that writes the state: kHere is that computer itself.
  Where asked_by = Where::kHere;
  std::int64_t asked_at = 0;
  friend bool operator==(const ShareExtension&, const ShareExtension&) = default;
};

struct Protections {
  // A count, not a flag: it is written as a number.
  std::uint32_t trust_rules_suspended = 0;
  AccessMode mode_before = AccessMode::kAsk;
  friend bool operator==(const Protections&, const Protections&) = default;
};

// The host's open invite.
struct ShareInviteInfo {
  std::string uri{};
  std::string code{};  // "ABCD-EFGH"
  std::int64_t expires_at = 0;
  // The SVG text itself, carried as a JSON string with its quotes escaped.
  std::string qr_svg{};
  friend bool operator==(const ShareInviteInfo&, const ShareInviteInfo&) = default;
};

// A computer met through sharing, as the known-computers table holds it.
struct SharePeer {
  std::string key{};
  std::string fingerprint{};
  // Kept apart from `claimed_name`: the record holds both, and neither is derived from the other
  // here.
  std::string nickname{};
  std::string claimed_name{};
  // Nothing in the record ties the three flags together, so the code that fills it must set each
  // one.
  bool known = false;
  bool remembered = false;
  bool blocked = false;
  std::uint32_t sessions = 0;
  // None, and not 0, says that there is no such time; 0 would read as a real one.
  std::optional<std::int64_t> first_seen{};
  std::optional<std::int64_t> last_session{};
  friend bool operator==(const SharePeer&, const SharePeer&) = default;
};

// A new key claims the name of a known computer.
struct KeyChange {
  std::string nickname{};
  // The old and the new fingerprint travel together, so a client can show both without looking up
  // the known computer.
  std::string known_fingerprint{};
  std::string new_fingerprint{};
  std::optional<std::int64_t> last_session{};
  friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

// One record serves all stages: `stage` tells how far the session is, and options without a value
// go out as null. A new member also needs a field in the Describe below: operator== takes it in by
// itself, but writing does not.
struct ShareState {
  std::string session_id{};
  // Ties the relative names to the roles: on the host, "here" is the host and "there" the guest;
  // on the guest it is the other way round.
  ShareSide side = ShareSide::kHost;
  ShareStage stage = ShareStage::kInviting;
  std::optional<std::string> agent_id{};
  std::string computer_name{};
  std::string folder{};
  std::string host_folder{};
  std::optional<ShareInviteInfo> invite{};
  std::optional<SharePeer> peer{};
  std::optional<std::string> sas{};
  std::optional<KeyChange> key_change{};
  SessionRules rules{};
  Grants here{};
  Grants there{};
  ShareDuration duration = ShareDuration::kHour;
  std::optional<std::int64_t> started_at{};
  // Separate from `duration`: the record doesn't compute one from the other, so both have to be
  // set.
  std::optional<std::int64_t> ends_at{};
  ShareLink link{};
  std::optional<ShareExtension> extension{};
  std::optional<ShareAgent> agent_here{};
  std::optional<ShareAgent> agent_there{};
  std::optional<RepoState> repo_here{};
  std::optional<RepoState> repo_there{};
  std::optional<Protections> protections{};
  // Nothing ties this to `stage`: code that sets kEnded has to fill in the reason and `ended_by`
  // itself.
  std::optional<ShareEndReason> ended{};
  std::optional<Where> ended_by{};
  friend bool operator==(const ShareState&, const ShareState&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

// Each text stands at the place of its value: kReviewing is 2 and is written "reviewing". A new
// stage needs its word at the same place.
template <> struct Describe<protocol::ShareStage> {
  static constexpr std::string_view name = "ShareStage";
  static constexpr std::string_view texts[] = {"inviting", "verifying", "reviewing", "open", "ended"};
};
template <> struct Describe<protocol::LinkPath> {
  static constexpr std::string_view name = "LinkPath";
  static constexpr std::string_view texts[] = {"direct", "relay"};
};
template <> struct Describe<protocol::ShareLink> {
  using T = protocol::ShareLink;
  static constexpr std::string_view name = "ShareLink";
  static constexpr auto fields = std::tuple{field("connected", &T::connected), field("path", &T::path),
                                            field("latency_ms", &T::latency_ms),
                                            field("down_since", &T::down_since)};
};
template <> struct Describe<protocol::ShareExtension> {
  using T = protocol::ShareExtension;
  static constexpr std::string_view name = "ShareExtension";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("minutes", &T::minutes),
                                            field("asked_by", &T::asked_by), field("asked_at", &T::asked_at)};
};
template <> struct Describe<protocol::Protections> {
  using T = protocol::Protections;
  static constexpr std::string_view name = "Protections";
  static constexpr auto fields = std::tuple{field("trust_rules_suspended", &T::trust_rules_suspended),
                                            field("mode_before", &T::mode_before)};
};
template <> struct Describe<protocol::ShareInviteInfo> {
  using T = protocol::ShareInviteInfo;
  static constexpr std::string_view name = "ShareInviteInfo";
  static constexpr auto fields = std::tuple{field("uri", &T::uri), field("code", &T::code),
                                            field("expires_at", &T::expires_at), field("qr_svg", &T::qr_svg)};
};
template <> struct Describe<protocol::SharePeer> {
  using T = protocol::SharePeer;
  static constexpr std::string_view name = "SharePeer";
  // The strings are the keys clients read: renaming a C++ member changes nothing for them,
  // renaming a string does.
  static constexpr auto fields = std::tuple{
      field("key", &T::key),           field("fingerprint", &T::fingerprint), field("nickname", &T::nickname),
      field("claimed_name", &T::claimed_name), field("known", &T::known),     field("remembered", &T::remembered),
      field("blocked", &T::blocked),   field("sessions", &T::sessions),       field("first_seen", &T::first_seen),
      field("last_session", &T::last_session)};
};
template <> struct Describe<protocol::KeyChange> {
  using T = protocol::KeyChange;
  static constexpr std::string_view name = "KeyChange";
  static constexpr auto fields =
      std::tuple{field("nickname", &T::nickname), field("known_fingerprint", &T::known_fingerprint),
                 field("new_fingerprint", &T::new_fingerprint), field("last_session", &T::last_session)};
};
template <> struct Describe<protocol::ShareState> {
  using T = protocol::ShareState;
  static constexpr std::string_view name = "ShareState";
  // The keys are written in this order. No field has OmitWhenNone, so all 26 keys are in every
  // state, with null for a none.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id), field("side", &T::side), field("stage", &T::stage),
      field("agent_id", &T::agent_id), field("computer_name", &T::computer_name), field("folder", &T::folder),
      field("host_folder", &T::host_folder), field("invite", &T::invite), field("peer", &T::peer),
      field("sas", &T::sas), field("key_change", &T::key_change), field("rules", &T::rules),
      field("here", &T::here), field("there", &T::there), field("duration", &T::duration),
      field("started_at", &T::started_at), field("ends_at", &T::ends_at), field("link", &T::link),
      field("extension", &T::extension), field("agent_here", &T::agent_here),
      field("agent_there", &T::agent_there), field("repo_here", &T::repo_here),
      field("repo_there", &T::repo_there), field("protections", &T::protections), field("ended", &T::ended),
      field("ended_by", &T::ended_by)};
};

}  // namespace yw::json

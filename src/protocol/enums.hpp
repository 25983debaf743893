// enums.hpp: the closed sets of words of the client protocol. Each is written as its text and
// read from the text or from a one-key object {"text":null}; an unknown text fails with the
// texts listed in index order, so the order of the tables below is part of the protocol.
#pragma once

#include <string_view>

#include "json/record.hpp"

namespace yw::protocol {

// An agent's permission level.
enum class AccessMode { kReadOnly, kAsk, kAuto, kFull };
// An agent's state. The store compares these texts directly; clients get them as written.
enum class AgentStatus { kStarting, kIdle, kRunning, kNeedsInput, kError, kClosed };
enum class AwayMode { kShortBreak, kMeeting, kSleep };
enum class AwaySource { kApp, kFocus };
// The environment of a phone's push token.
enum class PushEnv { kSandbox, kProduction };
// What a paired phone may do.
enum class DeviceRole { kFull, kApprove, kView };
// A sharing grant's level.
enum class Level { kOff, kAsk, kAllow };
enum class Capability { kRead, kEdit, kCommand, kGit, kDelete, kNetwork, kScreen };
enum class LogFilter { kAll, kThere, kBlocked };
enum class ShareDuration { kHour, kEightHours, kToday };
enum class MissedRunPolicy { kSkip, kRunOnce };
enum class NotifyPolicy { kNever, kOnFailure, kAlways };
enum class PointerPhase { kDown, kMove, kUp };
enum class PushOutcome { kSent, kUnregistered };
enum class ShareRejectReason { kBadCode, kRateLimited, kBlocked, kBusy, kIncompatible };
// Why a shared session ended.
enum class ShareEndReason { kEnded, kExpired, kInviteClosed, kMismatch, kDeclined, kRefused, kLinkLost };
// The event of a sharing log line; stored as the bare text.
enum class LogEvent {
  kInviteCreated, kInviteFailed, kJoined, kMismatch, kKeyChanged, kAccepted, kRulesChanged,
  kGrantsChanged, kAsked, kAllowed, kDenied, kExpired, kWithdrawn, kBlocked, kTrustSkipped,
  kFileRead, kFileChanged, kCommandRun, kExtended, kLinkLost, kLinkBack, kEnded
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::AccessMode> {
  static constexpr std::string_view name = "AccessMode";
  static constexpr std::string_view texts[] = {"read_only", "ask", "auto", "full"};
};
template <> struct Describe<protocol::AgentStatus> {
  static constexpr std::string_view name = "AgentStatus";
  static constexpr std::string_view texts[] = {"starting", "idle", "running", "needs_input", "error", "closed"};
};
template <> struct Describe<protocol::AwayMode> {
  static constexpr std::string_view name = "AwayMode";
  static constexpr std::string_view texts[] = {"short_break", "meeting", "sleep"};
};
template <> struct Describe<protocol::AwaySource> {
  static constexpr std::string_view name = "AwaySource";
  static constexpr std::string_view texts[] = {"app", "focus"};
};
template <> struct Describe<protocol::PushEnv> {
  static constexpr std::string_view name = "PushEnv";
  static constexpr std::string_view texts[] = {"sandbox", "production"};
};
template <> struct Describe<protocol::DeviceRole> {
  static constexpr std::string_view name = "DeviceRole";
  static constexpr std::string_view texts[] = {"full", "approve", "view"};
};
template <> struct Describe<protocol::Level> {
  static constexpr std::string_view name = "Level";
  static constexpr std::string_view texts[] = {"off", "ask", "allow"};
};
template <> struct Describe<protocol::Capability> {
  static constexpr std::string_view name = "Capability";
  static constexpr std::string_view texts[] = {"read", "edit", "command", "git", "delete", "network", "screen"};
};
template <> struct Describe<protocol::LogFilter> {
  static constexpr std::string_view name = "LogFilter";
  static constexpr std::string_view texts[] = {"all", "there", "blocked"};
};
template <> struct Describe<protocol::ShareDuration> {
  static constexpr std::string_view name = "ShareDuration";
  static constexpr std::string_view texts[] = {"hour", "eight_hours", "today"};
};
template <> struct Describe<protocol::MissedRunPolicy> {
  static constexpr std::string_view name = "MissedRunPolicy";
  static constexpr std::string_view texts[] = {"skip", "run_once"};
};
template <> struct Describe<protocol::NotifyPolicy> {
  static constexpr std::string_view name = "NotifyPolicy";
  static constexpr std::string_view texts[] = {"never", "on_failure", "always"};
};
template <> struct Describe<protocol::PointerPhase> {
  static constexpr std::string_view name = "PointerPhase";
  static constexpr std::string_view texts[] = {"down", "move", "up"};
};
template <> struct Describe<protocol::PushOutcome> {
  static constexpr std::string_view name = "PushOutcome";
  static constexpr std::string_view texts[] = {"sent", "unregistered"};
};
template <> struct Describe<protocol::ShareRejectReason> {
  static constexpr std::string_view name = "ShareRejectReason";
  static constexpr std::string_view texts[] = {"bad_code", "rate_limited", "blocked", "busy", "incompatible"};
};
template <> struct Describe<protocol::ShareEndReason> {
  static constexpr std::string_view name = "ShareEndReason";
  static constexpr std::string_view texts[] = {"ended",   "expired", "invite_closed", "mismatch",
                                               "declined", "refused", "link_lost"};
};
// Inside a sharing message a log line's event may also be given by its position.
template <> struct Describe<protocol::LogEvent> {
  static constexpr std::string_view name = "LogEvent";
  static constexpr bool positions_in_content = true;
  static constexpr std::string_view texts[] = {
      "invite_created", "invite_failed", "joined",   "mismatch",      "key_changed",  "accepted",
      "rules_changed",  "grants_changed", "asked",   "allowed",       "denied",       "expired",
      "withdrawn",      "blocked",        "trust_skipped", "file_read", "file_changed", "command_run",
      "extended",       "link_lost",      "link_back", "ended"};
};

}  // namespace yw::json

// wire_tag.hpp: the kinds of message on a sharing link, named by the key "t". Only the tag is
// read here; each message's own keys belong to the sharing service.
#pragma once

#include "json/record.hpp"

namespace yw::protocol {

enum class WireTag {
  kJoin, kChallenge, kRejected, kReveal, kVerified, kOffer, kAbort, kAccept, kOpened,
  kResume, kResumed, kEntry, kPrompt, kPromptReply, kWithdraw, kGrants, kRules, kRepo,
  kExtend, kExtendReply, kExtended, kLog, kPing, kPong, kBye
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::WireTag> {
  static constexpr std::string_view name = "Wire";
  static constexpr std::string_view texts[] = {
      "join",   "challenge", "rejected", "reveal",       "verified", "offer",  "abort",
      "accept", "opened",    "resume",   "resumed",      "entry",    "prompt", "prompt_reply",
      "withdraw", "grants",  "rules",    "repo",         "extend",   "extend_reply",
      "extended", "log",     "ping",     "pong",         "bye"};
};

// A tag is a bare string: unlike other enumerations it has no one-key object form, and any
// other value fails expecting "variant identifier".
template <> struct yw::json::Kind<yw::protocol::WireTag> {
  static bool read(Input& in, protocol::WireTag& out);
  static void write(Output& out, protocol::WireTag tag) { out.string(text_of(tag)); }
};

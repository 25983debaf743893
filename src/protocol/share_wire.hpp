// share_wire.hpp: the messages two computers exchange over a sharing link, with the records
// nested in them. A message is one object whose key "t" names its kind; it is read from the
// object form or the array form, the whole frame buffered before the fields are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "protocol/enums.hpp"
#include "protocol/grants.hpp"
#include "protocol/share_mark.hpp"
#include "protocol/tool_call.hpp"

namespace yw::protocol {

// Offer and RulesNow carry the whole record, while Accept names the rules by `version` alone, so
// the text and its version have to change together.
struct SessionRules {
  std::uint32_t version = 1;
  std::string text{};
  std::int64_t updated_at = 0;  // Unix ms
  friend bool operator==(const SessionRules&, const SessionRules&) = default;
};

// For `ahead`, none means that no count is given, while 0 is a count. The four options may be
// missing from the object form, but `dirty` must be there.
struct RepoState {
  std::optional<std::string> remote{};
  std::optional<std::string> branch{};
  std::optional<std::string> commit{};
  std::optional<std::uint32_t> ahead{};
  bool dirty = false;
  friend bool operator==(const RepoState&, const RepoState&) = default;
};

// One line of a computer's signed session log, as sent and as shown.
struct ShareLogEntry {
  std::string session_id{};
  std::uint64_t seq = 0;
  std::int64_t at = 0;
  Where on = Where::kHere;
  LogEvent event = LogEvent::kInviteCreated;
  std::string detail{};
  // This and the next two are plain strings: reading the record checks that they are there and are
  // texts, not what they hold.
  std::string prev{};
  std::string hash{};
  std::string sig{};
  friend bool operator==(const ShareLogEntry&, const ShareLogEntry&) = default;
};

struct ShareLogPage {
  std::vector<ShareLogEntry> entries{};
  bool has_older = false;
  // Starts as true, so the code that fills a page has to clear it when the log is broken; an empty
  // page made in code says it is intact.
  bool intact = true;
  friend bool operator==(const ShareLogPage&, const ShareLogPage&) = default;
};

// What one shared entry says.
struct SharedPerson {
  std::string text{};
  friend bool operator==(const SharedPerson&, const SharedPerson&) = default;
};
struct SharedReply {
  ShareAgent agent{};
  Where asked_by = Where::kHere;
  std::string text{};
  friend bool operator==(const SharedReply&, const SharedReply&) = default;
};
struct SharedStep {
  ShareAgent agent{};
  Where asked_by = Where::kHere;
  std::string tool{};
  std::string title{};
  std::string detail{};
  // kRunning is the value for a step made in code; one read from a message must carry its status.
  ToolStatus status = ToolStatus::kRunning;
  friend bool operator==(const SharedStep&, const SharedStep&) = default;
};
struct SharedAsk {
  ShareAgent agent{};
  Where asked_by = Where::kHere;
  // Written as null when none, unlike the `ask_text` of ShareMark, which is left out.
  std::optional<std::string> ask_text{};
  ShareRequest request{};
  friend bool operator==(const SharedAsk&, const SharedAsk&) = default;
};
struct SharedNote {
  std::string code{};
  std::string text{};
  friend bool operator==(const SharedNote&, const SharedNote&) = default;
};
using SharedKind = std::variant<SharedPerson, SharedReply, SharedStep, SharedAsk, SharedNote>;

// The content is nested, not merged:
// {"id":"e1","at":5,"turn":null,"kind":{"type":"person","text":"hi"}}. Its tag is "type", while
// the message around it uses "t".
struct SharedEntry {
  std::string id{};
  std::int64_t at = 0;
  std::optional<std::string> turn{};
  SharedKind kind{};
  friend bool operator==(const SharedEntry&, const SharedEntry&) = default;
};

// ---- the messages, in the order of their kinds ----

namespace wire {

// `protocol` must be sent like the other five fields: the 1 is what a message made in code says,
// not what a missing key reads as.
struct Join {
  std::uint32_t protocol = 1;
  std::string code{};
  std::string name{};
  std::string commit{};
  std::string session_key{};
  std::string session_sig{};
  friend bool operator==(const Join&, const Join&) = default;
};
struct Challenge {
  std::string session_id{};
  std::string nonce{};
  std::string name{};
  std::string session_key{};
  std::string session_sig{};
  // Has to be sent here, while Reveal may leave it out and then reads as false.
  bool remembered = false;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Rejected {
  // kBadCode just fills a message made in code; set the real reason before sending, since a
  // forgotten one looks the same.
  ShareRejectReason reason = ShareRejectReason::kBadCode;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Reveal {
  std::string nonce{};
  bool remembered = false;
  friend bool operator==(const Reveal&, const Reveal&) = default;
};
// The tag is the whole message: {"t":"verified"}. Any two are equal, as there is nothing to
// compare.
struct Verified {
  friend bool operator==(const Verified&, const Verified&) = default;
};
// Brings the full rules text and the grants; Accept has a version number in place of the text, and
// grants of its own.
struct Offer {
  SessionRules rules{};
  Grants grants{};
  std::string folder{};
  // The end as a time, sent beside `duration`. The record computes neither from the other, so the
  // sender keeps them in step.
  std::int64_t ends_at = 0;
  ShareDuration duration = ShareDuration::kHour;
  std::optional<ShareAgent> agent{};
  friend bool operator==(const Offer&, const Offer&) = default;
};
// Has the same field as Bye but is a type of its own, since the variant tells messages apart by
// type: this one is "abort", the other "bye".
struct Abort {
  ShareEndReason reason = ShareEndReason::kEnded;
  friend bool operator==(const Abort&, const Abort&) = default;
};
// Not the client's ShareAccept: this one goes over the link, gives the agent as a record and adds
// `sig`.
struct Accept {
  std::uint32_t rules_version = 0;
  Grants grants{};
  std::optional<ShareAgent> agent{};
  std::string sig{};
  friend bool operator==(const Accept&, const Accept&) = default;
};
struct Opened {
  std::int64_t started_at = 0;
  std::int64_t ends_at = 0;
  std::string sig{};
  friend bool operator==(const Opened&, const Opened&) = default;
};
// With no `last_entry` the key isn't written at all:
// {"t":"resume","session_id":"s","at":5,"sig":"x"}. An older guest's message has the same keys and
// reads with a none. The field is last, so the array form may stop before it too.
struct Resume {
  std::string session_id{};
  std::int64_t at = 0;
  std::string sig{};
  // The id of the last shared chat entry the guest took; none before the first. Older guests
  // leave it out.
  std::optional<std::string> last_entry{};
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Resumed {
  std::int64_t at = 0;
  std::string sig{};
  friend bool operator==(const Resumed&, const Resumed&) = default;
};
// A wrapper: the entry keeps its own keys under "entry", so its `id` and `at` don't sit beside the
// message's tag.
struct Entry {
  SharedEntry entry{};
  friend bool operator==(const Entry&, const Entry&) = default;
};
struct Prompt {
  std::string id{};
  std::string text{};
  friend bool operator==(const Prompt&, const Prompt&) = default;
};
// Answers the Prompt with the same `id`. A sender may leave out `reason`, but a none is written as
// null: {"t":"prompt_reply","id":"p1","accepted":true,"reason":null}.
struct PromptReply {
  std::string id{};
  bool accepted = false;
  std::optional<std::string> reason{};
  friend bool operator==(const PromptReply&, const PromptReply&) = default;
};
// Names a ShareRequest by its `request_id`, which is a different field from the `id` of the
// SharedEntry that holds it.
struct Withdraw {
  std::string request_id{};
  friend bool operator==(const Withdraw&, const Withdraw&) = default;
};
// Carries the whole set of grants and not a change to it, so the receiver needs no earlier value.
struct GrantsNow {
  Grants grants{};
  friend bool operator==(const GrantsNow&, const GrantsNow&) = default;
};
struct RulesNow {
  SessionRules rules{};
  friend bool operator==(const RulesNow&, const RulesNow&) = default;
};
struct RepoNow {
  RepoState repo{};
  friend bool operator==(const RepoNow&, const RepoNow&) = default;
};
// Carries `prior_end` beside the minutes, so a receiver can compare it with the end it holds
// itself.
struct Extend {
  std::string id{};
  std::uint32_t minutes = 0;
  std::int64_t prior_end = 0;
  friend bool operator==(const Extend&, const Extend&) = default;
};
struct ExtendReply {
  std::string id{};
  // Must be sent, unlike the option in ShareExtend: a reply without an answer is refused.
  bool accept = false;
  friend bool operator==(const ExtendReply&, const ExtendReply&) = default;
};
// Gives the new end as a time; the minutes aren't repeated, and `id` leads back to the Extend.
struct Extended {
  std::string id{};
  std::int64_t ends_at = 0;
  friend bool operator==(const Extended&, const Extended&) = default;
};
struct Log {
  ShareLogEntry entry{};
  friend bool operator==(const Log&, const Log&) = default;
};
// Ping and Pong differ in type and tag alone; `n` lets an answer be matched to its question.
struct Ping {
  std::uint64_t n = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  std::uint64_t n = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Bye {
  ShareEndReason reason = ShareEndReason::kEnded;
  friend bool operator==(const Bye&, const Bye&) = default;
};

}  // namespace wire

using Wire = std::variant<wire::Join, wire::Challenge, wire::Rejected, wire::Reveal, wire::Verified, wire::Offer,
                          wire::Abort, wire::Accept, wire::Opened, wire::Resume, wire::Resumed, wire::Entry,
                          wire::Prompt, wire::PromptReply, wire::Withdraw, wire::GrantsNow, wire::RulesNow,
                          wire::RepoNow, wire::Extend, wire::ExtendReply, wire::Extended, wire::Log, wire::Ping,
                          wire::Pong, wire::Bye>;

// The message's kind word ("ping").
std::string_view wire_word(const Wire& message);

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::SessionRules> {
  using T = protocol::SessionRules;
  static constexpr std::string_view name = "SessionRules";
  static constexpr auto fields =
      std::tuple{field("version", &T::version), field("text", &T::text), field("updated_at", &T::updated_at)};
};

template <> struct Describe<protocol::RepoState> {
  using T = protocol::RepoState;
  static constexpr std::string_view name = "RepoState";
  static constexpr auto fields = std::tuple{field("remote", &T::remote), field("branch", &T::branch),
                                            field("commit", &T::commit), field("ahead", &T::ahead),
                                            field("dirty", &T::dirty)};
};

template <> struct Describe<protocol::ShareLogEntry> {
  using T = protocol::ShareLogEntry;
  static constexpr std::string_view name = "ShareLogEntry";
  // The array form has nine elements in this order; a field put in the middle would shift those
  // after it.
  static constexpr auto fields =
      std::tuple{field("session_id", &T::session_id), field("seq", &T::seq),     field("at", &T::at),
                 field("on", &T::on),                 field("event", &T::event), field("detail", &T::detail),
                 field("prev", &T::prev),             field("hash", &T::hash),   field("sig", &T::sig)};
};

template <> struct Describe<protocol::ShareLogPage> {
  using T = protocol::ShareLogPage;
  static constexpr std::string_view name = "ShareLogPage";
  static constexpr auto fields = std::tuple{field("entries", &T::entries), field("has_older", &T::has_older),
                                            field("intact", &T::intact)};
};

template <> struct Describe<protocol::SharedPerson> {
  using T = protocol::SharedPerson;
  static constexpr std::string_view name = "SharedPerson";
  static constexpr auto fields = std::tuple{field("text", &T::text)};
};
template <> struct Describe<protocol::SharedReply> {
  using T = protocol::SharedReply;
  static constexpr std::string_view name = "SharedReply";
  static constexpr auto fields =
      std::tuple{field("agent", &T::agent), field("asked_by", &T::asked_by), field("text", &T::text)};
};
template <> struct Describe<protocol::SharedStep> {
  using T = protocol::SharedStep;
  static constexpr std::string_view name = "SharedStep";
  static constexpr auto fields = std::tuple{field("agent", &T::agent), field("asked_by", &T::asked_by),
                                            field("tool", &T::tool),   field("title", &T::title),
                                            field("detail", &T::detail), field("status", &T::status)};
};
template <> struct Describe<protocol::SharedAsk> {
  using T = protocol::SharedAsk;
  static constexpr std::string_view name = "SharedAsk";
  static constexpr auto fields = std::tuple{field("agent", &T::agent), field("asked_by", &T::asked_by),
                                            field("ask_text", &T::ask_text), field("request", &T::request)};
};
template <> struct Describe<protocol::SharedNote> {
  using T = protocol::SharedNote;
  static constexpr std::string_view name = "SharedNote";
  static constexpr auto fields = std::tuple{field("code", &T::code), field("text", &T::text)};
};

// Inside a message the kind may also be named by its position 0 to 4.
template <> struct Describe<protocol::SharedKind> {
  static constexpr std::string_view name = "SharedKind";
  static constexpr std::string_view tag = "type";
  static constexpr bool positions_in_content = true;
  // The first word is what "type" holds, and it can differ from the C++ name: SharedReply is
  // "agent" and SharedAsk is "request". The order sets the positions, so 1 is a reply and 2 a
  // step; a new kind put anywhere but at the end would renumber others.
  static constexpr auto alternatives = std::tuple{
      alternative<protocol::SharedPerson>("person", "Person"), alternative<protocol::SharedReply>("agent", "Agent"),
      alternative<protocol::SharedStep>("step", "Step"), alternative<protocol::SharedAsk>("request", "Request"),
      alternative<protocol::SharedNote>("note", "Note")};
};

template <> struct Describe<protocol::SharedEntry> {
  using T = protocol::SharedEntry;
  static constexpr std::string_view name = "SharedEntry";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("at", &T::at), field("turn", &T::turn),
                                            field("kind", &T::kind)};
};

// Describes one message type. `T` is declared inside the struct the macro makes, so &T::id in the
// arguments means a member of that message, and #Type turns the type's name into text. Ping
// becomes Describe<protocol::wire::Ping> with the name "Ping" and the one field `n`.
#define YW_WIRE_FIELDS(Type, ...)                                 \
  template <> struct Describe<protocol::wire::Type> {              \
    using T = protocol::wire::Type;                                \
    static constexpr std::string_view name = #Type;                \
    static constexpr auto fields = std::tuple{__VA_ARGS__};        \
  };

// In this list an option without Default may be missing from the object form but not from the
// array form; a field with Default may be missing from the end of an array too. Three fields have
// one: `remembered` of Reveal, `last_entry` of Resume and `reason` of PromptReply.
YW_WIRE_FIELDS(Join, field("protocol", &T::protocol), field("code", &T::code), field("name", &T::name),
               field("commit", &T::commit), field("session_key", &T::session_key),
               field("session_sig", &T::session_sig))
YW_WIRE_FIELDS(Challenge, field("session_id", &T::session_id), field("nonce", &T::nonce), field("name", &T::name),
               field("session_key", &T::session_key), field("session_sig", &T::session_sig),
               field("remembered", &T::remembered))
YW_WIRE_FIELDS(Rejected, field("reason", &T::reason))
YW_WIRE_FIELDS(Reveal, field("nonce", &T::nonce), field("remembered", &T::remembered, Default{}))
YW_WIRE_FIELDS(Offer, field("rules", &T::rules), field("grants", &T::grants), field("folder", &T::folder),
               field("ends_at", &T::ends_at), field("duration", &T::duration), field("agent", &T::agent))
YW_WIRE_FIELDS(Abort, field("reason", &T::reason))
YW_WIRE_FIELDS(Accept, field("rules_version", &T::rules_version), field("grants", &T::grants),
               field("agent", &T::agent), field("sig", &T::sig))
YW_WIRE_FIELDS(Opened, field("started_at", &T::started_at), field("ends_at", &T::ends_at), field("sig", &T::sig))
YW_WIRE_FIELDS(Resume, field("session_id", &T::session_id), field("at", &T::at), field("sig", &T::sig),
               field("last_entry", &T::last_entry, Default{}, OmitWhenNone{}))
YW_WIRE_FIELDS(Resumed, field("at", &T::at), field("sig", &T::sig))
YW_WIRE_FIELDS(Entry, field("entry", &T::entry))
YW_WIRE_FIELDS(Prompt, field("id", &T::id), field("text", &T::text))
YW_WIRE_FIELDS(PromptReply, field("id", &T::id), field("accepted", &T::accepted),
               field("reason", &T::reason, Default{}))
YW_WIRE_FIELDS(Withdraw, field("request_id", &T::request_id))
YW_WIRE_FIELDS(GrantsNow, field("grants", &T::grants))
YW_WIRE_FIELDS(RulesNow, field("rules", &T::rules))
YW_WIRE_FIELDS(RepoNow, field("repo", &T::repo))
YW_WIRE_FIELDS(Extend, field("id", &T::id), field("minutes", &T::minutes), field("prior_end", &T::prior_end))
YW_WIRE_FIELDS(ExtendReply, field("id", &T::id), field("accept", &T::accept))
YW_WIRE_FIELDS(Extended, field("id", &T::id), field("ends_at", &T::ends_at))
YW_WIRE_FIELDS(Log, field("entry", &T::entry))
YW_WIRE_FIELDS(Ping, field("n", &T::n))
YW_WIRE_FIELDS(Pong, field("n", &T::n))
YW_WIRE_FIELDS(Bye, field("reason", &T::reason))

#undef YW_WIRE_FIELDS

template <> struct Describe<protocol::wire::Verified> {
  static constexpr std::string_view name = "Verified";
  static constexpr auto fields = std::tuple{};
};

template <> struct Describe<protocol::Wire> {
  static constexpr std::string_view name = "Wire";
  static constexpr std::string_view tag = "t";
  // Keep the order of the variant: wire_word looks up the word by the variant's index, and Ping is
  // number 22, counted from 0, in both lists. A new message goes at the same place in both and
  // needs a Describe of its own. GrantsNow, RulesNow and RepoNow have the shorter words "grants",
  // "rules" and "repo".
  static constexpr auto alternatives = std::tuple{
      alternative<protocol::wire::Join>("join", "Join"),
      alternative<protocol::wire::Challenge>("challenge", "Challenge"),
      alternative<protocol::wire::Rejected>("rejected", "Rejected"),
      alternative<protocol::wire::Reveal>("reveal", "Reveal"),
      alternative<protocol::wire::Verified>("verified", "Verified"),
      alternative<protocol::wire::Offer>("offer", "Offer"),
      alternative<protocol::wire::Abort>("abort", "Abort"),
      alternative<protocol::wire::Accept>("accept", "Accept"),
      alternative<protocol::wire::Opened>("opened", "Opened"),
      alternative<protocol::wire::Resume>("resume", "Resume"),
      alternative<protocol::wire::Resumed>("resumed", "Resumed"),
      alternative<protocol::wire::Entry>("entry", "Entry"),
      alternative<protocol::wire::Prompt>("prompt", "Prompt"),
      alternative<protocol::wire::PromptReply>("prompt_reply", "PromptReply"),
      alternative<protocol::wire::Withdraw>("withdraw", "Withdraw"),
      alternative<protocol::wire::GrantsNow>("grants", "Grants"),
      alternative<protocol::wire::RulesNow>("rules", "Rules"),
      alternative<protocol::wire::RepoNow>("repo", "Repo"),
      alternative<protocol::wire::Extend>("extend", "Extend"),
      alternative<protocol::wire::ExtendReply>("extend_reply", "ExtendReply"),
      alternative<protocol::wire::Extended>("extended", "Extended"),
      alternative<protocol::wire::Log>("log", "Log"),
      alternative<protocol::wire::Ping>("ping", "Ping"),
      alternative<protocol::wire::Pong>("pong", "Pong"),
      alternative<protocol::wire::Bye>("bye", "Bye")};
};

}  // namespace yw::json

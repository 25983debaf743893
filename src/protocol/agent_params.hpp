// agent_params.hpp: the params records of the methods that steer agents and read their
// timelines, sessions, providers, usage limits and interests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/agent_spec.hpp"
#include "protocol/enums.hpp"
#include "protocol/image_attachment.hpp"
#include "protocol/permission_decision.hpp"
#include "protocol/provider_id.hpp"

namespace yw::protocol {

// Each record here is a plain aggregate; its keys, their order and which of them may be left out
// are set by its Describe specialization below. A member added here but not listed there has no
// key. include_archived may be absent and is then false, so params without any field are complete.
struct ListAgents {
  bool include_archived = false;
};

// `prompt` has no default: the array form must hold it (null for none).
struct CreateAgent {
  AgentSpec spec{};
  // Null says that there is no prompt, which the type keeps apart from an empty string.
  std::optional<std::string> prompt{};
  std::vector<ImageAttachment> images{};
  // Required by the descriptor, so the empty initializer does not stand in for a missing key.
  std::string client_request_id{};
};

struct SendMessage {
  std::string agent_id{};
  std::string text{};
  // May be left out, which reads as an empty list. The text may not, so a message of pictures
  // alone still carries a text, if only an empty one.
  std::vector<ImageAttachment> images{};
  std::string client_message_id{};
};

// Both ids are plain strings, so nothing in the types catches them being swapped.
struct UnqueueMessage {
  std::string agent_id{};
  std::string message_id{};
};

struct SendQueuedNow {
  std::string agent_id{};
};

struct InterruptAgent {
  std::string agent_id{};
};

struct StopBackgroundTask {
  std::string agent_id{};
  std::string task_id{};
};

struct GetTaskOutput {
  std::string agent_id{};
  std::string task_id{};
  // Nothing means that the client set no number, which differs from 0. The type holds at most
  // 4294967295.
  std::optional<std::uint32_t> max_bytes{};
};

// The params carry the key `decision` twice: as this field and as the tag inside it.
struct RespondPermission {
  // The one field here that may be absent, though it stands first.
  std::optional<std::string> digest{};
  std::string agent_id{};
  std::string request_id{};
  // Has no default, so a reply that lacks it is not taken for an empty PermissionDecision.
  PermissionDecision decision{};
};

struct SetAgentMode {
  std::string agent_id{};
  // kAsk is only the state of a freshly built record. The descriptor gives the mode no default, so
  // a request has to name it.
  AccessMode mode = AccessMode::kAsk;
};

struct SwitchProvider {
  std::string agent_id{};
  ProviderId provider{};
  // For the model and the effort, an absent key and a null both read as nothing. SetAgentModel is
  // stricter and wants the null written out.
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  // False when absent, so a client has to send true to ask for it.
  bool now = false;
};

// `model` and `effort` have no default: the array form holds all three elements.
struct SetAgentModel {
  std::string agent_id{};
  // As null must be written out, a forgotten key cannot pass for a deliberate null.
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
};

struct RenameAgent {
  std::string agent_id{};
  std::string title{};
};

struct ArchiveAgent {
  std::string agent_id{};
  // One record serves both directions, true to archive and false to undo it. That is why the key
  // is required: read as the initializer, a missing one would mean the second.
  bool archived = false;
};

struct DeleteAgent {
  std::string agent_id{};
};

struct GetAgentImage {
  std::string agent_id{};
  std::string path{};
};

// `after_seq` has no default: the array form must hold it (null for none).
struct SubscribeTimeline {
  std::string agent_id{};
  // The optional keeps 0, a number the client gave, apart from null, which gives none.
  std::optional<std::uint64_t> after_seq{};
  std::optional<std::uint32_t> limit{};
};

struct UnsubscribeTimeline {
  std::string agent_id{};
};

// `before_pos` and `after_seq` have no default: the array form must hold them.
struct FetchTimeline {
  std::string agent_id{};
  // The two cursors are independent: the record admits neither, either or both, so whoever handles
  // it has to settle what both together mean.
  std::optional<std::uint64_t> before_pos{};
  std::optional<std::uint64_t> after_seq{};
  std::optional<std::uint32_t> limit{};
};

struct ListSessions {
  // Absent and null both mean that no folder was named; an empty string is still a value.
  std::optional<std::string> cwd{};
};

struct ImportSession {
  std::string session_id{};
  // Required on the wire, as in SetAgentMode, whatever the initializer says.
  AccessMode mode = AccessMode::kAsk;
  // Nothing means that the client named no provider, which a plain ProviderId could not express.
  std::optional<ProviderId> provider{};
};

struct ListProviders {
  bool refresh = false;
};

struct GetUsageLimits {
  bool refresh = false;
};

struct GetInterests {
  bool refresh = false;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::ListAgents> {
  using T = protocol::ListAgents;
  static constexpr std::string_view name = "ListAgents";
  // Declares a record that is read but not written; each params descriptor below sets it too.
  static constexpr bool never_written = true;
  // Default{} is what allows the key to be absent. A field without it is required, even when its
  // member has an initializer.
  static constexpr auto fields = std::tuple{field("include_archived", &T::include_archived, Default{})};
};

template <> struct Describe<protocol::CreateAgent> {
  using T = protocol::CreateAgent;
  static constexpr std::string_view name = "CreateAgent";
  static constexpr bool never_written = true;
  // An optional member is not optional on the wire by itself: prompt has no Default{} and must be
  // sent, if only as null, while images is a plain vector and may be left out.
  static constexpr auto fields =
      std::tuple{field("spec", &T::spec), field("prompt", &T::prompt), field("images", &T::images, Default{}),
                 field("client_request_id", &T::client_request_id)};
};

template <> struct Describe<protocol::SendMessage> {
  using T = protocol::SendMessage;
  static constexpr std::string_view name = "SendMessage";
  static constexpr bool never_written = true;
  // images stands before a required field, so the array form still has to hold a place for it, as
  // in ["a1", "hi", [], "m1"]. Only the object form can drop it.
  static constexpr auto fields =
      std::tuple{field("agent_id", &T::agent_id), field("text", &T::text), field("images", &T::images, Default{}),
                 field("client_message_id", &T::client_message_id)};
};

template <> struct Describe<protocol::UnqueueMessage> {
  using T = protocol::UnqueueMessage;
  static constexpr std::string_view name = "UnqueueMessage";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id), field("message_id", &T::message_id)};
};

template <> struct Describe<protocol::SendQueuedNow> {
  using T = protocol::SendQueuedNow;
  static constexpr std::string_view name = "SendQueuedNow";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id)};
};

template <> struct Describe<protocol::InterruptAgent> {
  using T = protocol::InterruptAgent;
  static constexpr std::string_view name = "InterruptAgent";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id)};
};

template <> struct Describe<protocol::StopBackgroundTask> {
  using T = protocol::StopBackgroundTask;
  static constexpr std::string_view name = "StopBackgroundTask";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id), field("task_id", &T::task_id)};
};

template <> struct Describe<protocol::GetTaskOutput> {
  using T = protocol::GetTaskOutput;
  static constexpr std::string_view name = "GetTaskOutput";
  static constexpr bool never_written = true;
  // The field with a default comes last, so the array form can end after the two ids.
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id), field("task_id", &T::task_id),
                                            field("max_bytes", &T::max_bytes, Default{})};
};

template <> struct Describe<protocol::RespondPermission> {
  using T = protocol::RespondPermission;
  static constexpr std::string_view name = "RespondPermission";
  static constexpr bool never_written = true;
  // digest has a default but comes first: an object may omit it, while an array needs an element
  // there, or agent_id would land in the wrong place.
  static constexpr auto fields =
      std::tuple{field("digest", &T::digest, Default{}), field("agent_id", &T::agent_id),
                 field("request_id", &T::request_id), field("decision", &T::decision)};
};

template <> struct Describe<protocol::SetAgentMode> {
  using T = protocol::SetAgentMode;
  static constexpr std::string_view name = "SetAgentMode";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id), field("mode", &T::mode)};
};

template <> struct Describe<protocol::SwitchProvider> {
  using T = protocol::SwitchProvider;
  static constexpr std::string_view name = "SwitchProvider";
  static constexpr bool never_written = true;
  // The fields with defaults are kept at the end, so an agent id and a provider make the shortest
  // array.
  static constexpr auto fields =
      std::tuple{field("agent_id", &T::agent_id), field("provider", &T::provider),
                 field("model", &T::model, Default{}), field("effort", &T::effort, Default{}),
                 field("now", &T::now, Default{})};
};

template <> struct Describe<protocol::SetAgentModel> {
  using T = protocol::SetAgentModel;
  static constexpr std::string_view name = "SetAgentModel";
  static constexpr bool never_written = true;
  // Giving model or effort a Default{} here would let a shorter array or an object without the key
  // through, and the difference from SwitchProvider would be lost.
  static constexpr auto fields =
      std::tuple{field("agent_id", &T::agent_id), field("model", &T::model), field("effort", &T::effort)};
};

template <> struct Describe<protocol::RenameAgent> {
  using T = protocol::RenameAgent;
  static constexpr std::string_view name = "RenameAgent";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id), field("title", &T::title)};
};

template <> struct Describe<protocol::ArchiveAgent> {
  using T = protocol::ArchiveAgent;
  static constexpr std::string_view name = "ArchiveAgent";
  static constexpr bool never_written = true;
  // Adding a Default{} to archived would turn a forgotten key into a request to unarchive.
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id), field("archived", &T::archived)};
};

template <> struct Describe<protocol::DeleteAgent> {
  using T = protocol::DeleteAgent;
  static constexpr std::string_view name = "DeleteAgent";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id)};
};

template <> struct Describe<protocol::GetAgentImage> {
  using T = protocol::GetAgentImage;
  static constexpr std::string_view name = "GetAgentImage";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id), field("path", &T::path)};
};

template <> struct Describe<protocol::SubscribeTimeline> {
  using T = protocol::SubscribeTimeline;
  static constexpr std::string_view name = "SubscribeTimeline";
  static constexpr bool never_written = true;
  // The shortest array is ["a1", null]; limit may follow it.
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id), field("after_seq", &T::after_seq),
                                            field("limit", &T::limit, Default{})};
};

template <> struct Describe<protocol::UnsubscribeTimeline> {
  using T = protocol::UnsubscribeTimeline;
  static constexpr std::string_view name = "UnsubscribeTimeline";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("agent_id", &T::agent_id)};
};

template <> struct Describe<protocol::FetchTimeline> {
  using T = protocol::FetchTimeline;
  static constexpr std::string_view name = "FetchTimeline";
  static constexpr bool never_written = true;
  // The shortest array is ["a1", null, null]. Both cursors have the same type, so exchanging the
  // two entries would compile and silently swap them for clients that send arrays.
  static constexpr auto fields =
      std::tuple{field("agent_id", &T::agent_id), field("before_pos", &T::before_pos),
                 field("after_seq", &T::after_seq), field("limit", &T::limit, Default{})};
};

template <> struct Describe<protocol::ListSessions> {
  using T = protocol::ListSessions;
  static constexpr std::string_view name = "ListSessions";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("cwd", &T::cwd, Default{})};
};

template <> struct Describe<protocol::ImportSession> {
  using T = protocol::ImportSession;
  static constexpr std::string_view name = "ImportSession";
  static constexpr bool never_written = true;
  // provider can be dropped from either form because it is last and has a default.
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id), field("mode", &T::mode),
                                            field("provider", &T::provider, Default{})};
};

template <> struct Describe<protocol::ListProviders> {
  using T = protocol::ListProviders;
  static constexpr std::string_view name = "ListProviders";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("refresh", &T::refresh, Default{})};
};

template <> struct Describe<protocol::GetUsageLimits> {
  using T = protocol::GetUsageLimits;
  static constexpr std::string_view name = "GetUsageLimits";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("refresh", &T::refresh, Default{})};
};

// The same shape as ListProviders and GetUsageLimits, but a type of its own, since a descriptor
// and its name belong to one type.
template <> struct Describe<protocol::GetInterests> {
  using T = protocol::GetInterests;
  static constexpr std::string_view name = "GetInterests";
  static constexpr bool never_written = true;
  static constexpr auto fields = std::tuple{field("refresh", &T::refresh, Default{})};
};

}  // namespace yw::json

// share_mark.hpp: the mark on a timeline item of a session shared between two computers, with
// the records it holds: the agent that spoke and a guest's request for a capability.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "protocol/enums.hpp"

namespace yw::protocol {

// How far a guest's capability request has come.
enum class RequestState { kQueued, kWaiting, kSuspended, kAllowed, kDenied, kExpired, kWithdrawn, kBlocked };
// Which computer of the session: this one or the other.
enum class Where { kHere, kThere };

// The agent named in shared items.
struct ShareAgent {
  std::string provider{};
  std::string name{};
  friend bool operator==(const ShareAgent&, const ShareAgent&) = default;
};

// A guest's request for a capability.
struct ShareRequest {
  std::string request_id{};
  Capability capability = Capability::kRead;
  std::string command{};
  std::optional<std::string> description{};
  RequestState state = RequestState::kQueued;
  std::optional<std::int64_t> deadline{};  // Unix ms
  friend bool operator==(const ShareRequest&, const ShareRequest&) = default;
};

struct ShareMark {
  Where on = Where::kHere;
  std::optional<Where> asked_by{};
  std::optional<ShareAgent> agent{};
  std::optional<std::string> ask_text{};
  std::optional<ShareRequest> request{};
  friend bool operator==(const ShareMark&, const ShareMark&) = default;
};

}  // namespace yw::protocol

// Inside a shared entry a request's state may also be given by its position.
template <> struct yw::json::Describe<yw::protocol::RequestState> {
  static constexpr std::string_view name = "RequestState";
  static constexpr bool positions_in_content = true;
  static constexpr std::string_view texts[] = {"queued",  "waiting",   "suspended", "allowed",
                                               "denied",  "expired",   "withdrawn", "blocked"};
};

template <> struct yw::json::Describe<yw::protocol::Where> {
  static constexpr std::string_view name = "Where";
  static constexpr std::string_view texts[] = {"here", "there"};
};

template <> struct yw::json::Describe<yw::protocol::ShareAgent> {
  using T = protocol::ShareAgent;
  static constexpr std::string_view name = "ShareAgent";
  static constexpr auto fields = std::tuple{field("provider", &T::provider), field("name", &T::name)};
};

template <> struct yw::json::Describe<yw::protocol::ShareRequest> {
  using T = protocol::ShareRequest;
  static constexpr std::string_view name = "ShareRequest";
  static constexpr auto fields = std::tuple{
      field("request_id", &T::request_id), field("capability", &T::capability),
      field("command", &T::command),       field("description", &T::description),
      field("state", &T::state),           field("deadline", &T::deadline)};
};

template <> struct yw::json::Describe<yw::protocol::ShareMark> {
  using T = protocol::ShareMark;
  static constexpr std::string_view name = "ShareMark";
  static constexpr auto fields = std::tuple{
      field("on", &T::on),
      field("asked_by", &T::asked_by, Default{}, OmitWhenNone{}),
      field("agent", &T::agent, Default{}, OmitWhenNone{}),
      field("ask_text", &T::ask_text, Default{}, OmitWhenNone{}),
      field("request", &T::request, Default{}, OmitWhenNone{}),
  };
};

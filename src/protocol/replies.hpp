// replies.hpp: the small replies of client methods, each a few keys or none.
#pragma once

#include <optional>
#include <string>

#include "json/record.hpp"

namespace yw::protocol {

// The reply that carries no data: always {}.
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};

// agents.send: whether the message waits in the queue rather than starting a turn.
struct SendOutcome {
  bool queued = false;
  friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

// agents.switch_provider
struct SwitchOutcome {
  bool applied = false;
  friend bool operator==(const SwitchOutcome&, const SwitchOutcome&) = default;
};

// auth.challenge
struct ApprovalChallenge {
  std::string nonce{};
  friend bool operator==(const ApprovalChallenge&, const ApprovalChallenge&) = default;
};

// devices.approval_status
struct ApprovalStatus {
  std::optional<std::string> public_key{};
  friend bool operator==(const ApprovalStatus&, const ApprovalStatus&) = default;
};

// screen.clipboard_get: none when the clipboard holds no text.
struct ClipboardText {
  std::optional<std::string> text{};
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};

// agents.task_output: the tail of a background task's output.
struct TaskOutput {
  std::string text{};
  bool truncated = false;
  bool ended = false;
  friend bool operator==(const TaskOutput&, const TaskOutput&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::Ack> {
  static constexpr std::string_view name = "Ack";
  static constexpr auto fields = std::tuple{};
};

template <> struct Describe<protocol::SendOutcome> {
  static constexpr std::string_view name = "SendOutcome";
  static constexpr auto fields = std::tuple{field("queued", &protocol::SendOutcome::queued)};
};

template <> struct Describe<protocol::SwitchOutcome> {
  static constexpr std::string_view name = "SwitchOutcome";
  static constexpr auto fields = std::tuple{field("applied", &protocol::SwitchOutcome::applied)};
};

template <> struct Describe<protocol::ApprovalChallenge> {
  static constexpr std::string_view name = "ApprovalChallenge";
  static constexpr auto fields = std::tuple{field("nonce", &protocol::ApprovalChallenge::nonce)};
};

template <> struct Describe<protocol::ApprovalStatus> {
  static constexpr std::string_view name = "ApprovalStatus";
  static constexpr auto fields = std::tuple{field("public_key", &protocol::ApprovalStatus::public_key)};
};

template <> struct Describe<protocol::ClipboardText> {
  static constexpr std::string_view name = "ClipboardText";
  static constexpr auto fields = std::tuple{field("text", &protocol::ClipboardText::text)};
};

template <> struct Describe<protocol::TaskOutput> {
  using T = protocol::TaskOutput;
  static constexpr std::string_view name = "TaskOutput";
  static constexpr auto fields =
      std::tuple{field("text", &T::text), field("truncated", &T::truncated), field("ended", &T::ended)};
};

}  // namespace yw::json

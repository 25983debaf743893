// http_body.hpp: the JSON bodies of the local HTTP routes: the ticket exchange, the setup
// action, the login and the computer-tools consent request. The pairing answers read the
// params records ConfirmPairing and RefusePairing. A failure keeps the path of the member
// where it happened, so a route can say where the body was wrong.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace yw::protocol {

struct TicketBody {
  std::string ticket{};
};

// The setup step the panel asks for.
enum class SetupAction {
  kRequestAccessibility, kRequestScreenRecording, kRequestAutomation, kOpenAccessibility,
  kOpenScreenRecording, kOpenFullDiskAccess, kOpenAutomation, kRevealApp, kRestart
};

struct SetupActionBody {
  SetupAction action = SetupAction::kRestart;
};

struct LoginBody {
  std::string password{};
};

// The consent request of the computer-tools process: which app, by identity and name, and
// whether the agent wants to control it or only look.
struct Request {
  std::string identity{};
  std::string name{};
  bool control = false;
};

// The whole body is one JSON value with white space around it at most. Errors give their
// message with line and column (ReadError::text) and the path of the failing member.
template <class Body>
std::expected<Body, json::ReadError> read_body(std::string_view body) {
  return json::read_text<Body>(body);
}

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::TicketBody> {
  using T = protocol::TicketBody;
  static constexpr std::string_view name = "TicketBody";
  static constexpr auto fields = std::tuple{field("ticket", &T::ticket)};
};

template <> struct Describe<protocol::SetupAction> {
  static constexpr std::string_view name = "SetupAction";
  static constexpr std::string_view texts[] = {
      "request_accessibility", "request_screen_recording", "request_automation",
      "open_accessibility",    "open_screen_recording",    "open_full_disk_access",
      "open_automation",       "reveal_app",               "restart"};
};

template <> struct Describe<protocol::SetupActionBody> {
  using T = protocol::SetupActionBody;
  static constexpr std::string_view name = "SetupActionBody";
  static constexpr auto fields = std::tuple{field("action", &T::action)};
};

template <> struct Describe<protocol::LoginBody> {
  using T = protocol::LoginBody;
  static constexpr std::string_view name = "LoginBody";
  static constexpr auto fields = std::tuple{field("password", &T::password)};
};

template <> struct Describe<protocol::Request> {
  using T = protocol::Request;
  static constexpr std::string_view name = "Request";
  static constexpr auto fields =
      std::tuple{field("identity", &T::identity), field("name", &T::name), field("control", &T::control)};
};

}  // namespace yw::json

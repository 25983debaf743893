// frames.hpp: the envelope of the client protocol: the request a client sends, the error
// object of the service's answers and its codes. Server frames are in server_frame.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/record.hpp"

namespace yw::protocol {

// A phone's signed approval of this very request; the device approval check decodes both.
struct ApprovalProof {
  std::string nonce{};
  std::string sig{};
  friend bool operator==(const ApprovalProof&, const ApprovalProof&) = default;
};

struct RequestFrame {
  std::uint64_t id = 0;  // echoed in the answer; never checked for uniqueness
  std::string method{};    // "agents.send"
  // Held as a value until the dispatcher knows the method's record; absent is null.
  json::Value params{};
  std::optional<ApprovalProof> auth{};

  // One message, which must be one JSON text. The failure message ends with the line and
  // column where reading stopped.
  static Result<RequestFrame> parse(std::string_view bytes);

  friend bool operator==(const RequestFrame&, const RequestFrame&) = default;
};

enum class ErrorCode { kBadRequest, kNotFound, kConflict, kUnauthorized, kUnknownMethod, kInternal, kUnavailable };

struct RpcError {
  ErrorCode code = ErrorCode::kBadRequest;
  std::string message{};

  // The code a failure gets when its handler chose none: "not_found" for a message that
  // starts with "no agent", "no job" or "no trust", "bad_request" otherwise.
  static RpcError from_message(std::string message);
  // The answer to a message that RequestFrame::parse refused.
  static RpcError malformed_request(std::string_view parse_failure);
  // The answer to params that the method's record refused.
  static RpcError invalid_params(std::string_view read_failure);

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::ApprovalProof> {
  using T = protocol::ApprovalProof;
  static constexpr std::string_view name = "ApprovalProof";
  static constexpr auto fields = std::tuple{field("nonce", &T::nonce), field("sig", &T::sig)};
};

template <> struct Describe<protocol::RequestFrame> {
  using T = protocol::RequestFrame;
  static constexpr std::string_view name = "RequestFrame";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("method", &T::method),
      field("params", &T::params, Default{}),
      field("auth", &T::auth, Default{}),
  };
};

template <> struct Describe<protocol::ErrorCode> {
  static constexpr std::string_view name = "ErrorCode";
  static constexpr std::string_view texts[] = {"bad_request",    "not_found", "conflict",   "unauthorized",
                                               "unknown_method", "internal",  "unavailable"};
};

template <> struct Describe<protocol::RpcError> {
  using T = protocol::RpcError;
  static constexpr std::string_view name = "RpcError";
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
};

}  // namespace yw::json

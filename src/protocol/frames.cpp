#include "protocol/frames.hpp"

#include <utility>

namespace yw::protocol {

Result<RequestFrame> RequestFrame::parse(std::string_view bytes) { return json::from_text<RequestFrame>(bytes); }

RpcError RpcError::from_message(std::string message) {
  std::string_view text = message;
  bool missing = text.starts_with("no agent") || text.starts_with("no job") || text.starts_with("no trust");
  return RpcError{missing ? ErrorCode::kNotFound : ErrorCode::kBadRequest, std::move(message)};
}

RpcError RpcError::malformed_request(std::string_view parse_failure) {
  return RpcError{ErrorCode::kBadRequest, "malformed request: " + std::string(parse_failure)};
}

RpcError RpcError::invalid_params(std::string_view read_failure) {
  return RpcError{ErrorCode::kBadRequest, "invalid params: " + std::string(read_failure)};
}

}  // namespace yw::protocol

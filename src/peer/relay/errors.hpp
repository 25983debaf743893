// errors.hpp: the relay client's and relay connections' errors, with the relay servers' texts.
#pragma once

#include <cstdint>
#include <string>

#include "peer/error.hpp"

namespace yw::peer::relay {

// A typed relay error whose text may hold one "{}", filled from `detail`.
template <class Self, class KindT>
class DetailError : public TypedError<Self, KindT> {
 public:
  using Kind = KindT;
  DetailError(Kind kind, std::string detail, Cause source, std::source_location where)
      : TypedError<Self, KindT>(kind, std::move(source), where), detail_(std::move(detail)) {}
  std::string format_message(std::string fixed) const {
    auto at = fixed.find("{}");
    if (at != std::string::npos) fixed.replace(at, 2, detail_);
    return fixed;
  }
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

#define YW_RELAY_ERROR_TYPE(Type)                                                                   \
  class Type final : public DetailError<Type, Type##Kind> {                                         \
   public:                                                                                          \
    static constexpr std::string_view kTypeName = #Type;                                            \
    static const VariantText kVariants[];                                                           \
    explicit Type(Kind kind, std::string detail = {}, Cause source = {},                            \
                  std::source_location where = std::source_location::current())                     \
        : DetailError(kind, std::move(detail), std::move(source), where) {}                         \
  }

// Reading a frame.
enum class ProtocolErrorKind {
  kUnexpectedFrame, kFrameTooLarge, kFrameTypeError, kInvalidPublicKey, kInvalidFrame, kInvalidFrameType,
  kInvalidProtocolMessageEncoding, kFrameNotAllowedInVersion, kTooSmall,
};
// Writing a message.
enum class RelaySendErrorKind { kStreamError, kExceedsMaxPacketSize, kEmptyPacket };
enum class HandshakeErrorKind { kServerDeniedAuth, kUnexpectedFrameType, kDeserializationError, kWebsocket, kStreamEnded };
enum class DialErrorKind {
  kInvalidTargetPort, kDns, kTimeout, kIo, kInvalidUrl, kProxyInvalidUrl, kProxyInvalidTlsServername, kProxyConnect,
};
enum class ConnectErrorKind {
  kInvalidWebsocketUrl, kInvalidRelayUrl, kWebsocket, kWebsocketBadVersionHeader, kInvalidAuthToken, kHandshake, kDial,
  kUnexpectedUpgradeStatus, kUpgrade, kInvalidTlsServername, kNoLocalAddr, kTls,
  kTokenOverPlainText,  // ours: a token is never sent in the clear to a host off this machine
};
// Why a connected phase ended.
enum class ActiveRelayRunErrorKind {
  kSendTimeout, kPingTimeout, kLocalIpInvalid, kLocalAddrMissing, kStreamClosedServer, kClientStreamRead, kClientStreamWrite,
};
// Why one attempt of a relay connection failed.
enum class ActiveRelayErrorKind { kDial, kHandshake, kEstablished };

YW_RELAY_ERROR_TYPE(ProtocolError);
YW_RELAY_ERROR_TYPE(RelaySendError);
YW_RELAY_ERROR_TYPE(HandshakeError);
YW_RELAY_ERROR_TYPE(DialError);
YW_RELAY_ERROR_TYPE(ConnectError);
YW_RELAY_ERROR_TYPE(ActiveRelayRunError);
YW_RELAY_ERROR_TYPE(ActiveRelayError);

#undef YW_RELAY_ERROR_TYPE

}  // namespace yw::peer::relay

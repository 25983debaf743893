#include "peer/relay/errors.hpp"

namespace yw::peer::relay {

const VariantText ProtocolError::kVariants[] = {
    {"UnexpectedFrame", "unexpected frame: got {}"},
    {"FrameTooLarge", "Frame is too large, has {} bytes"},
    {"FrameTypeError", "Error::FrameTypeError"},
    {"InvalidPublicKey", "Invalid public key"},
    {"InvalidFrame", "Invalid frame encoding"},
    {"InvalidFrameType", "Invalid frame type: {}"},
    {"InvalidProtocolMessageEncoding", "Invalid protocol message encoding"},
    {"FrameNotAllowedInVersion", "Received a frame not allowed in this protocol version."},
    {"TooSmall", "Too few bytes"},
};
const VariantText RelaySendError::kVariants[] = {
    {"StreamError", "Stream error"},
    {"ExceedsMaxPacketSize", "Exceeds max packet size (65536): {}"},
    {"EmptyPacket", "Attempted to send empty packet"},
};
const VariantText HandshakeError::kVariants[] = {
    {"ServerDeniedAuth", "The relay denied our authentication ({})"},
    {"UnexpectedFrameType", "Unexpected tag, got {}"},
    {"DeserializationError", "Handshake failed while deserializing {} frame"},
    {"Websocket", "WebSocket error"},
    {"StreamEnded", "Handshake stream ended prematurely"},
};
const VariantText DialError::kVariants[] = {
    {"InvalidTargetPort", "Invalid target port"},
    {"Dns", "DialError::Dns"},
    {"Timeout", "DialError::Timeout"},
    {"Io", "DialError::Io"},
    {"InvalidUrl", "Invalid URL: {}"},
    {"ProxyInvalidUrl", "Invalid Proxy URL {}"},
    {"ProxyInvalidTlsServername", "Invalid proxy TLS servername: {}"},
    {"ProxyConnect", "Failed proxy connection: {}"},
};
const VariantText ConnectError::kVariants[] = {
    {"InvalidWebsocketUrl", "Invalid URL for websocket: {}"},
    {"InvalidRelayUrl", "Invalid relay URL: {}"},
    {"Websocket", "ConnectError::Websocket"},
    {"WebsocketBadVersionHeader", "The relay server replied with an invalid relay protocol version header: {}"},
    {"InvalidAuthToken", "Authorization token set to a string that is not a valid HTTP header value"},
    {"Handshake", "ConnectError::Handshake"},
    {"Dial", "ConnectError::Dial"},
    {"UnexpectedUpgradeStatus", "Unexpected status during upgrade: {}"},
    {"Upgrade", "Failed to upgrade response"},
    {"InvalidTlsServername", "Invalid TLS servername"},
    {"NoLocalAddr", "No local address available"},
    {"Tls", "tls connection failed"},
    {"TokenOverPlainText", "Refusing to send the relay token unencrypted to {}: use an https relay URL"},
};
const VariantText ActiveRelayRunError::kVariants[] = {
    {"SendTimeout", "Send timeout"},
    {"PingTimeout", "Ping timeout"},
    {"LocalIpInvalid", "Local IP no longer valid"},
    {"LocalAddrMissing", "No local address"},
    {"StreamClosedServer", "Stream closed by server."},
    {"ClientStreamRead", "Client stream read failed"},
    {"ClientStreamWrite", "Client stream write failed"},
};
const VariantText ActiveRelayError::kVariants[] = {
    {"Dial", "Failed to connect to relay server"},
    {"Handshake", "Failed to handshake with relay server"},
    {"Established", "Lost connection to relay server"},
};

}  // namespace yw::peer::relay

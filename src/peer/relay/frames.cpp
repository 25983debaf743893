#include "peer/relay/frames.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "peer/tls/blake3.hpp"

namespace yw::peer::relay {

namespace {

constexpr std::size_t kIdLen = 32;

std::expected<EndpointId, ProtocolError> read_id(std::string_view body) {
  // Checking a point costs far more than a datagram; a stream comes from one sender.
  thread_local std::optional<EndpointId> last;
  auto bytes = encoding::bytes_of(body.substr(0, kIdLen));
  if (last && std::equal(bytes.begin(), bytes.end(), last->bytes().begin())) return *last;
  auto id = EndpointId::from_bytes(bytes);
  if (!id) return std::unexpected(ProtocolError(ProtocolError::Kind::kInvalidPublicKey));
  last = id;
  return *id;
}

PingData ping_data(std::string_view body) {
  PingData out;
  std::copy(body.begin(), body.end(), out.begin());
  return out;
}

ProtocolError invalid() { return ProtocolError(ProtocolError::Kind::kInvalidFrame); }

}  // namespace

Bytes::Bytes(std::string owned) : whole_(std::make_shared<const std::string>(std::move(owned))), length_(whole_->size()) {}

Bytes::Bytes(std::shared_ptr<const std::string> whole, std::size_t offset, std::size_t length)
    : whole_(std::move(whole)), offset_(offset), length_(length) {}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  return Bytes(whole_, offset_ + offset, std::min(length, length_ - std::min(offset, length_)));
}

std::string HealthStatus::text() const {
  switch (code) {
    case 0: return "The connection is healthy and has recovered from previous problems";
    case 1: return "Another endpoint connected with the same endpoint id. No more messages will be received.";
    case 2:
      return "The relay is rate-limiting this endpoint; outbound relay traffic is being throttled. Send less data "
             "over the relay, or, as the relay's operator, raise its Limits::client_rx. See the relay's documentation "
             "on rate limiting.";
    default: return fmt::format("Unsupported health message ({})", code);
  }
}

void write_varint(std::string& out, std::uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(static_cast<char>(v));
  } else if (v < (1u << 14)) {
    out.push_back(static_cast<char>(0x40 | (v >> 8)));
    out.push_back(static_cast<char>(v & 0xFF));
  } else if (v < (1u << 30)) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(((shift == 24 ? 0x80 : 0) | ((v >> shift) & 0xFF))));
  } else {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(((shift == 56 ? 0xC0 : 0) | ((v >> shift) & 0xFF))));
  }
}

std::expected<std::uint32_t, ProtocolError> read_frame_type(std::string_view message, std::size_t& consumed) {
  auto error = [] { return std::unexpected(ProtocolError(ProtocolError::Kind::kFrameTypeError)); };
  if (message.empty()) return error();
  auto first = static_cast<unsigned char>(message[0]);
  std::size_t len = std::size_t{1} << (first >> 6);
  if (message.size() < len) return error();
  std::uint64_t value = first & 0x3F;
  for (std::size_t i = 1; i < len; ++i) value = (value << 8) | static_cast<unsigned char>(message[i]);
  if (value > 13) return error();
  consumed = len;
  return static_cast<std::uint32_t>(value);
}

std::expected<std::string, RelaySendError> encode(const ClientToRelayMsg& message) {
  std::string out;
  if (const auto* d = std::get_if<SendDatagrams>(&message)) {
    const auto& g = d->datagrams;
    std::size_t size = 1 + kIdLen + 1 + (g.segment_size ? 2 : 0) + g.contents.size();
    if (size > kMaxFrameSize)
      return std::unexpected(RelaySendError(RelaySendError::Kind::kExceedsMaxPacketSize, std::to_string(size)));
    if (g.contents.empty()) return std::unexpected(RelaySendError(RelaySendError::Kind::kEmptyPacket));
    out.reserve(size);
    out.push_back(static_cast<char>(g.segment_size ? FrameType::kClientToRelayDatagramBatch : FrameType::kClientToRelayDatagram));
    out.append(reinterpret_cast<const char*>(d->dst.bytes().data()), kIdLen);
    out.push_back(static_cast<char>(g.ecn.value_or(0) & 0x3));
    if (g.segment_size) {
      out.push_back(static_cast<char>(*g.segment_size >> 8));
      out.push_back(static_cast<char>(*g.segment_size & 0xFF));
    }
    out.append(g.contents.view());
    return out;
  }
  bool ping = std::holds_alternative<Ping>(message);
  const PingData& data = ping ? std::get<Ping>(message).data : std::get<Pong>(message).data;
  out.push_back(static_cast<char>(ping ? FrameType::kPing : FrameType::kPong));
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  return out;
}

std::expected<RelayToClientMsg, ProtocolError> decode(std::shared_ptr<const std::string> message, ProtocolVersion version) {
  std::size_t at = 0;
  auto type = read_frame_type(*message, at);
  if (!type) return std::unexpected(type.error());
  std::string_view body = std::string_view(*message).substr(at);
  if (body.size() > kMaxFrameSize)
    return std::unexpected(ProtocolError(ProtocolError::Kind::kFrameTooLarge, std::to_string(body.size())));
  auto t = static_cast<FrameType>(*type);
  switch (t) {
    case FrameType::kRelayToClientDatagram:
    case FrameType::kRelayToClientDatagramBatch: {
      if (body.size() < kIdLen) return std::unexpected(invalid());
      auto src = read_id(body);
      if (!src) return std::unexpected(src.error());
      bool batch = t == FrameType::kRelayToClientDatagramBatch;
      std::size_t head = batch ? 3 : 1;
      if (body.size() < kIdLen + head) return std::unexpected(invalid());
      Datagrams d;
      d.ecn = static_cast<std::uint8_t>(body[kIdLen] & 0x3);
      if (batch)
        d.segment_size = static_cast<std::uint16_t>((static_cast<unsigned char>(body[kIdLen + 1]) << 8) |
                                                    static_cast<unsigned char>(body[kIdLen + 2]));
      std::size_t offset = at + kIdLen + head;
      d.contents = Bytes(message, offset, message->size() - offset);
      return RecvDatagrams{*src, std::move(d)};
    }
    case FrameType::kEndpointGone: {
      if (body.size() != kIdLen) return std::unexpected(invalid());
      auto id = read_id(body);
      if (!id) return std::unexpected(id.error());
      return EndpointGone{*id};
    }
    case FrameType::kPing:
    case FrameType::kPong:
      if (body.size() != 8) return std::unexpected(invalid());
      if (t == FrameType::kPing) return Ping{ping_data(body)};
      return Pong{ping_data(body)};
    case FrameType::kHealth:
      if (version != ProtocolVersion::kV1) return std::unexpected(ProtocolError(ProtocolError::Kind::kFrameNotAllowedInVersion));
      if (!text::is_valid_utf8(body)) return std::unexpected(ProtocolError(ProtocolError::Kind::kInvalidProtocolMessageEncoding));
      return Health{std::string(body)};
    case FrameType::kRestarting: {
      if (body.size() != 8) return std::unexpected(invalid());
      auto u32 = [&](std::size_t i) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(body[i + k]);
        return std::chrono::milliseconds(v);
      };
      return Restarting{u32(0), u32(4)};
    }
    case FrameType::kStatus:
      if (version != ProtocolVersion::kV2) return std::unexpected(ProtocolError(ProtocolError::Kind::kFrameNotAllowedInVersion));
      if (body.empty()) return std::unexpected(invalid());
      return HealthStatus{static_cast<std::uint8_t>(body[0])};
    default:
      return std::unexpected(ProtocolError(ProtocolError::Kind::kInvalidFrameType, std::to_string(*type)));
  }
}

std::string encode_client_auth(const ClientAuthBody& auth) {
  std::string out(1, static_cast<char>(FrameType::kClientAuth));
  out.append(reinterpret_cast<const char*>(auth.public_key.bytes().data()), kIdLen);
  out.push_back(0x40);
  out.append(reinterpret_cast<const char*>(auth.signature.data()), auth.signature.size());
  return out;
}

std::string challenge_message(std::span<const std::uint8_t, 16> challenge) {
  auto key = Blake3::derive_key(kChallengeContext).update(challenge).finalize();
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string key_material_header(const SecretKey& key, std::span<const std::uint8_t, 32> exported) {
  auto signature = key.sign(exported.first(16));
  std::string raw(reinterpret_cast<const char*>(key.public_key().bytes().data()), kIdLen);
  raw.push_back(0x40);
  raw.append(reinterpret_cast<const char*>(signature.data()), signature.size());
  raw.append(reinterpret_cast<const char*>(exported.data() + 16), 16);
  return encoding::base64url_encode(raw);
}

std::optional<KeyMaterialAuth> parse_key_material_header(std::string_view value) {
  auto raw = encoding::base64url_decode(value);
  if (!raw || raw->size() != 113 || (*raw)[32] != 0x40) return std::nullopt;
  auto id = EndpointId::from_bytes(std::span(*raw).first(32));
  if (!id) return std::nullopt;
  KeyMaterialAuth out{*id, {}, {}};
  std::copy_n(raw->begin() + 33, 64, out.signature.begin());
  std::copy_n(raw->begin() + 97, 16, out.suffix.begin());
  return out;
}

std::string encode_denied_reason(std::string_view reason) {
  std::string out;
  std::uint64_t n = reason.size();
  do {
    auto byte = static_cast<std::uint8_t>(n & 0x7F);
    n >>= 7;
    out.push_back(static_cast<char>(n ? byte | 0x80 : byte));
  } while (n);
  out.append(reason);
  return out;
}

std::optional<std::string> decode_denied_reason(std::string_view body) {
  std::uint64_t length = 0;
  std::size_t i = 0;
  for (int shift = 0;; shift += 7) {
    if (i >= body.size() || shift > 56) return std::nullopt;
    auto byte = static_cast<unsigned char>(body[i++]);
    length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) break;
  }
  if (body.size() - i < length) return std::nullopt;
  std::string reason(body.substr(i, length));
  if (!text::is_valid_utf8(reason)) return std::nullopt;
  return reason;
}

std::vector<Datagrams> split_for_frames(const Datagrams& d) {
  constexpr std::size_t kBatchRoom = kMaxFrameSize - (1 + kIdLen + 1 + 2);
  if (!d.segment_size || *d.segment_size == 0 || d.contents.size() <= kBatchRoom) return {d};
  std::size_t segment = *d.segment_size;
  std::size_t per_frame = std::max<std::size_t>(1, kBatchRoom / segment) * segment;
  std::vector<Datagrams> out;
  for (std::size_t at = 0; at < d.contents.size(); at += per_frame) {
    Datagrams part = d;
    part.contents = d.contents.slice(at, per_frame);
    if (part.contents.size() <= segment) part.segment_size.reset();  // one datagram: a plain frame
    out.push_back(std::move(part));
  }
  return out;
}

Cut cut_received(Datagrams& pending, std::size_t buffer_len) {
  std::size_t s = pending.segment_size.value_or(0);
  std::size_t c = pending.contents.size();
  Cut cut;
  if (s == 0) {
    cut.piece = pending.contents;
    cut.stride = c;
    pending.contents = Bytes();
    return cut;
  }
  std::size_t fit = buffer_len / s;
  if (fit == 0) {
    pending.contents = Bytes();
    return cut;
  }
  std::size_t take = std::min(c, fit * s);
  cut.piece = pending.contents.slice(0, take);
  pending.contents = pending.contents.slice(take, c - take);
  cut.keep_rest = !pending.contents.empty();
  if (pending.contents.size() <= s) pending.segment_size.reset();
  cut.stride = fit > 1 && take > s ? s : take;
  return cut;
}

}  // namespace yw::peer::relay

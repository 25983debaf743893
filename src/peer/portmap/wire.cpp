/*
 * Builds the requests of both mapping protocols byte by byte at fixed offsets and reads the
 * replies back the same way. Each decoder checks length and header before it reads further, and
 * returns nothing for a reply that does not match the request. A reply that matches but carries an
 * error code is still returned, with that code in its result. The epoch a reply carries can then
 * be held against the last one seen, to notice a gateway that started over.
 */
#include "peer/portmap/wire.hpp"

#include <algorithm>

namespace yw::peer::portmap {

namespace {

// Network byte order, high byte first: 40404 is 0x9dd4, written as 0x9d and then 0xd4. The caller
// sizes the buffer, as no bounds are checked here.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}
std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) {
  // The bytes are widened before the shift: as plain int, a first byte of 0x80 or more shifted by
  // 24 would not fit.
  return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) | in[at + 3];
}

// PCP carries every address in 16 bytes, IPv4 as ::ffff:a.b.c.d.
void put_addr(std::vector<std::uint8_t>& out, std::size_t at, const netmon::IpAddr& ip) {
  if (ip.is_v4()) {
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), 10, 0);
    out[at + 10] = out[at + 11] = 0xff;
    std::copy_n(ip.bytes.begin(), 4, out.begin() + static_cast<std::ptrdiff_t>(at + 12));
  } else {
    std::copy_n(ip.bytes.begin(), 16, out.begin() + static_cast<std::ptrdiff_t>(at));
  }
}
// Reads 16 bytes at the offset, so the caller must have checked the length. Anything but the ten
// zeros and two 0xff bytes of a mapped IPv4 address gives nothing.
std::optional<netmon::IpAddr> get_v4_mapped(std::span<const std::uint8_t> in, std::size_t at) {
  for (std::size_t k = 0; k < 10; ++k)
    if (in[at + k] != 0) return std::nullopt;
  if (in[at + 10] != 0xff || in[at + 11] != 0xff) return std::nullopt;
  return netmon::IpAddr::v4(in[at + 12], in[at + 13], in[at + 14], in[at + 15]);
}

constexpr std::size_t kPcpMapSize = 60;
constexpr std::size_t kPcpMaxSize = 1100;

}  // namespace

namespace pcp {

// The 24-byte header holds version, opcode, lifetime and client address. The MAP part follows with
// nonce at 24, protocol at 36, ports at 40 and 42, and the suggested address at 44, which makes 60
// bytes. Bytes not written stay zero.
std::vector<std::uint8_t> encode(const MapRequest& request) {
  std::vector<std::uint8_t> out(kPcpMapSize, 0);
  out[0] = kVersion;
  out[1] = kOpMap;
  put32(out, 4, request.lifetime);
  put_addr(out, 8, request.client);
  std::copy(request.nonce.begin(), request.nonce.end(), out.begin() + 24);
  out[36] = kProtocolUdp;
  put16(out, 40, request.internal_port);
  if (request.suggested) {
    put16(out, 42, request.suggested->port);
    put_addr(out, 44, request.suggested->ip);
  } else {
    put_addr(out, 44, netmon::IpAddr::v4(0, 0, 0, 0));
  }
  return out;
}

std::optional<MapResponse> decode(std::span<const std::uint8_t> in, const MapRequest& asked) {
  // This check comes first because the reads below go up to byte 59 unchecked. Longer replies are
  // accepted for the options that may follow, in whole 4-byte words.
  if (in.size() < kPcpMapSize || in.size() > kPcpMaxSize || in.size() % 4 != 0) return std::nullopt;
  if (in[0] != kVersion || in[1] != (0x80 | kOpMap)) return std::nullopt;
  if (!std::equal(asked.nonce.begin(), asked.nonce.end(), in.begin() + 24)) return std::nullopt;
  if (in[36] != kProtocolUdp || get16(in, 40) != asked.internal_port) return std::nullopt;
  MapResponse r;
  r.result = in[3];
  r.lifetime = get32(in, 4);
  r.epoch = get32(in, 8);
  // An error answer skips the address check and leaves the external address at its default.
  if (r.result == kSuccess) {
    auto ip = get_v4_mapped(in, 44);
    std::uint16_t port = get16(in, 42);
    // A deletion's answer may carry no address; a mapping's must.
    if (asked.lifetime != 0 && (!ip || *ip == netmon::IpAddr::v4(0, 0, 0, 0) || port == 0)) return std::nullopt;
    if (ip) r.external = netmon::SocketAddr{*ip, port, 0, 0};
  }
  return r;
}

bool is_version_refusal(std::span<const std::uint8_t> in) {
  // NAT-PMP's header: version 0, an opcode with the response bit, result 1.
  return in.size() >= 4 && in[0] == 0 && (in[1] & 0x80) != 0 && get16(in, 2) == 1;
}

}  // namespace pcp

namespace natpmp {

std::vector<std::uint8_t> encode_address_request() { return {0, kOpAddress}; }

std::vector<std::uint8_t> encode_map_request(std::uint16_t internal_port, std::uint16_t suggested_external_port,
                                             std::uint32_t lifetime) {
  std::vector<std::uint8_t> out(12, 0);
  out[1] = kOpMapUdp;
  put16(out, 4, internal_port);
  put16(out, 6, suggested_external_port);
  put32(out, 8, lifetime);
  return out;
}

std::optional<AddressResponse> decode_address(std::span<const std::uint8_t> in) {
  if (in.size() < 12 || in[0] != 0 || in[1] != (0x80 | kOpAddress)) return std::nullopt;
  AddressResponse r;
  r.result = get16(in, 2);
  r.epoch = get32(in, 4);
  r.external = netmon::IpAddr::v4(in[8], in[9], in[10], in[11]);
  if (r.result == kSuccess && r.external == netmon::IpAddr::v4(0, 0, 0, 0)) return std::nullopt;
  return r;
}

std::optional<MapResponse> decode_map(std::span<const std::uint8_t> in, std::uint16_t internal_port) {
  if (in.size() < 16 || in[0] != 0 || in[1] != (0x80 | kOpMapUdp)) return std::nullopt;
  MapResponse r;
  r.result = get16(in, 2);
  r.epoch = get32(in, 4);
  r.internal_port = get16(in, 8);
  r.external_port = get16(in, 10);
  r.lifetime = get32(in, 12);
  // Replies carry no nonce here, so the internal port is what ties one to its request.
  if (r.internal_port != internal_port) return std::nullopt;
  return r;
}

}  // namespace natpmp

bool EpochSeen::admits(std::uint32_t later, std::chrono::steady_clock::time_point now) const {
  // One second back is taken as rounding: after epoch 1000, 999 passes this line and 998 does not.
  if (later + 1 < epoch) return false;
  auto client = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  std::int64_t server = std::int64_t{later} - std::int64_t{epoch};
  // Each clock may run a sixteenth apart from the other, with two seconds of slack.
  if (client + 2 < server - server / 16) return false;
  // With 3600 s gone here and 60 s at the gateway, 62 is less than 3600 - 225 = 3375, so the reply
  // is refused. The check above catches the opposite case, a gateway that ran far ahead of us.
  if (server + 2 < client - client / 16) return false;
  return true;
}

}  // namespace yw::peer::portmap

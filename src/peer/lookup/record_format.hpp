// record_format.hpp: the signed address record. An endpoint's addresses become TXT strings
// ("relay=…", "addr=…", "user-data=…") under "_dare.<z-base-32 id>" in a DNS packet, which is
// stamped with the time and signed with the endpoint's Ed25519 key. The relay form is
// signature (64 bytes), time stamp (8 bytes, microseconds since 1970, big-endian), packet;
// the signature covers "3:seqi<time stamp>e1:v<packet length>:<packet>". Bytes in
// docs/architecture.md ("Signed records").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "peer/lookup/signed_record.hpp"

namespace yw::peer {

inline constexpr std::size_t kRecordPacketLimit = 1000;  // bytes of the DNS packet
inline constexpr std::size_t kRecordHeaderLen = 64 + 8;  // signature and time stamp

// The TXT strings of the data: one "relay=" per relay URL, one "addr=" per IP address, then
// "user-data=" when present. Custom addresses have no text form that a reader could take back
// and are left out.
std::vector<std::string> record_txt(const EndpointData& data);

// The DNS packet: a response with one TXT record per string under "_dare.<z-base-32 id>", each
// with `ttl`. A string longer than 255 bytes is split into several character-strings of its
// record. Fails when the packet would pass `kRecordPacketLimit`.
std::expected<std::vector<std::uint8_t>, ExternalError> encode_record_packet(const EndpointId& id,
                                                                             const std::vector<std::string>& txt,
                                                                             std::uint32_t ttl);
// The TXT strings of the id's "_dare" records in a packet (the character-strings of one record
// joined); records under other names or of other types are skipped.
std::expected<SignedRecord, ExternalError> decode_record_packet(std::span<const std::uint8_t> packet,
                                                                const EndpointId& id);

// The message that the signature covers.
std::vector<std::uint8_t> record_signable(std::uint64_t timestamp_us, std::span<const std::uint8_t> packet);

// The relay form of the data's record, signed by `key` and stamped `timestamp_us`.
std::expected<std::vector<std::uint8_t>, ExternalError> sign_record(const SecretKey& key, const EndpointData& data,
                                                                    std::uint32_t ttl, std::uint64_t timestamp_us);
std::uint64_t record_timestamp_now();

// The reader of the relay form: signed by the requested id, then decoded.
class DareRecordFormat final : public SignedRecordFormat {
 public:
  std::expected<SignedRecord, ExternalError> verify(std::span<const std::uint8_t> body,
                                                    const EndpointId& id) const override;
};

}  // namespace yw::peer

/*
 * Writes and reads signed address records: a signature, a big-endian timestamp in microseconds,
 * then a DNS packet whose TXT records hold the addresses. sign_record turns the data into strings,
 * packs them, signs timestamp and packet together and joins the parts. DareRecordFormat::verify
 * goes the other way and parses the packet only after the signature has matched. Both build the
 * signed bytes with record_signable and the record name with record_labels, so a change to either
 * function affects both directions.
 */
#include "peer/lookup/record_format.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <cctype>

namespace yw::peer {
namespace {

constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kMaxName = 255;

ExternalError packet_error(std::string message) { return ExternalError("SignedPacketError", std::move(message)); }

// DNS integers are big-endian, so 0x8400 is written as 0x84, 0x00. put32 builds on this by writing
// the high half first.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// The name has no origin after the id, unlike the one queried over DNS. Both labels are lower
// case, which the comparison with Reader::name()'s lower-cased labels depends on.
std::vector<std::string> record_labels(const EndpointId& id) { return {"_dare", z32_encode(id.bytes())}; }

// A bounds-checked reader over the packet.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  std::expected<std::uint16_t, ExternalError> u16() {
    // The subtraction cannot wrap as long as pos_ stays within the packet. u16() and skip() keep
    // it so by moving only after this test, and name() by moving only past bytes it has checked.
    if (bytes_.size() - pos_ < 2) return std::unexpected(packet_error("packet ends early"));
    std::uint16_t v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::expected<void, ExternalError> skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return std::unexpected(packet_error("packet ends early"));
    pos_ += n;
    return {};
  }
  std::span<const std::uint8_t> take(std::size_t n) {  // after a successful skip check
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A name's labels, lower-cased. A compression pointer may only point before the name it is
  // in, so a chain of them always ends.
  std::expected<std::vector<std::string>, ExternalError> name() {
    std::vector<std::string> labels;
    // at walks the bytes, limit is where the current run of labels began, and length starts at 1
    // for the closing zero byte.
    std::size_t at = pos_, limit = pos_, length = 1;
    bool jumped = false;
    for (;;) {
      if (at >= bytes_.size()) return std::unexpected(packet_error("name runs past the packet"));
      std::uint8_t len = bytes_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return std::unexpected(packet_error("name runs past the packet"));
        // The low 14 bits are an offset from the packet's start: 0xC0 0x0C points to byte 12.
        std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | bytes_[at + 1]);
        // Each target has to lie below the previous limit. A name at 40 that jumps to 12 may next
        // jump only below 12, so the loop cannot cycle.
        if (target >= limit) return std::unexpected(packet_error("compression pointer does not point back"));
        // In the record the name ends after its first pointer, so later jumps must not move the
        // reading position again.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      // The two remaining bit patterns are neither a label nor a pointer. Past this test len is at
      // most 63.
      if ((len & 0xC0) != 0) return std::unexpected(packet_error("unknown label type"));
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return labels;
      }
      if (at + 1 + len > bytes_.size()) return std::unexpected(packet_error("name runs past the packet"));
      // Each label counts its length byte as well: "_dare" and a 52-character id give 1 + 6 + 53 =
      // 60.
      length += len + 1u;
      if (length > kMaxName) return std::unexpected(packet_error("name longer than 255 bytes"));
      std::string label(reinterpret_cast<const char*>(bytes_.data() + at + 1), len);
      for (auto& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      labels.push_back(std::move(label));
      at += 1u + len;
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

// Relays come before IP addresses whatever their order in the set, and user data comes last.
std::vector<std::string> record_txt(const EndpointData& data) {
  std::vector<std::string> out;
  for (const auto& addr : data.addrs)
    if (auto* relay = std::get_if<RelayUrl>(&addr)) out.push_back("relay=" + relay->str());
  for (const auto& addr : data.addrs)
    if (auto* ip = std::get_if<netmon::SocketAddr>(&addr)) out.push_back("addr=" + ip->to_string());
  if (data.user_data) out.push_back("user-data=" + *data.user_data);
  return out;
}

std::expected<std::vector<std::uint8_t>, ExternalError> encode_record_packet(const EndpointId& id,
                                                                             const std::vector<std::string>& txt,
                                                                             std::uint32_t ttl) {
  std::vector<std::uint8_t> out;
  put16(out, 0);       // id
  put16(out, 0x8400);  // a response, authoritative
  put16(out, 0);       // questions
  if (txt.size() > 0xFFFF) return std::unexpected(packet_error("too many records"));
  put16(out, static_cast<std::uint16_t>(txt.size()));
  put16(out, 0);
  put16(out, 0);
  for (const auto& text : txt) {
    for (const auto& label : record_labels(id)) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    put16(out, kTypeTxt);
    put16(out, kClassIn);
    put32(out, ttl);
    // Every chunk of up to 255 bytes costs one length byte. 600 bytes need (600 + 254) / 255 = 3
    // chunks, so 603 bytes; an empty text still needs one zero-length string, so 1 byte.
    std::size_t rdata = text.size() + (text.size() + 254) / 255 + (text.empty() ? 1 : 0);
    // The 2 is the length field still to be written. Testing before the write also keeps the cast
    // to 16 bits exact.
    if (rdata > 0xFFFF || out.size() + 2 + rdata > kRecordPacketLimit)
      return std::unexpected(packet_error(fmt::format("packet larger than {} bytes", kRecordPacketLimit)));
    put16(out, static_cast<std::uint16_t>(rdata));
    std::size_t at = 0;
    // The body runs once even for an empty text, which writes the single zero byte counted in
    // rdata.
    do {
      std::size_t n = std::min<std::size_t>(255, text.size() - at);
      out.push_back(static_cast<std::uint8_t>(n));
      out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                 text.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    } while (at < text.size());
  }
  if (out.size() > kRecordPacketLimit)
    return std::unexpected(packet_error(fmt::format("packet larger than {} bytes", kRecordPacketLimit)));
  return out;
}

// Records of another name, type or class are passed over, but they must still be well formed. A
// packet without a matching record succeeds with an empty txt list.
std::expected<SignedRecord, ExternalError> decode_record_packet(std::span<const std::uint8_t> packet,
                                                                const EndpointId& id) {
  if (packet.size() > kRecordPacketLimit)
    return std::unexpected(packet_error(fmt::format("packet larger than {} bytes", kRecordPacketLimit)));
  const std::vector<std::string> want = record_labels(id);
  Reader r(packet);
  std::uint16_t counts[4];
  // Steps over the packet id and the flags, neither of which is checked.
  if (auto skipped = r.skip(4); !skipped) return std::unexpected(skipped.error());
  for (auto& c : counts) {
    auto v = r.u16();
    if (!v) return std::unexpected(v.error());
    c = *v;
  }
  for (std::uint16_t q = 0; q < counts[0]; ++q) {
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    // A question has only a type and a class after its name, four bytes together.
    if (auto skipped = r.skip(4); !skipped) return std::unexpected(skipped.error());
  }
  SignedRecord record;
  // The answer, authority and additional sections are read alike. Widening first keeps the sum, at
  // most 3 × 65535 = 196605, from being cut to 16 bits.
  const std::size_t records = std::size_t{counts[1]} + counts[2] + counts[3];
  for (std::size_t i = 0; i < records; ++i) {
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    auto type = r.u16();
    if (!type) return std::unexpected(type.error());
    auto klass = r.u16();
    if (!klass) return std::unexpected(klass.error());
    if (auto skipped = r.skip(4); !skipped) return std::unexpected(skipped.error());  // ttl
    auto length = r.u16();
    if (!length) return std::unexpected(length.error());
    // Noted before the skip, whose success proves that the later subspan lies within the packet.
    // Skipping before the filter leaves the reader at the next record even when this one is
    // ignored.
    const std::size_t start = r.pos();
    if (auto skipped = r.skip(*length); !skipped) return std::unexpected(skipped.error());
    if (*type != kTypeTxt || *klass != kClassIn || *name != want) continue;
    auto rdata = packet.subspan(start, *length);
    std::string text;
    for (std::size_t at = 0; at < rdata.size();) {
      std::size_t n = rdata[at];
      if (at + 1 + n > rdata.size()) return std::unexpected(packet_error("TXT string runs past its record"));
      // Joins the chunks into one text again: 600 bytes sent as 255, 255 and 90 come back as a
      // single string.
      text.append(reinterpret_cast<const char*>(rdata.data() + at + 1), n);
      at += 1 + n;
    }
    record.txt.push_back(std::move(text));
  }
  if (!r.at_end()) return std::unexpected(packet_error("bytes after the last record"));
  return record;
}

// Timestamp 5 and a 12-byte packet give "3:seqi5e1:v12:" followed by the packet. Signatures cover
// exactly these bytes, so any change of format makes existing records fail to verify.
std::vector<std::uint8_t> record_signable(std::uint64_t timestamp_us, std::span<const std::uint8_t> packet) {
  std::string head = fmt::format("3:seqi{}e1:v{}:", timestamp_us, packet.size());
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

std::expected<std::vector<std::uint8_t>, ExternalError> sign_record(const SecretKey& key, const EndpointData& data,
                                                                    std::uint32_t ttl, std::uint64_t timestamp_us) {
  // The record name comes from the signing key itself, so it matches the id the record is later
  // verified against.
  auto packet = encode_record_packet(key.public_key(), record_txt(data), ttl);
  if (!packet) return std::unexpected(std::move(packet.error()));
  auto signature = key.sign(record_signable(timestamp_us, *packet));
  std::vector<std::uint8_t> out(signature.begin(), signature.end());
  // Writes the timestamp as eight bytes, highest first, the order in which verify() shifts them
  // back in.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(timestamp_us >> shift));
  out.insert(out.end(), packet->begin(), packet->end());
  return out;
}

std::uint64_t record_timestamp_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::expected<SignedRecord, ExternalError> DareRecordFormat::verify(std::span<const std::uint8_t> body,
                                                                    const EndpointId& id) const {
  // The timestamp loop, the subspan and the signature pointer below all rely on the whole header
  // being present.
  if (body.size() < kRecordHeaderLen) return std::unexpected(packet_error("packet too short"));
  if (body.size() > kRecordHeaderLen + kRecordPacketLimit)
    return std::unexpected(packet_error(fmt::format("packet larger than {} bytes", kRecordPacketLimit)));
  std::uint64_t timestamp = 0;
  for (std::size_t i = 64; i < kRecordHeaderLen; ++i) timestamp = (timestamp << 8) | body[i];
  auto packet = body.subspan(kRecordHeaderLen);
  auto signable = record_signable(timestamp, packet);
  // The signature is read from the start of the body and the id serves as the public key. Since
  // the signed bytes include timestamp and packet, a change to either fails here, before any
  // parsing.
  if (crypto_sign_verify_detached(body.data(), signable.data(), signable.size(), id.bytes().data()) != 0)
    return std::unexpected(packet_error("signature does not match the endpoint id"));
  return decode_record_packet(packet, id);
}

}  // namespace yw::peer

/*
 * Turns probe bodies into bytes and back, and seals those bytes between two endpoint keys.
 * Outgoing, `seal` encodes the body, gets the shared key and writes the header and ciphertext;
 * incoming, `open` reads the sender from the header, then `open_from` checks it, decrypts and only
 * then parses. Both directions go through one locked cache of shared keys. The replay window
 * stands apart: opening a packet does not consult it, so a caller must pass it the transaction id.
 */
#include "peer/paths/probe.hpp"

#include <sodium.h>

#include <algorithm>

namespace yw::peer::probe {

namespace {

// Takes 7 bytes for IPv4 and 19 for IPv6. The port goes high byte first: 4433 is written as 0x11,
// 0x51.
void put_addr(std::vector<std::uint8_t>& out, const netmon::SocketAddr& a) {
  if (a.ip.is_v4()) {
    out.push_back(4);
    out.insert(out.end(), a.ip.bytes.begin(), a.ip.bytes.begin() + 4);
  } else {
    out.push_back(6);
    out.insert(out.end(), a.ip.bytes.begin(), a.ip.bytes.end());
  }
  out.push_back(static_cast<std::uint8_t>(a.port >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port));
}

// A cursor over borrowed bytes: the spans it hands out point into the input and live no longer
// than it.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t at = 0;
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    // `at` never passes the end, so the subtraction cannot wrap. A failed take leaves the cursor
    // where it was.
    if (in.size() - at < n) return false;
    out = in.subspan(at, n);
    at += n;
    return true;
  }
  bool byte(std::uint8_t& out) {
    std::span<const std::uint8_t> b;
    if (!take(1, b)) return false;
    out = b[0];
    return true;
  }
  // A family byte (4 or 6), the address and its port; `family` already read.
  std::expected<netmon::SocketAddr, std::string> addr(std::uint8_t family) {
    std::span<const std::uint8_t> raw, port;
    netmon::SocketAddr a;
    if (family == 4) {
      if (!take(4, raw)) return std::unexpected(std::string("truncated address"));
      a.ip = netmon::IpAddr::v4(raw[0], raw[1], raw[2], raw[3]);
    } else if (family == 6) {
      if (!take(16, raw)) return std::unexpected(std::string("truncated address"));
      std::array<std::uint8_t, 16> b{};
      std::copy(raw.begin(), raw.end(), b.begin());
      a.ip = netmon::IpAddr::v6(b);
    } else {
      return std::unexpected("unknown address family " + std::to_string(family));
    }
    if (!take(2, port)) return std::unexpected(std::string("truncated port"));
    a.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    return a;
  }
};

}  // namespace

// The kind is at offset 0, the transaction id at 1, the round trip at 13 and the first family byte
// at 17. With no addresses the body is 19 bytes.
std::vector<std::uint8_t> encode_body(const Body& body) {
  std::vector<std::uint8_t> out;
  out.reserve(kMaxBodyLen);
  out.push_back(static_cast<std::uint8_t>(body.kind));
  out.insert(out.end(), body.tx.begin(), body.tx.end());
  // Big-endian: 12345 becomes 0x00, 0x00, 0x30, 0x39.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(body.rtt_us >> shift));
  // A zero family byte means no address; `put_addr` writes only 4 or 6 there, so the two cannot be
  // confused.
  if (body.seen_from) put_addr(out, *body.seen_from);
  else out.push_back(0);
  std::size_t n = std::min(body.candidates.size(), kMaxCandidates);
  out.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) put_addr(out, body.candidates[i]);
  return out;
}

// Reads the fields in the order `encode_body` writes them and stops at the first error, so no
// half-filled body gets out.
std::expected<Body, std::string> decode_body(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxBodyLen) return std::unexpected(std::string("body too long"));
  Reader r{bytes};
  Body body;
  std::uint8_t kind = 0;
  if (!r.byte(kind)) return std::unexpected(std::string("empty body"));
  // Checked before the cast, so `body.kind` can hold only a named value.
  if (kind != 1 && kind != 2) return std::unexpected("unknown kind " + std::to_string(kind));
  body.kind = static_cast<Kind>(kind);
  std::span<const std::uint8_t> tx, rtt;
  if (!r.take(12, tx)) return std::unexpected(std::string("truncated transaction id"));
  std::copy(tx.begin(), tx.end(), body.tx.begin());
  if (!r.take(4, rtt)) return std::unexpected(std::string("truncated round trip"));
  body.rtt_us = std::uint32_t(rtt[0]) << 24 | std::uint32_t(rtt[1]) << 16 | std::uint32_t(rtt[2]) << 8 | rtt[3];
  std::uint8_t family = 0;
  if (!r.byte(family)) return std::unexpected(std::string("truncated address"));
  // Zero is allowed only here. In the candidate list below, `addr` refuses it as an unknown
  // family.
  if (family != 0) {
    auto seen = r.addr(family);
    if (!seen) return std::unexpected(seen.error());
    body.seen_from = *seen;
  }
  std::uint8_t count = 0;
  if (!r.byte(count)) return std::unexpected(std::string("truncated candidate count"));
  if (count > kMaxCandidates) return std::unexpected("too many candidates: " + std::to_string(count));
  for (std::uint8_t i = 0; i < count; ++i) {
    if (!r.byte(family)) return std::unexpected(std::string("truncated candidate"));
    auto a = r.addr(family);
    if (!a) return std::unexpected(a.error());
    body.candidates.push_back(*a);
  }
  if (r.at != bytes.size()) return std::unexpected(std::string("trailing bytes"));
  return body;
}

// The id is only what the header claims until the packet has been opened. A packet needs at least
// 73 bytes: 57 of header and 16 of tag.
std::optional<EndpointId> sender_of(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeaderLen + kMacLen || !looks_like_probe(packet)) return std::nullopt;
  return EndpointId::from_bytes(packet.subspan(1, 32));
}

TxId random_tx() {
  TxId tx;
  randombytes_buf(tx.data(), tx.size());
  return tx;
}

Sealer::Sealer(const SecretKey& ours) : id_(ours.public_key()) {
  // Every Ed25519 secret key has an X25519 form.
  crypto_sign_ed25519_sk_to_curve25519(x25519_secret_.data(), ours.sodium_secret().data());
}

// Takes no lock, so no other thread may still be using the sealer.
Sealer::~Sealer() {
  sodium_memzero(x25519_secret_.data(), x25519_secret_.size());
  for (auto& [id, key] : keys_) sodium_memzero(key.data(), key.size());
}

// Hits move to the front, which leaves the longest unused key at the back. The result is a copy,
// usable after the lock is released, and the caller has to wipe it. A failed agreement is not
// cached.
std::optional<std::array<std::uint8_t, 32>> Sealer::shared_key(const EndpointId& remote) {
  std::lock_guard hold(lock_);
  for (auto it = keys_.begin(); it != keys_.end(); ++it)
    if (it->first == remote) {
      // Splicing relinks the node, so no second copy of the key is left in freed memory.
      keys_.splice(keys_.begin(), keys_, it);
      return keys_.front().second;
    }
  std::array<std::uint8_t, 32> x25519_public{}, shared{};
  if (crypto_sign_ed25519_pk_to_curve25519(x25519_public.data(), remote.bytes().data()) != 0) return std::nullopt;
  // Fails for a point of small order, whose shared key would be known to anyone.
  if (crypto_box_beforenm(shared.data(), x25519_public.data(), x25519_secret_.data()) != 0) return std::nullopt;
  // Makes room before inserting: at 64 keys the last is wiped and dropped, and the new one brings
  // the count back to 64.
  if (keys_.size() >= kKeysKept) {
    sodium_memzero(keys_.back().second.data(), 32);
    keys_.pop_back();
  }
  keys_.emplace_front(remote, shared);
  return shared;
}

std::optional<std::vector<std::uint8_t>> Sealer::seal(const EndpointId& to, const Body& body) {
  auto key = shared_key(to);
  if (!key) return std::nullopt;
  auto plain = encode_body(body);
  std::vector<std::uint8_t> out(kHeaderLen + kMacLen + plain.size());
  out[0] = kMagic;
  std::copy(id_.bytes().begin(), id_.bytes().end(), out.begin() + 1);
  // The nonce fills bytes 33 to 56, after the magic byte and the 32-byte id.
  std::uint8_t* nonce = out.data() + 33;
  // One shared key serves many packets, so a nonce must not repeat under it; 24 random bytes make
  // that negligible without a counter.
  randombytes_buf(nonce, kNonceLen);
  // Writes the 16-byte tag first and the ciphertext behind it.
  crypto_box_easy_afternm(out.data() + kHeaderLen, plain.data(), plain.size(), nonce, key->data());
  sodium_memzero(key->data(), key->size());
  return out;
}

std::expected<std::pair<EndpointId, Body>, std::string> Sealer::open(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacketLen) return std::unexpected(std::string("probe too long"));
  auto from = sender_of(packet);
  if (!from) return std::unexpected(std::string("not a probe"));
  auto body = open_from(*from, packet);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::pair{*from, std::move(*body)};
}

// The tag does not cover the header, yet changing the id there also changes which shared key is
// used, and the tag then fails.
std::expected<Body, std::string> Sealer::open_from(const EndpointId& from, std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacketLen) return std::unexpected(std::string("probe too long"));
  if (packet.size() < kHeaderLen + kMacLen || !looks_like_probe(packet) ||
      !std::equal(from.bytes().begin(), from.bytes().end(), packet.begin() + 1))
    return std::unexpected(std::string("not a probe from its sender"));
  // Comes before `shared_key`, so a probe of our own takes no slot in the key cache.
  if (from == id_) return std::unexpected(std::string("a probe from ourselves"));
  auto key = shared_key(from);
  if (!key) return std::unexpected(std::string("sender key has no X25519 form"));
  // The length check above keeps this from wrapping. A packet of exactly 73 bytes gives an empty
  // body, which `decode_body` refuses.
  std::vector<std::uint8_t> plain(packet.size() - kHeaderLen - kMacLen);
  int rv = crypto_box_open_easy_afternm(plain.data(), packet.data() + kHeaderLen, packet.size() - kHeaderLen,
                                        packet.data() + 33, key->data());
  sodium_memzero(key->data(), key->size());
  if (rv != 0) return std::unexpected(std::string("probe does not authenticate"));
  return decode_body(plain);
}

// The set answers whether an id is known and the queue remembers its age; both hold the same ids.
// The 257th new id pushes out the oldest, and a refused repeat does not renew its place. There is
// no lock, so callers must take turns.
bool ReplayWindow::accept(const TxId& tx) {
  if (!seen_.insert(tx).second) return false;
  order_.push_back(tx);
  if (order_.size() > kSize) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace yw::peer::probe

#include "peer/tls/identity.hpp"
#include "core/encoding.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace yw::peer {
namespace {

constexpr std::string_view kBase32Hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kServerNameSuffix = ".dare.invalid";

void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium cannot start");
}

// Arithmetic mod p = 2^255 - 19 in five 51-bit limbs, for the one check below that runs on
// every handshake (a general big-number library took three times as long). Inputs to mul/sq
// have limbs under 2^54; every result is carried back under 2^52.
struct Fe {
  std::array<std::uint64_t, 5> v{};
};
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;
using u128 = unsigned __int128;

Fe carry(std::array<u128, 5> r) {
  Fe h;
  u128 c = 0;
  for (int i = 0; i < 5; ++i) {
    r[i] += c;
    h.v[i] = static_cast<std::uint64_t>(r[i]) & kMask51;
    c = r[i] >> 51;
  }
  h.v[0] += static_cast<std::uint64_t>(c) * 19;
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask51;
  return h;
}

Fe mul(const Fe& a, const Fe& b) {
  const auto& x = a.v;
  const auto& y = b.v;
  std::uint64_t y1 = y[1] * 19, y2 = y[2] * 19, y3 = y[3] * 19, y4 = y[4] * 19;
  auto m = [](std::uint64_t p, std::uint64_t q) { return static_cast<u128>(p) * q; };
  return carry({m(x[0], y[0]) + m(x[1], y4) + m(x[2], y3) + m(x[3], y2) + m(x[4], y1),
                m(x[0], y[1]) + m(x[1], y[0]) + m(x[2], y4) + m(x[3], y3) + m(x[4], y2),
                m(x[0], y[2]) + m(x[1], y[1]) + m(x[2], y[0]) + m(x[3], y4) + m(x[4], y3),
                m(x[0], y[3]) + m(x[1], y[2]) + m(x[2], y[1]) + m(x[3], y[0]) + m(x[4], y4),
                m(x[0], y[4]) + m(x[1], y[3]) + m(x[2], y[2]) + m(x[3], y[1]) + m(x[4], y[0])});
}

Fe sq(const Fe& a, int times = 1) {
  Fe h = a;
  for (int i = 0; i < times; ++i) h = mul(h, h);
  return h;
}

Fe add(const Fe& a, const Fe& b) {
  std::array<u128, 5> r;
  for (int i = 0; i < 5; ++i) r[i] = static_cast<u128>(a.v[i]) + b.v[i];
  return carry(r);
}

// a - b as a + 4p - b, so no limb goes below zero.
Fe sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t kFourP0 = 4 * (kMask51 - 18), kFourP = 4 * kMask51;
  std::array<u128, 5> r;
  for (int i = 0; i < 5; ++i) r[i] = static_cast<u128>(a.v[i]) + (i == 0 ? kFourP0 : kFourP) - b.v[i];
  return carry(r);
}

Fe small(std::uint64_t n) {
  Fe h;
  h.v[0] = n;
  return h;
}

// The unique representative below p.
Fe canonical(const Fe& a) {
  Fe h = a;
  // Every limb under 2^51, so the value is under 2^255.
  while (std::any_of(h.v.begin(), h.v.end(), [](std::uint64_t l) { return l > kMask51; })) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= kMask51;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask51;
  }
  // q = 1 exactly when h >= p; then h - p = h + 19 - 2^255.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  return h;
}

bool equals_small(const Fe& a, std::uint64_t n) { return canonical(a).v == small(n).v; }

// z^(2^250 - 1), with z^11 on the side: the common start of inversion and Euler's criterion.
Fe pow_2_250_1(const Fe& z, Fe& z11) {
  Fe z2 = sq(z);
  Fe z9 = mul(sq(z2, 2), z);
  z11 = mul(z9, z2);
  Fe z5 = mul(sq(z11), z9);  // 2^5 - 1
  Fe z10 = mul(sq(z5, 5), z5);
  Fe z20 = mul(sq(z10, 10), z10);
  Fe z40 = mul(sq(z20, 20), z20);
  Fe z50 = mul(sq(z40, 10), z10);
  Fe z100 = mul(sq(z50, 50), z50);
  Fe z200 = mul(sq(z100, 100), z100);
  return mul(sq(z200, 50), z50);
}

Fe invert(const Fe& z) {  // z^(p - 2) = z^(2^255 - 21)
  Fe z11;
  Fe t = pow_2_250_1(z, z11);
  return mul(sq(t, 5), z11);
}

Fe legendre(const Fe& z) {  // z^((p - 1) / 2) = z^(2^254 - 10)
  Fe z11;
  Fe t = pow_2_250_1(z, z11);
  Fe z2 = sq(z);
  return mul(sq(t, 4), mul(z2, sq(z2)));
}

}  // namespace

bool is_decodable_point(std::span<const std::uint8_t, 32> bytes) {
  // y is the little-endian value without the sign bit; x^2 = (y^2 - 1) / (d y^2 + 1) must be a
  // square mod p, and x = 0 cannot carry a set sign bit. d y^2 + 1 is never 0 (d is not a
  // square, -1 is), so the quotient is a square exactly when the product u v is: one
  // exponentiation, no inversion.
  static const Fe d = sub(small(0), mul(small(121665), invert(small(121666))));  // -121665 / 121666
  std::array<std::uint64_t, 4> w;
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | bytes[8 * i + j];
  }
  bool sign = (w[3] >> 63) != 0;
  w[3] &= ~(std::uint64_t{1} << 63);
  Fe y;
  y.v = {w[0] & kMask51, ((w[0] >> 51) | (w[1] << 13)) & kMask51, ((w[1] >> 38) | (w[2] << 26)) & kMask51,
         ((w[2] >> 25) | (w[3] << 39)) & kMask51, w[3] >> 12};
  bool at_least_p = y.v[0] >= kMask51 - 18 && y.v[1] == kMask51 && y.v[2] == kMask51 && y.v[3] == kMask51 &&
                    y.v[4] == kMask51;
  if (at_least_p) return false;
  Fe t = sq(y);
  Fe u = sub(t, small(1));
  Fe v = add(mul(d, t), small(1));
  if (equals_small(u, 0)) return !sign;  // x = 0
  return equals_small(legendre(mul(u, v)), 1);
}

bool is_small_order_point(std::span<const std::uint8_t, 32> bytes) {
  // [8]P is the neutral point exactly for the eight points of small order; libsodium's
  // addition takes any point of the curve, also outside the prime-order group.
  ensure_sodium();
  std::array<unsigned char, 32> twice, four, eight;
  if (crypto_core_ed25519_add(twice.data(), bytes.data(), bytes.data()) != 0 ||
      crypto_core_ed25519_add(four.data(), twice.data(), twice.data()) != 0 ||
      crypto_core_ed25519_add(eight.data(), four.data(), four.data()) != 0)
    return true;  // not a point libsodium can use
  static constexpr std::array<unsigned char, 32> kNeutral = {1};
  return eight == kNeutral;
}

namespace {
// The eight points of small order as a decodable point spells them: y below p and no sign on
// x = 0 leave each exactly one encoding, so for such bytes this is the arithmetic's answer at
// the cost of a comparison (the point additions cost more than the decoding, on every probe
// and handshake).
bool is_small_order_encoding(const std::array<std::uint8_t, 32>& b) {
  static constexpr std::array<std::array<std::uint8_t, 32>, 8> kSmallOrder = {{
      {0x01},  // the neutral point
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
  }};
  return std::find(kSmallOrder.begin(), kSmallOrder.end(), b) != kSmallOrder.end();
}
}  // namespace

std::optional<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kLen) return std::nullopt;
  std::array<std::uint8_t, kLen> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // A key of small order proves nothing: every signature check under it is trivial to pass.
  if (!is_decodable_point(b) || is_small_order_encoding(b)) return std::nullopt;
  return PublicKey(b);
}

std::string PublicKey::to_string() const { return encoding::hex_encode(bytes_); }
std::string PublicKey::fmt_short() const { return encoding::hex_encode(std::span(bytes_).first(5)); }

SecretKey SecretKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SecretKey key;
  std::array<std::uint8_t, 32> pk;
  crypto_sign_seed_keypair(pk.data(), key.keypair_.data(), seed.data());
  key.public_ = PublicKey(pk);
  return key;
}

SecretKey::SecretKey(const SecretKey& other) : keypair_(other.keypair_), public_(other.public_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
  if (this != &other) {
    wipe();
    keypair_ = other.keypair_;
    public_ = other.public_;
  }
  return *this;
}
SecretKey::SecretKey(SecretKey&& other) noexcept : keypair_(other.keypair_), public_(other.public_) {
  other.wipe();
}
SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    wipe();
    keypair_ = other.keypair_;
    public_ = other.public_;
    other.wipe();
  }
  return *this;
}
SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() { sodium_memzero(keypair_.data(), keypair_.size()); }

std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), keypair_.data());
  return sig;
}

std::array<std::uint8_t, 44> raw_public_key_cert(const PublicKey& key) { return raw_public_key_cert(std::span(key.bytes())); }

std::array<std::uint8_t, 44> raw_public_key_cert(std::span<const std::uint8_t, 32> key_bytes) {
  std::array<std::uint8_t, 44> cert;
  std::copy(kRawKeyCertPrefix.begin(), kRawKeyCertPrefix.end(), cert.begin());
  std::copy(key_bytes.begin(), key_bytes.end(), cert.begin() + 12);
  return cert;
}

std::optional<PublicKey> public_key_from_cert(std::span<const std::uint8_t> cert) {
  if (cert.size() != 44 || !std::equal(kRawKeyCertPrefix.begin(), kRawKeyCertPrefix.end(), cert.begin())) {
    return std::nullopt;
  }
  return PublicKey::from_bytes(cert.subspan(12));
}

namespace tls {

std::string server_name(const EndpointId& id) { return server_name(std::span(id.bytes())); }

std::string server_name(std::span<const std::uint8_t, 32> id_bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : id_bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Hex[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kBase32Hex[(acc << (5 - bits)) & 31];
  return out + std::string(kServerNameSuffix);
}

std::optional<EndpointId> parse_server_name(std::string_view name) {
  auto first_dot = name.find('.');
  if (first_dot == std::string_view::npos || name.substr(first_dot) != kServerNameSuffix) return std::nullopt;
  std::string_view label = name.substr(0, first_dot);
  std::array<std::uint8_t, 32> out;
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : label) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'v') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'V') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (n == out.size()) return std::nullopt;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // Unpadded input leaves fewer than 5 bits over, and they must be zero.
  if (n != out.size() || bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return PublicKey::from_bytes(out);
}

std::size_t session_store_servers(std::size_t max_tickets) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t rounded = max_tickets > kMax - 7 ? kMax : max_tickets + 7;
  return rounded / 8;
}

}  // namespace tls
}  // namespace yw::peer

/*
 * Checks and converts 32-byte Ed25519 public keys, and makes, copies and wipes the secret keys
 * behind them. Bytes from outside become a PublicKey through from_bytes, which admits only those
 * is_decodable_point accepts; the certificate and server-name parsers both end there. Secret keys
 * come from a seed, and the functions that make them start libsodium first.
 */
#include "peer/identity.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace yw::peer {
namespace {

// A character's position is its 5-bit value, from '0' for 0 to 'v' for 31; parse_server_name
// undoes this mapping by arithmetic and must stay in step.
constexpr std::string_view kBase32Hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kServerNameSuffix = ".dare.invalid";

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

void ensure_sodium() {
  // The static runs sodium_init once, even with several threads arriving together. A result of 1
  // only means it was already initialised, so just negative values count as failure, and then each
  // call throws.
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium cannot start");
}

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn(BN_ULONG v = 0) {
  Bn b(BN_new());
  BN_set_word(b.get(), v);
  return b;
}

}  // namespace

bool is_decodable_point(std::span<const std::uint8_t, 32> bytes) {
  // y is the little-endian value without the sign bit; x^2 = (y^2 - 1) / (d y^2 + 1) must be a
  // square mod p, and x = 0 cannot carry a set sign bit. d y^2 + 1 is never 0 (d is not a
  // square, -1 is), so the quotient is a square exactly when the product u v is: one
  // exponentiation, no inversion. Every handshake decodes a key, so p, d and (p - 1) / 2 are
  // worked out once.
  struct Constants {
    // p and d start as 1 and 121666 and are worked into their final values below: p becomes 2^255
    // - 19.
    Bn p = bn(1), d = bn(121666), half = bn();
    Constants() {
      std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
      BN_lshift(p.get(), p.get(), 255);
      BN_sub_word(p.get(), 19);
      // d = -121665 / 121666
      BN_mod_inverse(d.get(), d.get(), p.get(), ctx.get());
      BN_mul_word(d.get(), 121665);
      // The product above is not reduced and can exceed p; BN_mod_sub brings the negated value
      // back into 0 to p - 1.
      BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
      BN_copy(half.get(), p.get());
      BN_sub_word(half.get(), 1);
      BN_rshift1(half.get(), half.get());
    }
  };
  static const Constants k;
  std::array<std::uint8_t, 32> be;
  // BN_bin2bn reads big-endian, so the bytes are turned round, which also brings the sign bit to
  // the top of be[0].
  std::reverse_copy(bytes.begin(), bytes.end(), be.begin());
  bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  Bn y(BN_bin2bn(be.data(), 32, nullptr)), t = bn(), u = bn(), v = bn(), one = bn(1);
  // A y of p or more would be a second encoding of a smaller value, so it is refused and each
  // point keeps one form.
  if (BN_cmp(y.get(), k.p.get()) >= 0) return false;
  BN_mod_sqr(t.get(), y.get(), k.p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), k.p.get(), ctx.get());
  BN_mod_mul(v.get(), k.d.get(), t.get(), k.p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), k.p.get(), ctx.get());
  // u is 0 for y = 1 and y = p - 1. This has to come before the exponentiation, which would give 0
  // and refuse both.
  if (BN_is_zero(u.get())) return !sign;  // x = 0
  BN_mod_mul(t.get(), u.get(), v.get(), k.p.get(), ctx.get());
  Bn legendre = bn();
  // Euler's criterion: the power is 1 for a nonzero square and p - 1 for a non-square.
  BN_mod_exp(legendre.get(), t.get(), k.half.get(), k.p.get(), ctx.get());
  return BN_is_one(legendre.get());
}

std::optional<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // The length is checked first because the copy below fills a fixed 32-byte array.
  if (bytes.size() != kLen) return std::nullopt;
  std::array<std::uint8_t, kLen> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  if (!is_decodable_point(b)) return std::nullopt;
  return PublicKey(b);
}

std::string PublicKey::to_string() const { return hex(bytes_); }
std::string PublicKey::fmt_short() const { return hex(std::span(bytes_).first(5)); }

SecretKey SecretKey::generate() {
  // libsodium must be started before its random generator is used. The seed is as secret as the
  // key, so the stack copy is zeroed once the key exists.
  ensure_sodium();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// The same seed gives the same key pair. The public half is stored without the point check, as
// libsodium derives it as a curve point.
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
  // Without this test, assigning a key to itself would wipe the very bytes about to be copied.
  if (this != &other) {
    wipe();
    keypair_ = other.keypair_;
    public_ = other.public_;
  }
  return *this;
}
// An array cannot give up its bytes, so a move is a copy followed by wiping the source. The source
// keeps its public key but can no longer sign for it.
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

// sodium_memzero is used because a plain memset before destruction may be optimised away.
void SecretKey::wipe() { sodium_memzero(keypair_.data(), keypair_.size()); }

std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), keypair_.data());
  return sig;
}

// The 12-byte prefix and the 32-byte key make up the 44 bytes.
std::array<std::uint8_t, 44> raw_public_key_cert(const PublicKey& key) {
  std::array<std::uint8_t, 44> cert;
  std::copy(kRawKeyCertPrefix.begin(), kRawKeyCertPrefix.end(), cert.begin());
  std::copy(key.bytes().begin(), key.bytes().end(), cert.begin() + 12);
  return cert;
}

std::optional<PublicKey> public_key_from_cert(std::span<const std::uint8_t> cert) {
  // The size test comes first, so the prefix comparison cannot run past a short input; trailing
  // bytes are refused too.
  if (cert.size() != 44 || !std::equal(kRawKeyCertPrefix.begin(), kRawKeyCertPrefix.end(), cert.begin())) {
    return std::nullopt;
  }
  return PublicKey::from_bytes(cert.subspan(12));
}

namespace tls {

std::string server_name(const EndpointId& id) { return server_name(std::span(id.bytes())); }

// Packs bits from the top into unpadded base32. The bytes are not checked as a key. Old bits drift
// out at the top of acc, which does no harm since only the low ones are read.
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
  // 256 bits make 51 full characters and leave one bit, which is shifted up by 4: the 52nd
  // character is '0' or 'g'.
  if (bits > 0) out += kBase32Hex[(acc << (5 - bits)) & 31];
  return out + std::string(kServerNameSuffix);
}

// Inverse of server_name. The label may be in either case, but the suffix must match exactly from
// the first dot, so extra labels before or after are refused.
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
      // A 53rd character would bring 265 bits and so a 33rd byte; this stops it before the write
      // goes past the array.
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
  // Rounds up to whole groups of 8: 9 becomes 16 and gives 2. Near the top of the range the sum is
  // capped, as wrapping round would give a tiny result.
  std::size_t rounded = max_tickets > kMax - 7 ? kMax : max_tickets + 7;
  return rounded / 8;
}

}  // namespace tls
}  // namespace yw::peer

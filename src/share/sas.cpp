/*
 * Turns keys, nonces and session ids into digests, a 12-digit number and hex signatures that two
 * computers can compare or check. Digest takes its parts in a fixed byte layout, so both sides
 * must add the same parts in the same order to reach the same result. Hex text is decoded through
 * hex32 and hex64, which refuse a wrong length or digit before a commitment or signature is
 * checked. A Digest serves once: parts are added, then finish ends it.
 */
#include "share/sas.hpp"

#include <sodium.h>

#include <cstring>

#include "core/error.hpp"
#include "p2p/crypto.hpp"

namespace yw::share {

namespace {

crypto_hash_sha256_state* state_of(std::array<unsigned char, 128>& bytes) {
  // Stops the build if libsodium's hash state does not fit into the 128 bytes kept for it.
  static_assert(sizeof(crypto_hash_sha256_state) <= 128);
  return reinterpret_cast<crypto_hash_sha256_state*>(bytes.data());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_exact(std::string_view text) {
  // The copy below reads exactly N bytes, so the text must have exactly two digits for each.
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = decode_hex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

}  // namespace

Digest::Digest() { crypto_hash_sha256_init(state_of(state_)); }
// Unlike a plain memset, sodium_memzero is not optimized away, so the state is wiped when the
// object ends.
Digest::~Digest() { sodium_memzero(state_.data(), state_.size()); }

Digest& Digest::raw(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(state_of(state_), bytes.data(), bytes.size());
  return *this;
}

Digest& Digest::label(std::string_view label) {
  raw(encoding::bytes_of(label));
  // The zero marks where the label ends: label "ab" before "c" hashes differently from label "a"
  // before "bc".
  const std::uint8_t zero = 0;
  return raw(std::span(&zero, 1));
}

Digest& Digest::u32(std::uint32_t v) {
  // Highest byte first on every machine: 258 is hashed as 00 00 01 02.
  const std::array<std::uint8_t, 4> b = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return raw(b);
}

Digest& Digest::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

Digest& Digest::field(std::span<const std::uint8_t> bytes) {
  // The cast below would cut a larger size short, and the hashed length would no longer match the
  // bytes.
  check(bytes.size() <= 0xFFFF'FFFFu, "a sharing field fits a 32-bit length");
  // With the length in front, the fields "ab", "c" and "a", "bc" hash differently although their
  // joined bytes are the same.
  u32(static_cast<std::uint32_t>(bytes.size()));
  return raw(bytes);
}

Bytes32 Digest::finish() {
  Bytes32 out{};
  // This closes the hash state, so nothing may be added afterwards and finish may not be called
  // again.
  crypto_hash_sha256_final(state_of(state_), out.data());
  return out;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) { return encoding::hex_encode(bytes); }

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // An empty text has even length and decodes to an empty vector, not to nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<Bytes32> hex32(std::string_view text) { return hex_exact<32>(text); }
std::optional<Bytes64> hex64(std::string_view text) { return hex_exact<64>(text); }

std::string commitment(std::span<const std::uint8_t, 32> nonce) { return encode_hex(p2p::sha256(nonce)); }

bool opens_commitment(std::string_view commit, std::span<const std::uint8_t, 32> nonce) {
  auto decoded = hex32(commit);
  if (!decoded) return false;
  // Encoding the decoded bytes again gives both texts the same letter case and length, so a
  // commitment in upper case still matches and the comparison stays within both strings.
  const std::string given = encode_hex(*decoded);
  const std::string expected = commitment(nonce);
  // Takes the same time wherever the texts differ, unlike an ordinary string comparison.
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string sas_number(const SasInputs& in) {
  Digest d;
  d.label(kSasLabel).field(in.session_id);
  // The order goes by role, not by which computer is calculating; with host and guest swapped the
  // two sides would get different numbers.
  for (const Bytes32* v : {&in.host_key, &in.guest_key, &in.host_session_key, &in.guest_session_key, &in.host_nonce,
                           &in.guest_nonce}) {
    d.field(*v);
  }
  const Bytes32 h = d.finish();
  std::uint64_t n = 0;
  // Reads the first eight hash bytes as one number, highest byte first, so the result does not
  // depend on the machine.
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | h[i];
  std::string digits = std::to_string(n % 1'000'000'000'000ULL);
  // The remainder has at most 12 digits, so the subtraction cannot go below zero; 4217 becomes
  // 000000004217.
  return std::string(12 - digits.size(), '0') + digits;
}

std::string group_digits(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A space goes before every fourth digit except the first: "123456789012" becomes "1234 5678
    // 9012".
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(digits[i]);
  }
  return out;
}

Bytes32 resume_digest(std::string_view session_id, std::uint64_t at, std::uint8_t side_byte) {
  Digest d;
  d.label(kResumeLabel).field(session_id).u64(at);
  // The side byte has a fixed size and needs no length. It gives each side its own digest for the
  // same session and the same at.
  return d.raw(std::span(&side_byte, 1)).finish();
}

namespace {
std::vector<std::uint8_t> certificate_message(std::span<const std::uint8_t, 32> session_key) {
  // The label and its zero byte keep a signature over a session key from standing for one over
  // another kind of message. Signing and verifying both build the message here, so the layout must
  // change for both at once.
  std::vector<std::uint8_t> m(kSessionKeyLabel.begin(), kSessionKeyLabel.end());
  m.push_back(0);
  m.insert(m.end(), session_key.begin(), session_key.end());
  return m;
}
}  // namespace

std::string sign_session_key(const peer::SecretKey& computer, std::span<const std::uint8_t, 32> session_key) {
  return encode_hex(computer.sign(certificate_message(session_key)));
}

bool verify_session_key(std::span<const std::uint8_t, 32> computer_key, std::span<const std::uint8_t, 32> session_key,
                        std::string_view certificate) {
  return verify_signature(computer_key, certificate_message(session_key), certificate);
}

bool verify_signature(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                      std::string_view signature) {
  // A signature that is not exactly 128 hex digits is refused before the Ed25519 check runs.
  auto sig = hex64(signature);
  if (!sig) return false;
  return p2p::verify_ed25519(public_key, message, *sig);
}

}  // namespace yw::share

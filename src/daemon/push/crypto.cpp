/*
 * Seals push payloads with ChaCha20-Poly1305, derives the collapse and key ids that go with them,
 * and builds and signs the byte strings for push requests. Version 1 sealing uses the content key
 * directly; version 2 first derives a key per purpose and binds the clear fields to the
 * ciphertext. Both end in the same seal. Labels, field order and integer widths are part of what
 * the other side must reproduce, so changing one breaks opening or verification.
 */
#include "daemon/push/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/random.hpp"
#include "p2p/crypto.hpp"

namespace yw::daemon::push {

namespace {

constexpr std::string_view kV2Label = "yarrowells-push-v2";
constexpr std::string_view kSealLabel = "yarrowells-push-v2/seal";
constexpr std::string_view kCollapseLabel = "yarrowells-push-v2/collapse";

std::span<const std::uint8_t> bytes(std::string_view text) { return encoding::bytes_of(text); }

// One allocation of the whole size, filled in place: growing a vector piece by piece trips
// g++ 12's overflow check at -O3.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  Bytes out(size);
  std::uint8_t* at = out.data();
  for (auto part : parts) at = std::ranges::copy(part, at).out;
  return out;
}

// Most significant byte first, whatever the host's order: 258 becomes six zero bytes, then 1 and
// 2.
std::array<std::uint8_t, 8> be64(std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return out;
}

// HKDF-SHA256 with an empty salt, the content key as input and the label as info.
Key32 derive(const Key32& content_key, std::string_view label) {
  // Different labels give unrelated keys from one content key, so the sealing key and the collapse
  // key cannot stand in for each other. The context must be initialised before its parameters are
  // set, and the && chain stops at the first failure.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  Key32 out{};
  std::size_t length = out.size();
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), content_key.data(), static_cast<int>(content_key.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(label.data()),
                                              static_cast<int>(label.size())) == 1 &&
                  EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1 && length == out.size();
  check(ok, "key derivation cannot fail for valid sizes");
  return out;
}

}  // namespace

// The result is nonce, ciphertext, then a 16-byte tag, so 5 bytes of plaintext give 12 + 5 + 16 =
// 33. A nonce must not be used twice with the same key: that would expose how the two plaintexts
// differ and allow forged tags.
Bytes seal(const Key32& key, const Nonce12& nonce, std::span<const std::uint8_t> aad, std::string_view plaintext) {
  Bytes out(nonce.size() + plaintext.size() + 16);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0, ignored = 0;
  // The order is OpenSSL's: choose the cipher, set the nonce length, and only then give key and
  // nonce. Associated data goes in with a null output, before the plaintext. Empty inputs skip
  // their update, leaving written at 0, and the tag can be read only after the final step.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &ignored, aad.data(), static_cast<int>(aad.size())) == 1) &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), out.data() + nonce.size(), &written, bytes(plaintext).data(),
                         static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + nonce.size() + written, &ignored) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + nonce.size() + plaintext.size()) == 1;
  check(ok, "sealing cannot fail for valid sizes");
  return out;
}

Bytes seal_v1(const Key32& content_key, std::string_view plaintext) {
  Nonce12 nonce;
  random_bytes(nonce);
  return seal(content_key, nonce, bytes(kV1Aad), plaintext);
}

Key32 v2_seal_key(const Key32& content_key) { return derive(content_key, kSealLabel); }

// Each text is preceded by its length, so "ab" with "c" cannot yield the same bytes as "a" with
// "bc". The counter needs none, being 8 bytes always. The be64 temporaries live until concat has
// copied them.
Bytes v2_aad(const SealV2& clear) {
  return concat({bytes(kV2Label), be64(clear.kind.size()), bytes(clear.kind), be64(clear.computer_id.size()),
                 bytes(clear.computer_id), be64(clear.counter)});
}

// With the nonce given, the output is the same for the same input. Changing kind, computer_id or
// counter in transit makes opening fail, since the tag covers them.
Bytes seal_v2(const Key32& content_key, const SealV2& clear, const Nonce12& nonce, std::string_view plaintext) {
  return seal(v2_seal_key(content_key), nonce, v2_aad(clear), plaintext);
}

Bytes seal_v2(const Key32& content_key, const SealV2& clear, std::string_view plaintext) {
  Nonce12 nonce;
  random_bytes(nonce);
  return seal_v2(content_key, clear, nonce, plaintext);
}

// The 32-byte MAC encodes to more than 22 characters; the first 22 carry 6 bits each, 132 in all.
// The same key and input give the same id, which is what lets notifications replace one another.
std::string collapse_id(const Key32& key, std::string_view input) {
  std::array<std::uint8_t, 32> mac{};
  unsigned length = 0;
  const bool ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(input).data(), input.size(),
                       mac.data(), &length) != nullptr &&
                  length == mac.size();
  check(ok, "HMAC cannot fail for valid sizes");
  return encoding::base64url_encode(mac).substr(0, 22);
}

std::string collapse_id_v2(const Key32& content_key, std::string_view input) {
  return collapse_id(derive(content_key, kCollapseLabel), input);
}

// Inputs of up to 64 bytes go out as they are unless collapse_hmac is set; at 65 the keyed id
// takes over, whose 22 characters fit the 64 bytes APNs allows.
std::string collapse_id_v1(const Key32& content_key, std::string_view input, bool collapse_hmac) {
  if (input.size() > 64 || collapse_hmac) return collapse_id(content_key, input);
  return std::string(input);
}

// The first 8 bytes of the key's SHA-256, as 16 hex characters: enough to tell keys apart without
// showing the key.
std::string key_id(const Key32& content_key) {
  const auto digest = p2p::sha256(content_key);
  return encoding::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

// The token is lowercased before hashing, so "AB12" and "ab12" sign alike. Topic is the one field
// of varying length, closed by a newline; all around it have fixed sizes, with the time as 8
// big-endian bytes.
Bytes register_message(const Key32& sender_public_key, std::string_view apns_token, protocol::PushEnv env,
                       std::string_view topic, std::uint64_t ts) {
  std::string lowered(apns_token);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::uint8_t env_byte = env == protocol::PushEnv::kProduction ? 1 : 0;
  const std::uint8_t newline = '\n';
  return concat({bytes("yarrowells-push-register-v1\n"), sender_public_key, p2p::sha256(bytes(lowered)),
                 std::span(&env_byte, 1), bytes(topic), std::span(&newline, 1), be64(ts)});
}

// Here the time is decimal text, unlike in register_message. The body enters as the hex of its
// hash, so an empty body still fills the last line.
std::string request_signing_text(std::string_view method, std::string_view path, std::uint64_t ts,
                                 std::string_view nonce, std::string_view body) {
  return fmt::format("yarrowells-push-req-v1\n{}\n{}\n{}\n{}\n{}", method, path, ts, nonce,
                     encoding::hex_encode(p2p::sha256(bytes(body))));
}

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so destruction also works when no key was
// made.
struct SigningKey::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(const Key32& seed) : key_(std::make_unique<Pkey>()) {
  key_->key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  std::size_t length = public_.size();
  check(key_->key && EVP_PKEY_get_raw_public_key(key_->key, public_.data(), &length) == 1 && length == public_.size(),
        "an Ed25519 key from 32 bytes");
}

// Defaulted here, where Pkey is complete, because the unique_ptr's deleter needs the full type.
SigningKey::~SigningKey() = default;

// Ed25519 does its own hashing, so the digest argument is null and the whole message goes through
// one call; OpenSSL offers no piecewise update for it.
std::array<std::uint8_t, 64> SigningKey::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> signature{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = signature.size();
  const bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->key) == 1 &&
                  EVP_DigestSign(ctx.get(), signature.data(), &length, bytes(message).data(), message.size()) == 1 &&
                  length == signature.size();
  check(ok, "Ed25519 signing cannot fail");
  return signature;
}

}  // namespace yw::daemon::push

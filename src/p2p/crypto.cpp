/*
 * Checks signatures and hashes bytes by turning raw fixed-size input into OpenSSL and libsodium
 * calls, and reduces each answer to a bool or a throw. Ed25519 goes straight to libsodium once it
 * has started. P-256 first builds a checked OpenSSL key from the point, then re-encodes the
 * signature as DER, then verifies. A key or signature that cannot be used gives false, while a
 * failed hash or library start throws.
 */
#include "p2p/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>

namespace yw::p2p {

namespace {

// The free function is a template argument, so the deleter holds no state and an owning pointer
// stays the size of a raw one.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;

void ensure_sodium() {
  // The static runs the start once, even with several threads arriving together. sodium_init gives
  // 1 when the library is already up, so only a negative result is a failure.
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium cannot start");
}

// The key as OpenSSL holds it, once it is known to lie on the curve.
Pkey p256_key(std::span<const std::uint8_t, 65> point) {
  if (point[0] != 0x04) return nullptr;
  ParamBld build(OSSL_PARAM_BLD_new());
  if (!build) return nullptr;
  // The builder keeps pointers, not copies, until to_param runs, so `group` and `point` must both
  // live past that call. The length 0 makes OpenSSL measure the string itself.
  char group[] = "prime256v1";
  if (!OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) return nullptr;
  PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  Pkey key(raw);
  // fromdata decodes the point; the public check also proves it is on the curve and not
  // the point at infinity.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool verify_p256(std::span<const std::uint8_t, 65> public_key, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t, 64> signature) {
  Pkey key = p256_key(public_key);
  if (!key) return false;
  Sig sig(ECDSA_SIG_new());
  if (!sig) return false;
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // On success the signature object owns r and s, so they are freed by hand only on this failure
  // path. BN_free accepts null, which covers one of the two having failed.
  if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // A null `der` makes OpenSSL allocate the buffer, which must then go back through OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_length <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // Only 1 means a match; 0 is a mismatch and a negative value an error, and both become false.
  return EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_length), message.data(), message.size()) == 1;
}

}  // namespace yw::p2p

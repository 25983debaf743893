// p256_test_key.hpp: a phone's approval key for tests: a fresh P-256 key that signs as a
// phone does (SHA-256, r then s in 32 bytes each) and gives its public key in base64.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "core/encoding.hpp"

namespace yw::p2p::testing {

class P256TestKey final {
 public:
  P256TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("P-256 key generation failed");
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point_.data(), point_.size(),
                                        &length) != 1 ||
        length != 65 || point_[0] != 4)
      throw std::runtime_error("P-256 public key is not an uncompressed point");
  }

  const std::array<std::uint8_t, 65>& point() const { return point_; }
  std::string public_base64() const { return encoding::base64_encode(point_); }

  // The signature in its ASN.1 form, as OpenSSL makes it (70 to 72 bytes as a rule).
  std::string sign_der(std::span<const std::uint8_t> message) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &length, message.data(), message.size()) != 1)
      throw std::runtime_error("P-256 signing failed");
    std::string der(length, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &length, message.data(),
                       message.size()) != 1)
      throw std::runtime_error("P-256 signing failed");
    der.resize(length);
    return der;
  }

  // r then s, 32 bytes each, as a phone sends it.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const {
    const std::string der = sign_der(message);
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())),
                                                        ECDSA_SIG_free);
    if (!sig) throw std::runtime_error("P-256 signature does not decode");
    std::array<std::uint8_t, 64> raw{};
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);
    return raw;
  }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
  std::array<std::uint8_t, 65> point_{};
};

}  // namespace yw::p2p::testing

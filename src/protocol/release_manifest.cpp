#include "protocol/release_manifest.hpp"

#include <sodium.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "json/value.hpp"

namespace yw::protocol {

const std::optional<Asset>& Manifest::this_platform() const {
#if defined(__aarch64__)
  return linux_aarch64;
#else
  return linux_x86_64;
#endif
}

}  // namespace yw::protocol

namespace yw::protocol::update {

namespace {

// The strict base64 of `text` with exactly `size` bytes; the failure names `item`.
std::expected<encoding::Bytes, std::string> decode(std::string_view text, std::string_view item, std::size_t size) {
  auto decoded = encoding::base64_decode(text::trim(text));
  if (!decoded) return std::unexpected("invalid base64 in " + std::string(item));
  if (decoded->size() != size) return std::unexpected(std::string(item) + " must be " + std::to_string(size) + " bytes");
  return std::move(*decoded);
}

}  // namespace

std::expected<void, std::string> verify_signature(std::string_view message, std::string_view signature,
                                                  std::string_view key) {
  auto public_key = decode(key, "release public key", crypto_sign_PUBLICKEYBYTES);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  auto sig = decode(signature, "signature", crypto_sign_BYTES);
  if (!sig) return std::unexpected(std::move(sig.error()));
  if (sodium_init() < 0) return std::unexpected(std::string("signature does not verify"));
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  public_key->data()) != 0)
    return std::unexpected(std::string("signature does not verify"));
  return {};
}

std::expected<std::string, std::string> canonical_body(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error().full());
  auto* object = value->if_object();
  if (!object) return std::unexpected(std::string("expected a manifest object"));
  object->erase("signatures");
  // The value tree holds each object's keys once, in byte order, and the writer leaves every
  // character but the escapes as its UTF-8 bytes: its compact text is the canonical form.
  return json::to_text(*value);
}

std::expected<Manifest, std::string> verify_manifest(std::string_view body, std::string_view detached_signature,
                                                     std::string_view key) {
  std::string message(kDetachedLabel);
  message += body;
  if (auto detached = verify_signature(message, detached_signature, key); !detached)
    return std::unexpected(std::move(detached.error()));
  // The record reader passes over unknown members at any depth; the whole body is held to
  // the nesting limit too, with or without embedded signatures.
  auto whole = json::parse(body);
  if (!whole) return std::unexpected("bad manifest: " + whole.error().full());
  auto manifest = json::from_text<Manifest>(body);
  if (!manifest) return std::unexpected("bad manifest: " + manifest.error().full());
  if (!manifest->signatures) return std::move(*manifest);
  auto canonical = canonical_body(body);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  const ReleaseSignature* chosen = nullptr;
  for (const auto& entry : *manifest->signatures) {
    if (entry.key_id == key) {
      chosen = &entry;
      break;
    }
  }
  if (!chosen) return std::unexpected(std::string("missing release signature"));
  if (auto embedded = verify_signature(std::string(kEmbeddedLabel) + *canonical, chosen->sig, key); !embedded)
    return std::unexpected(std::move(embedded.error()));
  return std::move(*manifest);
}

}  // namespace yw::protocol::update

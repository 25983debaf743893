// release_manifest.hpp: the signed release manifest of the update server, and its two
// signature checks with one Ed25519 key: the detached signature over the body's exact bytes,
// and, when the manifest lists signatures, one over its canonical form without that list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

struct Asset {
  std::string url;
  std::string sha256;  // hex
  std::uint64_t size = 0;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct ReleaseSignature {
  std::string key_id;  // the signing key's base64 text
  std::string sig;     // base64 of 64 bytes
  friend bool operator==(const ReleaseSignature&, const ReleaseSignature&) = default;
};

struct Manifest {
  std::string version;
  std::string released_at;
  std::optional<std::int64_t> expires{};  // Unix ms from which it is stale
  std::optional<std::vector<ReleaseSignature>> signatures{};
  std::string notes{};
  std::string notes_en{};
  std::optional<Asset> mac{};
  std::optional<Asset> windows{};
  std::optional<Asset> windows_x86{};
  // The installers this build can run: one per Linux machine type.
  std::optional<Asset> linux_x86_64{};
  std::optional<Asset> linux_aarch64{};
  friend bool operator==(const Manifest&, const Manifest&) = default;

  // The asset of the machine this program was built for; none when the manifest has none.
  const std::optional<Asset>& this_platform() const;
};

}  // namespace yw::protocol

namespace yw::protocol::update {

inline constexpr std::string_view kDetachedLabel = "yarrowells-update-v1\n";
inline constexpr std::string_view kEmbeddedLabel = "yarrowells-update-body-v2\n";

// One Ed25519 signature (base64 text) over `message` by the key (base64 text, trimmed).
std::expected<void, std::string> verify_signature(std::string_view message, std::string_view signature,
                                                  std::string_view key);
// Both schemes over the body as received; the read manifest when they pass.
std::expected<Manifest, std::string> verify_manifest(std::string_view body, std::string_view detached_signature,
                                                     std::string_view key);
// The bytes the embedded scheme signs: the object without its top-level "signatures", keys
// sorted at every depth, no white space.
std::expected<std::string, std::string> canonical_body(std::string_view body);

}  // namespace yw::protocol::update

namespace yw::json {

template <> struct Describe<protocol::Asset> {
  using T = protocol::Asset;
  static constexpr std::string_view name = "Asset";
  static constexpr auto fields = std::tuple{field("url", &T::url), field("sha256", &T::sha256), field("size", &T::size)};
};

template <> struct Describe<protocol::ReleaseSignature> {
  using T = protocol::ReleaseSignature;
  static constexpr std::string_view name = "ReleaseSignature";
  static constexpr auto fields = std::tuple{field("key_id", &T::key_id), field("sig", &T::sig)};
};

template <> struct Describe<protocol::Manifest> {
  using T = protocol::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("released_at", &T::released_at),
      field("expires", &T::expires, Default{}),
      field("signatures", &T::signatures, Default{}),
      field("notes", &T::notes, Default{}),
      field("notes_en", &T::notes_en, Default{}),
      field("mac", &T::mac, Default{}),
      field("windows", &T::windows, Default{}),
      field("windows_x86", &T::windows_x86, Default{}),
      field("linux_x86_64", &T::linux_x86_64, Default{}),
      field("linux_aarch64", &T::linux_aarch64, Default{}),
  };
};

}  // namespace yw::json

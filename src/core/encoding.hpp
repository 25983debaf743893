// encoding.hpp: the binary-to-text encodings of RFC 4648 and hex. Decoders are strict: a text
// that the matching encoder would not produce (wrong length, foreign characters, padding out
// of place, non-zero unused bits) is refused, so every value has exactly one text form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace yw::encoding {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Standard base64 ("+" and "/") with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
inline std::string base64_encode(std::string_view data) { return base64_encode(bytes_of(data)); }
Result<Bytes> base64_decode(std::string_view text);

// URL-safe base64 ("-" and "_") without padding: tokens handed to browsers.
std::string base64url_encode(std::span<const std::uint8_t> data);
inline std::string base64url_encode(std::string_view data) { return base64url_encode(bytes_of(data)); }
Result<Bytes> base64url_decode(std::string_view text);

// Base32 of the standard alphabet, upper case, without padding: pairing links and invites.
// The decoder also accepts lower-case letters.
std::string base32_encode(std::span<const std::uint8_t> data);
inline std::string base32_encode(std::string_view data) { return base32_encode(bytes_of(data)); }
Result<Bytes> base32_decode(std::string_view text);

// Base32 of the extended hex alphabet, lower case, without padding: names that must sort
// like their bytes. The decoder also accepts upper-case letters.
std::string base32hex_encode(std::span<const std::uint8_t> data);
inline std::string base32hex_encode(std::string_view data) { return base32hex_encode(bytes_of(data)); }
Result<Bytes> base32hex_decode(std::string_view text);

// Lower-case hex; the decoder accepts either case.
std::string hex_encode(std::span<const std::uint8_t> data);
inline std::string hex_encode(std::string_view data) { return hex_encode(bytes_of(data)); }
Result<Bytes> hex_decode(std::string_view text);

}  // namespace yw::encoding

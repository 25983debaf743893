// b64.hpp: fixed-length keys, nonces and signatures sent as standard base64 with padding.
// Each error names the field the text came from, so a client learns which value was wrong.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace yw::protocol {

// A key that could not be taken in.
struct KeyError {
  enum class Reason { kInvalidBase64, kWrongLength };
  Reason reason;
  std::string field;        // "phone_key", "approval nonce", ...
  std::size_t length = 0;   // the length required, for kWrongLength

  // "invalid base64 in phone_key" or "phone_key must be 32 bytes".
  std::string message() const;
};

namespace b64 {

// Unicode white space around the text is dropped; the rest must be exactly what the standard
// encoder gives for the required number of bytes.
std::expected<std::array<std::uint8_t, 32>, KeyError> decode_array32(std::string_view field, std::string_view text);
std::expected<std::array<std::uint8_t, 64>, KeyError> decode_array64(std::string_view field, std::string_view text);
std::expected<std::array<std::uint8_t, 65>, KeyError> decode_array65(std::string_view field, std::string_view text);

}  // namespace b64
}  // namespace yw::protocol

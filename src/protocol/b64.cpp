/*
 * Decodes base64 text to byte arrays of a fixed size; the three public functions share one
 * template that gives up at the first failed check and returns an error naming the caller's field.
 */
#include "protocol/b64.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace yw::protocol {

std::string KeyError::message() const {
  // `length` is set for this reason too but is not part of the message.
  if (reason == Reason::kInvalidBase64) return "invalid base64 in " + field;
  return field + " must be " + std::to_string(length) + " bytes";
}

namespace b64 {

namespace {

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, KeyError> decode_array(std::string_view field, std::string_view text) {
  auto bytes = encoding::base64_decode(text::trim(text));
  if (!bytes) return std::unexpected(KeyError{KeyError::Reason::kInvalidBase64, std::string(field), N});
  // The size must match before the copy: more bytes would run past `out`, fewer would leave its
  // tail uninitialised.
  if (bytes->size() != N) return std::unexpected(KeyError{KeyError::Reason::kWrongLength, std::string(field), N});
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::expected<std::array<std::uint8_t, 32>, KeyError> decode_array32(std::string_view field, std::string_view text) {
  return decode_array<32>(field, text);
}
std::expected<std::array<std::uint8_t, 64>, KeyError> decode_array64(std::string_view field, std::string_view text) {
  return decode_array<64>(field, text);
}
std::expected<std::array<std::uint8_t, 65>, KeyError> decode_array65(std::string_view field, std::string_view text) {
  return decode_array<65>(field, text);
}

}  // namespace b64
}  // namespace yw::protocol

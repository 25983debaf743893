#include "core/encoding.hpp"

#include <array>
#include <string>

namespace yw::encoding {
namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase32Hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kHex = "0123456789abcdef";

// One alphabet of 2^bits characters, with its reverse table (-1 for foreign bytes).
struct Radix {
  std::string_view name;
  std::string_view alphabet;
  unsigned bits;
  bool fold_case;  // the decoder also takes letters of the other case
  std::array<int, 256> values{};

  constexpr Radix(std::string_view n, std::string_view a, unsigned b, bool fold)
      : name(n), alphabet(a), bits(b), fold_case(fold) {
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      const auto c = static_cast<unsigned char>(alphabet[i]);
      values[c] = static_cast<int>(i);
      if (fold_case && c >= 'A' && c <= 'Z') values[c - 'A' + 'a'] = static_cast<int>(i);
      if (fold_case && c >= 'a' && c <= 'z') values[c - 'a' + 'A'] = static_cast<int>(i);
    }
  }
};

constexpr Radix kBase64Radix("base64", kBase64, 6, false);
constexpr Radix kBase64UrlRadix("base64url", kBase64Url, 6, false);
constexpr Radix kBase32Radix("base32", kBase32, 5, true);
constexpr Radix kBase32HexRadix("base32hex", kBase32Hex, 5, true);
constexpr Radix kHexRadix("hex", kHex, 4, true);

// The bits of `data`, most significant first, `radix.bits` per character; a last group of
// fewer bits is filled with zeros on the right.
std::string encode(const Radix& radix, std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 8 + radix.bits - 1) / radix.bits);
  const unsigned mask = (1u << radix.bits) - 1;
  unsigned acc = 0, held = 0;
  for (std::uint8_t byte : data) {
    acc = (acc << 8) | byte;
    held += 8;
    while (held >= radix.bits) {
      held -= radix.bits;
      out += radix.alphabet[(acc >> held) & mask];
    }
    acc &= (1u << held) - 1;
  }
  if (held > 0) out += radix.alphabet[(acc << (radix.bits - held)) & mask];
  return out;
}

Result<Bytes> decode(const Radix& radix, std::string_view text) {
  const std::string prefix = "invalid " + std::string(radix.name) + ": ";
  // A whole number of bytes leaves fewer unused bits than one character carries.
  if ((text.size() * radix.bits) % 8 >= radix.bits)
    return fail(prefix + "a length of " + std::to_string(text.size()) +
                " characters cannot hold whole bytes");
  Bytes out;
  out.reserve(text.size() * radix.bits / 8);
  unsigned acc = 0, held = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = radix.values[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(prefix + "unexpected character at offset " + std::to_string(i));
    acc = (acc << radix.bits) | static_cast<unsigned>(v);
    held += radix.bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> held));
      acc &= (1u << held) - 1;
    }
  }
  if (acc != 0) return fail(prefix + "non-zero bits after the data");
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out = encode(kBase64Radix, data);
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail("invalid base64: a length of " + std::to_string(text.size()) +
                " characters is not a multiple of 4");
  std::size_t body = text.size();
  while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  // Padding fills the last group only, and only as far as the encoder fills it.
  if (text.size() - body > 0 && (body % 4) + (text.size() - body) != 4)
    return fail("invalid base64: padding out of place");
  if (text.substr(0, body).find('=') != std::string_view::npos)
    return fail("invalid base64: padding out of place");
  return decode(kBase64Radix, text.substr(0, body));
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
  return encode(kBase64UrlRadix, data);
}
Result<Bytes> base64url_decode(std::string_view text) { return decode(kBase64UrlRadix, text); }

std::string base32_encode(std::span<const std::uint8_t> data) { return encode(kBase32Radix, data); }
Result<Bytes> base32_decode(std::string_view text) { return decode(kBase32Radix, text); }

std::string base32hex_encode(std::span<const std::uint8_t> data) {
  return encode(kBase32HexRadix, data);
}
Result<Bytes> base32hex_decode(std::string_view text) { return decode(kBase32HexRadix, text); }

std::string hex_encode(std::span<const std::uint8_t> data) { return encode(kHexRadix, data); }
Result<Bytes> hex_decode(std::string_view text) { return decode(kHexRadix, text); }

}  // namespace yw::encoding

/*
 * Converts between UTF-8 bytes and code points, one character per call; next() moves the caller's
 * offset, so repeated calls walk a text.
 */
#include "daemon/internal/utf8.hpp"

#include <string>

namespace yw::daemon::utf8 {

namespace {

// Reads the length off the lead byte's high bits; 0 marks a byte that cannot lead, such as a
// continuation byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 0;
}

}  // namespace

char32_t next(std::string_view text, std::size_t& at) {
  // `at` must be below text.size().
  unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t len = sequence_length(lead);
  // A sequence cut off by the end of the text also counts as broken.
  if (len == 0 || at + len > text.size()) {
    ++at;
    return U'\uFFFD';
  }
  char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  at += len;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace yw::daemon::utf8

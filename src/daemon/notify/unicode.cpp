/*
 * Moves text between UTF-8 bytes, single code points and ICU's own strings. The character tests
 * take one code point, so a caller decodes first, while the case mappings take and return UTF-8
 * and go through ICU's UTF-16 string inside.
 */
#include "daemon/notify/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "daemon/internal/utf8.hpp"

namespace yw::daemon::notify::unicode {

std::u32string decode(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out += utf8::next(text, at);
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) utf8::append(out, c);
  return out;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_numeral(char32_t c) {
  // Wider than the decimal digits: "½" and "Ⅷ" have a numeric type too.
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_letter_or_digit(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeral(c);
}

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string upper_turkish(std::string_view text) { return to_utf8(from_utf8(text).toUpper(icu::Locale("tr"))); }

// The root locale keeps the result independent of the computer's language.
std::string lower(std::string_view text) { return to_utf8(from_utf8(text).toLower(icu::Locale::getRoot())); }

}  // namespace yw::daemon::notify::unicode

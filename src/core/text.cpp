#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace yw::text {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the scalar value that ends at `end`, setting `start` to where it begins; invalid
// bytes give nothing.
std::optional<char32_t> decode_before(std::string_view text, std::size_t end, std::size_t& start) {
  std::size_t begin = end - 1;
  while (begin > 0 && end - begin < 4 && is_continuation(static_cast<unsigned char>(text[begin])))
    --begin;
  std::size_t pos = begin;
  auto cp = decode_next(text, pos);
  if (!cp || pos != end) return std::nullopt;
  start = begin;
  return cp;
}

}  // namespace

std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > text.size()) {
    ++pos;
    return std::nullopt;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[pos + k]);
    if (!is_continuation(cc)) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!decode_next(text, pos)) return false;
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (decode_next(text, pos)) out.append(text.substr(start, pos - start));
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size(); ++pos) {
    if (is_continuation(static_cast<unsigned char>(text[pos]))) continue;
    if (seen == count) break;
    ++seen;
  }
  return text.substr(0, pos);
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && is_continuation(static_cast<unsigned char>(text[index]))) --index;
  return index;
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto cp = decode_next(text, next);
    if (!cp || !is_whitespace(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end;
    auto cp = decode_before(text, end, start);
    if (!cp || !is_whitespace(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string remove_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto cp = decode_next(text, pos);
    if (!cp || !is_control(*cp)) out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace yw::text

namespace yw::timeline {

std::string truncate_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t budget = std::max(limit, kTruncatedMarker.size()) - kTruncatedMarker.size();
  const std::size_t cut = text::floor_char_boundary(text, budget);
  std::string out;
  out.reserve(cut + kTruncatedMarker.size());
  out.append(text.substr(0, cut));
  out.append(kTruncatedMarker);
  return out;
}

}  // namespace yw::timeline

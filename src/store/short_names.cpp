/*
 * Builds labels of at most 24 characters from whole words and makes them differ from the names
 * already taken. Each attempt in unique_short_name cuts the base again with fit_words, giving up
 * words to make room for the suffix or number. Lengths count Unicode scalars, not bytes, so
 * fit_words first repairs its input and then walks it with next_scalar.
 */
#include "store/short_names.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"

namespace yw::notify::names {
namespace {

// One scalar of valid UTF-8 starting at `pos`; advances `pos` past it.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  // The lead byte alone settles the length, which holds only for valid text. C2 B7 gives (0x02 <<
  // 6) | 0x37 = U+00B7.
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += length;
  return c;
}

bool is_taken(std::string_view name, std::span<const std::string> taken) {
  return std::find(taken.begin(), taken.end(), name) != taken.end();
}

}  // namespace

std::string fit_words(std::string_view text, std::size_t budget) {
  const std::string valid = text::to_valid_utf8(text);
  std::string out;
  std::size_t used = 0;  // characters in `out`
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t start = pos;
    if (text::is_whitespace(next_scalar(valid, pos))) continue;
    std::size_t end = pos;
    std::size_t length = 1;
    while (end < valid.size()) {
      std::size_t after = end;
      if (text::is_whitespace(next_scalar(valid, after))) break;
      end = after;
      ++length;
    }
    pos = end;
    // The joining space counts: "def" after "abc" needs 3 + 1 + 3 = 7. A word that does not fit
    // ends the loop, so no later, shorter word can slip in.
    std::size_t needed = out.empty() ? length : used + 1 + length;
    if (needed > budget) break;
    if (!out.empty()) out += ' ';
    out.append(valid, start, end - start);
    used = needed;
  }
  return out;
}

std::string unique_short_name(std::string_view base_text, std::string_view second,
                              std::span<const std::string> taken) {
  constexpr std::size_t kBudget = 24;
  std::string base = fit_words(base_text, kBudget);
  if (!is_taken(base, taken)) return base;

  // " · " is three characters; the second text keeps at most 12, so the budget stays positive.
  std::string suffix = " \xC2\xB7 " + fit_words(second, 12);
  // " · web" takes 6 characters and leaves 18, so "Add dark mode to the" (20) becomes "Add dark
  // mode to" (16). A candidate with a leading space kept no base word.
  std::string candidate = fit_words(base, kBudget - text::count_scalars(suffix)) + suffix;
  if (!is_taken(candidate, taken) && !candidate.starts_with(' ')) return candidate;

  // Ends: each number gives a distinct candidate and only finitely many are taken.
  for (std::size_t n = 2;; ++n) {
    std::string number = " " + std::to_string(n);
    // The guard keeps the unsigned subtraction from wrapping.
    std::size_t room = number.size() < kBudget ? kBudget - number.size() : 0;
    candidate = fit_words(base, room) + number;
    if (!is_taken(candidate, taken)) return candidate;
  }
}

}  // namespace yw::notify::names

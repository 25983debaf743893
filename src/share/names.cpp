/*
 * Turns key and name text from other computers into forms that can be stored, compared and shown.
 * peer_key lets a key through only in one fixed form, while clean_text filters and cuts names and
 * name_key builds on it to give the form two names are compared in. peer_from_row works the
 * fingerprint out from the row's key on each call. The functions keep no state of their own.
 */
#include "share/names.hpp"

#include "agent/lower_case.hpp"
#include "core/text.hpp"

namespace yw::share {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What a name may not carry: it could hide or reorder what the owner reads.
bool dropped_from_names(char32_t c) {
  // Tab and line feed lie below 0x20, so they go too and leave no space behind: "a\tb" becomes
  // "ab".
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  // Walk back over whole characters while they are white space.
  while (end > 0) {
    // end - 1 may fall inside a character of several bytes, so the walk goes back to its first
    // byte before decoding; U+3000 is removed as one piece of three bytes.
    std::size_t start = text::floor_char_boundary(text, end - 1);
    std::size_t pos = start;
    auto c = text::decode_next(text, pos);
    if (!c || !text::is_whitespace(*c)) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace

Result<std::string> peer_key(std::string_view text) {
  if (text.size() != 64) return fail("not a computer key");
  for (char c : text) {
    if (!is_hex_digit(c)) return fail("not a computer key");
  }
  return text::ascii_lowercase(text);
}

std::string fingerprint(std::string_view key) {
  std::string upper(key);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::size_t n = text::count_scalars(upper);
  // From 12 characters on, the first eight and the last four cannot overlap; at exactly 12 the
  // ellipsis stands for nothing left out.
  if (n < 12) return upper;
  const std::string_view first8 = text::first_scalars(upper, 8);
  const std::string_view first4 = text::first_scalars(upper, 4);
  const std::string_view five_to_eight = first8.substr(first4.size());
  const std::string_view before_last4 = text::first_scalars(upper, n - 4);
  const std::string_view last4 = std::string_view(upper).substr(before_last4.size());
  return std::string(first4) + " " + std::string(five_to_eight) + " \u2026 " + std::string(last4);
}

std::string clean_text(std::string_view input, std::size_t limit) {
  const std::string valid = text::to_valid_utf8(input);
  std::string kept;
  kept.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t start = pos;
    auto c = text::decode_next(valid, pos);
    if (c && !dropped_from_names(*c)) kept.append(valid, start, pos - start);
  }
  // Trimming before the cut keeps leading spaces from using up the limit. The second trim takes
  // off a space the cut ended on: 59 letters, a space and "yz" at limit 60 leave 59 letters.
  const std::string_view cut = text::first_scalars(text::trim(kept), limit);
  return std::string(trim_end(cut));
}

std::string name_key(std::string_view name) { return agent::lower_case(clean_text(name, kClaimedNameChars)); }

protocol::SharePeer peer_from_row(const store::SharePeerRow& row) {
  return protocol::SharePeer{.key = row.key,
                             .fingerprint = fingerprint(row.key),
                             .nickname = row.nickname,
                             .claimed_name = row.claimed_name,
                             .known = row.sessions != 0,
                             .remembered = row.remembered,
                             .blocked = row.blocked,
                             .sessions = row.sessions,
                             .first_seen = row.first_seen,
                             .last_session = row.last_session};
}

}  // namespace yw::share

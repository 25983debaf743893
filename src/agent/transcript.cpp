/*
 * Holds the text rules for imported transcripts: cleaning a user's message, cutting a title,
 * reading a timestamp and comparing folders. The functions are pure, and most work on views into
 * the caller's text, copying only the result. Input that doesn't fit gives an empty optional
 * instead of an error. Timestamps are split into pieces, each piece is read by number(), and the
 * date arithmetic then runs in 128 bits so that huge values cannot overflow on the way.
 */
#include "agent/transcript.hpp"

#include <cstdint>

#include "agent/lower_case.hpp"
#include "core/text.hpp"

namespace yw::agent::transcript {
namespace {

// Works by code point, not byte, so wide Unicode spaces go too. pos moves on only after a
// character proved to be a space; bytes that don't decode stop the loop and are kept.
std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto cp = text::decode_next(text, next);
    if (!cp || !text::is_whitespace(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

struct Block {
  std::string_view open, close;
};
// The opening tags lack their ">" because attributes may follow, as in <ide_opened_file path="a">.
constexpr Block kLeadingBlocks[] = {
    {"<ide_opened_file", "</ide_opened_file>"},
    {"<ide_selection", "</ide_selection>"},
    {"<ide_diagnostics", "</ide_diagnostics>"},
    {"<system-reminder", "</system-reminder>"},
};

// Texts that Claude Code writes into the user's turn itself.
constexpr std::string_view kNotTyped[] = {
    "<command-name>",   "<command-message>", "<command-args>",   "<local-command-",
    "<bash-input>",     "<bash-stdout>",     "<bash-stderr>",    "<user-prompt-submit-hook>",
    "<task-notification>", "<agent-message", "Caveat:",         "[Request interrupted",
    "This session is being continued from a previous conversation",
};

// A signed decimal: one optional sign, then one or more digits, within 64 bits.
std::optional<std::int64_t> number(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap unnoticed.
    // 1844674407370955161 may still take the digit 5, which gives the 64-bit maximum, but not 6.
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative range reaches one further than the positive one. Negating as unsigned below
  // avoids signed overflow for that last value.
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  return static_cast<std::int64_t>(0 - magnitude);
}

// The first `count` pieces of `text` split at `sep`; nothing when it has fewer.
std::optional<std::vector<std::string_view>> first_pieces(std::string_view text, char sep, std::size_t count) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    // Comes before the end test, so a text with exactly count pieces succeeds. Anything after the
    // last wanted piece is ignored, and empty pieces are kept: "2025--01" has an empty month,
    // which number() refuses.
    if (pieces.size() == count) return pieces;
    if (at == std::string_view::npos) return std::nullopt;
    start = at + 1;
  }
}

}  // namespace

std::optional<std::string> clean_user_text(std::string_view text) {
  text = text::trim(text);
  if (text.empty()) return std::nullopt;
  // Blocks can follow each other in any order, so the whole list is tried again after each one
  // removed.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (const Block& block : kLeadingBlocks) {
      // The length test also protects the read of the next character, which must end the tag name:
      // <ide_selectionx is user text.
      if (!text.starts_with(block.open) || text.size() == block.open.size()) continue;
      const char after = text[block.open.size()];
      if (after != ' ' && after != '>') continue;
      const std::size_t close = text.find(block.close);
      // Without a closing tag there is no telling where the user's own words begin.
      if (close == std::string_view::npos) return std::nullopt;
      text = trim_start(text.substr(close + block.close.size()));
      if (text.empty()) return std::nullopt;
      stripped = true;
      break;
    }
  }
  // Runs after the blocks are gone, so a program text behind a reminder is dropped as well.
  for (std::string_view prefix : kNotTyped)
    if (text.starts_with(prefix)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> title_text(std::string_view text) {
  text = text::trim(text);
  if (const std::size_t nl = text.find('\n'); nl != std::string_view::npos) {
    text = text.substr(0, nl);
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  // Counts characters, not bytes, so the cut cannot split a UTF-8 sequence.
  text = text::first_scalars(text::trim(text), kMaxTitleChars);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::int64_t> parse_timestamp_ms(std::string_view text) {
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = first_pieces(text.substr(0, t), '-', 3);
  if (!date) return std::nullopt;
  std::string_view time = text.substr(t + 1);
  while (time.ends_with('Z')) time.remove_suffix(1);
  std::string_view clock = time, fraction = "0";
  if (const std::size_t dot = time.find('.'); dot != std::string_view::npos) {
    clock = time.substr(0, dot);
    fraction = time.substr(dot + 1);
  }
  auto hms = first_pieces(clock, ':', 3);
  if (!hms) return std::nullopt;
  auto y = number((*date)[0]), m = number((*date)[1]), d = number((*date)[2]);
  auto hh = number((*hms)[0]), mm = number((*hms)[1]), ss = number((*hms)[2]);
  // Pads on the right: "5" means 500 ms, and "123456789" is cut to 123.
  std::string millis(fraction.substr(0, 3));
  millis.resize(3, '0');
  auto ms = number(millis);
  if (!y || !m || !d || !hh || !mm || !ss || !ms) return std::nullopt;

  // Days from civil (proleptic Gregorian), without range checks. 128 bits hold every step for
  // any 64-bit input; the result keeps its low 64 bits.
  using Wide = __int128;
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  const Wide yy = *m <= 2 ? Wide{*y} - 1 : Wide{*y};
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const Wide era = (yy >= 0 ? yy : yy - 399) / 400;
  const Wide yoe = yy - era * 400;
  const Wide mp = *m <= 2 ? Wide{*m} + 9 : Wide{*m} - 3;
  const Wide doy = (153 * mp + 2) / 5 + *d - 1;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives
  // day 0.
  const Wide days = era * 146097 + doe - 719468;
  const Wide result = ((days * 24 + *hh) * 60 + *mm) * 60000 + Wide{*ss} * 1000 + *ms;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(result)));
}

// Purely textual: ".." is not resolved, and a path of slashes alone gives an empty key.
std::string folder_key(std::string_view path) {
  std::string key(path);
  for (char& c : key)
    if (c == '/') c = '\\';
  while (key.ends_with('\\')) key.pop_back();
  return lower_case(key);
}

bool same_folder(std::string_view a, std::string_view b) { return folder_key(a) == folder_key(b); }

}  // namespace yw::agent::transcript

#include "daemon/notify/format.hpp"

#include <time.h>

#include <array>
#include <ctime>

#include "daemon/internal/utf8.hpp"
#include "daemon/notify/unicode.hpp"
#include "store/short_names.hpp"

namespace yw::daemon::notify::format {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::u32string_view trim32(std::u32string_view text) {
  while (!text.empty() && unicode::is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && unicode::is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t length(std::string_view text) { return unicode::decode(text).size(); }

bool is_mark(char32_t c) { return c == U'#' || c == U'*' || c == U'[' || c == U']' || c == U'_' || c == U'`'; }

}  // namespace

bool next_word(std::string_view text, std::size_t& at, std::string_view& word) {
  std::size_t start = at;
  while (at < text.size()) {
    std::size_t after = at;
    if (!unicode::is_space(utf8::next(text, after))) break;
    at = after;
    start = at;
  }
  if (at >= text.size()) return false;
  while (at < text.size()) {
    std::size_t after = at;
    if (unicode::is_space(utf8::next(text, after))) break;
    at = after;
  }
  word = text.substr(start, at - start);
  return true;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string_view word;
  for (std::size_t at = 0; next_word(text, at, word);) {
    std::string& kept = out.emplace_back();
    for (std::size_t i = 0; i < word.size();) utf8::append(kept, utf8::next(word, i));
  }
  return out;
}

std::string collapse(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t count = 0;
  bool space = false;
  for (std::size_t at = 0; at < text.size() && count < max_chars;) {
    const char32_t c = utf8::next(text, at);
    if (unicode::is_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space) {
      out += ' ';
      space = false;
      if (++count == max_chars) break;
    }
    utf8::append(out, c);
    ++count;
  }
  return out;
}

std::string first_line(std::string_view text) {
  const std::u32string all = unicode::decode(text);
  std::u32string_view rest = all;
  while (!rest.empty()) {
    std::size_t end = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, end);
    rest = end == std::u32string_view::npos ? std::u32string_view() : rest.substr(end + 1);
    if (end != std::u32string_view::npos && line.ends_with(U'\r')) line.remove_suffix(1);
    line = trim32(line);
    if (!line.empty()) return unicode::encode(line);
  }
  return {};
}

std::string strip_markdown(std::string_view text) {
  std::u32string kept;
  bool in_target = false;
  char32_t previous = 0;
  for (char32_t c : unicode::decode(text)) {
    if (in_target) {
      if (c == U')') in_target = false;
    } else if (c == U'(' && previous == U']') {
      in_target = true;
    } else if (!is_mark(c)) {
      kept += c;
    }
    previous = c;
  }
  return collapse(unicode::encode(kept));
}

std::string first_sentence(std::string_view text) {
  std::string line = strip_markdown(first_line(text));
  if (std::size_t stop = line.find(". "); stop != std::string::npos) line.resize(stop + 1);
  return clip_at_word(line, 120);
}

std::string clip_at_word(std::string_view text, std::size_t limit) {
  std::string collapsed = collapse(text);
  if (length(collapsed) <= limit) return collapsed;
  if (limit == 0) return {};
  std::string cut = yw::notify::names::fit_words(collapsed, limit - 1);
  return cut + std::string(kEllipsis);
}

std::string clip_chars(std::string_view text, std::size_t limit) {
  std::u32string collapsed = unicode::decode(collapse(text));
  if (collapsed.size() <= limit) return unicode::encode(collapsed);
  if (limit == 0) return {};
  collapsed.resize(limit - 1);
  return unicode::encode(collapsed) + std::string(kEllipsis);
}

std::string shorten_command(std::string_view command, std::size_t limit) {
  const std::u32string all = unicode::decode(command);
  const std::u32string_view trimmed = trim32(all);
  if (trimmed.size() <= limit) return unicode::encode(trimmed);

  // Arguments keep their quotes and backslashes; only the splitting follows them.
  std::vector<std::u32string> args;
  std::u32string arg;
  char32_t quote = 0;
  bool escaped = false;
  for (char32_t c : trimmed) {
    if (escaped) {
      arg += c;
      escaped = false;
    } else if (c == U'\\') {
      arg += c;
      escaped = true;
    } else if (quote) {
      arg += c;
      if (c == quote) quote = 0;
    } else if (c == U'"' || c == U'\'') {
      arg += c;
      quote = c;
    } else if (unicode::is_space(c)) {
      if (!arg.empty()) args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg += c;
    }
  }
  if (!arg.empty()) args.push_back(std::move(arg));

  std::vector<std::u32string_view> front, back;
  std::size_t budget = 1;  // the "…"
  std::size_t i = 0, j = args.size();
  while (i < j) {
    const std::size_t f = args[i].size();
    if (budget + f + 1 > limit) break;
    front.push_back(args[i]);
    if (i + 1 == j) break;
    const std::size_t b = args[j - 1].size();
    if (budget + f + b + 2 > limit) break;
    back.push_back(args[j - 1]);
    budget += f + b + 2;
    ++i;
    --j;
  }
  std::u32string out;
  for (auto piece : front) out.append(piece).push_back(U' ');
  out += U'\u2026';
  for (auto it = back.rbegin(); it != back.rend(); ++it) out.append(U" ").append(*it);
  return unicode::encode(out);
}

std::optional<std::string> infinitive_phrase(std::string_view text) {
  const std::u32string all = unicode::decode(text);
  std::u32string_view rest = trim32(all);
  while (rest.ends_with(U'.')) rest.remove_suffix(1);
  while (rest.ends_with(U" istiyor")) rest.remove_suffix(8);
  const std::string result = unicode::encode(rest);
  const std::string lowered = unicode::lower(result);
  if (lowered.ends_with("mak") || lowered.ends_with("mek")) return result;
  return std::nullopt;
}

}  // namespace yw::daemon::notify::format

namespace yw::daemon::clock {

std::string local_hhmm(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --seconds;
  const auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return {};
  const long long year = 1900LL + local.tm_year;
  if (year < -9999 || year > 9999) return {};
  std::array<char, 8> out{};
  const std::size_t n = std::strftime(out.data(), out.size(), "%H:%M", &local);
  return std::string(out.data(), n);
}

std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> out{};
  const std::size_t n = std::strftime(out.data(), out.size(), "%Y-%m-%d", &local);
  return std::string(out.data(), n);
}

}  // namespace yw::daemon::clock

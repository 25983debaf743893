/*
 * Builds the text of one log line in memory, without touching any destination. format_line puts
 * time, level and target first, then the message and the fields, replacing invalid UTF-8 in those
 * two before escaping; with colour off it adds no style codes.
 */
#include "core/log_format.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"

namespace yw::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

struct LevelStyle {
  std::string_view name, colour;
};
// Indexed by the numeric value of Level, so the order must match the enum.
constexpr LevelStyle kStyles[] = {
    {"ERROR", "\x1b[31m"}, {"WARN", "\x1b[33m"}, {"INFO", "\x1b[32m"},
    {"DEBUG", "\x1b[34m"}, {"TRACE", "\x1b[35m"},
};

// char may be signed: without the cast, UTF-8 bytes from 0x80 up would be negative and count as
// control characters.
bool is_c0_or_del(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Escapes control characters; inside quotes also the quote and the backslash.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += quoted ? "\\t" : "\t"; break;
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      default:
        if (is_c0_or_del(c)) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else out += c;
    }
  }
}

// A backslash alone does not call for quotes, so a\b stays as it is; a tab does, and is then
// written as \t.
bool needs_quotes(std::string_view value) {
  return value.empty() || std::any_of(value.begin(), value.end(), [](char c) {
           return c == ' ' || c == '"' || is_c0_or_del(c);
         });
}

}  // namespace

std::string format_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  // floor, unlike truncation, also works before 1970: -1 ms falls on day -1, leaving 23:59:59.999.
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour) {
  const LevelStyle& style = kStyles[static_cast<int>(level)];
  std::string line;
  line.reserve(64 + target.size() + message.size());
  auto styled = [&](std::string_view code, std::string_view text) {
    if (colour) line += code;
    line += text;
    if (colour) line += kReset;
  };
  styled(kDim, format_time(time));
  line += ' ';
  // Padded before styling, so the colour codes do not count towards the five columns.
  styled(style.colour, fmt::format("{:>5}", style.name));
  line += ' ';
  styled(kDim, std::string(target) + ":");
  line += ' ';
  append_escaped(line, text::to_valid_utf8(message), false);
  for (const Field& f : fields) {
    line += ' ';
    styled(kItalic, f.key);
    line += '=';
    const std::string value = text::to_valid_utf8(f.value);
    const bool quoted = needs_quotes(value);
    if (quoted) line += '"';
    append_escaped(line, value, quoted);
    if (quoted) line += '"';
  }
  line += '\n';
  return line;
}

}  // namespace yw::log

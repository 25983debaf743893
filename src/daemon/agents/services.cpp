/*
 * Shortens message text for titles, previews and hand-offs, and passes on the away state kept in
 * the store. Lengths are counted in Unicode scalars, not bytes, so a cut does not split a
 * multi-byte character. The away functions hand store errors up to their caller.
 */
#include "daemon/agents/services.hpp"

#include <array>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "daemon/away/periods.hpp"
#include "daemon/notify/format.hpp"

namespace yw::daemon::agents {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::size_t kRecordPreviewChars = 160;

// With count 160, a text of 160 characters comes back whole, while one of 161 gives its first 160
// plus the ellipsis, which is not counted in the limit.
std::string first_chars_with_ellipsis(std::string_view text, std::size_t count) {
  if (text::count_scalars(text) <= count) return std::string(text);
  std::string out(text::first_scalars(text, count));
  out += kEllipsis;
  return out;
}

}  // namespace

std::string title_from_prompt(std::string_view text) {
  std::string valid = text::to_valid_utf8(text);
  std::string_view rest = valid;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line has no '\n', and npos + 1 wraps to 0: without this case a blank last line
    // would be read again forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) return first_chars_with_ellipsis(trimmed, 60);
  }
  return {};
}

std::string collapse_whitespace(std::string_view text) { return notify::format::collapse(text); }

std::string preview_text(std::string_view text) {
  // One character more than shows tells whether the "…" is due; a long message is read no
  // further than that.
  return first_chars_with_ellipsis(notify::format::collapse(text, kRecordPreviewChars + 1), kRecordPreviewChars);
}

}  // namespace yw::daemon::agents


namespace yw::daemon::handoff {

std::string cut(std::string_view text) {
  std::string valid = yw::text::to_valid_utf8(text);
  std::string_view trimmed = yw::text::trim(valid);
  // For 4001 characters the head is the first 2000 and 2001 are skipped for the tail, so exactly
  // one character is left out.
  std::size_t count = yw::text::count_scalars(trimmed);
  if (count <= 4000) return std::string(trimmed);
  std::string_view head = yw::text::first_scalars(trimmed, 2000);
  // The last 2000 characters: skip count - 2000 from the start.
  std::string_view skipped = yw::text::first_scalars(trimmed, count - 2000);
  std::string out(head);
  out += " [\xE2\x80\xA6] ";
  // skipped.size() is in bytes and ends on a character boundary, which makes it a valid offset for
  // substr.
  out += trimmed.substr(skipped.size());
  return out;
}

}  // namespace yw::daemon::handoff

namespace yw::daemon::away {

Result<bool> any_phone_away(const store::Store& store) { return any_open(store); }

Result<std::vector<std::pair<std::string, std::int64_t>>> safe_step_phones(const store::Store& store) {
  auto periods = safe_step_periods(store);
  if (!periods) return std::unexpected(std::move(periods.error()));
  // No periods is not an error: the caller gets an empty list.
  if (!*periods) return std::vector<std::pair<std::string, std::int64_t>>{};
  return std::move(**periods);
}

}  // namespace yw::daemon::away

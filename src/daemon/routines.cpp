/*
 * Cuts, filters and quotes text with functions that keep no state between calls. Lengths are
 * counted in characters: clip_message decodes UTF-8 to code points, trims, cuts and encodes again,
 * while the title and text lists clip each entry and then quote it. window_titles first reduces
 * the app name to a bare lower-case form, which the privacy check relies on.
 */
#include "daemon/routines.hpp"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text.hpp"
#include "daemon/internal/utf8.hpp"
#include "daemon/notify/format.hpp"

namespace {

namespace utf8 = yw::daemon::utf8;

std::u32string decode(std::string_view text) {
  std::u32string out;
  // The call to next moves `at` past the character it read, so the loop has no step of its own.
  for (std::size_t at = 0; at < text.size();) out += utf8::next(text, at);
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) utf8::append(out, c);
  return out;
}

// The result is a view into the caller's text and lasts only as long as that text does.
std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && yw::text::is_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && yw::text::is_whitespace(text.back())) text.remove_suffix(1);
  return text;
}


// The root locale keeps the result the same on every machine; under Turkish rules "I" would become
// a dotless letter and "PRIVACY" would no longer match.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The app's name as the privacy check compares it: "/System/Applications/System Settings.app/"
// gives "system settings".
std::string normalised_app_name(std::string_view name) {
  std::string_view trimmed = yw::text::trim(name);
  // Separators at the end go first; otherwise the cut after the last separator would leave an
  // empty name for a path such as "/Applications/Safari.app/".
  std::string_view rest = trimmed;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  if (std::size_t slash = rest.find_last_of("/\\"); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  std::string out = lower(rest);
  // At most one suffix is removed, so "x.exe.app" gives "x.exe". The name is already in lower case
  // here, so ".APP" matches as well.
  for (std::string_view suffix : {".app", ".exe", ".desktop"})
    if (out.ends_with(suffix)) {
      out.resize(out.size() - suffix.size());
      break;
    }
  return out;
}

// The name must be the whole title or be followed by a spaced hyphen or dash, so a title that
// merely starts with the same letters is still shown.
bool is_own_window(std::string_view title) {
  std::string t = lower(yw::text::trim(title));
  return t == "yarro wells" || t.starts_with("yarro wells - ") || t.starts_with("yarro wells \u2014 ");
}

// `app` must already have gone through normalised_app_name, while the title is lower-cased here. A
// page name found anywhere in the title is enough to hide it.
bool is_privacy_window(std::string_view app, std::string_view title) {
  if (app != "system settings" && app != "system preferences" && app != "com.apple.systempreferences")
    return false;
  std::string t = lower(title);
  constexpr std::array<std::string_view, 5> kPages = {"privacy & security", "security & privacy",
                                                      "gizlilik ve g\u00fcvenlik", "security.privacy",
                                                      "privacy-security"};
  for (std::string_view page : kPages)
    if (t.find(page) != std::string::npos) return true;
  return false;
}

}  // namespace

namespace yw::handoff {

std::string clip_message(std::string_view text) {
  // trim returns a view into the temporary from decode, so the characters are copied into `chars`
  // before that temporary ends.
  std::u32string chars(trim(decode(text)));
  if (chars.size() <= 4000) return encode(chars);
  std::u32string_view all(chars);
  // The marker adds five characters, so a cut text comes to 4005.
  return encode(all.substr(0, 2000)) + " [\u2026] " + encode(all.substr(all.size() - 2000));
}

}  // namespace yw::handoff

namespace yw::text {

std::vector<std::string> nonempty_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With `<=` the text after a final line feed is visited too, as an empty line that is then
  // dropped. After the last line `start` is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    std::string trimmed(yw::text::trim(line));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
    start = end + 1;
  }
  return out;
}

}  // namespace yw::text

namespace yw::computer {

std::string clip_text(std::string_view text, std::size_t limit) { return daemon::notify::format::clip_chars(text, limit); }

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Working by bytes is enough: in UTF-8 neither of these two bytes occurs inside a longer
    // character.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> window_titles(std::string_view app_name, std::span<const std::string> titles,
                                       std::size_t max) {
  std::string app = normalised_app_name(app_name);
  std::vector<std::string> out;
  for (const std::string& title : titles) {
    // Only kept titles count towards `max`; hidden ones take no place.
    if (out.size() >= max) break;
    if (is_own_window(title) || is_privacy_window(app, title)) continue;
    // Clipping comes before quoting, so the quotes and escapes are not counted in the 80 and the
    // closing quote cannot be cut off.
    out.push_back(quote_text(clip_text(title, 80)));
  }
  return out;
}

std::vector<std::string> quoted_texts(std::span<const std::string> texts, std::size_t max) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    if (out.size() >= max) break;
    if (text.empty()) continue;
    out.push_back(quote_text(clip_text(text, 60)));
  }
  return out;
}

}  // namespace yw::computer

namespace yw::computer::mcp {

void keep_read_only_tools(json::Array& tools) {
  constexpr std::array<std::string_view, 5> kLooking = {"apps", "snapshot", "find", "read", "screenshot"};
  std::erase_if(tools, [&](const json::Value& tool) {
    const std::string* name = tool.find_string("name");
    // An entry without a text under "name" is dropped, and the comparison is exact, including
    // case.
    return name == nullptr || std::find(kLooking.begin(), kLooking.end(), *name) == kLooking.end();
  });
}

}  // namespace yw::computer::mcp

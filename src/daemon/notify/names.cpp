/*
 * Gives a task a short name in two ways. short_name works on the title alone: an issue or pull
 * request number wins, then up to three meaningful words outside code, then the repository with
 * the time, so there is a result for titles without usable words too. probe_name asks an external
 * command-line program instead, and clean_model_name accepts the answer only when it has the shape
 * of a name. A failed step on that path ends in an empty optional. probe_task runs the blocking
 * probe on an executor the caller supplies.
 */
#include "daemon/notify/names.hpp"

#include <array>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/run_on.hpp"
#include "core/text.hpp"
#include "daemon/internal/utf8.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/notify/unicode.hpp"
#include "json/value.hpp"
#include "platform/run.hpp"
#include "store/short_names.hpp"

namespace yw::daemon::notify::names {

// clean_model_name holds the answer to the same 2 to 4 words, so a change to that range belongs in
// both places.
const std::string_view kModelInstruction =
    "Bu görev için 2–4 kelimelik kısa bir ad yaz. Kullanıcının dilinde, isim tamlaması, ilk harf büyük. Fiil, "
    "nokta, tırnak, emoji, dosya uzantısı yok. Ürün ve teknik adları koru (Stripe, PR #128, Docker). Sadece adı "
    "yaz.";

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Entries must be lower case, since they are compared with the lower-cased word, and at most 16
// characters, since longer words skip the comparison.
constexpr std::array<std::string_view, 12> kStopWords = {"et",   "bu",   "yap",    "ver",    "bir",    "şu",
                                                         "ile",  "gibi", "için",   "kullan", "lütfen", "çalıştır"};

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

std::string leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return std::string(text.substr(0, n));
}

std::string review_name(std::string_view digits) {
  return yw::notify::names::fit_words("PR #" + std::string(digits) + " inceleme", kShortNameLimit);
}

// "PR #N inceleme" when the title names an issue or a pull request.
std::optional<std::string> review_of(std::string_view title) {
  for (std::size_t at = title.find('#'); at != std::string_view::npos; at = title.find('#', at + 1)) {
    std::string digits = leading_digits(title.substr(at + 1));
    if (!digits.empty()) return review_name(digits);
  }
  for (std::string_view marker : {std::string_view("/pull/"), std::string_view("/issues/"), std::string_view("/issue/")}) {
    std::size_t at = title.find(marker);
    if (at == std::string_view::npos) continue;
    std::string digits = leading_digits(title.substr(at + marker.size()));
    if (!digits.empty()) return review_name(digits);
  }
  return std::nullopt;
}

std::string capitalized(std::string_view name) {
  std::u32string chars = unicode::decode(name);
  if (chars.empty()) return {};
  std::string first = unicode::upper_turkish(unicode::encode(chars.substr(0, 1)));
  return first + unicode::encode(std::u32string_view(chars).substr(1));
}

std::optional<std::chrono::milliseconds> left_until(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (left <= 0ms) return std::nullopt;
  return left;
}

}  // namespace

namespace {

// Longer than this, a word cannot lower-case into a stop word: lower-casing never shortens.
constexpr std::size_t kStopWordChars = 16;

// The meaningful form of one word of a text (its bytes as they stand there), or none; one
// longer than `max_chars` is given only as far as its first `max_chars` + 1 characters.
std::optional<std::string> title_word(std::string_view word, std::size_t max_chars) {
  if (word.find('/') != std::string_view::npos || word.starts_with('-')) return std::nullopt;  // paths, links, options
  auto keep = [](char32_t c) { return unicode::is_letter_or_digit(c) || is_apostrophe(c); };
  // Trimmed to its first and last kept characters, and cut before its first apostrophe (a
  // Turkish suffix: Docker'ı), in one walk that ends at that apostrophe.
  std::size_t begin = std::string_view::npos, end = 0;
  // "(Berlin'de)," starts at "B" and ends before the apostrophe, which gives "Berlin". Marks
  // inside stay, so "v1.2," gives "v1.2". A word whose first kept character is an apostrophe
  // yields none, as both ends then meet.
  for (std::size_t at = 0; at < word.size();) {
    const std::size_t here = at;
    const char32_t c = utf8::next(word, at);
    if (!keep(c)) continue;
    if (begin == std::string_view::npos) begin = here;
    if (is_apostrophe(c)) {
      end = here;
      break;
    }
    end = at;
  }
  if (begin == std::string_view::npos || end <= begin) return std::nullopt;
  const std::string_view core = word.substr(begin, end - begin);
  std::string result;
  // A word made of numerals alone is dropped: "128" goes, "v2" stays. The loop walks the whole
  // core even after copying has stopped, so this flag and the count also cover characters that are
  // not copied.
  bool numeral = true;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < core.size(); ++chars) {
    const char32_t c = utf8::next(core, at);
    numeral = numeral && unicode::is_numeral(c);
    // One character beyond the maximum is kept so that the caller can tell a word that is too long
    // from one that just fits.
    if (chars <= max_chars) utf8::append(result, c);
  }
  if (numeral) return std::nullopt;
  if (chars <= kStopWordChars) {
    const std::string lowered = unicode::lower(result);
    if (std::find(kStopWords.begin(), kStopWords.end(), lowered) != kStopWords.end()) return std::nullopt;
  }
  return result;
}

// Calls `take` with each meaningful word of `text` (see title_word) until it returns false.
template <class Take>
void each_title_word(std::string_view text, std::size_t max_chars, Take take) {
  std::string_view word;
  for (std::size_t at = 0; format::next_word(text, at, word);) {
    if (auto kept = title_word(word, max_chars); kept && !take(std::move(*kept))) return;
  }
}

}  // namespace

std::vector<std::string> title_words(std::string_view text) {
  std::vector<std::string> out;
  each_title_word(text, std::string::npos, [&](std::string word) {
    out.push_back(std::move(word));
    return true;
  });
  return out;
}

std::string short_name(std::string_view title, std::string_view repository, std::string_view time) {
  if (auto review = review_of(title)) return *review;
  // The first three meaningful words outside code, each backtick a space; a word that does
  // not fit in the name ends it, so no more of a long message is read than that.
  std::string joined;
  std::size_t taken = 0, chars = 0;
  bool full = false;
  auto take = [&](std::string word) {
    const std::size_t length = text::count_scalars(word);
    if (length > kShortNameLimit) full = true;
    if (!full) {
      if (!joined.empty()) joined += ' ';
      joined += word;
      // Joining spaces are not counted, so joined can run past the limit; fit_words below is given
      // the limit for that.
      chars += length;
    }
    full = full || ++taken == 3 || chars > kShortNameLimit;
    return !full;
  };
  bool inside = false;
  // Splits at backticks, flipping between text and code: "fix `a b` login" offers "fix" and
  // "login". After an unclosed backtick the remainder counts as code and gives no words.
  for (std::string_view rest = title; !full;) {
    const std::size_t tick = rest.find('`');
    if (!inside) each_title_word(rest.substr(0, tick), kShortNameLimit, take);
    if (tick == std::string_view::npos) break;
    rest.remove_prefix(tick + 1);
    inside = !inside;
  }
  std::string name = yw::notify::names::fit_words(joined, kShortNameLimit);
  // Upper-casing can turn one character into several, as "ß" into "SS", so the name is fitted once
  // more.
  if (!name.empty()) return yw::notify::names::fit_words(capitalized(name), kShortNameLimit);
  const std::string suffix = " \xC2\xB7 " + std::string(time);
  const std::size_t suffix_length = unicode::decode(suffix).size();
  // The time is kept and the repository gives way: " · 14:05" takes 8 characters and the
  // repository gets the limit less 8. The comparison keeps the unsigned subtraction from wrapping
  // when the suffix alone fills the limit.
  std::string repo = yw::notify::names::fit_words(
      repository, suffix_length < kShortNameLimit ? kShortNameLimit - suffix_length : 0);
  return (repo.empty() ? std::string("repo") : repo) + suffix;
}

std::optional<std::string> clean_model_name(std::string_view answer) {
  std::u32string chars = unicode::decode(answer);
  auto is_wrapping = [](char32_t c) {
    return c == U'"' || c == U'\'' || c == U'\u201C' || c == U'\u201D' || c == U'.';
  };
  auto trim_if = [&](auto predicate) {
    std::size_t begin = 0, end = chars.size();
    while (begin < end && predicate(chars[begin])) ++begin;
    while (end > begin && predicate(chars[end - 1])) --end;
    chars = chars.substr(begin, end - begin);
  };
  // The order matters: a trailing line break must go before the closing quote is at the end, and
  // spaces inside the quotes are exposed only after that. The answer "Ödeme sayfası." in quotes
  // with a line break behind it becomes Ödeme sayfası.
  trim_if(unicode::is_space);
  trim_if(is_wrapping);
  trim_if(unicode::is_space);
  if (chars.size() > kShortNameLimit) return std::nullopt;
  // Another character, such as a line break or a colon in the middle, refuses the answer instead
  // of being removed. "PR #128 inceleme" passes, with three words.
  for (char32_t c : chars) {
    if (!unicode::is_letter_or_digit(c) && c != U' ' && c != U'#' && c != U'-' && c != U'\u00B7')
      return std::nullopt;
  }
  std::string name = unicode::encode(chars);
  const std::size_t count = format::words(name).size();
  if (count < 2 || count > 4) return std::nullopt;
  return name;
}

std::string repository_name(std::string_view folder) {
  fs::path path(folder);
  std::string name = path.filename().string();
  if (name.empty() && path.has_parent_path()) name = path.parent_path().filename().string();  // a trailing "/"
  if (name.empty() || name == "/" || !text::is_valid_utf8(name)) return "repo";
  return name;
}

std::optional<std::string> probe_name(const fs::path& program, const platform::Environment& env,
                                      const fs::path& folder, std::string_view text,
                                      std::chrono::milliseconds limit) {
  // One deadline covers both runs. With a limit of 10 s and a status check of 3 s, the second run
  // gets 7 s; a limit of zero starts neither.
  const auto end = std::chrono::steady_clock::now() + limit;
  auto left = left_until(end);
  if (!left) return std::nullopt;
  auto status = platform::run_captured({.program = program, .args = {"auth", "status", "--json"}, .env = env}, *left,
                                       64 * 1024);
  if (!status || !status->status.success()) return std::nullopt;
  auto signed_in = json::parse(status->out);
  if (!signed_in || !signed_in->if_object()) return std::nullopt;
  // Only a JSON boolean true counts; a missing key or the string "true" ends the probe before the
  // second run.
  const json::Value* logged_in = signed_in->find("loggedIn");
  if (!logged_in || !logged_in->if_bool() || !*logged_in->if_bool()) return std::nullopt;

  platform::Environment named_env = env;
  named_env.erase("CLAUDECODE");
  named_env.insert_or_assign("CLAUDE_CODE_MAX_OUTPUT_TOKENS", "16");
  platform::SpawnOptions options{
      .program = program,
      .args = {"-p", std::string(text), "--model", "haiku", "--output-format", "text", "--system-prompt",
               std::string(kModelInstruction), "--setting-sources", "", "--disable-slash-commands", "--tools", "",
               "--no-session-persistence", "--strict-mcp-config", "--mcp-config", "{\"mcpServers\":{}}"},
      .cwd = folder,
      .env = std::move(named_env)};
  left = left_until(end);
  if (!left) return std::nullopt;
  auto answered = platform::run_captured(std::move(options), *left, 64 * 1024);
  if (!answered || !answered->status.success() || !text::is_valid_utf8(answered->out)) return std::nullopt;
  return clean_model_name(answered->out);
}

Task<std::optional<std::string>> probe_task(fs::path program, platform::Environment env, fs::path folder,
                                            std::string text, asio::any_io_executor blocking,
                                            std::chrono::milliseconds limit) {
  // The lambda captures nothing and takes its values as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would live in the lambda object. The references
  // probe_name receives therefore point at values that last until it returns.
  auto work = [](fs::path program, platform::Environment env, fs::path folder, std::string text,
                 std::chrono::milliseconds limit) -> Task<std::optional<std::string>> {
    co_return probe_name(program, env, folder, text, limit);
  };
  co_return co_await run_on(blocking, work(std::move(program), std::move(env), std::move(folder), std::move(text), limit));
}

}  // namespace yw::daemon::notify::names

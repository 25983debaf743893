/*
 * Judges a command from its text and two folders alone. The working folder is tested first, then
 * the raw characters, the split into words, the listed opening words and last the words after
 * them; a refusal at any step ends the judgement. The raw character test comes before the split,
 * so it also covers quoted text and shell comments. Nothing is kept between calls.
 */
#include "daemon/trust/safe.hpp"

#include <array>
#include <span>
#include <string>
#include <vector>

#include "daemon/trust/change_analysis.hpp"
#include "daemon/trust/shell_words.hpp"

namespace yw::daemon::away::safe {
namespace {

namespace fs = std::filesystem;

// Inside quotes too: a quoted operator is still refused, so no quoting rule can slip one by.
constexpr std::string_view kRefused = "&;|`$<>\\(){}\n\r";

struct Check {
  std::array<std::string_view, 3> words;
  // How many of `words` count; the rest are empty and are not compared.
  std::size_t length;
};

constexpr std::array<Check, 20> kChecks = {{
    {{"npm", "test"}, 2},         {{"pnpm", "test"}, 2},         {{"yarn", "test"}, 2},
    {{"bun", "test"}, 2},         {{"npm", "run", "test"}, 3},   {{"npm", "run", "lint"}, 3},
    {{"go", "test"}, 2},          {{"go", "vet"}, 2},            {{"cargo", "test"}, 2},
    {{"cargo", "check"}, 2},      {{"cargo", "clippy"}, 2},      {{"pytest"}, 1},
    {{"python", "-m", "pytest"}, 3}, {{"eslint"}, 1},             {{"ruff", "check"}, 2},
    {{"tsc", "--noEmit"}, 2},     {{"mvn", "test"}, 2},          {{"swift", "test"}, 2},
    {{"gradle", "test"}, 2},      {{"xcodebuild", "test"}, 2},
}};

constexpr std::array<std::string_view, 13> kAllowedFlags = {
    "--", "-q", "-v", "--all", "--quiet", "--watch", "--locked", "--noEmit", "--no-fix", "--offline",
    "--verbose", "--nocapture", "--workspace"};

// Characters of test ids, globs, URLs, drive letters and options with values.
constexpr std::string_view kRefusedInArgument = ":=?@[]~*";

// Words must match exactly and in full, so "npm tests" matches nothing. No entry is the start of
// another, so the order of the table does not matter.
std::size_t prefix_length(std::span<const std::string> words) {
  for (const Check& check : kChecks) {
    if (words.size() < check.length) continue;
    bool same = true;
    for (std::size_t i = 0; i < check.length && same; ++i) same = words[i] == check.words[i];
    if (same) return check.length;
  }
  return 0;
}

bool argument_passes(std::string_view word, bool tsc, const fs::path& project, const fs::path& cwd) {
  for (std::string_view flag : kAllowedFlags)
    if (word == flag) return true;
  // tsc would read the word as the value of --noEmit and turn it off, and so would write files.
  if (tsc && word == "false") return false;
  if (word.starts_with('-')) return false;
  if (word.find_first_of(kRefusedInArgument) != std::string_view::npos) return false;
  if (word.empty()) return changes::path_inside_folder(project, cwd.native());
  fs::path joined = cwd / fs::path(word);  // an absolute word replaces the folder
  return changes::path_inside_folder(project, joined.native());
}

}  // namespace

bool is_safe_command(std::string_view command, const fs::path& project, const std::optional<fs::path>& cwd) {
  const fs::path folder = cwd ? *cwd : project;
  if (!changes::path_inside_folder(project, folder.native())) return false;
  if (command.find_first_of(kRefused) != std::string_view::npos) return false;
  auto words = shell_words::split(command);
  if (!words || words->empty()) return false;
  // Compared after the split, so 'su'do is caught too; after a listed check the word would
  // otherwise pass as a relative path.
  for (const std::string& word : *words)
    if (word == "sudo") return false;
  if (words->size() == 1 && words->front() == "eslint") return true;
  const std::size_t prefix = prefix_length(*words);
  if (prefix == 0) return false;
  const bool tsc = words->front() == "tsc";
  // Relative to the project when the working folder was given relative.
  const fs::path base = folder.is_absolute() ? folder : project / folder;
  for (std::size_t i = prefix; i < words->size(); ++i)
    if (!argument_passes((*words)[i], tsc, project, base)) return false;
  return true;
}

}  // namespace yw::daemon::away::safe

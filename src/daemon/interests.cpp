/*
 * Estimates how strongly recent work leans to each of six interests, using keyword tables and
 * weighted counts. The classifiers turn a message, path or command into an interest id; a
 * SourceTally collects these for one agent or one transcript, and fold() caps and weights them
 * into totals shared by the whole build. interest_scores() then divides the totals by the largest
 * one. build_profile() drives this: it answers from the stored profile when it may, otherwise
 * reads the agents first and the unheld Claude transcripts second, sorts, stamps and stores the
 * result.
 */
#include "daemon/interests.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/text.hpp"
#include "agent/claude/transcripts.hpp"
#include "agent/lower_case.hpp"
#include "json/record.hpp"
#include "store/store.hpp"

namespace yw::daemon::interests {

namespace {

constexpr std::string_view kTarget = "yarro_wells::interests";
// One hour. A stored profile exactly this old is already rebuilt, as the comparison is strict.
constexpr std::int64_t kCacheMs = 3'600'000;
constexpr std::int64_t kWindowMs = 2'592'000'000;  // 30 days
constexpr std::uint32_t kItemsPerKind = 600;
// Twice the number that may be read, which leaves room for listed sessions that are too old or
// already held by an agent.
constexpr std::size_t kTranscriptsListed = 30;
constexpr int kTranscriptReads = 15;

struct Group {
  std::string_view id;
  std::vector<std::string_view> words;
};

// Words are matched as prefixes of normalised text, so they must be in lower case here and "test"
// also covers "testing". The table order is the order of the ids that matched_interests() returns.
const std::vector<Group>& request_groups() {
  static const std::vector<Group> groups = {
      {"developer", {"test", "bug", "hata ayıkla", "refactor", "deploy", "build", "derle", "compile", "endpoint",
                     "commit", "merge", "pull request", "fonksiyon", "function", "kod", "code", "migration", "lint",
                     "crash", "api", "frontend", "backend", "repo"}},
      {"designer", {"tasarım", "design", "logo", "renk", "color", "palet", "palette", "figma", "ikon", "icon",
                    "görsel", "illüstrasyon", "illustration", "mockup", "tipografi", "typography", "font", "banner",
                    "afiş", "poster"}},
      {"writer", {"yazı", "makale yaz", "article", "blog", "metin", "çevir", "translate", "taslak", "draft",
                  "paragraf", "hikaye", "story", "senaryo", "script", "copywriting", "linkedin", "kitap", "book",
                  "redaksiyon", "proofread"}},
      {"research", {"araştır", "research", "özetle", "summarize", "summary", "kaynak", "source", "paper", "tez",
                    "thesis", "ödev", "homework", "ders", "lecture", "literatür", "literature", "kaynakça",
                    "citation", "sınav", "exam"}},
      {"business", {"rapor", "report", "teklif", "proposal", "fatura", "invoice", "müşteri", "customer", "client",
                    "toplantı", "meeting", "sözleşme", "contract", "sunum", "presentation", "bütçe", "budget",
                    "satış", "sales"}},
      {"data", {"veri", "data", "tablo", "table", "excel", "csv", "grafik", "chart", "analiz", "analysis",
                "istatistik", "statistic", "dashboard", "sql", "pivot", "regresyon", "regression"}},
  };
  return groups;
}

// The order matters: the first group with a matching folder wins, wherever that folder stands in
// the path. "/home/me/thesis/data" is "data", since that group comes before "research".
const std::vector<Group>& folder_groups() {
  static const std::vector<Group> groups = {
      {"developer", {"code", "dev", "src", "projects", "repos", "github", "git", "workspace", "xcode"}},
      {"designer", {"design", "tasarım", "tasarim", "figma", "assets"}},
      {"data", {"data", "veri", "datasets", "notebooks", "analysis", "analiz"}},
      {"research", {"tez", "thesis", "ödev", "odev", "ders", "okul", "school", "university", "üniversite", "research",
                    "papers"}},
      {"writer", {"writing", "yazı", "yazi", "blog", "kitap", "book", "drafts", "taslaklar"}},
      {"business", {"muhasebe", "accounting", "invoices", "faturalar", "clients", "müşteriler", "business", "şirket"}},
  };
  return groups;
}

// `kind` is the label the file is counted under in the evidence, beside the interest it scores
// for.
struct ExtensionGroup {
  std::string_view id;
  std::string_view kind;
  std::vector<std::string_view> extensions;
};

// Extensions stand without their dot and in lower case, the form file_interest() looks them up in.
const std::vector<ExtensionGroup>& extension_groups() {
  static const std::vector<ExtensionGroup> groups = {
      {"developer", "code_files", {"rs", "swift", "ts", "tsx", "js", "jsx", "mjs", "py", "go", "java", "kt", "kts",
                                   "c", "cc", "cpp", "h", "hpp", "m", "mm", "rb", "php", "cs", "scala", "sh", "zsh",
                                   "bash", "zig", "dart", "vue", "svelte", "lua", "ex", "exs", "erl", "hs", "ml",
                                   "toml", "lock", "gradle", "yml", "yaml", "proto", "graphql", "html", "css", "scss"}},
      {"designer", "design_files", {"fig", "sketch", "psd", "ai", "xd", "svg", "afdesign", "afphoto", "indd", "png",
                                    "jpg", "jpeg", "webp", "gif", "heic", "tif", "tiff", "ico", "icns"}},
      {"writer", "docs", {"docx", "doc", "md", "mdx", "txt", "rtf", "pages", "odt", "epub", "fountain"}},
      {"research", "papers", {"pdf", "tex", "bib", "ris", "enl", "djvu"}},
      {"data", "data_files", {"csv", "tsv", "xlsx", "xls", "ods", "numbers", "ipynb", "parquet", "feather", "sav",
                              "dta", "rds", "sqlite", "duckdb", "sql"}},
      {"business", "office_files", {"pptx", "ppt", "key", "odp"}},
  };
  return groups;
}

struct ProgramGroup {
  std::string_view id;  // empty: "data" with the data hint, else "developer"
  std::vector<std::string_view> names;
};

// Names are compared whole, in lower case and without their directory. The first group has no id
// of its own because Python tools serve both data work and development; command_interest() settles
// it from the rest of the command.
const std::vector<ProgramGroup>& program_groups() {
  static const std::vector<ProgramGroup> groups = {
      {"", {"python", "python3", "pip", "pip3", "uv"}},
      {"data", {"csvkit", "csvlook", "sqlite3", "rscript", "xsv", "mlr", "duckdb", "jupyter", "r"}},
      {"writer", {"pandoc", "aspell", "hunspell", "vale"}},
      {"designer", {"magick", "convert", "ffmpeg", "sips", "optipng", "pngquant", "cwebp", "svgo", "inkscape"}},
      {"research", {"pdftotext", "pdfinfo", "bibtex", "latexmk", "pdflatex", "xelatex"}},
      {"business", {"soffice", "libreoffice"}},
      {"developer", {"cargo", "rustc", "npm", "npx", "pnpm", "yarn", "bun", "deno", "node", "tsc", "make", "cmake",
                     "xcodebuild", "pod", "docker", "kubectl", "mvn", "pytest", "ruby", "bundle", "composer", "dotnet",
                     "flutter", "terraform", "gh", "go", "git", "gradle", "swift", "php"}},
  };
  return groups;
}

bool contains(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Letters of any script and anything with a numeric type, so "½" counts too. An underscore is
// neither, which lets "test" match in "unit_test".
bool alphanumeric(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The scalar that ends just before byte `pos`.
char32_t previous_scalar(std::string_view text, std::size_t pos) {
  // `pos` must be above 0 or this wraps; at_word_start() checks that first. The loop then steps
  // back over UTF-8 continuation bytes to the lead byte: for "ı" (C4 B1) it goes from B1 to C4.
  // Bytes that do not decode become U+FFFD, which counts as a word boundary.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t at = start;
  return text::decode_next(text, at).value_or(U'\uFFFD');
}

// One good occurrence is enough, so the search goes on past bad ones: in "retest test" the first
// hit follows an "e" and fails, the second follows a space and succeeds. The end of the word is
// not checked.
bool at_word_start(std::string_view text, std::string_view word) {
  for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1))
    if (pos == 0 || !alphanumeric(previous_scalar(text, pos))) return true;
  return false;
}

// The search resumes behind the inserted text, so a replacement is never replaced again. `from`
// must not be empty, as an empty text is found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Clamps before converting, because a double outside the target's range makes the cast undefined.
// The negated test also sends NaN to 0.
std::uint32_t count_of(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

std::int64_t system_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::max<std::int64_t>(ms, 0);
}

}  // namespace

// Both replacements must run before the general lower-casing, which would turn "I" into a dotted
// "i" and lose the Turkish distinction. "API" thus becomes "apı" and does not match the keyword
// "api".
std::string normalize(std::string_view text) {
  std::string out(text);
  replace_all(out, "\xC4\xB0", "i");    // İ
  replace_all(out, "I", "\xC4\xB1");    // ı
  return agent::lower_case(out);
}

// The returned views point into the static table, not into `text`, so they outlive the argument. A
// group is listed once however many of its words occur.
std::vector<std::string_view> matched_interests(std::string_view text) {
  std::string normal = normalize(text);
  std::vector<std::string_view> out;
  for (const Group& g : request_groups())
    if (std::any_of(g.words.begin(), g.words.end(), [&](std::string_view w) { return at_word_start(normal, w); }))
      out.push_back(g.id);
  return out;
}

std::optional<std::string_view> folder_interest(std::string_view path) {
  std::string normal = normalize(path);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  // The added slash lets the last folder match between two slashes like the others.
  // "C:\Users\me\Code" becomes "c:/users/me/code/", which contains "/code/". No slash is added in
  // front, so a relative path's first folder cannot match.
  normal += '/';
  for (const Group& g : folder_groups())
    for (std::string_view w : g.words)
      if (normal.find("/" + std::string(w) + "/") != std::string::npos) return g.id;
  return std::nullopt;
}

// Goes from the most telling sign to the least: a business word anywhere in the name, then a
// well-known whole name, then the extension. "Proposal_v2.docx" is therefore business, although
// "docx" alone would make it a writer's file.
std::optional<std::pair<std::string_view, std::string_view>> file_interest(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  // Plain lower-casing, without the Turkish step of normalize(): there "INVOICE" would get dotless
  // letters and miss the word "invoice".
  std::string name = agent::lower_case(cut == std::string_view::npos ? path : path.substr(cut + 1));
  for (std::string_view word :
       {"fatura", "invoice", "teklif", "proposal", "sözleşme", "sozlesme", "contract", "makbuz", "receipt"})
    if (name.find(word) != std::string::npos) return std::pair{std::string_view("business"), std::string_view("office_files")};
  for (std::string_view exact : {"dockerfile", "makefile", "cargo.toml", "package.json", "go.mod", "podfile"})
    if (name == exact) return std::pair{std::string_view("developer"), std::string_view("code_files")};
  // Only the part after the last dot counts, so "a.tar.gz" is looked up as "gz". A name ending in
  // a dot gives an empty extension, which no group lists.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  for (const ExtensionGroup& g : extension_groups())
    if (contains(g.extensions, extension)) return std::pair{g.id, g.kind};
  return std::nullopt;
}

// Classifies by the first program named and ignores later ones in the same line. In "cd app && npm
// test" the word "cd" is skipped, "app" is taken as the program, and the result is empty.
std::optional<std::string_view> command_interest(std::string_view command) {
  std::string text = agent::lower_case(command);
  // Words at Unicode white space; the first one that is not an assignment, "cd", "&&" or "sudo".
  std::string program;
  std::size_t pos = 0;
  std::string word;
  // Closes the word gathered so far and tells whether it became the program. Runs of white space
  // give empty words, which are passed over; a skipped word is cleared so the next one starts
  // fresh.
  auto take = [&]() -> bool {
    if (word.empty()) return false;
    bool skipped = word.find('=') != std::string::npos || word == "cd" || word == "&&" || word == "sudo";
    if (!skipped) program = word;
    word.clear();
    return !skipped;
  };
  bool found = false;
  while (!found && pos < text.size()) {
    std::size_t at = pos;
    std::optional<char32_t> c = text::decode_next(text, pos);
    if (!c) break;
    if (text::is_whitespace(*c)) found = take();
    else word.append(text, at, pos - at);
  }
  // The last word has no white space behind it to close it, so it is taken here. A command of
  // blanks or skipped words alone ends with nothing.
  if (!found && !take()) return std::nullopt;
  std::size_t slash = program.rfind('/');
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  // The longest name in the table, "libreoffice", has 11 bytes, so a longer one cannot match.
  // Adding a longer program to the table means raising this limit.
  if (name.size() > 11) return std::nullopt;
  // Hints are sought in the whole command, arguments included, but they only decide for the group
  // with the empty id: "python train.py --data sales.csv" is data because of ".csv", while "git
  // add sales.csv" stays developer.
  bool data_hint = false;
  for (std::string_view hint : {"pandas", "jupyter", ".csv", ".xlsx", "polars", "matplotlib", "duckdb"})
    if (text.find(hint) != std::string::npos) data_hint = true;
  for (const ProgramGroup& g : program_groups())
    if (contains(g.names, name)) {
      if (g.id.empty()) return data_hint ? std::string_view("data") : std::string_view("developer");
      return g.id;
    }
  return std::nullopt;
}

void SourceTally::add(const protocol::ItemKind& kind) {
  if (const auto* message = std::get_if<protocol::item::UserMessage>(&kind)) {
    // A message with a source was not typed by the owner, so it says nothing about what the owner
    // asks for.
    if (message->source) return;
    // Each interest gains at most one per message, however many of its keywords occur.
    for (std::string_view id : matched_interests(message->text)) requests[std::string(id)] += 1;
    return;
  }
  const auto* call = std::get_if<protocol::ToolCall>(&kind);
  if (!call) return;
  // The score takes the weight while the evidence takes a full count: ten reads of ".py" files add
  // about 3 to the score and 10 to "code_files". A file that fits no table leaves no trace.
  auto file = [&](const std::string& path, double weight) {
    if (auto found = file_interest(path)) {
      Files& f = files[std::string(found->first)];
      f.score += weight;
      f.kinds[std::string(found->second)] += 1;
    }
  };
  // Reading a file says less about the work than changing it, hence the lower weight. Tool calls
  // other than these four are ignored.
  if (const auto* read = std::get_if<protocol::tool::Read>(&call->detail)) file(read->path, 0.3);
  else if (const auto* edit = std::get_if<protocol::tool::Edit>(&call->detail)) file(edit->path, 1.0);
  else if (const auto* write = std::get_if<protocol::tool::Write>(&call->detail)) file(write->path, 1.0);
  else if (const auto* shell = std::get_if<protocol::tool::Shell>(&call->detail)) {
    if (auto id = command_interest(shell->command)) commands[std::string(*id)] += 1;
  }
}

void SourceTally::add(const protocol::TimelineItem& item) { add(item.kind); }

// Adds to the totals and must run once per source, since the caps apply to one tally at a time:
// two agents with 25 edits each give 40, not 20. The evidence keeps the uncapped counts.
void SourceTally::fold(RawScores& raw, Evidence& evidence) const {
  for (const auto& [id, f] : files) {
    raw[id] += std::min(f.score, 20.0);
    for (const auto& [kind, n] : f.kinds) evidence[{id, kind}] += count_of(n);
  }
  for (const auto& [id, n] : commands) {
    // Capped apart from the files, so one source can bring an interest up to 20 from each of the
    // two.
    raw[id] += std::min(n, 20.0);
    evidence[{id, "commands"}] += count_of(n);
  }
  for (const auto& [id, n] : requests) {
    // Requests weigh three points each and have no cap, so seven of them (21) outweigh any number
    // of edits in the same source.
    raw[id] += 3 * n;
    evidence[{id, "requests"}] += count_of(n);
  }
  // The working folder counts once per source, worth slightly more than one request.
  if (folder) {
    raw[std::string(*folder)] += 4;
    evidence[{std::string(*folder), "folders"}] += 1;
  }
}

// Interests without a positive total are left out, not listed with 0. A `max` of 0 leaves the list
// empty, which also keeps the division below from dividing by zero. Totals of 3 and 6 with a `max`
// of 6 give 0.5 and 1.
std::vector<protocol::InterestScore> interest_scores(const RawScores& raw, const Evidence& evidence, double max) {
  std::vector<protocol::InterestScore> out;
  for (std::string_view id : kInterests) {
    auto it = raw.find(std::string(id));
    if (it == raw.end() || !(it->second > 0) || !(max > 0)) continue;
    protocol::InterestScore score;
    score.id = std::string(id);
    score.score = static_cast<float>(it->second / max);
    for (const auto& [key, n] : evidence)
      if (key.first == id) score.evidence.push_back({key.second, n});
    // Largest count first; equal counts go by kind name, so the same input gives the same list.
    std::stable_sort(score.evidence.begin(), score.evidence.end(), [](const auto& a, const auto& b) {
      return a.count != b.count ? a.count > b.count : a.kind < b.kind;
    });
    out.push_back(std::move(score));
  }
  return out;
}

// A store error while reading ends the build, but an unreadable transcript is only skipped.
// `refresh` bypasses the stored profile on the way in; the new one is stored either way.
Result<protocol::InterestProfile> build_profile(const store::Store& store, const std::filesystem::path& home,
                                                bool refresh, std::function<std::int64_t()> now_ms) {
  if (!now_ms) now_ms = system_now_ms;
  if (!refresh) {
    auto stored = store.get_setting("interests.profile");
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      // Stored text that cannot be parsed is treated like none at all, and the build below
      // replaces it.
      auto cached = json::from_text<protocol::InterestProfile>(**stored);
      if (cached && now_ms() - cached->computed_at < kCacheMs) return *cached;
    }
  }
  std::int64_t cutoff = now_ms() - kWindowMs;
  auto agents = store.list_agents(true);
  if (!agents) return std::unexpected(agents.error());
  RawScores raw;
  Evidence evidence;
  std::uint32_t sessions = 0;
  const std::string_view kinds[] = {"user_message", "tool_call"};
  for (const protocol::AgentSummary& agent : *agents) {
    // Skipped agents still matter further down, where their session references are collected.
    if (agent.updated_at < cutoff) continue;
    auto items = store.search_timeline(agent.id, kinds, kItemsPerKind);
    if (!items) return std::unexpected(items.error());
    // A new tally for each agent keeps the caps in fold() per agent.
    SourceTally tally;
    for (const protocol::TimelineItem& item : *items) tally.add(item);
    tally.folder = folder_interest(agent.cwd);
    // Counts every agent inside the window, even one whose items matched nothing.
    ++sessions;
    tally.fold(raw, evidence);
  }
  // Taken from all listed agents, including those before the cutoff. Otherwise a session already
  // counted through its agent would count again, or one whose agent is too old would come back
  // through its transcript.
  std::vector<std::string> refs;
  for (const protocol::AgentSummary& agent : *agents)
    if (agent.session_ref) refs.push_back(*agent.session_ref);
  int budget = kTranscriptReads;
  for (const agent::TranscriptSummary& listed : agent::transcript::list_claude_sessions(home, std::nullopt, kTranscriptsListed)) {
    if (budget == 0) break;
    if (listed.modified_ms < cutoff) continue;
    if (std::find(refs.begin(), refs.end(), listed.session_id) != refs.end()) continue;
    // Spent only after both checks, so skipped sessions cost nothing, but before the read, so
    // failed reads are limited too.
    --budget;
    auto transcript = agent::transcript::read_claude_session(home, listed.session_id);
    if (!transcript) {
      log::debug(kTarget, "interests: transcript skipped: " + transcript.error().full(),
                 {{"session", listed.session_id}});
      continue;
    }
    SourceTally tally;
    // Transcript items go through the same tally as stored ones, so a request or edit weighs the
    // same from either source.
    for (const agent::TranscriptItem& item : transcript->items) tally.add(item.kind);
    tally.folder = folder_interest(listed.cwd);
    ++sessions;
    tally.fold(raw, evidence);
  }
  double max = 0;
  for (const auto& [id, score] : raw) max = std::max(max, score);
  protocol::InterestProfile profile;
  profile.interests = interest_scores(raw, evidence, max);
  // The list arrives in the order of kInterests, and the stable sort keeps that order between
  // equal scores.
  std::stable_sort(profile.interests.begin(), profile.interests.end(),
                   [](const auto& a, const auto& b) { return float(a.score) > float(b.score); });
  profile.sessions = sessions;
  // The clock is read again here, so the profile's hour starts when the build ends, not when it
  // began.
  profile.computed_at = now_ms();
  // A profile that cannot be stored is still the answer.
  (void)store.set_setting("interests.profile", json::to_text(profile));
  return profile;
}

}  // namespace yw::daemon::interests

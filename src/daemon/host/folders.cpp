/*
 * Answers folder listings and folder-name searches, confined to the home folder and the project
 * folders that agents and jobs use. Both requests first build the list of roots from the store,
 * then resolve the asked path and refuse it unless it lies under one of them. Roots and checked
 * paths are canonical, because containment is decided by comparing path components alone. Home is
 * the first root, and listing relies on that position. Nothing is cached, so a new project counts
 * from the next request.
 */
#include "daemon/host/folders.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <deque>
#include <system_error>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace yw::daemon::system {

namespace fs = std::filesystem;
using protocol::DirEntry;

namespace {

// The root locale keeps the result independent of the user's language; Turkish rules, for one,
// would lowercase "I" differently.
std::string lowercase(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

// "/" has no parent here, though std::filesystem gives it itself as one.
bool has_parent(const fs::path& path) { return path.has_relative_path(); }

bool starts_with_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::ranges::any_of(roots, [&](const fs::path& root) { return starts_with(path, root); });
}

// A ".git" file, folder or even a dangling link counts.
bool has_git_entry(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(folder / ".git", ec));
}

// Follows links, so a link to a folder counts; a path that cannot be examined is simply no folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

fs::path canonical_or_same(const fs::path& path) {
  auto canonical = paths::canonicalize(path);
  return canonical ? *canonical : path;
}

// Raw candidates, agents first: duplicates, empty paths and vanished folders are left for
// allowed_roots to drop.
std::vector<fs::path> project_candidates(const std::vector<protocol::AgentSummary>& agents,
                                         const std::vector<protocol::Job>& jobs) {
  std::vector<fs::path> out;
  for (const protocol::AgentSummary& agent : agents) out.emplace_back(agent.cwd);
  for (const protocol::Job& job : jobs) {
    if (const auto* run = std::get_if<protocol::AgentAction>(&job.spec.action)) out.emplace_back(run->spec.cwd);
    else if (const auto* shell = std::get_if<protocol::ShellAction>(&job.spec.action); shell->cwd)
      out.emplace_back(*shell->cwd);
  }
  return out;
}

// Stable sort by the lowercased name's UTF-8 bytes.
void sort_by_name(std::vector<DirEntry>& entries) {
  std::vector<std::pair<std::string, DirEntry>> keyed;
  keyed.reserve(entries.size());
  // The key is built before the entry is moved: std::move is only a cast here, and the move itself
  // happens inside emplace_back.
  for (DirEntry& entry : entries) keyed.emplace_back(lowercase(entry.name), std::move(entry));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, DirEntry>::first);
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

// Matched with exact case against the name on disk, so "Library" is skipped and "library" is
// walked. Only the search uses this; a listing still shows these folders.
constexpr std::array<std::string_view, 14> kWalkSkipped = {
    "node_modules", "target",      "Library", "AppData", "build",       "dist",  "DerivedData",
    "Pods",         "venv",        "__pycache__", "Applications", "Pictures", "Music", "Movies"};

// Entries must be lowercase, since they are compared with first_path_component's result.
constexpr std::array<std::string_view, 21> kBroadTopFolders = {
    "library", "private", "volumes", "etc",  "var",   "usr",         "bin",          "dev",
    "home",    "root",    "sbin",    "users", "programdata", "program files", "program files (x86)",
    // This system's own: kernel views, runtime state, temporary files, add-on software.
    "proc",    "sys",     "run",     "tmp",   "opt",   "boot"};

// Rank of a search hit; a smaller key, then a smaller depth, comes first.
struct Match {
  int key = 0;
  std::size_t depth = 0;
  DirEntry entry;
};

}  // namespace

fs::path expand_home(std::string_view text) {
  if (!text.starts_with('~')) return fs::path(std::string(text));
  std::string_view rest = text.substr(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // The slashes had to go first: appending an absolute path would replace home. "~/src" becomes
  // "src" under home, and "~" alone is home itself.
  return paths::home_dir() / fs::path(std::string(rest));
}

// Compares whole components, so "/a/bc" is not under "/a/b", while a path is under itself. Neither
// links nor ".." are resolved, so callers pass canonical paths. An empty root would match
// everything.
bool starts_with(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

// Home comes first, then the projects outside it. A failing store fails the call, but one unusable
// candidate is only skipped.
Result<std::vector<fs::path>> allowed_roots(const store::Store& store) {
  auto home = paths::canonicalize(paths::home_dir());
  if (!home) return fail("home folder is unavailable", std::move(home.error()));
  // With "/" as home, every absolute path would count as allowed.
  if (!has_parent(*home)) return fail("home folder is unavailable");
  std::vector<fs::path> roots{*home};
  auto agents = store.list_agents(true);
  if (!agents) return std::unexpected(std::move(agents.error()));
  auto jobs = store.list_jobs();
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  for (const fs::path& candidate : project_candidates(*agents, *jobs)) {
    if (candidate.empty()) continue;
    auto canonical = paths::canonicalize(candidate);
    if (!canonical || !is_folder(*canonical)) continue;
    // Drops duplicates and folders already covered. Order matters: "/srv/a" then "/srv/a/b" keeps
    // one root, the reverse order keeps both.
    if (starts_with_any(*canonical, roots) || is_too_broad_folder(*canonical)) continue;
    roots.push_back(std::move(*canonical));
  }
  return roots;
}

// Resolving before comparing means a link inside home that points to "/etc" is judged as "/etc".
// Callers go on with the returned path, not the one asked for.
Result<fs::path> ensure_allowed(const fs::path& path, const std::vector<fs::path>& roots) {
  auto canonical = paths::canonicalize(path);
  if (!canonical) return fail("folder not found: " + path_text(path), std::move(canonical.error()));
  if (starts_with_any(*canonical, roots)) return std::move(*canonical);
  return fail("folder is outside home and known projects");
}

// "/Users/Ann" gives "users"; "/" has no named component and gives nothing.
std::optional<std::string> first_path_component(const fs::path& path) {
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    return lowercase(path_text(part));
  }
  return std::nullopt;
}

// Decides whether a folder is too wide to become a project root. An unresolvable path gives false;
// allowed_roots has dropped those before asking.
bool is_too_broad_folder(const fs::path& path) {
  auto folder = paths::canonicalize(path);
  if (!folder) return false;
  const fs::path home = canonical_or_same(paths::home_dir());
  const fs::path data = canonical_or_same(paths::data_dir());
  // Must precede the ancestor test below, which is also true for home itself.
  if (*folder == home) return false;
  if (!has_parent(*folder)) return true;
  // Any folder above home: with home "/home/ann", that is "/home".
  if (starts_with(home, *folder)) return true;
  if (starts_with(*folder, data)) return true;
  if (*folder == home / "Library" || *folder == home / "AppData") return true;
  const std::optional<std::string> first = first_path_component(*folder);
  if (!first) return true;
  // Refused at every depth, unlike the names in kBroadTopFolders.
  if (*first == "windows" || *first == "system") return true;
  const fs::path rest = folder->relative_path();
  const bool top_level = std::ranges::count_if(rest, [](const fs::path& part) {
                           return !part.empty() && part != "." && part != "..";
                         }) == 1;
  // Only the folder directly under "/" is refused: "/opt" is too broad, "/opt/app" is not.
  return top_level && std::ranges::find(kBroadTopFolders, *first) != kBroadTopFolders.end();
}

// Gives nothing for hidden names, non-folders and targets outside the roots. A link keeps its own
// name but carries its target's path.
std::optional<DirEntry> list_entry(const fs::path& entry, const std::vector<fs::path>& roots) {
  const std::string name = path_text(entry.filename());
  if (name.starts_with('.')) return std::nullopt;
  auto canonical = ensure_allowed(entry, roots);
  if (!canonical || !is_folder(*canonical)) return std::nullopt;
  return DirEntry{.name = name, .path = path_text(*canonical), .is_dir = true, .is_git_repo = has_git_entry(*canonical)};
}

// A missing or blank path means home.
Result<protocol::DirListing> list_dir(const store::Store& store, std::optional<std::string_view> path) {
  auto roots = allowed_roots(store);
  if (!roots) return std::unexpected(std::move(roots.error()));
  const std::string_view asked = path ? text::trim(*path) : std::string_view();
  const fs::path folder = asked.empty() ? roots->front() : expand_home(asked);
  auto canonical = ensure_allowed(folder, *roots);
  if (!canonical) return std::unexpected(std::move(canonical.error()));

  std::error_code ec;
  fs::directory_iterator it(*canonical, ec);
  if (ec) return fail("cannot read " + path_text(*canonical), Error(ec.message()));
  protocol::DirListing listing{.path = path_text(*canonical)};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A read error midway ends the listing with the entries found so far.
    if (ec) break;
    if (auto entry = list_entry(*canonical / it->path().filename(), *roots)) listing.entries.push_back(std::move(*entry));
  }
  // Other roots lie outside home, so browsing down from it would not reach them; home's listing
  // carries them too.
  if (*canonical == roots->front()) {
    for (std::size_t i = 1; i < roots->size(); ++i) {
      const fs::path& project = (*roots)[i];
      const std::string text = path_text(project);
      // A link in home may already have listed this project under its resolved path.
      if (std::ranges::any_of(listing.entries, [&](const DirEntry& e) { return e.path == text; })) continue;
      const fs::path last = project.filename();
      listing.entries.push_back(DirEntry{.name = last.empty() ? text : path_text(last),
                                         .path = text,
                                         .is_dir = true,
                                         .is_git_repo = has_git_entry(project)});
    }
  }
  sort_by_name(listing.entries);
  if (has_parent(*canonical)) {
    fs::path parent = canonical->parent_path();
    // No parent is offered once going up would leave the roots, as from home itself.
    if (starts_with_any(parent, *roots)) listing.parent = path_text(parent);
  }
  return listing;
}

// Walks breadth first from all roots, or from the given one, and ranks the matches afterwards.
Result<std::vector<DirEntry>> search_dirs(const store::Store& store, std::string_view query,
                                          std::optional<std::string_view> root, std::size_t limit) {
  const std::string q = lowercase(text::trim(query));
  // An empty query would otherwise match every name as a prefix.
  if (q.empty()) return std::vector<DirEntry>{};
  auto roots = allowed_roots(store);
  if (!roots) return std::unexpected(std::move(roots.error()));
  std::deque<std::pair<fs::path, std::size_t>> queue;
  if (!root) {
    for (const fs::path& r : *roots) queue.emplace_back(r, 0);
  } else {
    auto start = ensure_allowed(expand_home(*root), *roots);
    if (!start) return std::unexpected(std::move(start.error()));
    queue.emplace_back(std::move(*start), 0);
  }

  std::vector<Match> matches;
  std::size_t examined = 0;
  bool stopped = false;
  while (!queue.empty() && !stopped) {
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The budget spans the whole walk and counts files and hidden entries too. Matches found
      // before it runs out are still ranked and returned.
      if (examined == kSearchEntryLimit) {
        stopped = true;
        break;
      }
      ++examined;
      const fs::directory_entry& entry = *it;
      const std::string name = path_text(entry.path().filename());
      if (name.starts_with('.') || std::ranges::find(kWalkSkipped, name) != kWalkSkipped.end()) continue;
      // The listing's own type: links are never followed.
      std::error_code type_ec;
      if (entry.is_symlink(type_ec) || type_ec || !entry.is_directory(type_ec) || type_ec) continue;
      // Needs no new check against the roots: the walk starts at a canonical folder inside them
      // and follows no links.
      fs::path path = folder / entry.path().filename();
      const std::string lname = lowercase(name);
      int match = -1;
      // Steps of two leave room for the repository bonus below. For "app", a repository "app" gets
      // 0, a plain "app" 1, a repository "apps" 2 and a plain "myapp" 5.
      if (lname == q) match = 0;
      else if (lname.starts_with(q)) match = 2;
      else if (lname.find(q) != std::string::npos) match = 4;
      if (match >= 0) {
        std::error_code git_ec;
        const bool git = fs::exists(fs::status(path / ".git", git_ec));
        matches.push_back(Match{.key = match + (git ? 0 : 1),
                                .depth = depth,
                                .entry = DirEntry{.name = name, .path = path_text(path), .is_dir = true, .is_git_repo = git}});
      }
      // Queued whether or not it matched, as a match may lie deeper. Folders at depth kSearchDepth
      // are still read, but their subfolders are not.
      if (depth + 1 <= kSearchDepth) queue.emplace_back(std::move(path), depth + 1);
    }
  }
  std::ranges::stable_sort(matches, [](const Match& a, const Match& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.entry.path.size() < b.entry.path.size();
  });
  std::vector<DirEntry> out;
  // Cutting after the sort keeps the best matches rather than the first ones found.
  for (std::size_t i = 0; i < matches.size() && i < limit; ++i) out.push_back(std::move(matches[i].entry));
  return out;
}

}  // namespace yw::daemon::system

/*
 * Sorts a permission request into an edit, a read, a check command or none of these.
 * classify_request first puts the whole JSON input through the deletion, access and path checks,
 * whatever the tool, and then looks at the typed detail. Whether a path lies inside the folder is
 * settled by place_in_folder, which reads the disk, so its answer holds for the moment it is
 * given. The dependency scan stands apart: it compares modification times above and below the
 * project, and dependency_scan runs it on another executor. Nothing is kept between calls.
 */
#include "daemon/trust/change_analysis.hpp"

#include <sys/stat.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <system_error>

#include "core/text.hpp"
#include "daemon/trust/safe.hpp"

namespace yw::daemon::changes {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Compared exactly, case included, which is why several spellings of one key are listed.
constexpr std::array<std::string_view, 9> kPathKeys = {
    "cwd", "path", "new_path", "old_path", "movePath", "file_path", "move_path", "grantRoot", "notebook_path"};
constexpr std::array<std::string_view, 6> kAccessKeys = {
    "network", "permissions", "networkAccess", "network_access", "sandboxPermissions", "additionalPermissions"};
// Lower case, because mentions_deletion lowers the text before it searches. The quotes around the
// two words keep "deleted" or "undelete" from matching.
constexpr std::array<std::string_view, 5> kDeletionMarkers = {
    "/dev/null", "*** delete file:", "\"delete\"", "\"remove\"", "deleted file mode"};
// Whole file names in lower case, to be compared with what lower_name gives.
constexpr std::array<std::string_view, 50> kDependencyNames = {
    "package.json",     ".npmrc",         ".yarnrc",           ".yarnrc.yml",         ".pnpmfile.cjs",
    "pnpm-workspace.yaml", "bunfig.toml", "deno.json",         "deno.jsonc",          "tsconfig.json",
    ".babelrc",         ".babelrc.json",  ".mocharc.json",     ".mocharc.yml",        ".mocharc.yaml",
    ".mocharc.js",      ".mocharc.cjs",   "makefile",          "gnumakefile",         "justfile",
    ".justfile",        "pyproject.toml", "setup.py",          "setup.cfg",           "tox.ini",
    "noxfile.py",       "pytest.ini",     "conftest.py",       "sitecustomize.py",    "ruff.toml",
    ".ruff.toml",       "cargo.toml",     "build.rs",          "rust-toolchain",      "rust-toolchain.toml",
    "gemfile",          "rakefile",       "go.mod",            "go.work",             "package.swift",
    "project.pbxproj",  "pom.xml",        "build.gradle",      "build.gradle.kts",    "settings.gradle",
    "settings.gradle.kts", "gradle.properties", "gradle-wrapper.properties", "gradlew", "mvnw"};
constexpr std::array<std::string_view, 11> kDependencyPrefixes = {
    "jest.config.",      "vitest.config.", "vitest.workspace.", "vite.config.", "playwright.config.",
    "cypress.config.",   "karma.conf.",    "babel.config.",     "eslint.config.", ".eslintrc",
    "ava.config."};
// Matched against a folder's own name, case included, at any level of the scan.
constexpr std::array<std::string_view, 11> kNotEntered = {
    ".git", "dist", "Pods", "build", "target", "DerivedData", "node_modules", "venv", ".venv", ".build",
    "__pycache__"};

// Milliseconds taken off the caller's time: for 10000 the threshold is 8000, so a file stamped
// 8500 counts as changed.
constexpr std::int64_t kMtimeMargin = 2000;
// The project folder is depth 0 and folders down to depth 5 are listed: 1/2/3/4/5/package.json is
// seen, 1/2/3/4/5/6/package.json is not.
constexpr int kMaxScanDepth = 5;
constexpr std::size_t kMaxScanEntries = 20000;

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list)
    if (text == item) return true;
  return false;
}

std::string lower_name(const fs::path& path) {
  return text::ascii_lowercase(text::to_valid_utf8(path.filename().native()));
}

// Component by component, so /work/a is not inside /work/ab.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // the empty last piece of a path ending in "/"
    // A path shorter than the prefix fails here: /work does not lie inside /work/a.
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Modified at or after `threshold`, or before 1970; an unreadable entry is passed over.
bool modified_since(const fs::path& path, std::int64_t threshold) {
  struct stat info{};
  // lstat reads the entry itself, so a link is judged by its own time and not by its target's.
  if (::lstat(path.c_str(), &info) != 0) return false;
  std::int64_t ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
  return ms < 0 || ms >= threshold;
}

}  // namespace

bool mentions_deletion(std::string_view text) {
  std::string lower = text::ascii_lowercase(text);
  // A plain substring search, so a diff that merely quotes "/dev/null" counts as well.
  for (std::string_view marker : kDeletionMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

bool edit_deletes_text(const json::Value& value) {
  if (const auto* object = value.if_object()) {
    const auto* new_string = value.find_string("new_string");
    const auto* old_string = value.find_string("old_string");
    // Replacing "x" with "" erases text. With both strings empty nothing is erased, and a missing
    // member settles nothing here.
    if (new_string && new_string->empty() && old_string && !old_string->empty()) return true;
    for (const auto& [key, member] : *object) {
      // A flag counts as a boolean true; "is_delete" holding a string or a number does not match.
      const bool* flag = member.if_bool();
      if ((key == "is_delete" || key == "delete") && flag && *flag) return true;
    }
    for (const auto& [key, member] : *object)
      if (edit_deletes_text(member)) return true;
    return false;
  }
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array)
      if (edit_deletes_text(element)) return true;
  }
  return false;
}

bool asks_for_more_access(const json::Value& value) {
  if (const auto* object = value.if_object()) {
    for (const auto& [key, member] : *object) {
      const bool* flag = member.if_bool();
      // Null and false are the two ways to ask for nothing. Any other value under an access key
      // counts, even an empty object or the text "false".
      bool off = member.is_null() || (flag && !*flag);
      if (one_of(key, kAccessKeys) && !off) return true;
      // Members are searched whatever their key, so a request nested under an unrelated name is
      // found too.
      if (asks_for_more_access(member)) return true;
    }
    return false;
  }
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array)
      if (asks_for_more_access(element)) return true;
  }
  return false;
}

namespace {

// Where `path` lies, relative to the canonical folder: the nearest existing ancestor with its
// links followed, then the rest as given. None when it lies outside or cannot be placed.
std::optional<fs::path> place_in_folder(const fs::path& folder, std::string_view path) {
  if (path.empty() || !folder.is_absolute()) return std::nullopt;
  // The length is given because the view would otherwise end at the zero byte, leaving an empty
  // set. A shell expands "$" and "~", so the text does not tell where such a path leads.
  if (path.find_first_of(std::string_view("\0$~", 3)) != std::string_view::npos) return std::nullopt;
  // Refused even where the path would stay inside, as "src/../src/a.txt" does: once links are
  // followed, ".." need not lead back to the folder written before it.
  fs::path given(path);
  for (const auto& part : given)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  // The base must be canonical too, or a folder reached through a link would not match the
  // resolved candidate below.
  fs::path base = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path candidate = given.is_absolute() ? given : base / given;
  fs::path rest;
  // Climbs until something exists. For "new/deeper/file.txt" with no "new" yet, `rest` grows from
  // "file.txt" to "deeper/file.txt" to the whole path, and the candidate ends at the base itself.
  for (;;) {
    // Links are not followed here, so a dangling link counts as existing; canonical then fails on
    // it and the path is refused, where a climb would have passed the link over.
    fs::file_status status = fs::symlink_status(candidate, ec);
    // Tested before `ec`, since a missing entry may set the error code as well.
    if (status.type() == fs::file_type::not_found) {
      fs::path parent = candidate.parent_path();
      // At the root, parent_path gives the root back, which would loop for ever.
      if (parent.empty() || parent == candidate) return std::nullopt;
      rest = rest.empty() ? candidate.filename() : candidate.filename() / rest;
      candidate = std::move(parent);
      continue;
    }
    if (ec) return std::nullopt;
    fs::path resolved = fs::canonical(candidate, ec);
    if (ec || !starts_with_components(resolved, base)) return std::nullopt;
    return resolved.lexically_relative(base) / rest;
  }
}

// Git runs its hooks and obeys its configuration, so an edit under a ".git" folder is never
// a small step, wherever the path or a link inside it leads.
bool editable(const fs::path& folder, std::string_view path) {
  auto placed = place_in_folder(folder, path);
  // Both forms are needed: the path as given catches a ".git" that is itself a link to elsewhere,
  // the placed one catches a link such as "hooks" that leads to ".git/hooks".
  return placed && !path_has_component(fs::path(path), ".git") && !path_has_component(*placed, ".git");
}

// Every path-like member, at any depth, passes `check`.
template <class Check>
bool every_path(const json::Value& value, const Check& check) {
  if (const auto* object = value.if_object()) {
    for (const auto& [key, member] : *object) {
      const std::string* text = member.if_string();
      // With the folder checks an empty string under a path key fails, as place_in_folder refuses
      // it. Input without any path key passes.
      if (text && one_of(key, kPathKeys) && !check(*text)) return false;
      if (!every_path(member, check)) return false;
    }
    return true;
  }
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array)
      if (!every_path(element, check)) return false;
  }
  return true;
}

}  // namespace

bool path_inside_folder(const fs::path& folder, std::string_view path) {
  return place_in_folder(folder, path).has_value();
}

bool all_paths_inside(const json::Value& value, const fs::path& folder) {
  return every_path(value, [&](std::string_view path) { return path_inside_folder(folder, path); });
}

bool would_delete(const protocol::PermissionItem& request) {
  // The input is searched as JSON text, which reaches keys and values at any depth, and then by
  // structure, which finds an emptied string that no marker names.
  if (mentions_deletion(json::to_text(request.input)) || edit_deletes_text(request.input)) return true;
  if (!request.detail) return false;
  const auto* edit = std::get_if<protocol::tool::Edit>(&*request.detail);
  return edit && edit->diff && mentions_deletion(*edit->diff);
}

std::optional<StepKind> classify_request(const protocol::PermissionItem& request, const fs::path& folder) {
  if (request.kind != protocol::PermissionKind::kTool) return std::nullopt;
  // Comes before the tool is looked at, so a check command whose input also asks for network
  // access is no small step.
  if (would_delete(request) || asks_for_more_access(request.input) || !all_paths_inside(request.input, folder))
    return std::nullopt;
  if (request.tool_name == "fileChange") {
    const json::Value* changes = request.input.find("_file_changes");
    const json::Array* entries = changes ? changes->if_array() : nullptr;
    // The count is tested first: all_plain_writes is true for an empty list, and a request with
    // several changes is left to the caller as unclassified.
    if (!entries || entries->size() != 1 || !file_changes::all_plain_writes(*entries, folder))
      return std::nullopt;
  }
  if (!request.detail) return std::nullopt;
  using namespace protocol::tool;
  const auto& detail = *request.detail;
  if (const auto* shell = std::get_if<Shell>(&detail)) {
    std::optional<fs::path> cwd;
    // Passed on as given, and left empty when the request names no working folder.
    if (shell->cwd) cwd = fs::path(*shell->cwd);
    if (away::safe::is_safe_command(shell->command, folder, cwd)) return StepKind::kTest;
    return std::nullopt;
  }
  // Judged by place alone, without the ".git" rule of edits, so reading ".git/config" is a read
  // step.
  if (const auto* read = std::get_if<Read>(&detail))
    return path_inside_folder(folder, read->path) ? std::optional(StepKind::kRead) : std::nullopt;
  const auto editable_input = [&] {
    // The detail may name a harmless path while the input names another, such as
    // {"file_path":".git/config"}, so each path in the input must pass the stricter test as well.
    return every_path(request.input, [&](std::string_view path) { return editable(folder, path); });
  };
  if (const auto* edit = std::get_if<Edit>(&detail)) {
    if (!editable(folder, edit->path) || !editable_input()) return std::nullopt;
    if (edit->diff && mentions_deletion(*edit->diff)) return std::nullopt;
    return StepKind::kEdit;
  }
  if (const auto* write = std::get_if<Write>(&detail)) {
    if (!editable(folder, write->path) || !editable_input()) return std::nullopt;
    // A missing preview is accepted; one that is present but empty is not.
    if (write->preview && write->preview->empty()) return std::nullopt;  // a file emptied
    return StepKind::kEdit;
  }
  return std::nullopt;
}

bool path_has_component(const fs::path& path, std::string_view name) {
  std::string wanted = text::ascii_lowercase(name);
  for (const auto& part : path) {
    const std::string& text = part.native();
    // Empty pieces come from a trailing separator, which place_in_folder leaves when `rest` is
    // empty. The dots are skipped even when `name` asks for them.
    if (text.empty() || text == "/" || text == "." || text == "..") continue;
    if (text::ascii_lowercase(text) == wanted) return true;
  }
  return false;
}

bool is_dependency_file(const fs::path& path) {
  std::string name = lower_name(path);
  if (one_of(name, kDependencyNames)) return true;
  for (std::string_view prefix : kDependencyPrefixes)
    if (name.starts_with(prefix)) return true;
  if (name.ends_with(".xctestplan")) return true;
  // Needs the parent folder in the path: ".cargo/config.toml" counts, a bare "config.toml" does
  // not.
  if (lower_name(path.parent_path()) == ".cargo" && (name == "config" || name == "config.toml")) return true;
  if (path_has_component(path, ".mvn")) return true;
  return path_has_component(path, ".yarn") &&
         (path_has_component(path, "releases") || path_has_component(path, "plugins"));
}

bool dependency_files_changed_since(const fs::path& folder, std::int64_t since_ms) {
  std::error_code ec;
  fs::path base = fs::canonical(folder, ec);
  // A folder that is missing or cannot be resolved counts as changed.
  if (ec) return true;
  const std::int64_t threshold = since_ms - kMtimeMargin;

  // A project's tools also read files of the folders above it (npm, cargo, python).
  for (fs::path above = base; above != above.root_path() && !above.empty();) {
    // Moves up before listing, so the base is left to the scan below. For /work/a/b the folders
    // listed are /work/a, /work and the root, each without its subfolders.
    above = above.parent_path();
    for (fs::directory_iterator it(above, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_dependency_file(it->path().filename()) && modified_since(it->path(), threshold)) return true;
    }
    ec.clear();
  }

  // First in, first out, so shallow folders are listed before deeper ones and the entry limit is
  // spent near the top first.
  std::deque<std::pair<fs::path, int>> queue{{base, 0}};
  std::size_t looked_at = 0;
  while (!queue.empty()) {
    // Moved out before pop_front, which destroys the element.
    auto [dir, depth] = std::move(queue.front());
    queue.pop_front();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Files and folders count alike over the whole walk. The 20001st entry ends it with
      // "changed", whatever was found so far.
      if (++looked_at > kMaxScanEntries) return true;
      const fs::path& path = it->path();
      // Links are not followed, so a link to a folder is judged by its name like a file and not
      // entered; a link back up cannot make the walk circle.
      fs::file_status status = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      if (status.type() != fs::file_type::directory) {
        // Taken from the base, so ".mvn" or ".yarn" counts when it lies in the project, not when
        // the project itself lies under such a folder.
        fs::path relative = path.lexically_relative(base);
        if (relative.empty()) relative = path;
        if (is_dependency_file(relative) && modified_since(path, threshold)) return true;
      } else if (depth + 1 <= kMaxScanDepth && !one_of(path.filename().native(), kNotEntered)) {
        queue.emplace_back(path, depth + 1);
      }
    }
    ec.clear();
  }
  return false;
}

Task<bool> dependency_scan(fs::path folder, std::int64_t since_ms, asio::any_io_executor blocking) {
  auto scan = [folder, since_ms]() -> Task<bool> { co_return dependency_files_changed_since(folder, since_ms); };
  // co_spawn holds the callable while it runs, so the captured folder lives as long as the scan.
  // The awaiting coroutine is suspended meanwhile and its own thread stays free.
  auto running = asio::co_spawn(blocking, std::move(scan), asio::use_awaitable);
  bool changed = co_await std::move(running);
  co_return changed;
}

}  // namespace yw::daemon::changes

namespace yw::daemon::file_changes {

bool all_plain_writes(const std::vector<json::Value>& entries, const std::filesystem::path& folder) {
  // An empty list passes, so a caller that needs a change must check the size itself.
  for (const auto& entry : entries) {
    if (!entry.is_object()) return false;
    const std::string* path = entry.find_string("path");
    if (!path || !changes::path_inside_folder(folder, *path)) return false;
    const json::Value* kind = entry.find("kind");
    const std::string* type = kind ? kind->find_string("type") : nullptr;
    // Any type but these two is refused, "delete" among them, and so is an entry without a type.
    if (!type || (*type != "add" && *type != "update")) return false;
    for (std::string_view key : {"move_path", "movePath"}) {
      const json::Value* move = kind->find(key);
      // A null move target means no move; any other value, even an empty string, refuses the
      // entry.
      if (move && !move->is_null()) return false;
    }
  }
  return true;
}

}  // namespace yw::daemon::file_changes

/*
 * Decides whether a folder may be shared, from its real path and the home folder.
 * check_shared_folder resolves links first, so the later checks judge the place itself and not the
 * name it was reached by. The secret checks turn paths into lists of folded component keys and
 * compare those with the tables, while the home check compares path components as they are. The
 * home folder is used in its canonical form when it has one, and otherwise in a form worked out
 * from its text.
 */
#include "share/folder.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/lower_case.hpp"
#include "core/text.hpp"

namespace yw::share {

namespace {

namespace fs = std::filesystem;

// These three tables are compared with folded keys, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 14> kSecretNames = {
    ".ssh",    ".aws",    ".gnupg", ".kube",   ".docker",          ".azure",           ".netrc",
    "_netrc",  ".npmrc",  ".pypirc", ".pgpass", ".password-store", ".git-credentials", ".envrc"};
// Matched as prefixes, so "id_rsa.pub" is caught along with "id_rsa".
constexpr std::array<std::string_view, 4> kKeyFilePrefixes = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::array<std::string_view, 10> kSecretSuffixes = {".pem", ".p8",       ".p12",      ".pfx",
                                                              ".key", ".jks",      ".keystore", ".keychain",
                                                              ".keychain-db", ".kdbx"};

// Places under the home folder that hold the user's credentials, mail, browsers and our own data.
constexpr std::array<std::array<std::string_view, 3>, 24> kHomeSecrets = {{
    {".config"}, {".yarro-wells"}, {".claude"}, {".claude.json"}, {".codex"}, {".gemini"},
    {"Library", "Keychains"}, {"Library", "Cookies"}, {"Library", "Safari"}, {"Library", "Mail"},
    {"Library", "Messages"}, {"Library", "Containers"}, {"Library", "Group Containers"},
    {"Library", "Application Support", "Google"}, {"Library", "Application Support", "Arc"},
    {"Library", "Application Support", "Firefox"}, {"Library", "Application Support", "BraveSoftware"},
    {"Library", "Application Support", "Microsoft Edge"}, {"Library", "Application Support", "Chromium"},
    {"Library", "Application Support", "1Password"}, {"Library", "Application Support", "Bitwarden"},
    {".mozilla"}, {".local", "share", "keyrings"}, {"AppData"},
}};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// One component as the secret checks compare it: an alternate stream name and trailing dots
// and blanks ignored (Windows opens ".ssh." and ".ssh:x" as ".ssh"), case folded.
std::string component_key(std::string_view name) {
  std::string text = text::to_valid_utf8(name);
  // Cutting at the colon first uncovers the dots before it: ".SSH.:x" becomes ".SSH.", then
  // ".SSH", and folds to ".ssh".
  if (auto colon = text.find(':'); colon != std::string::npos) text.resize(colon);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return agent::lower_case(text);
}

std::vector<std::string> keys_of(const fs::path& path) {
  std::vector<std::string> keys;
  for (const fs::path& part : path) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "/") {
      keys.emplace_back("/");
    } else if (s == "..") {
      // Kept as it is, since component_key would strip both dots and leave an empty key.
      keys.emplace_back("..");
    } else {
      keys.push_back(component_key(s));
    }
  }
  return keys;
}

bool secret_name(std::string_view key) {
  for (std::string_view n : kSecretNames) {
    if (key == n) return true;
  }
  // Catches ".env", "prod.env" and ".env.local", but not ".env-local", which has no dot after
  // "env".
  if (ends_with(key, ".env") || starts_with(key, ".env.")) return true;
  for (std::string_view p : kKeyFilePrefixes) {
    if (starts_with(key, p)) return true;
  }
  for (std::string_view s : kSecretSuffixes) {
    if (ends_with(key, s)) return true;
  }
  return false;
}

// Resolves "." and ".." from the text alone, without the disk, so it also works for a home folder
// that does not exist. "/t/home/u/./x/.." gives "/t/home/u".
fs::path lexically_normal(const fs::path& path) {
  std::vector<fs::path> kept;
  for (const fs::path& part : path) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // A ".." with nothing left to remove, or with just the root left, is dropped, so "/../a"
      // gives "/a".
      if (!kept.empty() && kept.back() != path.root_path()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  fs::path out;
  for (const fs::path& part : kept) out /= part;
  return out;
}

// Whether `path` begins with every component of `prefix`.
bool has_prefix(const fs::path& path, const fs::path& prefix) {
  // Whole components are compared, so "/home/u" begins with "/home" but not with "/ho".
  auto p = path.begin();
  for (const fs::path& part : prefix) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// Both lists come from keys_of. With home "/home/u", the folder "/home/u/.config/x" has two keys
// after the home part, and the first of them matches the entry ".config"; whatever lies deeper is
// refused with it.
bool inside_home_secret(const std::vector<std::string>& folder, const std::vector<std::string>& home) {
  if (home.size() > folder.size()) return false;
  for (std::size_t i = 0; i < home.size(); ++i) {
    if (folder[i] != home[i]) return false;
  }
  const std::size_t rest = folder.size() - home.size();
  for (const auto& entry : kHomeSecrets) {
    std::size_t n = 0;
    bool match = true;
    for (std::string_view part : entry) {
      // Entries shorter than three parts are padded with empty views, which mark their end.
      if (part.empty()) break;
      // The test of n against rest comes first and keeps the index inside folder. The table's part
      // is folded here, so this table may hold capitals.
      if (n >= rest || folder[home.size() + n] != component_key(part)) {
        match = false;
        break;
      }
      ++n;
    }
    if (match && n > 0) return true;
  }
  return false;
}

// Looks at every component of the path, so a folder deep below a secret one is refused too.
bool holds_secrets(const fs::path& folder, const fs::path& home_lexical, const std::optional<fs::path>& home_canonical) {
  const std::vector<std::string> keys = keys_of(folder);
  for (const std::string& k : keys) {
    if (secret_name(k)) return true;
  }
  // ".git" is no secret by itself; the pair ".git", "config" is. Writing i + 1 < size avoids the
  // wrap that size - 1 would give on an empty list.
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    if (keys[i] == ".git" && keys[i + 1] == "config") return true;
  }
  if (inside_home_secret(keys, keys_of(home_lexical))) return true;
  // The folder is canonical, so a home reached through a link matches only in its canonical form.
  // That second look is skipped when both forms are equal.
  return home_canonical && *home_canonical != home_lexical && inside_home_secret(keys, keys_of(*home_canonical));
}

}  // namespace

Result<fs::path> check_shared_folder(const fs::path& folder, const fs::path& home) {
  // Has to come before canonical, which would resolve a relative path against the current
  // directory.
  if (!folder.is_absolute()) return fail("the shared folder must be an absolute path");
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail("the shared folder does not exist", Error(ec.message()));
  if (!fs::is_directory(canonical, ec) || ec) return fail("the shared folder is not a folder");
  // Just the root is left, as with "/".
  if (!canonical.has_relative_path()) return fail("a whole disk cannot be shared");
  const fs::path home_lexical = lexically_normal(home);
  std::optional<fs::path> home_canonical;
  // A home that cannot be resolved is no failure: the optional stays empty and the lexical form
  // stands in.
  if (fs::path c = fs::canonical(home, ec); !ec) home_canonical = c;
  // The home is the longer path here: with home "/home/u", the folders "/home/u", "/home" and "/"
  // are prefixes of it, while "/home/u/code" is not and passes.
  if (has_prefix(home_canonical.value_or(home_lexical), canonical)) {
    return fail("the home folder, or a folder above it, cannot be shared");
  }
  if (holds_secrets(canonical, home_lexical, home_canonical)) return fail("this folder holds secrets and cannot be shared");
  // Callers get the resolved path, the one the checks were made on, not the one they passed in.
  return canonical;
}

}  // namespace yw::share

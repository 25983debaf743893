/*
 * Checks the folder rules and the two browsing operations against real folders on disk and a store
 * whose agents supply the project folders. Tests that need the common tree call build_tree first
 * and then add folders or agents of their own; the others start from what the fixture gives them.
 * Results are compared whole, order included, so one more folder in build_tree changes the lists
 * that tests expect. Failures are compared by their text, either with the cause (full) or without
 * it (message).
 */
#include "daemon/host/folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/host/test_support.hpp"

namespace yw::daemon::system {
namespace {

namespace fs = std::filesystem;
using host::testing::TempHome;
using protocol::DirEntry;

std::vector<std::string> names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const DirEntry& e : entries) out.push_back(e.name);
  return out;
}

class Folders : public TempHome {
 protected:
  // home: Beta, alpha (a git repository), Zeta, node_modules, .hidden, a file, a link to
  // alpha, a link out of every root; a project outside home and one inside it.
  void build_tree() {
    folder(home() / "Beta");
    folder(home() / "alpha/.git");
    folder(home() / "Zeta/src");
    folder(home() / "node_modules");
    folder(home() / ".hidden");
    touch(home() / "notes.txt");
    // Resolves inside home, so the link is listed, under its own name but with the target's path.
    fs::create_symlink(home() / "alpha", home() / "to-alpha");
    // The target exists, so the link is left out because of where it leads, not because it is
    // broken.
    fs::create_symlink(folder(root() / "outside/secret"), home() / "escape");
    // Lies outside home, so it becomes a root of its own and shows up in the home listing.
    add_agent("a1", folder(root() / "elsewhere/proj"));
    // Already inside home: it must add no second root and no second "Beta" entry.
    add_agent("a2", home() / "Beta");
    add_agent("a3", "/");  // too broad to be a project
    // Never created on disk; the roots must skip it instead of failing as a whole.
    add_agent("a4", root() / "missing");
  }
};

TEST_F(Folders, HomeListingShowsFoldersAndProjectsSortedWithoutParent) {
  build_tree();
  // No path, a blank path and "~" must all give the same home listing.
  for (std::optional<std::string_view> path : {std::optional<std::string_view>(), std::optional<std::string_view>(" \t"),
                                               std::optional<std::string_view>("~")}) {
    auto listing = list_dir(db(), path);
    ASSERT_TRUE(listing) << listing.error().full();
    EXPECT_EQ(listing->path, home().string());
    EXPECT_EQ(listing->parent, std::nullopt);
    // The order ignores case: by bytes, "Beta" and "Zeta" would come before "alpha". "proj" is
    // there although it lies outside home, while .hidden, notes.txt and escape are absent.
    EXPECT_EQ(names(listing->entries),
              (std::vector<std::string>{"alpha", "Beta", "node_modules", "proj", "to-alpha", "Zeta"}));
    auto find = [&](std::string_view name) {
      return *std::ranges::find(listing->entries, name, &DirEntry::name);
    };
    EXPECT_EQ(find("alpha"), (DirEntry{"alpha", (home() / "alpha").string(), true, true}));
    // The git mark comes from the folder the link leads to, as the path does.
    EXPECT_EQ(find("to-alpha"), (DirEntry{"to-alpha", (home() / "alpha").string(), true, true}));
    EXPECT_EQ(find("proj"), (DirEntry{"proj", (root() / "elsewhere/proj").string(), true, false}));
    EXPECT_EQ(find("Beta").path, (home() / "Beta").string());
  }
}

TEST_F(Folders, PathsAreCheckedAgainstTheRoots) {
  build_tree();
  struct Case {
    std::string_view name;
    std::string path;
    // Holds the expected path, or the expected error text after the prefix "error: ", which
    // selects the branch in the loop below.
    std::string want_path_or_error;
    std::optional<std::string> parent;
  };
  const std::string outside = "folder is outside home and known projects";
  // In "~//Zeta/src" the rest after "~/" is "/Zeta/src"; joined to home as it stands, an absolute
  // path would replace home altogether. A project outside home has no parent, since the folder
  // above it lies in no root.
  const Case cases[] = {
      {"subfolder", "~/Zeta", (home() / "Zeta").string(), home().string()},
      {"doubled slash", "~//Zeta/src", (home() / "Zeta/src").string(), (home() / "Zeta").string()},
      {"tilde name is a name", "~Zeta", (home() / "Zeta").string(), home().string()},
      {"project outside home", (root() / "elsewhere/proj").string(), (root() / "elsewhere/proj").string(), std::nullopt},
      {"system folder", "/etc", "error: " + outside, std::nullopt},
      {"root", "/", "error: " + outside, std::nullopt},
      {"above home", (home() / "..").string(), "error: " + outside, std::nullopt},
      {"link out of home", "~/escape", "error: " + outside, std::nullopt},
      {"dot-dot out of home", "~/Zeta/../../outside", "error: " + outside, std::nullopt},
      {"missing", "~/nope", "error: folder not found: " + (home() / "nope").string() + ": No such file or directory",
       std::nullopt},
      {"a file", "~/notes.txt",
       "error: cannot read " + (home() / "notes.txt").string() + ": Not a directory", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = list_dir(db(), c.path);
    if (c.want_path_or_error.starts_with("error: ")) {
      ASSERT_FALSE(listing);
      // The full text is compared, so the system's reason after the last colon is part of what is
      // fixed here.
      EXPECT_EQ("error: " + listing.error().full(), c.want_path_or_error);
    } else {
      ASSERT_TRUE(listing) << listing.error().full();
      EXPECT_EQ(listing->path, c.want_path_or_error);
      EXPECT_EQ(listing->parent, c.parent);
    }
  }
}

// Of the five agents only a1 yields a root: a2 lies in home, "/" and the data folder's x are too
// broad, and a4 does not exist.
TEST_F(Folders, RootsSkipBroadMissingAndContainedProjects) {
  build_tree();
  // The agent may be stored before its folder exists, because the folders are looked at only when
  // allowed_roots runs.
  add_agent("a5", data() / "x");
  folder(data() / "x");
  auto roots = allowed_roots(db());
  ASSERT_TRUE(roots) << roots.error().full();
  EXPECT_EQ(*roots, (std::vector<fs::path>{home(), root() / "elsewhere/proj"}));
}

TEST_F(Folders, TooBroadFolders) {
  folder(home() / "Library/Caches");
  folder(home() / "AppData/Local");
  folder(home() / "work");
  folder(data() / "logs");
  struct Case {
    fs::path path;
    bool want;
  };
  // Being too broad is mostly about the exact folder: Library and /usr are refused, Library/Caches
  // and /usr/share are not. The data folder differs, being refused at every depth. A missing
  // folder simply answers false.
  const Case cases[] = {
      {home(), false},          {home().parent_path(), true},  {"/", true},
      {data(), true},           {data() / "logs", true},       {home() / "Library", true},
      {home() / "Library/Caches", false}, {home() / "AppData", true}, {home() / "AppData/Local", false},
      {"/etc", true},           {"/usr", true},                {"/usr/share", false},
      {home() / "work", false}, {home() / "missing", false}, {"/proc", true}, {"/tmp", true}, {"/opt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_too_broad_folder(c.path), c.want);
  }
}

// Works on the text of the path alone, so none of these folders has to exist and no fixture is
// needed.
TEST(FirstPathComponent, SkipsRootAndDotsAndLowersTheFirstOrdinaryOne) {
  struct Case {
    fs::path path;
    std::optional<std::string> want;
  };
  // For "./../Work/x" both dot components are skipped and "Work" becomes "work". The single byte
  // FF turns into the three bytes of U+FFFD.
  const Case cases[] = {
      {"/usr/share", "usr"},
      {"usr/share", "usr"},
      {"//Windows/System32", "windows"},
      {"./../Work/x", "work"},
      {"/\xC3\x89T\xC3\x89/x", "\xC3\xA9t\xC3\xA9"},  // "ÉTÉ": lower case beyond ASCII
      {"/a\xFF/b", "a\xEF\xBF\xBD"},                     // a byte that is not UTF-8
      {"/", std::nullopt},
      {"", std::nullopt},
      {"./..", std::nullopt},
      {"/../.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(first_path_component(c.path), c.want);
  }
}

// The kind of match outranks everything: Api-server is a git repository, yet follows the plain
// exact matches. Among equal matches git outranks depth, so x/api comes before the shallower api,
// and then depth puts api before deep/api.
TEST_F(Folders, SearchOrdersByMatchGitDepthAndLength) {
  folder(home() / "my-api");
  folder(home() / "Api-server/.git");
  folder(home() / "deep/api");
  folder(home() / "api");
  folder(home() / "x/api/.git");
  folder(home() / "node_modules/api");
  folder(home() / "build/api");
  folder(home() / ".cache/api");
  // The name matches the query, so only its being a link out of the roots can keep it from the
  // result.
  fs::create_symlink(folder(root() / "outside/api"), home() / "link-api");
  // The query is trimmed and compared without case. The api folders under node_modules, build and
  // .cache must not be found, although the home listing does show node_modules.
  auto found = search_dirs(db(), " API ", std::nullopt, 30);
  ASSERT_TRUE(found) << found.error().full();
  std::vector<std::string> paths;
  for (const DirEntry& e : *found) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{(home() / "x/api").string(), (home() / "api").string(),
                                             (home() / "deep/api").string(), (home() / "Api-server").string(),
                                             (home() / "my-api").string()}));
  EXPECT_TRUE(found->front().is_git_repo);
  EXPECT_EQ(found->front().name, "api");

  auto limited = search_dirs(db(), "api", std::nullopt, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
  // A limit of zero is a success with no entries, not an error.
  auto none = search_dirs(db(), "api", std::nullopt, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // With a start folder given, the api folders elsewhere in home stay out.
  auto under = search_dirs(db(), "api", "~/deep", 30);
  ASSERT_TRUE(under);
  EXPECT_EQ(names(*under), std::vector<std::string>{"api"});
}

TEST_F(Folders, SearchQueriesAndRootsThatAnswerAtOnceOrFail) {
  // A blank query answers before the start folder is checked: the same "/etc" is refused once
  // there is something to search for.
  auto blank = search_dirs(db(), "  ", "/etc", 30);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto outside = search_dirs(db(), "x", "/etc", 30);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "folder is outside home and known projects");
  auto missing = search_dirs(db(), "x", "~/nope", 30);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "folder not found: " + (home() / "nope").string());
}

// The start folder holds files and x2, so whatever order the folder gives, the api folder
// inside x2 is the 40,000th entry examined, or, with one file more, the 40,001st.
TEST_F(Folders, SearchExaminesAtMostFortyThousandEntries) {
  const fs::path start = folder(home() / "start");
  folder(start / "x2/api");
  // 39,998 files and x2 are 39,999 entries, which makes api number 40,000, exactly
  // kSearchEntryLimit. A change of that limit must change this count too.
  for (int i = 0; i < 39998; ++i) touch(start / std::to_string(i));
  auto within = search_dirs(db(), "api", "~/start", 30);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->size(), 1u);
  touch(start / "one-more");
  auto beyond = search_dirs(db(), "api", "~/start", 30);
  ASSERT_TRUE(beyond);
  // Running into the limit is no failure: the search returns what it has found so far, here
  // nothing.
  EXPECT_TRUE(beyond->empty());
}

}  // namespace
}  // namespace yw::daemon::system

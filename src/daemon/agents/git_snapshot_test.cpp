/*
 * Tests the snapshots and comparisons against real git repositories in temporary folders. Most
 * cases take a baseline, change files on disk and check the resulting list, often through
 * diff_after. Others call the single steps directly to pin down deadlines, size and count limits,
 * record parsing and the choice of repositories. Expected line counts follow from lines(), whose
 * shorter texts are the beginnings of its longer ones.
 */
#include "daemon/agents/git_snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/trust/git_test_support.hpp"

namespace yw::daemon::changes {
namespace {

namespace fs = std::filesystem;
using protocol::ChangedFile;
using protocol::FileChangeKind;
using testing::GitRepo;

// A fresh full budget for each call, so that a slow earlier step does not eat into the next one.
Deadline soon() { return std::chrono::steady_clock::now() + kGitJobLimit; }

// Snapshots before and after `change` and compares the two.
TreeDiff diff_after(const GitRepo& repo, const std::function<void()>& change) {
  auto base = snapshot_tree(repo.root(), soon());
  if (!base) {
    // ASSERT macros return void and cannot be used in a function with a result, so the failure is
    // recorded and an empty diff returned.
    ADD_FAILURE() << "no baseline";
    return {};
  }
  change();
  auto diff = git_diff_stats(repo.root(), *base, soon());
  if (!diff) {
    ADD_FAILURE() << "no comparison";
    return {};
  }
  return *diff;
}

// Going from lines(2) to lines(3) keeps the first two lines, so a diff shows exactly one added and
// none removed.
std::string lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(GitRoot, FindsTheRepositoryOfAFolderOrOfAPathNotMadeYet) {
  GitRepo repo;
  fs::create_directories(repo.root() / "a" / "b");
  EXPECT_EQ(repo_root(repo.root() / "a" / "b", soon()), repo.root().string());
  // Neither "not" nor "yet" exists, so repo_root has to climb two levels before it can ask git.
  EXPECT_EQ(repo_root(repo.root() / "not" / "yet", soon()), repo.root().string());

  platform::testing::TempDir outside;
  // Holds only if the temporary folder does not itself lie inside a repository.
  EXPECT_EQ(repo_root(outside.path(), soon()), std::nullopt);
}

TEST(GitRun, APassedDeadlineRunsNothing) {
  platform::testing::TempDir dir;
  auto past = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  // init would leave a .git folder behind, so its absence shows that git was not started, not
  // merely that its answer was dropped.
  EXPECT_EQ(run_git(dir.path(), {"init", "-q"}, std::nullopt, std::nullopt, past), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / ".git"));
  // The same command with time left runs, so the refusal above was the deadline's.
  EXPECT_TRUE(run_git(dir.path(), {"init", "-q"}, std::nullopt, std::nullopt, soon()).has_value());
  EXPECT_TRUE(fs::exists(dir.path() / ".git"));
}

TEST(GitRun, KillsGitAtTheDeadlineAndFeedsInput) {
  platform::testing::TempDir dir;
  // hash-object --stdin waits for input that never ends while the pipe stays open; a short
  // deadline must still end it. With input, it answers.
  auto hashed = run_git(dir.path(), {"hash-object", "--stdin"}, std::nullopt, std::string("hello\n"), soon());
  ASSERT_TRUE(hashed.has_value());
  // The id of a blob holding the six bytes "hello\n". The line end is part of the expectation,
  // because run_git returns the output untrimmed.
  EXPECT_EQ(*hashed, "ce013625030ba8dba906f756967f9e9ca394464a\n");

  auto start = std::chrono::steady_clock::now();
  // The alias makes git start a shell that sleeps, so there is a child process below git when the
  // deadline comes.
  auto slow = run_git(dir.path(), {"-c", "alias.wait=!sleep 5", "wait"}, std::nullopt, std::nullopt,
                      start + std::chrono::milliseconds(200));
  EXPECT_EQ(slow, std::nullopt);
  // After the kill run_git may wait up to 3 s, so about 3.2 s is the longest a working kill should
  // take. Four seconds allow for that and still lie below the 5 s of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(GitSnapshot, ARepositoryWithoutCommitsStartsFromTheEmptyTree) {
  GitRepo repo;
  // Never committed or added, yet part of the baseline: the snapshot takes untracked files too.
  // That is why the third line below counts as a change to kept.txt and not as a new file with
  // three lines.
  repo.write("kept.txt", lines(2));
  auto diff = diff_after(repo, [&] {
    repo.write("kept.txt", lines(3));
    repo.write("dir/new.txt", lines(4));
  });
  EXPECT_TRUE(diff.complete);
  EXPECT_EQ(diff.unknown, 0u);
  const std::string root = repo.root().string();
  // The order is the one in which diff-tree lists the paths; git_diff_stats does not sort.
  EXPECT_EQ(diff.files, (std::vector<ChangedFile>{{root, "dir/new.txt", 4, 0, FileChangeKind::kAdded},
                                                  {root, "kept.txt", 1, 0, FileChangeKind::kModified}}));
}

TEST(GitSnapshot, NeitherTheIndexNorTheRefsOfTheRepositoryChange) {
  GitRepo repo;
  repo.write("a.txt", lines(1));
  repo.commit_all();
  // Leaves a changed tracked file, an untracked file and a link, so that each needs a new entry in
  // the temporary index.
  repo.write("a.txt", lines(2));
  repo.write("b.txt", lines(1));
  fs::create_symlink("a.txt", repo.root() / "link");  // its blob goes through a file of its own
  auto index_before = fs::last_write_time(repo.root() / ".git" / "index");
  // The temporary index and its companions are made in TMPDIR and removed again.
  platform::testing::TempDir scratch;
  // The old value is copied into a string first, since setenv may invalidate the pointer that
  // getenv returned.
  const char* tmpdir = std::getenv("TMPDIR");
  std::optional<std::string> saved = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", scratch.path().c_str(), 1);
  auto base = snapshot_tree(repo.root(), soon());
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(base.has_value());
  // Covers the index, its lock and the folder made for the link's text.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  // An unchanged write time shows that git did not rewrite the real index, not even to refresh
  // file times during status.
  EXPECT_EQ(fs::last_write_time(repo.root() / ".git" / "index"), index_before);
  // b.txt stays untracked in the real index; the commit is still the only one.
  auto status = run_git(repo.root(), {"status", "--porcelain"}, std::nullopt, std::nullopt, soon());
  EXPECT_EQ(status, " M a.txt\n?? b.txt\n?? link\n");
  auto count = run_git(repo.root(), {"rev-list", "--count", "HEAD"}, std::nullopt, std::nullopt, soon());
  EXPECT_EQ(count, "1\n");
}

TEST(GitSnapshot, RenamesDeletionsLinksAndModes) {
  GitRepo repo;
  repo.write("old.txt", lines(5));
  repo.write("gone.txt", lines(2));
  repo.write("run.sh", "echo\n");
  repo.commit_all();
  auto diff = diff_after(repo, [&] {
    fs::rename(repo.root() / "old.txt", repo.root() / "new.txt");
    fs::remove(repo.root() / "gone.txt");
    fs::create_symlink("new.txt", repo.root() / "link");
    fs::permissions(repo.root() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  });
  const std::string root = repo.root().string();
  // The link counts one added line: its blob is the text "new.txt" without a line end. The rename
  // and the mode change leave the content alone, so both have 0 and 0, and the mode change shows
  // as modified.
  EXPECT_EQ(diff.files, (std::vector<ChangedFile>{{root, "gone.txt", 0, 2, FileChangeKind::kDeleted},
                                                  {root, "link", 1, 0, FileChangeKind::kAdded},
                                                  {root, "new.txt", 0, 0, FileChangeKind::kRenamed},
                                                  {root, "run.sh", 0, 0, FileChangeKind::kModified}}));
  EXPECT_TRUE(diff.complete);
}

TEST(GitSnapshot, ContentThatIsNotTextIsCountedAsUnknown) {
  GitRepo repo;
  repo.write("text.txt", lines(1));
  auto diff = diff_after(repo, [&] {
    // The length is given because the text holds NUL bytes, at which a plain literal would end.
    // Those bytes make git treat the file as binary and print "-" for its counts.
    repo.write("image.bin", std::string("\x89PNG\0\0\0\x01", 8));
    repo.write("text.txt", lines(2));
  });
  // The binary file is missing from the list but not from the result: it raises `unknown` and
  // takes away `complete`, while the text file is reported as usual.
  ASSERT_EQ(diff.files.size(), 1u);
  EXPECT_EQ(diff.files[0].path, "text.txt");
  EXPECT_EQ(diff.unknown, 1u);
  EXPECT_FALSE(diff.complete);
}

TEST(GitSnapshot, FilesUpToFourMebibytesAreWrittenLargerOnesSkipped) {
  struct Case {
    std::string_view name;
    std::size_t size;
    bool written;
  };
  // The limit itself is still allowed, as the code skips only sizes above it.
  const Case cases[] = {{"exactly 4 MiB", kMaxSnapshotFile, true}, {"one byte more", kMaxSnapshotFile + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write("small.txt", lines(1));
    auto base = snapshot_tree(repo.root(), soon());
    ASSERT_TRUE(base.has_value());
    std::string big(c.size, 'a');
    // Puts a line end at every hundredth byte, at 99, 199 and so on, without changing the size
    // under test.
    for (std::size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
    repo.write("big.txt", big);
    auto now = snapshot_tree(repo.root(), soon());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->complete, c.written);
    EXPECT_EQ(std::ranges::find(now->skipped, "big.txt") != now->skipped.end(), !c.written);
    auto diff = git_diff_stats(repo.root(), *base, soon());
    ASSERT_TRUE(diff.has_value());
    // The large file came after the baseline. If it was written it is listed; if it was skipped it
    // is the one unknown, so it does not vanish without a trace.
    EXPECT_EQ(diff->files.size(), c.written ? 1u : 0u);
    EXPECT_EQ(diff->unknown, c.written ? 0u : 1u);
    EXPECT_EQ(diff->complete, c.written);
  }
}

TEST(GitSnapshot, TheTotalOfWrittenFilesIsBounded) {
  GitRepo repo;
  // All five files have the same content and would share one blob, but the total adds up file
  // sizes, so the fifth is still one too many.
  for (int i = 0; i < 5; ++i) repo.write("f" + std::to_string(i), std::string(kMaxSnapshotFile, 'x'));
  auto base = snapshot_tree(repo.root(), soon());
  ASSERT_TRUE(base.has_value());
  // Four files fill the 16 MiB exactly; the fifth does not fit.
  EXPECT_EQ(base->skipped, (std::vector<std::string>{"f4"}));
  EXPECT_FALSE(base->complete);
}

TEST(GitSnapshot, ANestedRepositoryIsSkippedNotEntered) {
  GitRepo repo;
  fs::path inner_root = repo.root() / "inner";
  // A repository of its own below the first. Git status lists it as "inner/", and the slash at the
  // end is what snapshot_tree goes by.
  GitRepo inner(&inner_root);
  inner.write("deep.txt", lines(1));
  repo.write("top.txt", lines(1));
  auto base = snapshot_tree(repo.root(), soon());
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->skipped, (std::vector<std::string>{"inner/"}));
  EXPECT_FALSE(base->complete);
  // The tree is read back from git to show that nothing of the inner repository went into it,
  // neither its files nor an entry for the folder.
  auto listed = run_git(repo.root(), {"ls-tree", "-r", "--name-only", base->tree}, std::nullopt, std::nullopt, soon());
  EXPECT_EQ(listed, "top.txt\n");
}

TEST(GitSnapshot, TheStatusListingStopsAtThreeThousandPaths) {
  struct Case {
    int files;
    bool complete;
  };
  // 3000 is incomplete although all its files were listed, as the limit is tested after each path
  // is added.
  for (Case c : {Case{2999, true}, Case{3000, false}, Case{3100, false}}) {
    SCOPED_TRACE(c.files);
    GitRepo repo;
    for (int i = 0; i < c.files; ++i) repo.write("d/" + std::to_string(i), "x\n");
    auto base = snapshot_tree(repo.root(), soon());
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->complete, c.complete);
    // Paths beyond the cut are not named anywhere; only `complete` tells of them.
    EXPECT_TRUE(base->skipped.empty());
  }
}

// The repository names programs for its filters and its file system monitor; reading its
// work tree must run none of them, and the content is taken as it is on disk.
TEST(GitSnapshot, RunsNoFilterOrMonitorOfTheRepository) {
  GitRepo repo;
  platform::testing::TempDir marks;
  fs::path ran = marks.path() / "ran";
  // Every program the repository names leaves the same mark, so one check at the end covers them
  // all.
  std::string touch = "touch " + testing::shell_quoted(ran.string());
  repo.write(".gitattributes", "*.txt filter=evil\n");
  repo.write("a.txt", lines(1));
  // Committed before the filter is configured, so the commit does not leave the mark itself.
  repo.commit_all();
  // The cat passes the content on, so a filter that did run would show only by its mark and not by
  // a wrong diff.
  repo.git("config filter.evil.clean " + testing::shell_quoted(touch + "; cat"));
  repo.git("config filter.evil.smudge " + testing::shell_quoted(touch + "; cat"));
  // With this set, git fails if the filter has no command, so the test also needs disabled_filters
  // to turn `required` off.
  repo.git("config filter.evil.required true");
  repo.git("config core.fsmonitor " + testing::shell_quoted(touch));
  repo.git("config core.hooksPath " + testing::shell_quoted(marks.path().string()));
  // Git runs this hook after writing an index, which a snapshot does to its temporary one. It must
  // be executable, or git would pass over it in any case.
  testing::write_file(marks.path() / "post-index-change", "#!/bin/sh\n" + touch + "\n");
  fs::permissions(marks.path() / "post-index-change", fs::perms::owner_all);

  auto diff = diff_after(repo, [&] {
    repo.write("a.txt", lines(3));
    repo.write("b.txt", lines(2));
  });
  EXPECT_FALSE(fs::exists(ran));
  const std::string root = repo.root().string();
  // .gitattributes is the same in both trees and so is not listed. a.txt goes from one line to
  // three.
  EXPECT_EQ(diff.files, (std::vector<ChangedFile>{{root, "a.txt", 2, 0, FileChangeKind::kModified},
                                                  {root, "b.txt", 2, 0, FileChangeKind::kAdded}}));
}

TEST(GitDiffTree, ReadsRenamesInBothModes) {
  GitRepo repo;
  // A blank and a TAB in the name: the TAB would break a numstat parser that splits at every one.
  repo.write("a b\tc.txt", lines(10));
  auto base = snapshot_tree(repo.root(), soon());
  ASSERT_TRUE(base.has_value());
  fs::rename(repo.root() / "a b\tc.txt", repo.root() / "moved.txt");
  // One line added to ten leaves the files alike enough for git to see a rename, and gives the
  // counts something other than zero.
  repo.write("moved.txt", lines(11));
  auto now = snapshot_tree(repo.root(), soon());
  ASSERT_TRUE(now.has_value());

  auto names = diff_tree(repo.root(), DiffMode::kNameStatus, base->tree, now->tree, soon());
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_TRUE((*names)[0].value.starts_with("R"));
  EXPECT_EQ((*names)[0].path, "moved.txt");
  EXPECT_EQ((*names)[0].old_path, "a b\tc.txt");

  auto counts = diff_tree(repo.root(), DiffMode::kNumstat, base->tree, now->tree, soon());
  // The value keeps both counts with the TAB between them; git_diff_stats takes them apart.
  EXPECT_EQ(counts, (std::vector<DiffEntry>{{"1\t0", "moved.txt", "a b\tc.txt"}}));
}

TEST(GitDiffRoots, ListsTwoHundredFilesByRootAndPathAndCountsTheRest) {
  GitRepo first, second;
  // Which folder sorts first depends on the random temporary names.
  const GitRepo& low = first.root() < second.root() ? first : second;
  const GitRepo& high = first.root() < second.root() ? second : first;
  protocol::BaselineRoots roots;
  for (const GitRepo* repo : {&low, &high}) {
    auto base = snapshot_tree(repo->root(), soon());
    ASSERT_TRUE(base.has_value());
    roots.emplace(repo->root(), *base);
  }
  // 101 and 100 files make one more than the list holds. Counting from 1000 keeps the names
  // equally long, so their text order is also their number order.
  for (int i = 0; i < 101; ++i) high.write("h" + std::to_string(1000 + i), "x\n");
  for (int i = 0; i < 100; ++i) low.write("l" + std::to_string(1000 + i), "x\n");

  TreeDiff diff = diff_roots(roots, false);
  ASSERT_EQ(diff.files.size(), 200u);
  EXPECT_EQ(diff.unknown, 1u);
  EXPECT_FALSE(diff.complete);
  // The smaller root comes first with all its 100 files, which leaves room for 100 of the 101 in
  // the other.
  EXPECT_EQ(diff.files.front().root, low.root().string());
  EXPECT_EQ(diff.files.front().path, "l1000");
  EXPECT_EQ(diff.files.back().root, high.root().string());
  EXPECT_EQ(diff.files.back().path, "h1099");  // h1100 is the one beyond the list

  // A root whose comparison fails counts one unknown file; an incomplete work is never complete.
  protocol::BaselineRoots broken{{low.root(), protocol::Baseline{.tree = "0000", .complete = true}}};
  EXPECT_EQ(diff_roots(broken, false), (TreeDiff{.unknown = 1, .complete = false}));
  EXPECT_EQ(diff_roots({}, true), (TreeDiff{.unknown = 0, .complete = false}));
  EXPECT_EQ(diff_roots({}, false), (TreeDiff{.unknown = 0, .complete = true}));
}

TEST(GitFindBaselines, TakesRepositoriesOfTheAgentFolderOnly) {
  platform::testing::TempDir agent;
  // Two repositories below the agent's folder, and `elsewhere` outside it.
  fs::path a = agent.path() / "a", b = agent.path() / "b";
  GitRepo repo_a(&a), repo_b(&b);
  GitRepo elsewhere;
  fs::create_directories(agent.path() / "plain");

  // a/src does not exist and leads to a, which then comes again by its own name. That makes two
  // candidates for one root, which must give one entry.
  auto found = find_baselines({a / "src", b, a, agent.path() / "plain", elsewhere.root()}, {b}, agent.path());
  // a once, b already known; the plain folder has no repository and the other one is not
  // the agent's: both make the result incomplete.
  ASSERT_EQ(found.roots.size(), 1u);
  EXPECT_TRUE(found.roots.contains(a));
  EXPECT_TRUE(found.incomplete);

  // A single good candidate shows that `incomplete` came from the others above.
  auto alone = find_baselines({a}, {}, agent.path());
  EXPECT_FALSE(alone.incomplete);
  // The repository that holds the agent's folder is the agent's own.
  auto holding = find_baselines({a / "sub"}, {}, a / "sub");
  // Nothing here creates a/sub, so both the candidate and the agent's folder resolve to a, the
  // nearest folder that exists.
  EXPECT_TRUE(holding.roots.contains(a));
}

TEST(GitFindBaselines, StopsAtEightRoots) {
  platform::testing::TempDir agent;
  std::vector<std::unique_ptr<GitRepo>> repos;
  std::vector<fs::path> candidates;
  std::set<fs::path> known;
  for (int i = 0; i < 9; ++i) {
    fs::path root = agent.path() / ("r" + std::to_string(i));
    repos.push_back(std::make_unique<GitRepo>(&root));
    // r0 to r5 are known already and r6 to r8 are candidates. With r6 and r7 taken, the sum
    // reaches 8 and the loop stops at r8.
    if (i < 6) known.insert(root);
    else candidates.push_back(root);
  }
  auto found = find_baselines(candidates, known, agent.path());
  EXPECT_EQ(found.roots.size(), 2u);  // 6 known + 2 new; the ninth is not examined
  EXPECT_TRUE(found.incomplete);
}

}  // namespace
}  // namespace yw::daemon::changes

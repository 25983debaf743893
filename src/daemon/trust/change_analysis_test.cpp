/*
 * Checks the request rules and the dependency scan against real files in temporary folders. One
 * fixture builds a small project with a link leading out of it and runs tables of requests through
 * classify_request. The other sets modification times by hand and asks whether anything changed
 * since a fixed moment. Name rules that need no disk are tested without a fixture. The scan's
 * limits are tested just below and just above their edge.
 */
#include "daemon/trust/change_analysis.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <span>

#include "daemon/trust/git_test_support.hpp"
#include "daemon/test_support.hpp"

namespace yw::daemon::changes {
namespace {

namespace fs = std::filesystem;
using namespace protocol::tool;
using protocol::PermissionItem;

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  // After a failed parse the caller gets a default value, so the test is marked as failed without
  // dereferencing an empty result.
  return value ? *value : json::Value();
}

class ChangeAnalysisTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_;
  // One level below the temporary folder, so a sibling path such as "project-other" and a folder
  // above the project can be named.
  fs::path folder_ = dir_.path() / "project";
  platform::testing::TempDir outside_;

  void SetUp() override {
    fs::create_directories(folder_ / "src");
    testing::write_file(folder_ / "src" / "a.txt", "a\n");
    testing::write_file(outside_.path() / "secret", "s\n");
    // A link inside the project that leads out of it: "escape/secret" looks inside by its text and
    // lies outside once the link is followed.
    fs::create_symlink(outside_.path(), folder_ / "escape");
  }

  std::optional<StepKind> classify(PermissionItem request) const {
    return classify_request(request, folder_);
  }

  // A tool's permission request, for tables of requests and the step each is.
  static PermissionItem tool(std::string name, std::optional<protocol::ToolDetail> detail, std::string_view input = "{}") {
    // The input defaults to "{}", which has no keys, so such a row is decided by its detail alone.
    return PermissionItem{.kind = protocol::PermissionKind::kTool, .tool_name = std::move(name),
                          .detail = std::move(detail), .input = parse(input)};
  }
  struct StepCase {
    std::string_view name;
    PermissionItem request;
    // Empty when the request is none of the small steps.
    std::optional<StepKind> want;
  };
  void expect_steps(std::span<const StepCase> cases) const {
    for (const StepCase& c : cases) {
      // Puts the row's name into a failure message, since all rows share one expectation.
      SCOPED_TRACE(c.name);
      EXPECT_EQ(classify(c.request), c.want);
    }
  }
};

TEST_F(ChangeAnalysisTest, PathsInsideTheFolder) {
  struct Case {
    std::string_view name;
    std::string path;
    bool inside;
  };
  // The missing "new/deeper/file.txt" counts as inside because its nearest existing ancestor is
  // the project. "src/../src/a.txt" names an existing file and is refused for its "..".
  const Case cases[] = {
      {"relative file", "src/a.txt", true},
      {"absolute file", (folder_ / "src" / "a.txt").string(), true},
      {"the folder itself", folder_.string(), true},
      {"not made yet, below a missing folder", "new/deeper/file.txt", true},
      {"a dot-dot component", "src/../src/a.txt", false},
      {"a tilde", "~/a", false},
      {"a dollar", "$HOME/a", false},
      {"empty", "", false},
      {"a link leading out", "escape/secret", false},
      {"a sibling with the folder's name as prefix", folder_.string() + "-other/x", false},
      {"somewhere else", outside_.path().string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_inside_folder(folder_, c.path), c.inside);
  }
  // The folder must be absolute, however harmless the path.
  EXPECT_FALSE(path_inside_folder("relative/folder", "a"));
  // The length 7 keeps the zero byte and the "b" after it; without it the string would end at
  // "src/a", an ordinary path inside.
  EXPECT_FALSE(path_inside_folder(folder_, std::string("src/a\0b", 7)));
}

TEST_F(ChangeAnalysisTest, ClassifiesSafeSteps) {
  const std::string inside = (folder_ / "src" / "b.txt").string();
  // Several rows pair an acceptable detail with a telling input, which shows that the input is
  // judged on its own: the same "npm test" is a test step with sandboxPermissions false and none
  // with "all". The plan row carries a readable path and is refused for its kind.
  const StepCase cases[] = {
      {"a read inside", tool("Read", Read{.path = "src/a.txt"}), StepKind::kRead},
      {"a read with ..", tool("Read", Read{.path = "../project/src/a.txt"}), std::nullopt},
      {"a read outside", tool("Read", Read{.path = outside_.path() / "secret"}), std::nullopt},
      {"a new file in a new subfolder", tool("Write", Write{.path = "new/sub/x.txt", .preview = "x"}),
       StepKind::kEdit},
      {"a file emptied", tool("Write", Write{.path = inside, .preview = ""}), std::nullopt},
      {"an edit", tool("Edit", Edit{.path = inside, .diff = "-a\n+b\n"}), StepKind::kEdit},
      {"an edit deleting a file", tool("Edit", Edit{.path = inside, .diff = "+++ /dev/null\n"}), std::nullopt},
      {"an edit erasing text", tool("Edit", Edit{.path = inside}, R"({"old_string":"x","new_string":""})"),
       std::nullopt},
      {"a delete in capitals", tool("Edit", Edit{.path = inside}, R"({"op":"DELETE"})"), std::nullopt},
      {"a path in the input outside", tool("Edit", Edit{.path = inside}, R"({"file_path":"/etc/passwd"})"),
       std::nullopt},
      {"a check command", tool("Bash", Shell{.command = "npm test"}), StepKind::kTest},
      {"another command", tool("Bash", Shell{.command = "npm run deploy"}), std::nullopt},
      {"more access asked", tool("Bash", Shell{.command = "npm test"}, R"({"sandboxPermissions":"all"})"),
       std::nullopt},
      {"more access refused", tool("Bash", Shell{.command = "npm test"}, R"({"sandboxPermissions":false})"),
       StepKind::kTest},
      {"a plan", PermissionItem{.kind = protocol::PermissionKind::kPlan, .detail = Read{.path = "src/a.txt"}},
       std::nullopt},
      {"no detail", tool("Read", std::nullopt), std::nullopt},
      {"one plain file change",
       tool("fileChange", Write{.path = inside}, R"({"_file_changes":[{"path":"src/b.txt","kind":{"type":"add"}}]})"),
       StepKind::kEdit},
      {"two file changes",
       tool("fileChange", Write{.path = inside},
            R"({"_file_changes":[{"path":"a","kind":{"type":"add"}},{"path":"b","kind":{"type":"add"}}]})"),
       std::nullopt},
      {"a file change that deletes",
       tool("fileChange", Write{.path = inside}, R"({"_file_changes":[{"path":"a","kind":{"type":"delete"}}]})"),
       std::nullopt},
      {"a file change that moves",
       tool("fileChange", Write{.path = inside},
            R"({"_file_changes":[{"path":"a","kind":{"type":"update","move_path":"b"}}]})"),
       std::nullopt},
  };
  expect_steps(cases);
}

// Git runs hooks and obeys its configuration: nothing under ".git" is an edit to let through,
// however the path reaches it, while reading there stays a safe step.
TEST_F(ChangeAnalysisTest, NothingUnderGitIsASafeEdit) {
  fs::create_directories(folder_ / ".git" / "hooks");
  testing::write_file(folder_ / ".git" / "config", "[core]\n");
  // Gives ".git/hooks" a second name without ".git" in it, so "hooks/pre-push" is caught by where
  // it leads and not by its text.
  fs::create_directory_symlink(folder_ / ".git" / "hooks", folder_ / "hooks");
  const std::string inside = (folder_ / "src" / "b.txt").string();
  // Components are compared whole, so ".github" and ".gitignore" stay editable while ".GIT" and a
  // ".git" deep under "vendor" do not. The last row shows that the rule is for edits: a read there
  // is still a read step.
  const StepCase cases[] = {
      {"a hook written", tool("Write", Write{.path = ".git/hooks/pre-commit", .preview = "#!/bin/sh\n"}), std::nullopt},
      {"the configuration edited", tool("Edit", Edit{.path = (folder_ / ".git" / "config").string(), .diff = "+x\n"}),
       std::nullopt},
      {"in capitals", tool("Write", Write{.path = ".GIT/config", .preview = "x"}), std::nullopt},
      {"a nested repository", tool("Write", Write{.path = "vendor/lib/.git/hooks/post-checkout", .preview = "x"}),
       std::nullopt},
      {"through a link", tool("Write", Write{.path = "hooks/pre-push", .preview = "x"}), std::nullopt},
      {"named in the input only", tool("Edit", Edit{.path = inside}, R"({"file_path":".git/config"})"), std::nullopt},
      {"a file change into .git",
       tool("fileChange", Edit{.path = ".git/config"}, R"({"_file_changes":[{"path":".git/config","kind":{"type":"update"}}]})"),
       std::nullopt},
      {"a name that only starts so", tool("Write", Write{.path = ".github/workflows/ci.yml", .preview = "x"}),
       StepKind::kEdit},
      {".gitignore", tool("Write", Write{.path = ".gitignore", .preview = "x"}), StepKind::kEdit},
      {"a read of the configuration", tool("Read", Read{.path = ".git/config"}), StepKind::kRead},
  };
  expect_steps(cases);
}

TEST(DependencyFiles, NamesPrefixesAndFolders) {
  struct Case {
    std::string_view path;
    bool counts;
  };
  // Case is ignored, so "Jest.Config.ts" matches a lower-case prefix. Full names must match to the
  // end: "package.json.bak" does not count. Under ".yarn" the releases and plugins count and the
  // cache does not.
  const Case cases[] = {
      {"Makefile", true},           {"sub/Cargo.toml", true},       {"Jest.Config.ts", true},
      {"app.xctestplan", true},     {".eslintrc.json", true},       {".cargo/config.toml", true},
      {".cargo/config", true},      {"x/.mvn/wrapper/maven.properties", true},
      {".yarn/releases/yarn.cjs", true}, {".yarn/plugins/p.cjs", true}, {".yarn/cache/p.zip", false},
      {"config.toml", false},       {"src/main.rs", false},         {"package.json.bak", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_dependency_file(c.path), c.counts);
  }
  EXPECT_TRUE(path_has_component("/a/B/c", "b"));
  // ".." is skipped as a component, even when it is the name asked for.
  EXPECT_FALSE(path_has_component("/a/../c", ".."));
}

class DependencyScanTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_;
  // Read once when the fixture is built, before a test writes its files, so a file of age 0 is not
  // older than the threshold.
  const std::int64_t now_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();

  // A file modified `age` before now.
  void file(const fs::path& relative, std::chrono::milliseconds age) {
    testing::write_file(dir_.path() / relative, "{}");
    // Taken from the file clock, because last_write_time expects a time of that clock and not of
    // the system clock used for now_.
    auto at = fs::file_time_type::clock::now() - age;
    // Set after the write, which would itself renew the time.
    fs::last_write_time(dir_.path() / relative, at);
  }
};

TEST_F(DependencyScanTest, AnswersWhetherConfigurationChangedSince) {
  using namespace std::chrono_literals;
  // Fresh, but no configuration file by name, so it must not turn the answer.
  file("src/main.js", 0ms);
  file("package.json", 1h);
  EXPECT_FALSE(dependency_files_changed_since(dir_.path(), now_));
  file("package.json", 1s);  // within the two-second margin
  EXPECT_TRUE(dependency_files_changed_since(dir_.path(), now_));
  // One second past the margin: now - 3 s lies before the threshold of now - 2 s.
  file("package.json", 3s);
  EXPECT_FALSE(dependency_files_changed_since(dir_.path(), now_));

  // Fresh, but in a folder the scan does not enter.
  file("node_modules/x/package.json", 0ms);
  // Folder "6" has depth 6 and is not listed, while "5" in the step below is the deepest that is.
  file("1/2/3/4/5/6/package.json", 0ms);
  EXPECT_FALSE(dependency_files_changed_since(dir_.path(), now_));
  file("1/2/3/4/5/package.json", 0ms);
  EXPECT_TRUE(dependency_files_changed_since(dir_.path(), now_));
}

TEST_F(DependencyScanTest, AFolderAboveCountsAndAnUnknownFolderIsChanged) {
  using namespace std::chrono_literals;
  // The project holds no configuration file, so the first answer is false until the Makefile
  // appears in the folder above it.
  file("project/src/a.c", 0ms);
  EXPECT_FALSE(dependency_files_changed_since(dir_.path() / "project", now_));
  file("Makefile", 0ms);
  EXPECT_TRUE(dependency_files_changed_since(dir_.path() / "project", now_));
  // The path cannot be resolved, which is answered as changed and not as an error.
  EXPECT_TRUE(dependency_files_changed_since(dir_.path() / "missing", now_));
}

TEST_F(DependencyScanTest, TooManyEntriesAnswerChanged) {
  fs::create_directories(dir_.path() / "many");
  // These files plus the folder "many" make exactly 20000 entries, the most the scan looks at
  // without giving up. None has a configuration name, so the later true comes from the count
  // alone.
  for (int i = 0; i < 19999; ++i) std::ofstream(dir_.path() / "many" / std::to_string(i));
  EXPECT_FALSE(dependency_files_changed_since(dir_.path(), now_));  // 20000 with "many" itself
  std::ofstream(dir_.path() / "many" / "one-more");
  EXPECT_TRUE(dependency_files_changed_since(dir_.path(), now_));

  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  // The scan runs on the pool's thread while `io` waits for it, for at most 30 seconds.
  auto scanned = testing::run_within(io, std::chrono::seconds(30),
                                     dependency_scan(dir_.path(), now_, pool.get_executor()));
  // Compared with true and not just tested, so a run that timed out without a value fails as well.
  EXPECT_EQ(scanned, true);
}

}  // namespace
}  // namespace yw::daemon::changes

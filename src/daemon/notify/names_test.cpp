/*
 * Checks three ways a name comes about: by rules from the first message, by stepping aside for
 * names already taken, and from the answer of a model run as a child process. The ShortNames tests
 * call plain functions and compare exact strings. The process tests share a fixture with a private
 * folder and a fake program; each test writes a script for that program, calls probe_name on it
 * and judges the result, and one also reads the log that the program leaves behind.
 */
#include "daemon/notify/names.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "agent/provider_test_support.hpp"
#include "platform/test_support.hpp"
#include "store/short_names.hpp"

namespace yw::daemon::notify::names {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ShortNames, FromTheFirstMessage) {
  struct Case {
    std::string_view name, title, repository, want;
  };
  // The fallback rows show the limit at work: a folder name of 17 characters, the dot with its two
  // spaces (3) and "09:05" (5) make 25, one more than the 24 allowed, so "repo" takes the folder's
  // place. \xC2\xB7 is the middle dot in UTF-8.
  const Case cases[] = {
      {"a number anywhere", "Bu değişikliğe bak #128 lütfen", "web", "PR #128 inceleme"},
      {"a pull request link", "bak https://github.com/o/r/pull/57/files", "web", "PR #57 inceleme"},
      {"an issue link", "see /issues/x and /issue/9 now", "web", "PR #9 inceleme"},
      {"a hash before a letter is passed over", "#abc then #42", "web", "PR #42 inceleme"},
      {"stop words go", "lütfen bu testleri çalıştır", "web", "Testleri"},
      {"stop words in capitals", "LÜTFEN testleri Bir kez çalıştır", "web", "Testleri kez"},
      {"a Turkish capital I", "ilk deneme", "web", "İlk deneme"},
      {"only the first character changes", "ilk DENEME iş", "web", "İlk DENEME iş"},
      {"a full upper-case mapping", "ßtraße test", "web", "SStraße test"},
      {"three words at most", "Ünite testleri, hızlıca! yaz ve bitir", "web", "Ünite testleri hızlıca"},
      {"a Turkish suffix goes", "Docker'ı güncelle sonra", "web", "Docker güncelle sonra"},
      {"code never reaches the name", "fix `secret token` now", "web", "Fix now"},
      {"whole words within 24", "Supercalifragilistic expialidocious", "web", "Supercalifragilistic"},
      {"a path and a number: the folder", "/work/api/src 42", "api", "api \xC2\xB7 09:05"},
      {"options and links only", "-v --fix https://x.example", "shop", "shop \xC2\xB7 09:05"},
      {"a long folder name", "42", "abcdefghijklmnopq", "repo \xC2\xB7 09:05"},
      {"an empty folder name", "", "", "repo \xC2\xB7 09:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(short_name(c.title, c.repository, "09:05"), c.want);
  }
  // Digits outside ASCII count as a pure number too, «x» loses its quotation marks, and "it's"
  // ends at the apostrophe, while 'quoted' yields no word.
  EXPECT_EQ(title_words("a/b -x 12 ٣ 'quoted' «x» it's"), (std::vector<std::string>{"x", "it"}));
  // A message of megabytes: a word too long for the name ends it, as in a short one.
  const std::string long_word(4'000'000, 'x');
  // Nothing usable stands before the long word, so the name falls back to folder and time instead
  // of going on to "fix".
  EXPECT_EQ(short_name(long_word + " fix", "web", "09:05"), "web \xC2\xB7 09:05");
  EXPECT_EQ(short_name("fix the " + long_word + " now", "web", "09:05"), "Fix the");
  // The long text between backticks is removed as code and does not end the name; only the bare
  // one at the end does, after "fix" and "it" were taken.
  EXPECT_EQ(short_name("`" + long_word + "` fix `code` it " + long_word, "web", "09:05"), "Fix it");
}

TEST(ShortNames, CollisionsTakeTheFolderThenANumber) {
  std::vector<std::string> taken{"Login fix"};
  // Each name returned is pushed into `taken`, which forces the next call one step further:
  // folder, then 2, then 3. The number follows the plain name, not the name with the folder.
  EXPECT_EQ(yw::notify::names::unique_short_name("Login fix", "shop", taken), "Login fix \xC2\xB7 shop");
  taken.push_back("Login fix \xC2\xB7 shop");
  EXPECT_EQ(yw::notify::names::unique_short_name("Login fix", "shop", taken), "Login fix 2");
  taken.push_back("Login fix 2");
  EXPECT_EQ(yw::notify::names::unique_short_name("Login fix", "shop", taken), "Login fix 3");
  EXPECT_EQ(repository_name("/work/shop"), "shop");
  EXPECT_EQ(repository_name("/work/shop/"), "shop");
  EXPECT_EQ(repository_name("/"), "repo");
  // The byte 0xFF can't occur in UTF-8, so this folder has no name that could be shown as text.
  EXPECT_EQ(repository_name("/work/\xFF"), "repo");
}

TEST(ShortNames, ModelAnswers) {
  struct Case {
    std::string_view answer;
    std::optional<std::string_view> want;
  };
  // Quotation marks, outer white space and a final full stop are removed, while a hyphen or middle
  // dot inside stays. An emoji, an underscore or a line break inside rejects the whole answer even
  // when its number of words would do.
  const Case cases[] = {
      {"\"Giriş formu düzeltme.\"", "Giriş formu düzeltme"},
      {"  \xE2\x80\x9CPR #128 inceleme\xE2\x80\x9D  \n", "PR #128 inceleme"},
      {"Docker \xC2\xB7 imaj yenileme", "Docker \xC2\xB7 imaj yenileme"},
      {"ci-hatası düzeltme", "ci-hatası düzeltme"},
      {"Tek", std::nullopt},
      {"bir iki üç dört beş", std::nullopt},
      {"Kod \xF0\x9F\x9A\x80 düzelt", std::nullopt},
      {"Satır\nkırma", std::nullopt},
      {"Çok uzun bir görev adı burada", std::nullopt},
      {"fix_login bug", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    auto got = clean_model_name(c.answer);
    // This has to be an ASSERT: were only one of the two present, reading *c.want below could
    // touch an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << got.value_or("");
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// The fake agent program as Claude Code, with a script that answers the two runs.
class NameProbeTest : public ::testing::Test {
 protected:
  // env() sets PATH to bin_ alone, so python3 must be reachable there through the link. The copied
  // program needs the execute bit to start.
  NameProbeTest() {
    fs::create_directories(bin_);
    fs::create_directories(folder_);
    fs::create_symlink("/usr/bin/python3", bin_ / "python3");
    fs::copy_file(YW_FAKE_AGENT, program_);
    fs::permissions(program_, fs::perms::owner_all);
  }

  // Each call replaces the script, so a test can run several in turn. The temporary stream closes
  // at the end of its statement, which puts the whole script on disk before a child reads it.
  // CLAUDECODE and KEEP are there to show what the model run removes and what it passes on.
  platform::Environment env(std::string_view script) {
    std::ofstream(dir_.path() / "script") << script;
    return {{"PATH", bin_.string()},
            {"FAKE_AGENT_SCRIPT_FILE", (dir_.path() / "script").string()},
            {"FAKE_AGENT_LOG", log_.string()},
            {"CLAUDECODE", "1"},
            {"KEEP", "kept"}};
  }

  // Members are initialised in this order and the paths are built from dir_ and bin_, so those two
  // must stay above their users.
  platform::testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path program_ = bin_ / "claude";
  fs::path folder_ = dir_.path() / "project";
  fs::path log_ = dir_.path() / "log";
};

// The pattern is anchored at both ends to the sign-in arguments, and the final newline lets a test
// append the part for the second run.
constexpr std::string_view kSignedIn = "only-args ^auth status --json$\nsend {\"loggedIn\": true, \"authMethod\": \"api_key\"}\n";

TEST_F(NameProbeTest, AsksTheModelOnlyWhenSignedIn) {
  const std::string answers = std::string(kSignedIn) + "only-args ^-p \nsend \"Giriş formu onarımı.\"\n";
  auto name = probe_name(program_, env(answers), folder_, "giriş formundaki hatayı düzelt");
  EXPECT_EQ(name, "Giriş formu onarımı");
  auto records = agent::testing::read_log(log_);
  // These pointers lead into `records`, which must not grow or go away while they are in use.
  std::vector<const json::Value*> starts;
  for (const auto& record : records)
    if (record.find("argv")) starts.push_back(&record);
  ASSERT_EQ(starts.size(), 2u);
  const auto argv = [](const json::Value& record) {
    std::vector<std::string> out;
    for (const auto& arg : *record.find("argv")->if_array()) out.push_back(*arg.if_string());
    // The first element is the program itself, not an argument.
    out.erase(out.begin());
    return out;
  };
  EXPECT_EQ(argv(*starts[0]), (std::vector<std::string>{"auth", "status", "--json"}));
  // The whole vector is compared, so an option added, dropped or moved in probe_name must be
  // changed here too.
  const std::vector<std::string> want{"-p", "giriş formundaki hatayı düzelt", "--model", "haiku", "--output-format",
                                      "text", "--system-prompt", std::string(kModelInstruction), "--setting-sources", "",
                                      "--disable-slash-commands", "--tools", "", "--no-session-persistence",
                                      "--strict-mcp-config", "--mcp-config", "{\"mcpServers\":{}}"};
  EXPECT_EQ(argv(*starts[1]), want);
  // The temporary folder may be reached through a symbolic link, so the expected path is resolved
  // first.
  EXPECT_EQ(*starts[1]->find_string("cwd"), fs::canonical(folder_).string());
  const json::Value* child_env = starts[1]->find("env");
  EXPECT_EQ(child_env->find("CLAUDECODE"), nullptr);
  EXPECT_EQ(*child_env->find_string("CLAUDE_CODE_MAX_OUTPUT_TOKENS"), "16");
  EXPECT_EQ(*child_env->find_string("KEEP"), "kept");
  EXPECT_NE(starts[0]->find("env")->find("CLAUDECODE"), nullptr) << "the sign-in check runs in the plain environment";
}

TEST_F(NameProbeTest, NoNameWhenAnyStepFails) {
  struct Case {
    std::string_view name;
    std::string script;
  };
  // The sign-in cases still script a usable answer to -p; a probe that went on regardless would
  // return "Giriş formu" and fail here. Two cases print good output and then exit with an error,
  // so the exit status must count as well.
  const Case cases[] = {
      {"signed out", "only-args ^auth\nsend {\"loggedIn\": false}\nonly-args ^-p \nsend Giriş formu\n"},
      {"sign-in check fails", "only-args ^auth\nsend {\"loggedIn\": true}\nexit 1\nonly-args ^-p \nsend Giriş formu\n"},
      {"sign-in answer not an object", "only-args ^auth\nsend [true]\nonly-args ^-p \nsend Giriş formu\n"},
      {"sign-in answer not JSON", "only-args ^auth\nsend logged in\nonly-args ^-p \nsend Giriş formu\n"},
      {"the run fails", std::string(kSignedIn) + "only-args ^-p \nsend Giriş formu\nexit 2\n"},
      {"one word", std::string(kSignedIn) + "only-args ^-p \nsend Giriş\n"},
      {"nothing said", std::string(kSignedIn)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_name(program_, env(c.script), folder_, "görev"), std::nullopt);
  }
  // A program that can't be started gives no name, just like one that fails.
  EXPECT_EQ(probe_name(bin_ / "missing", env(kSignedIn), folder_, "görev"), std::nullopt);
}

TEST_F(NameProbeTest, AModelThatHangsIsGivenUp) {
  const std::string hangs = std::string(kSignedIn) + "only-args ^-p \nsleep 60\nsend Giriş formu\n";
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_name(program_, env(hangs), folder_, "görev", 1500ms), std::nullopt);
  // The bound is loose enough for a slow machine, yet half of the scripted 60 seconds, so waiting
  // for the child to finish would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

}  // namespace
}  // namespace yw::daemon::notify::names

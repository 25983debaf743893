/*
 * Pins the notification texts by comparing them with exact English and Turkish strings, so
 * changing a wording means changing its row here too. Most tests loop over a local table and call
 * one builder once per language on the same input; SCOPED_TRACE names the row that failed. The
 * permission tests also run titles backwards, from Turkish text to key and to English. Length
 * limits are checked in Unicode scalars, whereas the push budget at the end is checked in bytes of
 * the finished JSON.
 */
#include "daemon/notify/texts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "json/value.hpp"
#include "platform/test_support.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/release_note.hpp"
#include "protocol/turn_summary.hpp"

namespace yw::daemon::notify::texts {
namespace {

namespace fs = std::filesystem;
using namespace protocol::tool;
using protocol::PermissionItem;

const Language kEn(Language::Which::kEnglish);
const Language kTr(Language::Which::kTurkish);

// Builds a tool request from a name, a parsed detail and the raw input as JSON text. The parse
// result is dereferenced without a check, so each literal passed here must be valid JSON.
PermissionItem tool(std::string name, std::optional<protocol::ToolDetail> detail, std::string_view input = "{}") {
  return PermissionItem{.kind = protocol::PermissionKind::kTool, .tool_name = std::move(name),
                        .detail = std::move(detail), .input = *json::parse(input)};
}

class PermissionTexts : public ::testing::Test {
 protected:
  // One call makes both the project folder and its src folder. The files that the cases name are
  // not created, so the expected kinds hold for paths that don't exist yet.
  void SetUp() override { fs::create_directories(project_ / "src"); }
  platform::testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path project_ = dir_.path() / "project";
};

TEST_F(PermissionTexts, KindsOfRequests) {
  // A sibling of the project folder inside the same temporary directory: an absolute path that is
  // close by, yet not under project_.
  const std::string outside = (dir_.path() / "elsewhere.txt").string();
  struct Case {
    std::string_view name;
    PermissionItem request;
    std::optional<std::string_view> kind;
  };
  // Several rows differ from a neighbour in one respect to show what decides the kind. "npm test"
  // is run_tests, but with the parent folder as its cwd it is only run_command. An edit inside the
  // project is run_command, but a "*** Delete File" line in its diff makes it delete_files. A
  // command with an unclosed quote still gets a kind instead of failing.
  const Case cases[] = {
      {"rm inside the project", tool("Bash", Shell{.command = "rm -rf build"}), "delete_files"},
      {"rmdir", tool("Bash", Shell{.command = "rmdir old"}), "delete_files"},
      {"git push", tool("Bash", Shell{.command = "git push origin main"}), "push_changes"},
      {"npm install", tool("Bash", Shell{.command = "npm install left-pad"}), "install_package"},
      {"yarn add", tool("Bash", Shell{.command = "yarn add react"}), "install_package"},
      {"pip3 install", tool("Bash", Shell{.command = "pip3 install requests"}), "install_package"},
      {"curl", tool("Bash", Shell{.command = "curl https://example.com"}), "network"},
      {"npm test", tool("Bash", Shell{.command = "npm test"}), "run_tests"},
      {"npm test elsewhere", tool("Bash", Shell{.command = "npm test", .cwd = dir_.path().string()}), "run_command"},
      {"npm run build", tool("Bash", Shell{.command = "npm run build"}), "run_command"},
      {"unsplittable", tool("Bash", Shell{.command = "echo 'open"}), "run_command"},
      {"a new file inside", tool("Write", Write{.path = "src/new.txt", .preview = "x"}), "run_command"},
      {"a new file outside", tool("Write", Write{.path = outside, .preview = "x"}), "outside_project"},
      {"an edit outside", tool("Edit", Edit{.path = outside, .diff = "-a\n+b\n"}), "outside_project"},
      {"an edit deleting", tool("Edit", Edit{.path = "src/a.txt", .diff = "*** Delete File: src/a.txt"}),
       "delete_files"},
      {"an edit inside", tool("Edit", Edit{.path = "src/a.txt", .diff = "-a\n+b\n"}), "run_command"},
      {"an address", tool("WebFetch", Fetch{.url = "https://example.com"}), "network"},
      {"an input that deletes", tool("Other", Other{}, R"({"op":"delete"})"), "delete_files"},
      {"anything else", tool("Grep", Search{.query = "x", .tool = "grep"}), "run_command"},
      {"no detail", tool("Mystery", std::nullopt), "run_command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same request goes through both languages, because the kind is a key for programs and
    // must not depend on the language of the sentence.
    auto en = permission_title(kEn, c.request, project_);
    auto tr = permission_title(kTr, c.request, project_);
    EXPECT_EQ(en.kind, c.kind);
    EXPECT_EQ(tr.kind, c.kind);
    // Goes back from the Turkish sentence to the English one without a key. This works only while
    // each kind has its own Turkish title, so two kinds sharing a title would fail here.
    EXPECT_EQ(translate_kind_title(kEn, std::nullopt, tr.sentence), en.sentence) << "the Turkish title names the row";
    // The effect key is checked in both directions: install_package must have one, and the other
    // kinds must have none.
    const bool install = c.kind == "install_package";
    EXPECT_EQ(en.effect_kind.has_value(), install);
    if (install) {
      EXPECT_EQ(en.effect, "Downloads the package and updates the project configuration file.");
      EXPECT_EQ(tr.effect, "İnternetten indirir, proje ayar dosyası güncellenir.");
    }
  }
}

TEST_F(PermissionTexts, TitlesInBothLanguages) {
  struct Case {
    std::string_view key, turkish, english;
  };
  // The Turkish column is more than display text: it is also what a title without a key is looked
  // up by. Rewording a title therefore affects explanations that were stored with the old wording.
  const Case rows[] = {
      {"delete_files", "Dosya silmek istiyor", "Wants to delete files"},
      {"outside_project", "Proje dışında bir dosyayı değiştirmek istiyor", "Wants to change a file outside the project"},
      {"network", "İnternete bağlanmak istiyor", "Wants to connect to the internet"},
      {"push_changes", "Değişiklikleri göndermek istiyor", "Wants to push changes"},
      {"install_package", "Yeni bir paket kurmak istiyor", "Wants to install a package"},
      {"run_tests", "Testleri çalıştırmak istiyor", "Wants to run tests"},
      {"run_command", "Bir komut çalıştırmak istiyor", "Wants to run a command"},
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(std::string(row.key));
    // With a known key the title argument plays no part; a meaningless one is passed to prove it.
    EXPECT_EQ(translate_kind_title(kEn, row.key, "ignored"), row.english);
    EXPECT_EQ(translate_kind_title(kTr, row.key, "ignored"), row.turkish);
    EXPECT_EQ(translate_kind_title(kEn, std::nullopt, row.turkish), row.english);
    // Only the sentence is set, as in an explanation stored without keys, so the kind can come
    // from nowhere but the text.
    protocol::PermissionHuman stored{.sentence = std::string(row.turkish)};
    backfill_kind_keys(kTr, stored);
    EXPECT_EQ(stored.kind, row.key);
  }
  // An unknown key and an unknown title are not errors: the title comes back as given, even if it
  // is in the other language.
  EXPECT_EQ(translate_kind_title(kEn, "no_such_key", "Bir şey istiyor"), "Bir şey istiyor");
  EXPECT_EQ(translate_kind_title(kEn, std::nullopt, "Wants to run a command"), "Wants to run a command");

  // The sentence and the effect each yield a key of their own: the first gives kind, the second
  // gives effect_kind.
  protocol::PermissionHuman install{.sentence = "Yeni bir paket kurmak istiyor",
                                    .effect = "İnternetten indirir, proje ayar dosyası güncellenir."};
  backfill_kind_keys(kTr, install);
  EXPECT_EQ(install.kind, "install_package");
  EXPECT_EQ(install.effect_kind, "download_and_update_config");
  protocol::PermissionHuman unknown{.sentence = "Başka bir şey"};
  backfill_kind_keys(kTr, unknown);
  EXPECT_EQ(unknown.kind, std::nullopt);
  // Key and sentence disagree on purpose. The sentence alone would give delete_files, so a result
  // of network shows that backfilling doesn't overwrite.
  protocol::PermissionHuman keyed{.kind = "network", .sentence = "Dosya silmek istiyor"};
  backfill_kind_keys(kTr, keyed);
  EXPECT_EQ(keyed.kind, "network") << "a key that is there stays";

  // For the two computer tools the sentence is built around the app name from the input, so it
  // matches no row of the fixed titles and the kind stays empty. The project path is empty here,
  // as it has no bearing on these requests.
  auto view = tool("computer_view", Other{}, R"({"app":"Safari"})");
  EXPECT_EQ(permission_title(kEn, view, {}).sentence, "Wants to view Safari");
  EXPECT_EQ(permission_title(kTr, view, {}).sentence, "Safari penceresini okumak istiyor");
  EXPECT_EQ(permission_title(kTr, view, {}).kind, std::nullopt);
  auto control = tool("computer_control", Other{}, R"({"app":"Notes"})");
  EXPECT_EQ(permission_title(kEn, control, {}).sentence, "Wants to control Notes");
  EXPECT_EQ(permission_title(kTr, control, {}).sentence, "Notes uygulamasını kontrol etmek istiyor");
  // An app that isn't a string can't be named, so the request drops to the general run_command.
  EXPECT_EQ(permission_title(kEn, tool("computer_view", Other{}, R"({"app":7})"), {}).kind, "run_command");
}

TEST(NotificationTexts, PermissionRequests) {
  struct Case {
    std::optional<protocol::ToolDetail> detail;
    std::string_view tool, english, turkish;
  };
  // A description shapes only the Turkish text, and only when it ends in "istiyor": its final
  // period gives way to a colon and the command. "List files" doesn't qualify, so the default
  // intro is used. A long command is shortened in the middle, keeping "npm test" and the last two
  // options, since both ends help to tell what would run.
  const Case cases[] = {
      {Shell{.command = "npm test"}, "Bash", "Wants to run: npm test", "Şu komutu çalıştırmak istiyor: npm test"},
      {Shell{.command = "rm -rf build", .description = "Derleme klasörünü silmek istiyor."}, "Bash",
       "Wants to run: rm -rf build", "Derleme klasörünü silmek istiyor: rm -rf build"},
      {Shell{.command = "ls", .description = "List files"}, "Bash", "Wants to run: ls",
       "Şu komutu çalıştırmak istiyor: ls"},
      {Shell{.command = "npm test --workspaces --if-present -- --coverage --reporter=verbose"}, "Bash",
       "Wants to run: npm test \xE2\x80\xA6 --coverage --reporter=verbose",
       "Şu komutu çalıştırmak istiyor: npm test \xE2\x80\xA6 --coverage --reporter=verbose"},
      {Edit{.path = "src/a.txt"}, "Edit", "Wants to edit src/a.txt.", "src/a.txt dosyasını düzenlemek istiyor."},
      {Write{.path = "b.txt"}, "Write", "Wants to create b.txt.", "b.txt dosyasını oluşturmak istiyor."},
      {Fetch{.url = "https://example.com"}, "WebFetch", "Wants to open https://example.com.",
       "https://example.com adresini açmak istiyor."},
      {Search{.query = "x", .tool = "grep"}, "Grep", "Wants to use Grep.", "Grep aracını kullanmak istiyor."},
      {std::nullopt, "mcp__tools__run", "Wants to use mcp__tools__run.", "mcp__tools__run aracını kullanmak istiyor."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.english));
    EXPECT_EQ(permission_request(kEn, c.detail, c.tool), (TitleBody{"Permission requested", std::string(c.english)}));
    EXPECT_EQ(permission_request(kTr, c.detail, c.tool), (TitleBody{"İzin istiyor", std::string(c.turkish)}));
  }
  // The Turkish intro is cut at 52 characters before " istiyor:", and to 61 as a whole.
  const std::string long_intent = std::string(70, 'a') + " yapmak istiyor";
  // The intro is 51 letters, one ellipsis and the 9 characters of " istiyor:", 61 in all; a space
  // and the one-letter command add 2. The ellipsis takes three bytes but counts as one scalar.
  auto body = permission_request(kTr, Shell{.command = "x", .description = long_intent}, "Bash").body;
  EXPECT_EQ(yw::text::count_scalars(body), 61u + 2u) << body;
  EXPECT_TRUE(body.starts_with(std::string(51, 'a') + "\xE2\x80\xA6 istiyor:")) << body;
}

TEST(NotificationTexts, QuestionsPlansAndTurns) {
  const std::vector<std::string> two{"Yes", "No"};
  const std::vector<std::string> three{"Red", "Green", "Blue"};
  const std::vector<std::string> four{"a", "b", "c", "d"};
  // Up to three options are written out after the question, with the last joined by "or" or "ya
  // da". Only the English list of three has a comma before the last one.
  EXPECT_EQ(question_body(kEn, "Which one?", std::vector<std::string>{"Only"}), "Which one? Only.");
  EXPECT_EQ(question_body(kEn, "Go on?", two), "Go on? Yes or No.");
  EXPECT_EQ(question_body(kTr, "Devam?", two), "Devam? Yes ya da No.");
  EXPECT_EQ(question_body(kEn, "Color?", three), "Color? Red, Green, or Blue.");
  EXPECT_EQ(question_body(kTr, "Renk?", three), "Renk? Red, Green ya da Blue.");
  const std::string long_question(200, 'q');
  // Four options are too many to list, so the question stands alone, as "Pick" shows below. A long
  // question is cut so that the whole body, including any options, comes to 110 scalars.
  EXPECT_EQ(yw::text::count_scalars(question_body(kEn, long_question, four)), 110u);
  EXPECT_EQ(question_body(kEn, "Pick", four), "Pick");
  EXPECT_EQ(yw::text::count_scalars(question_body(kEn, long_question, two)), 110u);
  // Each label has its own limit of 24 scalars: of 40 letters, 23 stay and the ellipsis is the
  // 24th. The closing period comes on top.
  const std::vector<std::string> long_label{std::string(40, 'L')};
  EXPECT_EQ(question_body(kEn, "Q", long_label), "Q " + std::string(23, 'L') + "\xE2\x80\xA6.");

  // "Plan:" is not a list item, so it is neither counted nor named. Numbered and dashed items
  // count alike.
  EXPECT_EQ(plan_steps(kEn, "Plan:\n1. Read the file\n2. **Change** the title\n- Test"),
            "3 steps: Read the file, Change the title, Test");
  // The number covers all four steps, but only the first three are named; the ellipsis stands for
  // the rest.
  EXPECT_EQ(plan_steps(kTr, "1. Oku\n2. Yaz\n3. Dene\n4. Gönder"), "4 adım: Oku, Yaz, Dene\xE2\x80\xA6");
  EXPECT_EQ(plan_steps(kEn, "- one"), "1 step: one");
  // Without a single list item there are no steps to count, so the plan's own text is used with
  // its Markdown removed.
  EXPECT_EQ(plan_steps(kEn, "Just **do** [it](http://x)"), "Just do it");

  // Only the first sentence of the reply is kept. Its end mark is replaced by a period, so "All
  // good?" below becomes "All good."
  EXPECT_EQ(turn_finished(kEn, "Fixed the login bug. Then more.", 2), "Fixed the login bug. 2 files changed.");
  EXPECT_EQ(turn_finished(kEn, "All good?", 1), "All good. 1 file changed.");
  EXPECT_EQ(turn_finished(kTr, "Giriş hatası düzeltildi.", 3), "Giriş hatası düzeltildi. 3 dosya değişti.");
  // With no files changed the count is left out. A missing message and one of nothing but
  // whitespace both give the default text.
  EXPECT_EQ(turn_finished(kEn, std::nullopt, 0), "Turn finished.");
  EXPECT_EQ(turn_finished(kTr, "  \n", 0), "Tur bitti.");
  const std::string long_reply(300, 'w');
  // An upper bound rather than an exact length: the check asks only that the message and the file
  // count together stay within 110.
  EXPECT_LE(yw::text::count_scalars(turn_finished(kEn, long_reply + " x", 12)), 110u);

  // The first line with text is taken, here the second, and its trailing dots are reduced to one
  // before the hint is added. An empty error counts as a missing one.
  EXPECT_EQ(turn_failed(kEn, "\nConnection reset...\nstack"), "Connection reset. Reply to restart.");
  EXPECT_EQ(turn_failed(kTr, std::nullopt), "Tur başarısız bitti. Yanıtlarsan yeniden başlar.");
  EXPECT_EQ(turn_failed(kEn, ""), "Turn failed. Reply to restart.");
  EXPECT_EQ(provider_exit(kEn, "Claude Code"), "Claude Code exited unexpectedly. Reply to restart.");
  EXPECT_EQ(provider_exit(kTr, "Codex"), "Codex süreci beklenmedik şekilde kapandı. Yanıtlarsan yeniden başlar.");
  EXPECT_EQ(done_title(kEn, std::nullopt), "Done");
  // 3,660,000 ms is 61 minutes, shown as one hour and one minute.
  EXPECT_EQ(done_title(kTr, 3'660'000), "Bitti \xC2\xB7 1 sa 1 dk");
  EXPECT_EQ(usage_limit(kEn, "Claude Code", "14:30"), "Claude Code reached its usage limit. Resumes at 14:30.");
  EXPECT_EQ(usage_limit(kTr, "Codex", std::nullopt), "Codex kullanım sınırına ulaştı.");
  EXPECT_EQ(usage_limit(kTr, "Codex", "14:30"), "Codex kullanım sınırına ulaştı. 14:30\xE2\x80\x99te kendiliğinden devam eder.");
}

TEST(NotificationTexts, Durations) {
  struct Case {
    std::uint64_t ms;
    std::string_view english, turkish;
  };
  // Durations are cut, not rounded: 59,999 ms is still 59 seconds. Anything below a second shows
  // as 1, so nothing reads as taking no time. The last row is 2 hours and 59 seconds; with an hour
  // present the seconds are dropped, and so are zero minutes.
  const Case cases[] = {
      {0, "1s", "1 sn"},          {500, "1s", "1 sn"},          {59'999, "59s", "59 sn"},
      {60'000, "1m", "1 dk"},     {3'599'999, "59m", "59 dk"},  {3'600'000, "1h", "1 sa"},
      {3'660'000, "1h 1m", "1 sa 1 dk"}, {7'259'000, "2h", "2 sa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(duration(kEn, c.ms), c.english);
    EXPECT_EQ(duration(kTr, c.ms), c.turkish);
  }
  // Shows one unit here and spells the English ones differently from duration(): 125,000 ms is 2
  // minutes 5 seconds and reads "2 min". A missing duration or zero files leaves out its half, and
  // with neither there is no text at all.
  EXPECT_EQ(duration_and_files(kEn, 125'000, 3), "2 min \xC2\xB7 3 files");
  EXPECT_EQ(duration_and_files(kTr, 400, 1), "1 sn \xC2\xB7 1 dosya");
  EXPECT_EQ(duration_and_files(kEn, std::nullopt, 1), "1 file");
  EXPECT_EQ(duration_and_files(kEn, 59'000, 0), "59 s");
  EXPECT_EQ(duration_and_files(kEn, std::nullopt, 0), std::nullopt);
}

TEST(NotificationTexts, BytesTokensAndDigests) {
  constexpr std::uint64_t kGiB = 1ULL << 30, kMiB = 1ULL << 20;
  struct Case {
    std::uint64_t bytes;
    std::string_view english, turkish;
  };
  // Units are powers of 1024 despite the GB label. Below 10 a GB value keeps one decimal, from 10
  // on it is rounded whole, so 9.5 stays and 12.5 becomes 13. One byte short of a GB must read
  // 1023 MB, not 1024 MB. The products come before the division, which keeps the halves exact in
  // integers.
  const Case cases[] = {
      {kGiB, "1.0 GB", "1,0 GB"},           {10 * kGiB, "10 GB", "10 GB"},
      {900 * kMiB, "900 MB", "900 MB"},     {0, "0 MB", "0 MB"},
      {kGiB * 25 / 2, "13 GB", "13 GB"},    {kGiB * 19 / 2, "9.5 GB", "9,5 GB"},
      {2048 * kGiB, "2.0 TB", "2,0 TB"},    {999 * kGiB, "999 GB", "999 GB"},
      {kGiB - 1, "1023 MB", "1023 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(bytes(kEn, c.bytes), c.english);
    EXPECT_EQ(bytes(kTr, c.bytes), c.turkish);
  }
  EXPECT_EQ(disk_body(kEn, 93, 2 * kGiB), "93% full, 2.0 GB free.");
  EXPECT_EQ(disk_body(kTr, 93, 2 * kGiB), "%93 dolu, 2,0 GB boş alan kaldı.");

  // Each count picks its singular or plural by itself. Zero counts stay in the sentence, and
  // tokens switch to the K form at exactly 1000.
  EXPECT_EQ(digest_body(kEn, 1, 1, 1, 1, 0.5), "1 turn finished, 1 error. 1 file changed. 1 token \xC2\xB7 $0.50");
  EXPECT_EQ(digest_body(kEn, 3, 0, 2, 999, 1.234), "3 turns finished, 0 errors. 2 files changed. 999 tokens \xC2\xB7 $1.23");
  EXPECT_EQ(digest_body(kEn, 2, 2, 0, 1000, 0), "2 turns finished, 2 errors. 0 files changed. 1.0K tokens \xC2\xB7 $0.00");
  // Token counts and the cost keep the decimal point in Turkish, unlike bytes(), which writes a
  // comma.
  EXPECT_EQ(digest_body(kTr, 2, 1, 5, 15'300, 3.5), "2 tur bitti, 1 hata. 5 dosya değişti. 15.3K token \xC2\xB7 $3.50");
  EXPECT_EQ(digest_subtitle(kEn, 1, 2), "1 agent \xC2\xB7 2 routines");
  EXPECT_EQ(digest_subtitle(kTr, 1, 2), "1 ajan \xC2\xB7 2 rutin");
  EXPECT_EQ(task_counts(kEn, 1, 2, 0),
            "1 task finished, 2 tasks are waiting for your decision, 0 tasks stopped.");
  EXPECT_EQ(task_counts(kEn, 2, 1, 1), "2 tasks finished, 1 task is waiting for your decision, 1 task stopped.");
  EXPECT_EQ(task_counts(kTr, 2, 1, 1), "2 görev bitti, 1 görev kararını bekliyor, 1 görev durdu.");
}

TEST(NotificationTexts, HostRoutineAndUpdateBodies) {
  EXPECT_EQ(running_agents(kEn, 1), "1 agent is running.");
  EXPECT_EQ(running_agents(kEn, 3), "3 agents are running.");
  EXPECT_EQ(running_agents(kTr, 3), "3 ajan devam ediyor.");
  // No agents gives an empty text rather than a sentence about zero.
  EXPECT_EQ(offline_agents(kEn, 0), "");
  EXPECT_EQ(offline_agents(kEn, 1), "1 agent was working when it went offline.");
  EXPECT_EQ(offline_agents(kEn, 2), "2 agents were working when it went offline.");
  EXPECT_EQ(offline_agents(kTr, 2), "Bağlantı koptuğunda 2 ajan çalışıyordu.");

  // Headings, emphasis and link targets are removed and the lines joined by a space. In the last
  // of these cases only a heading mark is given, so nothing remains and the default text is used.
  EXPECT_EQ(routine_finished(kEn, "## Report\n**All** [green](http://x)"), "Report All green");
  EXPECT_EQ(routine_finished(kEn, std::nullopt), "Routine finished.");
  EXPECT_EQ(routine_finished(kTr, " # "), "Rutin başarıyla tamamlandı.");
  // Order matters when several outcomes are set: canceled wins over both the timeout and the error
  // text.
  EXPECT_EQ(routine_failed(kEn, "boom", true, true, 60, std::nullopt), "Canceled.");
  EXPECT_EQ(routine_failed(kTr, "boom", true, false, 60, std::nullopt), "İptal edildi.");
  // The limit arrives in seconds and is shown as a duration, so 600 gives 10m and 90 in the next
  // case is cut to one minute.
  EXPECT_EQ(routine_failed(kEn, std::nullopt, false, true, 600, std::nullopt), "Timed out (10m).");
  EXPECT_EQ(routine_failed(kTr, std::nullopt, false, true, 90, std::nullopt), "Zaman aşımına uğradı (1 dk).");
  EXPECT_EQ(routine_failed(kEn, "\n exit status 2...\nmore", false, false, 0, std::nullopt), "exit status 2.");
  EXPECT_EQ(routine_failed(kTr, std::nullopt, false, false, 0, std::nullopt), "Rutin hatayla bitti.");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The attempt lies ten hours after the epoch. With the zone set to UTC just above, it prints as
  // 10:00 on every machine.
  EXPECT_EQ(routine_failed(kEn, "boom", false, false, 0, 10 * 3600'000), "boom. Next attempt at 10:00.");
  EXPECT_EQ(routine_failed(kTr, "boom", false, false, 0, 10 * 3600'000), "boom. Sonraki deneme 10:00.");
  EXPECT_EQ(routine_skipped(kEn, 1, "09:00"), "Skipped the 09:00 run because the previous run was still active.");
  EXPECT_EQ(routine_skipped(kTr, 1, "09:00"), "Önceki çalışma hâlâ sürdüğü için 09:00 çalışması başlatılmadı.");
  // A single skipped run is named by its time; several are counted, with the time given as the
  // latest.
  EXPECT_EQ(routine_skipped(kEn, 3, "09:00"),
            "Skipped 3 runs because the previous run was still active. Latest: 09:00.");
  EXPECT_EQ(routine_skipped(kTr, 3, "09:00"), "Önceki çalışma hâlâ sürdüğü için 3 çalışma başlatılmadı (son: 09:00).");

  protocol::ReleaseNote note;
  EXPECT_EQ(update_body(kEn, note), "The new version is running.");
  EXPECT_EQ(update_body(kTr, note), "Yeni sürüm çalışıyor.");
  // Two of the four titles are shown and the other two only counted. The second item has no
  // English title, so the English body falls back to its plain one.
  note.items = {{.title_en = "Faster start", .title = "Hızlı açılış"}, {.title = "Yeni menü"}, {.title = "x"}, {.title = "y"}};
  EXPECT_EQ(update_body(kEn, note), "Faster start \xC2\xB7 Yeni menü \xC2\xB7 2 more");
  EXPECT_EQ(update_body(kTr, note), "Hızlı açılış \xC2\xB7 Yeni menü \xC2\xB7 2 yenilik daha");

  EXPECT_EQ(trusted_command_notice(kEn, "npm   test"), "Trusted command ran without asking: npm test");
  EXPECT_EQ(trusted_command_notice(kTr, "npm test"), "Güvenilen komut sormadan çalıştırıldı: npm test");
  const std::string notice = trusted_command_notice(kEn, std::string(300, 'c'));
  // The English intro with its space is 36 characters. The command is cut to 200 scalars, the
  // ellipsis included.
  EXPECT_EQ(yw::text::count_scalars(notice), 36u + 200u);
  EXPECT_TRUE(notice.ends_with("\xE2\x80\xA6"));
}

TEST(NotificationTexts, Details) {
  protocol::TurnSummary summary;
  summary.duration_ms = 1500;
  // Adding 5 to this would wrap around to 3 in 64 bits. The expected total is the largest value
  // instead, so the sum must saturate.
  summary.input_tokens = std::numeric_limits<std::uint64_t>::max() - 1;
  summary.output_tokens = 5;
  summary.cost_usd = 0.25;
  // Seven files against a limit of five: the detail keeps the first five in order, while the
  // returned number still counts all seven. Only the first has a root; an empty root must come out
  // as none.
  for (int i = 0; i < 7; ++i) summary.files.push_back({.root = i ? "" : "/r", .path = "f" + std::to_string(i), .added = 1});
  summary.files_unknown = 2;
  summary.files_complete = false;
  summary.files_work_id = "w1";
  auto [detail, total] = turn_detail(summary);
  EXPECT_EQ(total, 7u);
  EXPECT_EQ(detail.tokens, std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(detail.files.size(), 5u);
  EXPECT_EQ(detail.files[0].root, "/r");
  EXPECT_EQ(detail.files[1].root, std::nullopt);
  EXPECT_EQ(detail.files[4].path, "f4");
  EXPECT_EQ(detail.duration_ms, 1500u);
  EXPECT_EQ(detail.files_unknown, 2u);
  EXPECT_EQ(detail.files_work_id, "w1");
  EXPECT_EQ(detail.tests_passed, 0u);
  // One missing side leaves the total unknown, even though the input tokens are still there; a
  // partial sum would pass for the whole.
  summary.output_tokens.reset();
  EXPECT_EQ(turn_detail(summary).first.tokens, std::nullopt);

  protocol::AgentSummary agent;
  agent.cwd = "/home/me/project";
  // The last action is the first sentence of the message, without Markdown. With neither a message
  // nor an activity, as in the next check, it stays empty.
  EXPECT_EQ(agent_detail(agent, "**Done.** Tests pass.").last_action, "Done.");
  EXPECT_EQ(agent_detail(agent, std::nullopt).last_action, std::nullopt);
  // An empty message counts as missing, so the activity supplies the last action, cut to 120
  // scalars.
  agent.activity = protocol::Activity{.kind = "edit", .target = std::string(200, 't')};
  auto from_activity = agent_detail(agent, "");
  EXPECT_EQ(yw::text::count_scalars(*from_activity.last_action), 120u);
  EXPECT_EQ(from_activity.cwd, "/home/me/project");
  EXPECT_TRUE(from_activity.files.empty());
}

// Gives a content whose JSON is exactly `size` bytes long. It measures the JSON with an empty
// body, then fills the body with the difference; each 'b' needs no escaping and adds one byte.
// `size` must be at least the measured length, since the subtraction is unsigned.
protocol::SealedContent content_of_size(std::size_t size) {
  protocol::SealedContent content{.kind = "turn_done", .title = "t", .body = "", .thread = "chat:a", .computer_id = "c"};
  content.detail = protocol::ContentDetail{.last_action = "done", .files = {{.path = "src/a.txt", .added = 1}}};
  std::string json = *json::try_to_text(content);
  content.body.assign(size - json.size(), 'b');
  return content;
}

TEST(NotificationTexts, ContentFitsTheBudget) {
  auto exact = content_of_size(kContentBudget);
  auto fitted = fit_content(exact);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->size(), kContentBudget);
  EXPECT_NE(fitted->find("\"last_action\""), std::string::npos) << "exactly the budget passes unchanged";

  // A single byte too many, so removing the last action alone makes enough room and nothing after
  // it in the order may go.
  auto over = content_of_size(kContentBudget + 1);
  fitted = fit_content(over);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->find("\"last_action\""), std::string::npos) << "the last action goes first";
  EXPECT_NE(fitted->find("src/a.txt"), std::string::npos) << "the files stay while that is enough";

  // The order of what goes: files from the end, the command, the folder, the detail, the question.
  protocol::SealedContent big{.kind = "permission", .title = "t", .body = "b", .thread = "req:1", .computer_id = "c"};
  // The long strings hold 300 + 400 + 400 + 1000 = 2100 bytes; keys and punctuation push the JSON
  // over 2300, which the assertion below confirms. Dropping some files is then enough, so the
  // folder and the question must survive.
  big.question = std::string(300, 'q');
  big.options = {"yes", "no"};
  big.detail = protocol::ContentDetail{.command = std::string(400, 'c'), .cwd = std::string(400, 'd')};
  // Each path repeats its own digit, so a search for a run of '0' or '9' tells whether the first
  // or the last file is still there.
  for (int i = 0; i < 10; ++i) big.detail->files.push_back({.path = std::string(100, static_cast<char>('0' + i))});
  auto written = *json::try_to_text(big);
  ASSERT_GT(written.size(), kContentBudget);
  fitted = fit_content(big);
  ASSERT_TRUE(fitted);
  EXPECT_LE(fitted->size(), kContentBudget);
  EXPECT_NE(fitted->find(std::string(100, '0')), std::string::npos);
  EXPECT_EQ(fitted->find(std::string(100, '9')), std::string::npos);
  EXPECT_NE(fitted->find(std::string(400, 'd')), std::string::npos);
  EXPECT_NE(fitted->find(std::string(300, 'q')), std::string::npos);

  // fit_content takes its argument by value, so big still holds everything. A body of 2000 bytes
  // leaves 300 for the rest, and the question alone takes that much; hence the detail goes first
  // and then the question with its options.
  big.body.assign(2000, 'b');  // nothing but the question can make room
  fitted = fit_content(big);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->find("\"question\""), std::string::npos);
  EXPECT_EQ(fitted->find("\"options\""), std::string::npos);
  EXPECT_EQ(fitted->find("\"detail\""), std::string::npos);

  // No detail and no question: there is nothing to drop, and the body is not shortened to fit, so
  // this is the one way to an error.
  protocol::SealedContent plain{.kind = "test", .title = "t", .body = std::string(2400, 'b'), .thread = "test", .computer_id = "c"};
  auto failed = fit_content(plain);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "notification content exceeds the encrypted APNs budget");

  // The budget counts bytes: two-byte letters fill it twice as fast.
  plain.body.clear();
  // 1200 letters make 2400 bytes. Counted as characters they would fit easily, so failure here
  // proves that bytes are counted.
  for (int i = 0; i < 1200; ++i) plain.body += "\xC3\xA7";
  EXPECT_FALSE(fit_content(plain));
}

}  // namespace
}  // namespace yw::daemon::notify::texts

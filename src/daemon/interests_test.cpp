/*
 * Checks the interest rules from the bottom up: first the classifiers on single texts, paths and
 * commands, then tallying and scoring on hand-made totals, and last whole builds on a temporary
 * store and home folder. The builds take their clock from a lambda, so ages such as 31 days or one
 * second are exact and nothing has to wait. Several cases plant data that would add a visible
 * interest if it were wrongly counted, so the interest list itself shows that it was left out.
 */
#include "daemon/interests.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "agent/claude/transcripts.hpp"
#include "agent/internal/temp_home_test_support.hpp"
#include "core/temp_dir.hpp"
#include "json/record.hpp"
#include "store/store.hpp"
#include "store/test_records.hpp"

namespace yw::daemon::interests {
namespace {

using store::testing::make_agent;
using store::testing::make_item;
using store::testing::user_text;
namespace fs = std::filesystem;

// Copies the views into strings so that the result compares directly with a case's `want`.
std::vector<std::string> ids(const std::vector<std::string_view>& in) { return {in.begin(), in.end()}; }

TEST(Interests, RequestsMatchAtWordStartsOnTurkishNormalisedText) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  // "testing" passes because a keyword only has to start a word, while "pretest" fails because a
  // letter stands before "test". Where two interests match, they are expected in table order, not
  // in the order of the text.
  for (const Case& c : std::vector<Case>{
           {"Fix the login bug", {"developer"}},
           {"FIX API", {}},  // "apı" after normalisation
           {"testing the retest", {"developer"}},
           {"a logo and an invoice", {"designer", "business"}},
           {"kodu derle", {"developer"}},
           {"İstatistik raporu", {"business", "data"}},
           {"pretest", {}},
       })
    EXPECT_EQ(ids(matched_interests(c.text)), c.want) << c.text;
  EXPECT_EQ(normalize("API"), "apı");
  EXPECT_EQ(normalize("Invoice"), "ınvoice");
  EXPECT_EQ(normalize("İzmir"), "izmir");
}

TEST(Interests, FilesFoldersAndCommandsClassifyAsTheTablesSay) {
  using P = std::optional<std::pair<std::string_view, std::string_view>>;
  // The word "proposal" in the name outranks the "docx" extension, which belongs to the writer
  // group.
  EXPECT_EQ(file_interest("docs/Proposal_v2.docx"), P({"business", "office_files"}));
  EXPECT_EQ(file_interest("C:\\notes\\notes.MD"), P({"writer", "docs"}));
  EXPECT_EQ(file_interest("/app/package.json"), P({"developer", "code_files"}));
  // "json" is in no extension group; "package.json" above is recognised only as a whole name.
  EXPECT_EQ(file_interest("data.json"), std::nullopt);
  EXPECT_EQ(file_interest("Makefile"), P({"developer", "code_files"}));
  EXPECT_EQ(file_interest("noext"), std::nullopt);

  using S = std::optional<std::string_view>;
  // Backslashes and capitals are both evened out before the folder is compared.
  EXPECT_EQ(folder_interest("C:\\Users\\me\\Code\\shop"), S("developer"));
  EXPECT_EQ(folder_interest("/home/me/tez/bolum1"), S("research"));
  EXPECT_EQ(folder_interest("code/shop"), std::nullopt);  // the first component never matches
  EXPECT_EQ(folder_interest("/home/me/shop"), std::nullopt);

  EXPECT_EQ(command_interest("python train.py --data sales.csv"), S("data"));
  // The same program as the line above, but with no data hint in the command, so it falls to
  // developer.
  EXPECT_EQ(command_interest("python manage.py migrate"), S("developer"));
  EXPECT_EQ(command_interest("FOO=1 sudo docker compose up"), S("developer"));
  // After "cd" is skipped, "app" is taken as the program; the scan never gets to "npm".
  EXPECT_EQ(command_interest("cd app && npm test"), std::nullopt);
  EXPECT_EQ(command_interest("/usr/bin/pandoc a.md"), S("writer"));
  // Only forward slashes are cut off, so the name is still the whole path and is too long for any
  // table entry.
  EXPECT_EQ(command_interest("C:\\tools\\git.exe status"), std::nullopt);
  EXPECT_EQ(command_interest("   "), std::nullopt);
}

TEST(Interests, EditedFilesAreCappedAtTwentyButCountedInFull) {
  SourceTally tally;
  for (int i = 0; i < 25; ++i) {
    protocol::ToolCall call;
    // Each edit weighs 1.0, so 25 of them reach 25 before the cap of 20.
    call.detail = protocol::tool::Edit{.path = "f" + std::to_string(i) + ".py", .diff = {}};
    tally.add(protocol::ItemKind(call));
  }
  RawScores raw;
  Evidence evidence;
  tally.fold(raw, evidence);
  EXPECT_EQ(raw["developer"], 20.0);
  // The extra parentheses are needed: the macro would otherwise split its arguments at the comma
  // inside the braces.
  EXPECT_EQ((evidence[{"developer", "code_files"}]), 25u);
  // A message a routine sent is not the owner's request.
  SourceTally routine;
  routine.add(protocol::ItemKind(protocol::item::UserMessage{.text = "fix the bug", .image_count = 0, .source = "job:1"}));
  RawScores none;
  routine.fold(none, evidence);
  EXPECT_TRUE(none.empty());
}

TEST(Interests, EqualScoresKeepTheFixedOrder) {
  // The map itself sorts "data" before "developer", so the expected order can only come from the
  // fixed interest list. Scores are not sorted here either: "developer" with 0.5 stands before
  // "writer" with 1; sorting is left to build_profile().
  RawScores raw{{"data", 3}, {"developer", 3}, {"writer", 6}};
  Evidence evidence{{{"data", "requests"}, 1}, {{"developer", "requests"}, 1}, {{"writer", "docs"}, 2},
                    {{"writer", "commands"}, 2}};
  auto scores = interest_scores(raw, evidence, 6);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(scores[0].id, "developer");
  EXPECT_EQ(scores[1].id, "writer");
  EXPECT_EQ(scores[2].id, "data");
  EXPECT_FLOAT_EQ(float(scores[1].score), 1.0f);
  EXPECT_EQ(scores[1].evidence[0].kind, "commands");  // equal counts: by kind
}

TEST(Interests, TheProfileIsBuiltFromRecentAgentsStoredAndReusedForAnHour) {
  yw::testing::TempDir scratch;
  auto store = store::Store::open(scratch / "yw.db");
  ASSERT_TRUE(store.has_value()) << store.error().full();
  // Larger than the 30-day window of 2,592,000,000 ms, so the cutoff stays positive at
  // 7,408,000,000.
  std::int64_t now = 10'000'000'000;
  fs::path home = scratch / "home";
  fs::create_directories(home);

  // Nothing at all: an empty profile, stored.
  auto empty = build_profile(*store, home, false, [&] { return now; });
  ASSERT_TRUE(empty.has_value()) << empty.error().full();
  EXPECT_TRUE(empty->interests.empty());
  EXPECT_EQ(empty->sessions, 0u);

  auto shop = make_agent("a1", now - 1000);
  shop.cwd = "C:\\Users\\me\\Code\\shop";
  ASSERT_TRUE(store->insert_agent(shop, std::nullopt, std::nullopt, std::nullopt));
  // 31 days back is 7,321,600,000, just before the cutoff. Its folder and its message both point
  // to research, so counting it by mistake would add a second interest.
  auto old = make_agent("a2", now - 31LL * 24 * 3600 * 1000);
  old.cwd = "/home/me/tez";
  ASSERT_TRUE(store->insert_agent(old, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(store->upsert_timeline_item(make_item("a2", "m1", 1, user_text("summarize the thesis"))));

  // Within the hour the stored profile comes back unchanged; a refresh recomputes.
  auto cached = build_profile(*store, home, false, [&] { return now + 1000; });
  // The time of the first build, although the clock has moved on and agents were added since:
  // nothing was recomputed.
  EXPECT_EQ(cached->computed_at, now);
  auto fresh = build_profile(*store, home, true, [&] { return now + 2000; });
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->sessions, 1u);
  ASSERT_EQ(fresh->interests.size(), 1u);
  EXPECT_EQ(fresh->interests[0].id, "developer");
  // The folder's 4 points are the only total and thus also the maximum, and 4 / 4 is 1.
  EXPECT_FLOAT_EQ(float(fresh->interests[0].score), 1.0f);
  ASSERT_EQ(fresh->interests[0].evidence.size(), 1u);
  EXPECT_EQ(fresh->interests[0].evidence[0].kind, "folders");
  auto stored = store->get_setting("interests.profile");
  EXPECT_EQ(json::from_text<protocol::InterestProfile>(**stored)->computed_at, now + 2000);
  // An hour later it is computed anew; a stored text that does not read counts as none.
  ASSERT_TRUE(store->set_setting("interests.profile", "{\"interests\":[] } trailing"));
  // Only one second after the last build, so age is no reason to rebuild; the unreadable text is.
  auto rebuilt = build_profile(*store, home, false, [&] { return now + 3000; });
  EXPECT_EQ(rebuilt->computed_at, now + 3000);
}

// Claude Code's own transcripts of sessions that no agent holds count too: recent ones only,
// never one an agent was imported from, and at most 15 read per build.
TEST(Interests, ClaudeTranscriptsCountWhenRecentUnheldAndWithinTheReadBudget) {
  yw::testing::TempDir scratch;
  auto store = store::Store::open(scratch / "yw.db");
  ASSERT_TRUE(store.has_value()) << store.error().full();
  agent::testing::TempHome home;
  const std::int64_t now = 10'000'000'000;
  constexpr std::int64_t kDay = 24LL * 3600 * 1000;
  // Writes a session of one user message with a chosen modification time. The text goes into the
  // JSON as it is, so it must not contain quotes or backslashes.
  auto transcript = [&](std::string_view id, std::string_view text, std::int64_t modified_ms) {
    const std::string line = std::string(R"({"type":"user","cwd":"/w/misc","message":{"role":"user","content":")") +
                             std::string(text) + R"("}})";
    home.write(fs::path(".claude/projects") / agent::transcript::project_folder_name("/w/misc") /
                   (std::string(id) + ".jsonl"),
               agent::testing::jsonl({line}), modified_ms);
  };
  // The agent holding "aaaa-0001" is itself too old to count, so only its transcript could.
  auto holder = make_agent("a1", now - 40 * kDay);
  holder.session_ref = "aaaa-0001";
  ASSERT_TRUE(store->insert_agent(holder, std::nullopt, std::nullopt, std::nullopt));
  // Recent enough to count, so only the agent's reference keeps it out; if it were read,
  // "designer" would show up.
  transcript("aaaa-0001", "design a logo", now - 1000);
  transcript("bbbb-0001", "build the dashboard from the csv", now - 31 * kDay);
  // One day inside the window, the counterpart to the 31-day-old session above.
  transcript("cc00", "summarize the thesis", now - 29 * kDay);
  transcript("cc01", "summarize the thesis", now - 2000);

  auto profile = build_profile(*store, home.path(), true, [&] { return now; });
  ASSERT_TRUE(profile.has_value()) << profile.error().full();
  EXPECT_EQ(profile->sessions, 2u);
  ASSERT_EQ(profile->interests.size(), 1u) << "neither the held nor the 31-day-old session counts";
  EXPECT_EQ(profile->interests[0].id, "research");
  ASSERT_EQ(profile->interests[0].evidence.size(), 1u);
  EXPECT_EQ(profile->interests[0].evidence[0].kind, "requests");
  // One request from each of the two sessions: "summarize" and "thesis" both belong to research,
  // but a message counts once per interest.
  EXPECT_EQ(profile->interests[0].evidence[0].count, 2u);

  // Skipped sessions take nothing from the budget; read ones stop at 15.
  for (int n = 2; n < 20; ++n) transcript(fmt::format("cc{:02}", n), "summarize the thesis", now - 3000 - n);
  profile = build_profile(*store, home.path(), true, [&] { return now; });
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->sessions, 15u);
  ASSERT_EQ(profile->interests.size(), 1u);
  EXPECT_EQ(profile->interests[0].evidence[0].count, 15u);
}

}  // namespace
}  // namespace yw::daemon::interests

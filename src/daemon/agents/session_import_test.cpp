/*
 * Checks the listing and import of session transcripts against a temporary home folder and a store
 * database kept in it. A test writes JSON lines where Claude Code or Codex would keep them, gives
 * the file a chosen time, calls list_sessions or import_session, and then compares the result with
 * what the store holds. The hub and the store are shared by the calls of one test, so a later call
 * sees the agents an earlier one made.
 */
#include "daemon/agents/session_import.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "agent/claude/transcripts.hpp"
#include "agent/internal/temp_home_test_support.hpp"
#include "daemon/hub.hpp"
#include "protocol/event.hpp"
#include "store/store.hpp"

namespace yw::daemon::agents {
namespace {

namespace fs = std::filesystem;
using agent::testing::jsonl;
using agent::testing::TempHome;

// Base for the millisecond times given to transcript files. Offsets fix the order without regard
// to when a file was written: e1 at +20 is listed before c1 at +10.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// The text is pasted into the JSON as it is, so a quote or backslash must already be escaped by
// the caller.
std::string user_line(std::string_view cwd, std::string_view text, std::string_view stamp = "2025-03-01T10:20:30Z") {
  return std::string(R"({"type":"user","timestamp":")") + std::string(stamp) + R"(","cwd":")" + std::string(cwd) +
         R"(","message":{"role":"user","content":")" + std::string(text) + R"("}})";
}
// The same holds for the reply: "\\n" in a C++ literal reaches the JSON as an escape and is read
// back as a line break.
std::string reply_line(std::string_view text, std::string_view stamp = "2025-03-01T10:20:31Z") {
  return std::string(R"({"type":"assistant","timestamp":")") + std::string(stamp) +
         R"(","message":{"content":[{"type":"text","text":")" + std::string(text) + R"("}]}})";
}

// Member order matters at teardown: `events` goes before `hub`, and `store` before the temporary
// home that holds its database file.
struct SessionImport : ::testing::Test {
  TempHome home;
  fs::path project;
  std::optional<store::Store> store;
  Hub hub;
  std::optional<Hub::Subscription> events;

  void SetUp() override {
    // The folder has to exist on disk, because an import is refused when the session's folder is
    // gone.
    project = home.path() / "work" / "shop";
    fs::create_directories(project);
    auto opened = store::Store::open(home.path() / "yw.db");
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // `store` without a check.
    ASSERT_TRUE(opened.has_value());
    store.emplace(std::move(*opened));
  }
  // The file lands in the project's transcript folder whatever `cwd` its lines name, which lets a
  // test make the two disagree.
  void claude(std::string_view id, std::string content, std::int64_t ms) {
    home.write(fs::path(".claude/projects") / agent::transcript::project_folder_name(project.string()) /
                   (std::string(id) + ".jsonl"),
               content, ms);
  }
  // Codex files lie under a date, not under a project, so the folder is known only from the `cwd`
  // in the session_meta line.
  void codex(std::string_view id, std::string_view text, std::int64_t ms) {
    std::string meta = std::string(R"({"type":"session_meta","payload":{"id":")") + std::string(id) + R"(","cwd":")" +
                       project.string() + R"(","originator":"codex_cli_rs","source":"cli"}})";
    std::string user = std::string(R"({"type":"event_msg","timestamp":"2025-03-01T10:20:30.5Z","payload":{"type":"user_message","message":")") +
                       std::string(text) + R"("}})";
    home.write(fs::path(".codex/sessions/2025/03/01") / ("rollout-2025-03-01T10-20-30-" + std::string(id) + ".jsonl"),
               jsonl({meta, user}), ms);
  }
  // Imports without a folder check; the test of that check calls import_session directly.
  Result<protocol::AgentSummary> import(std::string_view id, std::optional<protocol::ProviderId> provider = {}) {
    return import_session(*store, hub, home.path(), id, protocol::AccessMode::kAsk, provider);
  }
};

TEST_F(SessionImport, ListsBothProgramsNewestFirstAndMarksImportedOnes) {
  claude("c1", jsonl({user_line(project.string(), "fix the cart"), reply_line("Done.\\nDetails follow")}), kT0 + 10);
  codex("e1", "add a test", kT0 + 20);
  // The newest of the three lies in the project's transcript folder, yet is left out of the list
  // because its line names another `cwd`.
  claude("c2", jsonl({user_line("/elsewhere", "other")}), kT0 + 30);
  // The trailing slash must not matter: the transcripts record the folder without it, and the
  // later listing asks without it too.
  auto listed = list_sessions(*store, hub, home.path(), project.string() + "/");
  ASSERT_TRUE(listed.has_value()) << listed.error().full();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "e1");
  EXPECT_EQ((*listed)[0].provider.text(), "codex");
  EXPECT_EQ((*listed)[1].id, "c1");
  EXPECT_EQ((*listed)[1].title, "fix the cart");
  EXPECT_FALSE((*listed)[1].agent_id.has_value());

  auto agent = import("c1");
  ASSERT_TRUE(agent.has_value()) << agent.error().full();
  EXPECT_EQ(agent->provider.text(), "claude");
  EXPECT_EQ(agent->status, protocol::AgentStatus::kClosed);
  EXPECT_EQ(agent->session_ref, std::optional<std::string>("c1"));
  // The reply has two lines once decoded; the preview keeps the first.
  EXPECT_EQ(agent->preview, std::optional<std::string>("Done."));
  EXPECT_EQ(agent->usage.turns, 1u);
  auto items = store->all_timeline_items(agent->id);
  ASSERT_TRUE(items.has_value());
  // One user line and one reply make two items but a single turn.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, "import-1");
  EXPECT_EQ((*items)[1].pos, 2u);
  auto again = list_sessions(*store, hub, home.path(), project.string());
  EXPECT_EQ((*again)[1].agent_id, std::optional<std::string>(agent->id));
  // A session found without a provider falls back to Codex.
  auto from_codex = import("e1");
  ASSERT_TRUE(from_codex.has_value()) << from_codex.error().full();
  EXPECT_EQ(from_codex->provider.text(), "codex");
}

TEST_F(SessionImport, ImportingTwiceEvenAtOnceMakesOneAgent) {
  claude("c1", jsonl({user_line(project.string(), "hello")}), kT0);
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto a = import("c1");
      // A failed import leaves its error text in the slot, so it differs from the id of a
      // successful one. Each thread writes its own slot of a vector sized beforehand, which needs
      // no lock.
      ids[i] = a ? a->id : a.error().full();
    });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Needed beside the comparison above, which four equal error texts would also pass.
  EXPECT_EQ(store->list_agents(true)->size(), 1u);
  // Archived, it is still the one.
  auto agent = *store->list_agents(true)->begin();
  agent.archived_at = kT0;
  ASSERT_TRUE(store->update_agent(agent));
  EXPECT_EQ(import("c1")->id, agent.id);
}

TEST_F(SessionImport, ANewerTitleFollowsUnlessTheOwnerNamedTheAgent) {
  claude("c1", jsonl({user_line(project.string(), "first title")}), kT0);
  claude("c2", jsonl({user_line(project.string(), "second first")}), kT0 + 1);
  auto a1 = import("c1");
  auto a2 = import("c2");
  ASSERT_TRUE(a1 && a2);
  // From here the second agent's title is the owner's; the first still has the title taken from
  // its session.
  ASSERT_TRUE(store->rename_agent(a2->id, "my name"));
  events.emplace(hub.subscribe());
  // The first message stays the same, so only the custom-title line can account for a changed
  // title.
  claude("c1", jsonl({user_line(project.string(), "first title"), R"({"type":"custom-title","customTitle":"Renamed"})"}),
         kT0 + 5);
  claude("c2", jsonl({user_line(project.string(), "second first"), R"({"type":"custom-title","customTitle":"Other"})"}),
         kT0 + 6);
  // The listing itself carries new titles over to the agents, so it has to run before the store is
  // read.
  auto listed = list_sessions(*store, hub, home.path(), project.string());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*store->get_agent(a1->id))->agent.title, "Renamed");
  EXPECT_EQ((*store->get_agent(a2->id))->agent.title, "my name");
}

TEST_F(SessionImport, RefusesWhatCannotBeImported) {
  EXPECT_EQ(import("../../etc/passwd").error().message(), "invalid session id: ../../etc/passwd");
  EXPECT_FALSE(import("missing").has_value());
  // This folder is never created. The transcript is written by hand because claude() would put it
  // under the existing project.
  fs::path gone = home.path() / "gone";
  home.write(fs::path(".claude/projects") / agent::transcript::project_folder_name(gone.string()) / "d1.jsonl",
             jsonl({user_line(gone.string(), "hi")}), kT0);
  EXPECT_EQ(import("d1").error().message(), "folder no longer exists: " + gone.string());
  claude("c1", jsonl({user_line(project.string(), "hi")}), kT0);
  auto refused = import_session(*store, hub, home.path(), "c1", protocol::AccessMode::kAsk, std::nullopt,
                                [](std::string_view) -> Result<void> { return fail("folder is too broad"); });
  // The check's own message comes back unchanged.
  EXPECT_EQ(refused.error().message(), "folder is too broad");
  // None of the refusals above, the last one included, may leave an agent behind.
  EXPECT_TRUE(store->list_agents(true)->empty());
}

TEST_F(SessionImport, KeepsTheNewestSixHundredItemsNumberedFromOne) {
  std::vector<std::string> lines;
  for (int i = 0; i < 700; ++i) lines.push_back(user_line(project.string(), "message " + std::to_string(i)));
  std::string content;
  for (const auto& l : lines) content += l + "\n";
  claude("b16", content, kT0);
  auto agent = import("b16");
  ASSERT_TRUE(agent.has_value()) << agent.error().full();
  auto items = store->all_timeline_items(agent->id);
  // The oldest 100 of the 700 messages are dropped and the rest renumbered: "message 100" becomes
  // import-1 and "message 699" gets position 600.
  ASSERT_EQ(items->size(), 600u);
  EXPECT_EQ(items->front().id, "import-1");
  EXPECT_EQ(items->back().pos, 600u);
  // Turns are counted over the whole transcript, not over the items kept.
  EXPECT_EQ(agent->usage.turns, 700u);
}

}  // namespace
}  // namespace yw::daemon::agents

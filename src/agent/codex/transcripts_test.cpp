/*
 * Checks listing, reading, naming and command rendering against files written into a temporary
 * home. Small builders make single JSON lines, and the fixture writes them as a rollout with a
 * chosen modification time, which decides the order of results. State databases are made with
 * SQLite itself, one of them held locked to test the fallback to the index. The command cases at
 * the end need no home and call codex_command_call on parsed JSON.
 */
#include "agent/codex/transcripts.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "agent/internal/temp_home_test_support.hpp"
#include "core/log.hpp"

namespace yw::agent::transcript {
namespace {

using testing::ids;
using testing::jsonl;
using testing::kT0;
using testing::TempHome;
namespace fs = std::filesystem;
namespace item = protocol::item;
namespace tool = protocol::tool;

// The defaults pass codex_summary's filters, so a test that overrides the originator or the source
// changes one reason for refusal at a time.
std::string first_line(std::string_view id, std::string_view cwd, std::string_view originator = "codex_cli_rs",
                       std::string_view source = "cli") {
  return std::string(R"({"type":"session_meta","payload":{"id":")") + std::string(id) + R"(","cwd":")" +
         std::string(cwd) + R"(","originator":")" + std::string(originator) + R"(","source":")" +
         std::string(source) + R"("}})";
}

// The text goes into the JSON unescaped: a caller's "first\\nprompt" arrives as the JSON escape \n
// and parses to a line break, while a bare quote would spoil the line.
std::string user_event(std::string_view text, std::string_view stamp = "2025-03-01T10:20:30.5Z") {
  return std::string(R"({"type":"event_msg","timestamp":")") + std::string(stamp) +
         R"(","payload":{"type":"user_message","message":")" + std::string(text) + R"("}})";
}

std::string completed(std::string_view item_json) {
  return std::string(R"({"type":"event_msg","timestamp":"2025-03-01T10:20:31Z","payload":{"type":"item_completed","item":)") +
         std::string(item_json) + "}}";
}

// A Codex state database holding `rows` (id, name) in its threads table.
void make_state_db(const fs::path& path, std::initializer_list<std::pair<const char*, const char*>> rows) {
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE threads (id TEXT PRIMARY KEY, name TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (auto [id, name] : rows) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO threads VALUES (?1, ?2)", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, id, -1, SQLITE_STATIC);
    // A parameter left unbound is NULL in SQLite, so a null name makes a row that the IS NOT NULL
    // in the query drops.
    if (name) sqlite3_bind_text(stmt, 2, name, -1, SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GoogleTest builds a new fixture for each test, so no test sees another's rollouts.
class CodexTranscripts : public ::testing::Test {
 protected:
  // The name ends in the id because read_codex_session finds a thread by that ending. The id
  // inside the first line is separate, and the caller has to keep the two in step.
  fs::path rollout(std::string_view day_folder, std::string_view id, std::string_view content, std::int64_t ms) {
    return home_.write(fs::path(".codex/sessions") / day_folder / ("rollout-2025-03-01T10-20-30-" + std::string(id) + ".jsonl"),
                       content, ms);
  }
  TempHome home_;
};

// Only a1, a6 and a8 may be listed. a2 to a4 have a foreign originator, a5 has the source "exec",
// a7 has no text left after cleaning, a9 has no source, b1 sits four folders deep and b2 has
// another extension. The rising times make the expected order a8, a6, a1.
TEST_F(CodexTranscripts, ListsOnlySessionsTheOwnerRan) {
  rollout("2025/03/01", "a1", jsonl({first_line("a1", "/w"), user_event("  first\\nprompt")}), kT0 + 1);
  rollout("2025/03/01", "a2", jsonl({first_line("a2", "/w", "yarro_wells"), user_event("ours")}), kT0 + 2);
  rollout("2025/03/01", "a3", jsonl({first_line("a3", "/w", "Claude Code"), user_event("x")}), kT0 + 3);
  rollout("2025/03/01", "a4", jsonl({first_line("a4", "/w", "codex_exec"), user_event("x")}), kT0 + 4);
  rollout("2025/03/01", "a5", jsonl({first_line("a5", "/w", "codex_cli_rs", "exec"), user_event("x")}), kT0 + 5);
  rollout("2025/03/02", "a6", jsonl({first_line("a6", "/other"), user_event("elsewhere")}), kT0 + 6);
  rollout("2025/03/02", "a7", jsonl({first_line("a7", "/w"), user_event("<command-name>x</command-name>")}), kT0 + 7);
  // Takes the lenient paths together: no originator, "session_id" in place of "id", and a block
  // type in capitals.
  rollout("2025/03/02", "a8", jsonl({R"({"payload":{"session_id":"a8","cwd":"/w","source":"vscode"}})",
                                     completed(R"({"type":"UserMessage","content":[{"type":"TEXT","text":"via item"}]})")}),
          kT0 + 8);
  rollout("2025/03/02", "a9", jsonl({R"({"payload":{"id":"a9","cwd":"/w"}})", user_event("no source")}), kT0 + 9);
  rollout("2025/03/02/deeper", "b1", jsonl({first_line("b1", "/w"), user_event("too deep")}), kT0 + 10);
  home_.write(".codex/sessions/2025/03/02/b2.json", jsonl({first_line("b2", "/w"), user_event("not jsonl")}), kT0 + 11);

  const auto all = list_codex_sessions(home_.path(), std::nullopt, 100);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"a8", "a6", "a1"}));
  // "/W/" must match "/w", so the folder comparison is expected to overlook case and a trailing
  // slash.
  const auto here = list_codex_sessions(home_.path(), "/W/", 100);
  ASSERT_EQ(ids(here), (std::vector<std::string>{"a8", "a1"}));
  EXPECT_EQ(here[1], (TranscriptSummary{.session_id = "a1", .cwd = "/w", .title = "first", .source = "cli",
                                        .modified_ms = kT0 + 1}));
  EXPECT_EQ(here[0].title, "via item");
  EXPECT_EQ(ids(list_codex_sessions(home_.path(), std::nullopt, 1)), (std::vector<std::string>{"a8"}));
  EXPECT_TRUE(list_codex_sessions(home_.path(), std::nullopt, 0).empty());

  // a2 does have user text; it is refused for its originator, yet the message is the one for a
  // thread without messages.
  auto ours = read_codex_session(home_.path(), "a2");
  ASSERT_FALSE(ours.has_value());
  EXPECT_EQ(ours.error().message(), "Codex session a2 has no messages");
}

TEST_F(CodexTranscripts, TheFirstUserTextMustComeEarly) {
  const std::string filler = R"({"type":"event_msg","payload":{"type":"token_count","n":")" + std::string(1000, '9') + "\"}}";
  std::string near = first_line("c1", "/w") + "\n", far = first_line("c2", "/w") + "\n";
  const std::string prompt = user_event("late prompt");
  std::size_t total = 0;
  // Line breaks are left out of the sum, as the budget counts line lengths alone. A filler is 1060
  // bytes and the prompt 115, so the loop stops after 494 fillers, at 523640. The prompt then ends
  // at 523755 in `near`, and at 524815 in `far` with its extra filler, on either side of 524287.
  while (total + filler.size() + prompt.size() <= 524287) {
    near += filler + "\n";
    far += filler + "\n";
    total += filler.size();
  }
  // `near` ends its prompt within the budget; in `far` one more line pushes it past.
  near += prompt + "\n";
  far += filler + "\n" + prompt + "\n";
  rollout("d", "c1", near, kT0 + 1);
  rollout("d", "c2", far, kT0 + 2);
  EXPECT_EQ(ids(list_codex_sessions(home_.path(), std::nullopt, 10)), (std::vector<std::string>{"c1"}));
}

TEST_F(CodexTranscripts, ThreadNamesFromTheIndexAndTheNewestStateDatabase) {
  for (std::string_view id : {"e1", "e2", "e3", "e4"})
    rollout("d", id, jsonl({first_line(id, "/w"), user_event("prompt of " + std::string(id))}), kT0);
  // e3 has only a blank name and gets no entry, the line that is not JSON is passed over, and the
  // second e4 line replaces the first, reduced to its trimmed first line.
  home_.write(".codex/session_index.jsonl",
              jsonl({R"({"id":"e1","thread_name":"Index name"})", R"({"id":"e2","thread_name":"Index two"})",
                     R"({"id":"e3","thread_name":"   "})", "not json", R"({"id":"e4","thread_name":"old"})",
                     R"({"id":"e4","thread_name":"  Refactor\nmore words"})"}));
  // Only state_10 is read, since 10 is above 2, so e3's name from state_2 must not show up. The
  // blank e1 row in state_10 is filtered out and e1 keeps its index name, while e2's row replaces
  // the index one.
  make_state_db(home_.path() / ".codex/state_2.sqlite", {{"e1", "From state 2"}, {"e3", "From state 2"}});
  make_state_db(home_.path() / ".codex/state_10.sqlite", {{"e2", "  Database name"}, {"e1", "   "}, {"e9", "unused"}});
  // Neither file is a candidate: "x" is not a number and 99999999999 does not fit 32 bits. Had one
  // been picked, reading it would fail and the names in state_10 would be lost.
  home_.write(".codex/state_x.sqlite", "not a database");
  home_.write(".codex/state_99999999999.sqlite", "too big a number");
  const std::string before = read_file(home_.path() / ".codex/state_10.sqlite");

  const auto names = codex_thread_names(home_.path());
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"e1", "Index name"}, {"e2", "Database name"}, {"e4", "Refactor"}, {"e9", "unused"}}));
  EXPECT_EQ(codex_state_db(home_.path()), home_.path() / ".codex/state_10.sqlite");
  // e3 has no name that counts and falls back to its prompt; e9 has a name but no rollout, so it
  // is not listed.
  std::map<std::string, std::string> titles;
  for (const auto& s : list_codex_sessions(home_.path(), std::nullopt, 10)) titles[s.session_id] = s.title;
  EXPECT_EQ(titles, (std::map<std::string, std::string>{
                        {"e1", "Index name"}, {"e2", "Database name"}, {"e3", "prompt of e3"}, {"e4", "Refactor"}}));
  // Opened read-only: the database is unchanged and nothing was created beside it.
  EXPECT_EQ(read_file(home_.path() / ".codex/state_10.sqlite"), before);
  EXPECT_FALSE(fs::exists(home_.path() / ".codex/state_10.sqlite-journal"));
  EXPECT_FALSE(fs::exists(home_.path() / ".codex/state_10.sqlite-wal"));
}

TEST_F(CodexTranscripts, ALockedStateDatabaseLeavesTheIndexNames) {
  rollout("d", "f1", jsonl({first_line("f1", "/w"), user_event("prompt")}), kT0);
  home_.write(".codex/session_index.jsonl", jsonl({R"({"id":"f1","thread_name":"Index name"})"}));
  const fs::path db_path = home_.path() / ".codex/state_1.sqlite";
  make_state_db(db_path, {{"f1", "Database name"}});
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &holder), SQLITE_OK);
  // An exclusive transaction blocks readers of this database as well, so the query runs into the
  // busy timeout. It has to stay open until the listing is done.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  ::setenv("YW_LOG", "warn,yw_agent::transcript=debug", 1);
  const fs::path log_file = home_.path() / "test.log";
  ASSERT_TRUE(log::init_file(log_file, 1 << 20, 1).has_value());
  const auto started = std::chrono::steady_clock::now();
  const auto list = list_codex_sessions(home_.path(), std::nullopt, 10);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::unsetenv("YW_LOG");
  ASSERT_TRUE(log::init_stderr().has_value());
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Index name");
  // The busy timeout is 300 ms; the bound leaves 50 ms of slack.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  const std::string logged = read_file(log_file);
  // One line shows that the failed lookup was logged once for the listing.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("DEBUG yw_agent::transcript: codex thread names unavailable: "), std::string::npos) << logged;
}

TEST_F(CodexTranscripts, ReadFailuresSayWhy) {
  rollout("d", "ab-12", jsonl({first_line("ab-12", "/w"), user_event("hi")}), kT0);
  struct Case {
    std::string_view id, want;
  };
  // The underscore and the empty id fail is_thread_id. "b-12" is well formed and is the tail of
  // "ab-12", but no file name ends in "-b-12.jsonl".
  const Case cases[] = {
      {"ab_12", "not a Codex thread id: ab_12"},
      {"", "not a Codex thread id: "},
      {"b-12", "no Codex session b-12"},
  };
  for (const Case& c : cases) {
    auto read = read_codex_session(home_.path(), c.id);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.want);
  }
}

// Both kinds of user message are present, so the event prompt and reply must be missing from the
// entries. The 3 among the summary parts is skipped, the empty summary gives no entry, and the
// blank reply gives neither an entry nor a last reply. The web search and the line that is not an
// "event_msg" leave no trace.
TEST_F(CodexTranscripts, ItemsWinOverEventsWhenBothHoldUserMessages) {
  rollout("d", "aa11", jsonl({
      first_line("aa11", "/w"),
      user_event("event prompt"),
      R"({"type":"event_msg","payload":{"type":"agent_message","message":"event reply"}})",
      completed(R"({"type":"UserMessage","content":[{"type":"text","text":"item prompt"},{"type":"Text","text":"more"}]})"),
      completed(R"({"type":"Reasoning","summary_text":["think",3,"harder"]})"),
      completed(R"({"type":"Reasoning","summary_text":[" "]})"),
      completed(R"({"type":"Reasoning","summary_text":[]})"),
      completed(R"({"type":"AgentMessage","content":[{"type":"text","text":"item reply"}]})"),
      completed(R"({"type":"AgentMessage","content":[{"type":"text","text":"  "}]})"),
      completed(R"({"type":"CommandExecution","id":"c1","command":["bash","-lc","ls -la"],"cwd":"file://file:///w",)"
                R"("aggregated_output":"out","exit_code":1})"),
      completed(R"({"type":"WebSearch","query":"q"})"),
      R"({"type":"response_item","payload":{"type":"message"}})",
  }), kT0);
  auto read = read_codex_session(home_.path(), "aa11");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The summary takes the first user text in file order, so the title comes from the event even
  // though the entries come from the items.
  EXPECT_EQ(read->summary.title, "event prompt");
  EXPECT_EQ(read->user_messages, 1u);
  EXPECT_EQ(read->last_reply, "item reply");
  // 2025-03-01T10:20:31Z, the stamp that completed() writes, in Unix ms.
  const std::int64_t t = 1'740'824'431'000;
  protocol::ToolCall shell{.call_id = "c1", .name = "shell", .status = protocol::ToolStatus::kFailed,
                           .detail = tool::Shell{.command = "ls -la", .cwd = "/w", .output = "out", .exit_code = 1},
                           .error = std::nullopt, .parent_call_id = std::nullopt};
  EXPECT_EQ(read->items, (std::vector<TranscriptItem>{
                             {t, item::UserMessage{.text = "item prompt\nmore", .image_count = 0, .source = std::nullopt}},
                             {t, item::Reasoning{.text = "think\nharder", .streaming = false}},
                             {t, item::Reasoning{.text = " ", .streaming = false}},
                             {t, item::AssistantMessage{.text = "item reply", .streaming = false}},
                             {t, shell},
                         }));
}

TEST_F(CodexTranscripts, EventsAloneGiveTheEventList) {
  std::string content = jsonl({first_line("bb22", "/w"), user_event("first", "2025-03-01T10:20:30+02:00"),
                               R"({"type":"event_msg","payload":{"type":"agent_message","message":"one"}})",
                               R"({"type":"event_msg","payload":{"type":"agent_message","message":" "}})",
                               R"({"type":"event_msg","payload":{"type":"agent_message","message":"two"}})"});
  // 613 entries come out: 611 user messages and two replies, the blank one being dropped. The
  // limit of 600 cuts the first 13, namely "first", "one", "two" and "more 0" to "more 9", so
  // "more 10" leads.
  for (int i = 0; i < 610; ++i) content += user_event("more " + std::to_string(i)) + "\n";
  rollout("d", "bb22", content, kT0);
  auto read = read_codex_session(home_.path(), "bb22");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The count and the last reply cover the whole file, though the entry for "two" has itself been
  // cut.
  EXPECT_EQ(read->user_messages, 611u);
  EXPECT_EQ(read->last_reply, "two");
  ASSERT_EQ(read->items.size(), 600u);
  EXPECT_EQ(std::get<item::UserMessage>(read->items.front().kind).text, "more 10");

  // Only the first lines, to see the times and the replies in order.
  rollout("d", "bb23", jsonl({first_line("bb23", "/w"), user_event("first", "2025-03-01T10:20:30+02:00"),
                              R"({"type":"event_msg","payload":{"type":"agent_message","message":"one"}})"}),
          kT0);
  auto short_read = read_codex_session(home_.path(), "bb23");
  ASSERT_TRUE(short_read.has_value());
  // The reply has no timestamp and takes the rollout's modification time.
  EXPECT_EQ(short_read->items, (std::vector<TranscriptItem>{
                                   {kT0, item::UserMessage{.text = "first", .image_count = 0, .source = std::nullopt}},
                                   {kT0, item::AssistantMessage{.text = "one", .streaming = false}},
                               }));
}

// Both files have the same name in different folders, so the modification time has to decide.
TEST_F(CodexTranscripts, TheNewerOfTwoRolloutsOfOneThreadIsRead) {
  rollout("old", "cc33", jsonl({first_line("cc33", "/w"), user_event("older")}), kT0);
  rollout("new", "cc33", jsonl({first_line("cc33", "/w"), user_event("newer")}), kT0 + 5);
  auto read = read_codex_session(home_.path(), "cc33");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->summary.title, "newer");
  EXPECT_EQ(read->summary.modified_ms, kT0 + 5);
}

TEST(CodexCommandCall, ShowsTheCommandAsTyped) {
  struct Case {
    std::string_view item;
    std::string_view command;
    std::optional<std::int32_t> exit_code;
    protocol::ToolStatus status;
  };
  using protocol::ToolStatus;
  // "-Command" has no lower-case "c", so those words are joined in full. A command given as a
  // string yields an empty one, and 1.0 is not taken as an exit code. 4294967296 keeps its low 32
  // bits, which are 0, so the call counts as completed; 18446744073709551615 is beyond a signed
  // 64-bit number and leaves no exit code.
  const Case cases[] = {
      {R"({"command":["bash","-lc","ls -la"],"exit_code":0})", "ls -la", 0, ToolStatus::kCompleted},
      {R"({"command":["git","status","--short"]})", "git status --short", std::nullopt, ToolStatus::kCompleted},
      {R"({"command":["powershell.exe","-Command","dir"],"exit_code":-1})", "powershell.exe -Command dir", -1,
       ToolStatus::kFailed},
      {R"({"command":"ls -la","exit_code":1.0})", "", std::nullopt, ToolStatus::kCompleted},
      {R"({"command":["sh",7,"-c","x"],"exit_code":4294967296})", "x", 0, ToolStatus::kCompleted},
      {R"({"exit_code":18446744073709551615})", "", std::nullopt, ToolStatus::kCompleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto parsed = json::parse(c.item);
    ASSERT_TRUE(parsed.has_value());
    const protocol::ToolCall call = codex_command_call(*parsed);
    EXPECT_EQ(call.name, "shell");
    EXPECT_EQ(call.status, c.status);
    const auto& shell = std::get<tool::Shell>(call.detail);
    EXPECT_EQ(shell.command, c.command);
    EXPECT_EQ(shell.exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace yw::agent::transcript

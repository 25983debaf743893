/*
 * Writes session files into a temporary home folder and checks what the listing and the reader
 * make of them. The fixture places each file in the project folder that matches a working folder
 * and sets its modification time, on which the list order depends. Session contents are JSON lines
 * built by hand, with wrong types, invalid bytes and missing fields among them. The tests cover
 * folder names, filtering and order, title choice, error messages, the attaching of tool results
 * and the cap on entries.
 */
#include "agent/claude/transcripts.hpp"

#include <gtest/gtest.h>

#include "agent/internal/temp_home_test_support.hpp"

namespace yw::agent::transcript {
namespace {

using testing::ids;
using testing::jsonl;
using testing::kT0;
using testing::TempHome;
namespace item = protocol::item;
namespace tool = protocol::tool;

// Both arguments are pasted into the JSON unescaped, so callers must escape them: "C:\\\\Work" in
// the source is C:\\Work in the file and C:\Work once parsed.
std::string user_line(std::string_view cwd, std::string_view text) {
  return std::string(R"({"type":"user","cwd":")") + std::string(cwd) + R"(","message":{"role":"user","content":")" +
         std::string(text) + R"("}})";
}

TEST(ProjectFolderName, KeepsAsciiLettersAndDigitsOnly) {
  EXPECT_EQ(project_folder_name("C:\\Users\\me\\my.app"), "C--Users-me-my-app");
  // Three letters here take several bytes in UTF-8, yet each gives a single "-": the slash and "Ç"
  // make "--", then "ı" and "ş" make the next pair.
  EXPECT_EQ(project_folder_name("/home/me/Çalışma_2"), "-home-me--al--ma-2");
}

// GoogleTest builds a new fixture object for each test, so files written in one test are not seen
// by another.
class ClaudeTranscripts : public ::testing::Test {
 protected:
  // A transcript in the project folder of `folder`, recording `cwd`.
  std::filesystem::path session(std::string_view folder, std::string_view id, std::string_view content,
                                std::int64_t ms) {
    return home_.write(std::filesystem::path(".claude/projects") / project_folder_name(folder) / (std::string(id) + ".jsonl"),
                       content, ms);
  }
  TempHome home_;
};

TEST_F(ClaudeTranscripts, ListsNewestFirstForTheRecordedFolderOnly) {
  const std::string site = "C:\\Work\\Site_1";
  // The recorded folder differs in case, slash direction and end slash, and still has to match
  // `site`.
  session(site, "aa", jsonl({user_line("c:/work/site_1/", "first task")}), kT0 + 1000);
  // "Site-1" and "Site_1" both map to the folder name "C--Work-Site-1", so only the recorded "cwd"
  // tells this session apart.
  session(site, "bb", jsonl({user_line("C:\\\\Work\\\\Site-1", "same folder name, other folder")}), kT0 + 3000);
  session(site, "cc", jsonl({user_line("C:\\\\Work\\\\Site_1", "newest task")}), kT0 + 2000);
  session(site, "agent-dd", jsonl({user_line("C:\\\\Work\\\\Site_1", "a sub-agent")}), kT0 + 9000);
  session(site, "ee", jsonl({R"({"type":"user","cwd":"C:\\Work\\Site_1","entrypoint":"sdk-cli",)"
                             R"("message":{"content":"from an sdk"}})"}),
          kT0 + 8000);
  // Written directly, because session() adds a lower-case ".jsonl" and this row needs the
  // upper-case extension that the listing leaves out.
  home_.write(".claude/projects/C--Work-Site-1/ff.JSONL", jsonl({user_line("C:\\\\Work\\\\Site_1", "x")}), kT0 + 7000);
  session("/elsewhere", "gg", jsonl({user_line("/elsewhere", "other project")}), kT0 + 500);
  // A file time before 1970 keeps a session off the list, even off the unfiltered one below.
  session("/elsewhere", "hh", jsonl({user_line("/elsewhere", "changed before 1970")}), -5000);

  const auto list = list_claude_sessions(home_.path(), site, 100);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"cc", "aa"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (TranscriptSummary{.session_id = "cc", .cwd = "C:\\Work\\Site_1", .title = "newest task",
                                        .source = std::nullopt, .modified_ms = kT0 + 2000}));
  // "bb" is the newest file but belongs to another folder, so it must not use up the limit of 1.
  EXPECT_EQ(ids(list_claude_sessions(home_.path(), site, 1)), (std::vector<std::string>{"cc"}));
  EXPECT_TRUE(list_claude_sessions(home_.path(), site, 0).empty());
  // Without a working folder the order is by time over all projects: 3000, 2000, 1000 and 500 ms
  // after kT0. The sub-agent, SDK, upper-case and pre-1970 files stay out.
  EXPECT_EQ(ids(list_claude_sessions(home_.path(), std::nullopt, 100)),
            (std::vector<std::string>{"bb", "cc", "aa", "gg"}));
  EXPECT_TRUE(list_claude_sessions(home_.path() / "nobody", std::nullopt, 100).empty());
}

TEST_F(ClaudeTranscripts, TitleRecordsFromHeadAndTail) {
  const std::string filler_line = R"({"type":"assistant","message":{"content":[{"type":"text","text":")" +
                                  std::string(1000, 'f') + R"("}]}})";
  // 300000 bytes exceed both the 262144 bytes of the head and the 196608 of the tail, so one
  // filler block is enough to push a record out of reach of either scan.
  std::string filler;
  while (filler.size() < 300'000) filler += filler_line + "\n";
  // The AI title has leading blanks and a second line; the title expected below is its first line,
  // trimmed.
  const std::string head = jsonl({user_line("/w", "the first prompt"),
                                  R"({"type":"ai-title","aiTitle":"  AI title\nsecond line"})",
                                  R"({"type":"summary","summary":"A summary"})"});

  session("/w", "a1", head + filler + jsonl({R"({"type":"custom-title","customTitle":"Named by me"})"}), kT0);
  session("/w", "a2", head + filler + jsonl({R"({"type":"custom-title","customTitle":"Middle"})"}) + filler, kT0 - 1);
  // Both later records are unusable, one for a number as its title and one for lacking "aiTitle",
  // so the summary wins over the prompt.
  session("/w", "a3", jsonl({user_line("/w", "prompt"), R"({"type":"summary","summary":"Sum"})",
                             R"({"type":"custom-title","customTitle":7})",
                             R"({"type":"ai-title","customTitle":"wrong type"})"}),
          kT0 - 2);
  session("/w", "a4", head + filler, kT0 - 3);
  const auto list = list_claude_sessions(home_.path(), "/w", 10);
  ASSERT_EQ(ids(list), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(list[0].title, "Named by me");
  EXPECT_EQ(list[1].title, "AI title");  // the custom title sits where neither scan looks
  EXPECT_EQ(list[2].title, "Sum");
  EXPECT_EQ(list[3].title, "AI title");
}

TEST_F(ClaudeTranscripts, SessionsWithoutTypedTextAreNotListedNorRead) {
  // The meta line supplies the working folder but no title, and the command markup is cleaned away
  // to nothing, so no title is left.
  session("/w", "ab12", jsonl({R"({"type":"user","cwd":"/w","isMeta":true,"message":{"content":"meta text"}})",
                               user_line("/w", "<command-name>/model</command-name>")}),
          kT0);
  // The opposite case: there is text for a title, but no working folder is recorded.
  session("/w", "cd34", jsonl({R"({"type":"user","message":{"content":"no folder recorded"}})"}), kT0);
  EXPECT_TRUE(list_claude_sessions(home_.path(), "/w", 10).empty());
  auto read = read_claude_session(home_.path(), "ab12");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "session ab12 has no messages");
}

TEST_F(ClaudeTranscripts, ReadFailuresSayWhy) {
  struct Case {
    std::string_view id, want;
  };
  // No projects folder exists yet, so these messages also show that the id is checked before the
  // disk is touched.
  const Case cases[] = {
      {"abc_def", "not a Claude session id: abc_def"},
      {"", "not a Claude session id: "},
      {"../etc", "not a Claude session id: ../etc"},
  };
  for (const Case& c : cases) {
    auto read = read_claude_session(home_.path(), c.id);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.want);
  }
  auto no_projects = read_claude_session(home_.path(), "abc");
  ASSERT_FALSE(no_projects.has_value());
  EXPECT_EQ(no_projects.error().message(), "cannot read " + (home_.path() / ".claude/projects").string());
  ASSERT_NE(no_projects.error().cause(), nullptr);
  EXPECT_EQ(no_projects.error().cause()->message(), "No such file or directory");

  // Writing a session creates the projects folder, so the next read gets past the folder error and
  // fails on the unknown id.
  session("/w", "abc", jsonl({user_line("/w", "hello")}), kT0);
  auto missing = read_claude_session(home_.path(), "abd");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no Claude session abd");
}

TEST_F(ClaudeTranscripts, ReadsEntriesAndAttachesToolResults) {
  // Adjacent literals join into one line of the file; a comma outside the quotes starts the next.
  // Two calls share the id "t1" to show which one gets the result, and the result for "zz" has no
  // call to go to. The lines from the side chain onwards must add nothing.
  const std::string content = jsonl({
      R"({"type":"user","cwd":"/w","entrypoint":"sdk-cli","timestamp":"2025-03-01T10:20:30.5Z",)"
      R"("message":{"content":[{"type":"text","text":"<ide_selection>x</ide_selection> look"},{"type":"image"},{"type":"image"}]}})",
      R"({"type":"assistant","timestamp":"2025-03-01T10:20:31Z","message":{"content":[)"
      R"({"type":"thinking","thinking":"  "},{"type":"thinking","thinking":"hmm"},)"
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},)"
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"pwd"}},)"
      R"({"type":"tool_use","id":"t2","name":"TodoWrite","input":{"todos":[{"content":"a","status":"completed"}]}},)"
      R"({"type":"tool_use","id":"t3","name":"TodoWrite","input":{}},)"
      R"({"type":"text","text":"done"}]}})",
      R"({"type":"user","timestamp":"2025-03-01T10:20:32+02:00","message":{"content":[)"
      R"({"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"/w"}]},)"
      R"({"type":"tool_result","tool_use_id":"zz","content":"lost"}]}})",
      R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"side"}]}})",
      R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
      R"({"type":"system","message":{"content":"not a turn"}})",
      "not json",
      "\xff\xfe invalid",
      R"({"type":"assistant","message":{"content":"a text content is not read"}})",
  });
  const auto path = session("/w", "a1b2", content, kT0);
  auto read = read_claude_session(home_.path(), "a1b2");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->summary.source, "sdk-cli");  // listed never, but readable
  EXPECT_EQ(read->summary.title, "look");
  // The second user line holds tool results alone, so it is not counted as a message.
  EXPECT_EQ(read->user_messages, 1u);
  EXPECT_EQ(read->last_reply, "done");

  // These are 10:20:30.5 and 10:20:31 UTC on 2025-03-01, in milliseconds. The result line has its
  // own time, but it changes a call in place and so does not alter that call's time.
  const std::int64_t t1 = 1'740'824'430'500, t2 = 1'740'824'431'000;
  protocol::ToolCall first{.call_id = "t1", .name = "Bash", .status = protocol::ToolStatus::kCompleted,
                           .detail = tool::Shell{.command = "ls"}, .error = std::nullopt, .parent_call_id = std::nullopt};
  // The result goes to the later call with the id "t1"; `first` keeps its completed status and has
  // no output.
  protocol::ToolCall second = first;
  second.detail = tool::Shell{.command = "pwd", .output = "/w"};
  second.status = protocol::ToolStatus::kFailed;
  protocol::ToolCall todo_call{.call_id = "t3", .name = "TodoWrite", .status = protocol::ToolStatus::kCompleted,
                               .detail = tool::Other{.input = "{}"}, .error = std::nullopt,
                               .parent_call_id = std::nullopt};
  const std::vector<TranscriptItem> want = {
      {t1, item::UserMessage{.text = "look", .image_count = 2, .source = std::nullopt}},
      {t2, item::Reasoning{.text = "hmm", .streaming = false}},
      {t2, first},
      {t2, second},
      {t2, item::Todo{.items = {{"a", protocol::TodoStatus::kCompleted}}}},
      {t2, todo_call},
      {t2, item::AssistantMessage{.text = "done", .streaming = false}},
  };
  EXPECT_EQ(read->items, want);
}

TEST_F(ClaudeTranscripts, KeepsTheNewest600Entries) {
  std::string content = jsonl({user_line("/w", "start")});
  // With "start" this makes 650 messages, so the oldest 50 ("start" and messages 1 to 49) are
  // dropped and "message 50" comes first.
  for (int i = 1; i < 650; ++i) content += user_line("/w", "message " + std::to_string(i)) + "\n";
  session("/w", "f00d", content, kT0);
  auto read = read_claude_session(home_.path(), "f00d");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The count is taken while reading, before the entries are trimmed, so it exceeds the number of
  // entries kept.
  EXPECT_EQ(read->user_messages, 650u);
  ASSERT_EQ(read->items.size(), 600u);
  EXPECT_EQ(std::get<item::UserMessage>(read->items.front().kind).text, "message 50");
  EXPECT_EQ(std::get<item::UserMessage>(read->items.back().kind).text, "message 649");
  EXPECT_EQ(read->items.front().at, kT0);  // no timestamp: the file's time
}

}  // namespace
}  // namespace yw::agent::transcript

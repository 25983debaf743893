// Whole turns of each real program through the provider handle: a streamed Turkish reply
// with its usage, a shell command asked for and allowed, an interrupted slow stream, and a
// resumed session. Each case leaves no process behind and no request off loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/claude/test_support.hpp"
#include "harness.hpp"

namespace yw::real {
namespace {

using agent::ProviderEvent;
namespace event = agent::event;

// Runs each scenario below once for every program in this array. A case scripts the model server,
// starts the program through a Driver, sends a message that holds a step's `when` text, and checks
// the events that come back and, in some cases, the requests the server logged. It then reads the
// marker, kills the process tree and polls until no process carries that marker. The helpers take
// up the differences between programs in tool name and input fields, so the test bodies stay the
// same for all four.
constexpr Program kAll[] = {Program::kClaude, Program::kCodex, Program::kQwen, Program::kGemini};

// The scripted model has to call the shell tool by the name the program knows it under. The switch
// has no default, so a compiler can warn when a new Program value is not handled; the return after
// it serves only values outside the enum.
std::string shell_tool(Program program) {
  switch (program) {
    case Program::kClaude:
      return "Bash";
    case Program::kCodex:
      return "exec_command";
    case Program::kQwen:
    case Program::kGemini:
      return "run_shell_command";
  }
  return "";
}

// The tool call input each program's shell tool takes for `command`.
json::Value shell_input(Program program, const std::string& command) {
  // Codex takes the command under "cmd" with no description; the others take "command" and
  // "description". For `ls`, Codex gets {"cmd": "ls"}.
  switch (program) {
    case Program::kClaude:
      return json::Object{{"command", command}, {"description", "Dosyaya yaz"}};
    case Program::kCodex:
      return json::Object{{"cmd", command}};
    case Program::kQwen:
    case Program::kGemini:
      return json::Object{{"command", command}, {"description", "Dosyaya yaz"}};
  }
  return json::Value();
}

// Has to name the same work folder that options_for makes under the root, since the tests look
// there for the file the command writes.
fs::path driver_work(const Folder& folder) { return folder.path() / "work"; }

void expect_loopback_only(const ModelServer& server) {
  auto requests = server.requests();
  // Checked first, because the loop below would pass over an empty log without testing anything.
  EXPECT_FALSE(requests.empty());
  // A record without a peer counts as an empty string, so it fails the comparison instead of being
  // passed over.
  for (const auto& r : requests) EXPECT_EQ(r.find_string("peer") ? *r.find_string("peer") : "", "127.0.0.1");
}

class Turns : public ::testing::TestWithParam<Program> {};

TEST_P(Turns, StreamsATurkishReplyWithItsUsage) {
  const Program program = GetParam();
  YW_REQUIRE_PROGRAM(program);
  Folder folder;
  const std::string reply = "Merhaba! Bugün İstanbul'da hava güneşli; çay içip şöyle bir yürüyüş yapalım mı?";
  ModelServer server(folder.path(), json::Object{{"steps", json::Array{json::Object{
                                                               {"when", "selamlar"},
                                                               {"text", reply},
                                                               {"reasoning", "Kullanıcı selam veriyor."},
                                                               {"chunks", 5},
                                                               {"input_tokens", 40},
                                                               {"output_tokens", 12}}}}});
  Driver driver(options_for(program, folder.path(), server.port()));
  auto failed = driver.start();
  ASSERT_FALSE(failed) << *failed << "\n" << driver.transcript();
  ASSERT_TRUE(driver.last<event::SessionStarted>());

  ASSERT_TRUE(driver.send("selamlar, nasılsın?"));
  ASSERT_TRUE(driver.wait_turn_end());
  // streamed_text leaves reasoning out by default, so the scripted reasoning must not show up
  // here. Exact equality also catches a lost, repeated or reordered delta and a Turkish letter
  // broken between two chunks.
  EXPECT_EQ(driver.streamed_text(), reply) << driver.transcript();
  auto ended = driver.last<event::TurnEnded>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->summary.outcome, protocol::TurnOutcome::kCompleted) << driver.transcript();
  // Asks only that a count is present and above zero, not that it equals the scripted 40 and 12.
  EXPECT_TRUE(ended->summary.input_tokens && *ended->summary.input_tokens > 0) << driver.transcript();
  EXPECT_TRUE(ended->summary.output_tokens && *ended->summary.output_tokens > 0) << driver.transcript();
  // An empty delta would leave the joined text above unchanged, so the deltas are looked at one by
  // one.
  for (const auto& delta : driver.all<event::TextDelta>()) EXPECT_FALSE(delta.delta.empty()) << driver.transcript();

  const std::string marker = driver.marker();
  driver.kill();
  EXPECT_TRUE(none_left(marker));
  expect_loopback_only(server);
}

// Gives nullopt for a detail of another tool kind. The callers turn that into an empty string, so
// the wrong kind fails their search for the file name instead of throwing.
std::optional<std::string> shell_command(const protocol::ToolDetail& detail) {
  if (const auto* shell = std::get_if<protocol::tool::Shell>(&detail)) return shell->command;
  return std::nullopt;
}

// The program asks before running a shell command; allowed, the command's effect is on disk
// and the model gets its output.
TEST_P(Turns, RunsAnAllowedCommand) {
  const Program program = GetParam();
  YW_REQUIRE_PROGRAM(program);
  Folder folder;
  // The shell works out $((40+2)), so "yazildi-42" stands in the command's output but not in its
  // text. The second step therefore can't be set off by a request that merely repeats the command.
  // The && lets the echo run only when the write succeeded.
  const std::string command = "printf 'günaydın' > selam.txt && echo yazildi-$((40+2))";
  ModelServer server(folder.path(),
                     json::Object{{"steps", json::Array{json::Object{{"when", "dosyayı oluştur"},
                                                                     {"text", "Dosyayı yazıyorum."},
                                                                     {"tool", json::Object{{"name", shell_tool(program)},
                                                                                           {"input", shell_input(program, command)}}}},
                                                        json::Object{{"when", "yazildi-42"}, {"text", "Bitti, dosya hazır."}}}}});
  Driver driver(options_for(program, folder.path(), server.port()));
  auto failed = driver.start();
  ASSERT_FALSE(failed) << *failed;

  ASSERT_TRUE(driver.send("selam.txt dosyayı oluştur"));
  ASSERT_TRUE(driver.wait_for([](const ProviderEvent& e) { return std::holds_alternative<event::PermissionRequested>(e); }));
  auto asked = driver.last<event::PermissionRequested>();
  ASSERT_TRUE(asked);
  // The command shows in the request, and in the tool call it belongs to.
  ASSERT_TRUE(asked->item.detail);
  EXPECT_NE(shell_command(*asked->item.detail).value_or("").find("selam.txt"), std::string::npos) << driver.transcript();
  // Read without another wait, so the tool call must have been reported by the time the permission
  // request was.
  auto started = driver.all<event::ToolStarted>();
  ASSERT_FALSE(started.empty()) << driver.transcript();
  EXPECT_NE(shell_command(started.back().call.detail).value_or("").find("selam.txt"), std::string::npos)
      << driver.transcript();
  // Must come before the answer below, which lets the command run.
  EXPECT_FALSE(std::ifstream(driver_work(folder) / "selam.txt").good()) << "ran before it was allowed";

  ASSERT_TRUE(driver.answer(asked->item.request_id, protocol::decision::Allow{}));
  ASSERT_TRUE(driver.wait_turn_end());
  auto ended = driver.last<event::TurnEnded>();
  EXPECT_EQ(ended->summary.outcome, protocol::TurnOutcome::kCompleted) << driver.transcript();
  std::ifstream written(driver_work(folder) / "selam.txt");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A missing file gives an empty string, which fails the comparison.
  std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "günaydın");
  // Steps count from 0, so step 1 is the one that waits for "yazildi-42".
  EXPECT_EQ(server.requests_for_step(1), 1u) << "the model never got the command's output";
  // A search rather than equality, because the first step's text is streamed in the same turn.
  EXPECT_NE(driver.streamed_text().find("Bitti, dosya hazır."), std::string::npos) << driver.transcript();

  const std::string marker = driver.marker();
  driver.kill();
  EXPECT_TRUE(none_left(marker));
  expect_loopback_only(server);
}

// A slow stream stopped half way ends the turn as interrupted, long before the stream would.
TEST_P(Turns, InterruptsASlowTurn) {
  const Program program = GetParam();
  YW_REQUIRE_PROGRAM(program);
  Folder folder;
  std::string slow;
  for (int i = 0; i < 40; ++i) slow += "yavaş yavaş akan bir cümle " + std::to_string(i) + ". ";
  // 40 chunks at a 400 ms delay come to about 16 s, so a turn that ends within the 10 s checked
  // below did not simply run out of text.
  ModelServer server(folder.path(), json::Object{{"steps", json::Array{json::Object{
                                                               {"when", "uzun anlat"}, {"text", slow}, {"chunks", 40},
                                                               {"delay_ms", 400}}}}});
  Driver driver(options_for(program, folder.path(), server.port()));
  auto failed = driver.start();
  ASSERT_FALSE(failed) << *failed;

  ASSERT_TRUE(driver.send("uzun anlat"));
  // Waits for the first text, so that the interrupt lands in a running stream and not before the
  // reply has begun.
  ASSERT_TRUE(driver.wait_for([](const ProviderEvent& e) { return std::holds_alternative<event::TextDelta>(e); }));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver.interrupt());
  // The wait is longer than the 10 s bound, so a turn that ends late still has its outcome and
  // text checked.
  ASSERT_TRUE(driver.wait_turn_end(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(driver.last<event::TurnEnded>()->summary.outcome, protocol::TurnOutcome::kInterrupted)
      << driver.transcript();
  EXPECT_LT(driver.streamed_text().size(), slow.size());

  const std::string marker = driver.marker();
  driver.kill();
  EXPECT_TRUE(none_left(marker));
}

// A new process resumes the session: the model sees the first turn again.
TEST_P(Turns, ResumesTheSessionInANewProcess) {
  const Program program = GetParam();
  YW_REQUIRE_PROGRAM(program);
  Folder folder;
  // The second step waits for the first answer's text, not for the new question. It can match only
  // when the new process sends the earlier turn along with "ikinci soru".
  ModelServer server(folder.path(),
                     json::Object{{"steps", json::Array{json::Object{{"when", "birinci soru"}, {"text", "Birinci cevap: elma."}},
                                                        json::Object{{"when", "Birinci cevap: elma."},
                                                                     {"text", "İkinci cevap: armut."}}}}});
  std::string session_ref;
  {
    // The inner block destroys the first driver before the second one starts; session_ref is
    // declared outside it to carry the session over.
    Driver first(options_for(program, folder.path(), server.port()));
    auto failed = first.start();
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(first.send("birinci soru"));
    ASSERT_TRUE(first.wait_turn_end());
    ASSERT_EQ(first.last<event::TurnEnded>()->summary.outcome, protocol::TurnOutcome::kCompleted) << first.transcript();
    session_ref = first.last<event::SessionStarted>()->session_ref;
    first.kill();
  }
  // Uses the same root as the first run, so the second process works with the same home and work
  // folders.
  auto options = options_for(program, folder.path(), server.port());
  options.resume = session_ref;
  Driver second(std::move(options));
  auto failed = second.start();
  ASSERT_FALSE(failed) << *failed;
  // A start without an error is not enough here: a failed resume can also show up as a notice.
  for (const auto& notice : second.all<event::Notice>()) EXPECT_NE(notice.code, "resume_failed") << notice.text;
  ASSERT_TRUE(second.send("ikinci soru"));
  ASSERT_TRUE(second.wait_turn_end());
  EXPECT_EQ(second.last<event::TurnEnded>()->summary.outcome, protocol::TurnOutcome::kCompleted) << second.transcript();
  EXPECT_EQ(second.streamed_text(), "İkinci cevap: armut.") << second.transcript();
  // A different reference would mean a new session had been opened instead of the old one resumed.
  EXPECT_EQ(second.last<event::SessionStarted>()->session_ref, session_ref);
  const std::string marker = second.marker();
  second.kill();
  EXPECT_TRUE(none_left(marker));
}

// The lambda puts the program's name in the test name in place of an index. GoogleTest needs these
// names to be unique, non-empty and free of characters such as spaces or dashes, which binds what
// program_name may return.
INSTANTIATE_TEST_SUITE_P(Programs, Turns, ::testing::ValuesIn(kAll),
                         [](const auto& info) { return std::string(program_name(info.param)); });

}  // namespace
}  // namespace yw::real

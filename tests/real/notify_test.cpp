// What the notification texts make of a real Claude Code program: its permission request in
// both languages, and its answer to the short-name question.
#include <gtest/gtest.h>

#include "daemon/notify/names.hpp"
#include "daemon/notify/texts.hpp"
#include "harness.hpp"

namespace yw::real {
namespace {

using agent::ProviderEvent;
namespace event = agent::event;
using protocol::Language;

// Runs the real program against a scripted model server and checks what the notification code
// makes of it. One case drives a session through Driver until a permission request arrives, then
// passes that request to the text functions in both languages. The other calls probe_name
// directly, without a Driver, and counts the model requests that reached the server. In both, the
// server comes first, because the start options need its port.
json::Value model_script(json::Array steps) { return json::Object{{"steps", std::move(steps)}}; }

class ClaudeNotify : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the cases need no check of their
  // own.
  void SetUp() override { YW_REQUIRE_PROGRAM(Program::kClaude); }
  Folder folder_;
};

TEST_F(ClaudeNotify, APermissionRequestGetsItsTitleAndBody) {
  json::Object input{{"command", "rm -rf build"}, {"description", "Derleme klasörünü silmek"}};
  ModelServer server(folder_.path(),
                     model_script({json::Object{{"when", "temizle"},
                                          {"tool", json::Object{{"name", "Bash"}, {"input", std::move(input)}}}}}));
  auto options = options_for(Program::kClaude, folder_.path(), server.port());
  // Copied before options is moved into the driver, because the titles below still need the work
  // folder.
  const fs::path project = options.cwd;
  Driver driver(std::move(options));
  ASSERT_FALSE(driver.start());
  ASSERT_TRUE(driver.send("derleme klasörünü temizle"));
  ASSERT_TRUE(driver.wait_for([](const ProviderEvent& e) { return std::holds_alternative<event::PermissionRequested>(e); }))
      << driver.transcript();
  const auto asked = driver.last<event::PermissionRequested>()->item;
  const Language en(Language::Which::kEnglish), tr(Language::Which::kTurkish);

  auto human = daemon::notify::texts::permission_title(tr, asked, project);
  EXPECT_EQ(human.kind, "delete_files");
  EXPECT_EQ(human.sentence, "Dosya silmek istiyor");
  EXPECT_EQ(daemon::notify::texts::permission_title(en, asked, project).sentence, "Wants to delete files");

  // The Turkish body joins the tool call's description, "istiyor" and the command; the English one
  // leaves the Turkish description out and gives the command alone.
  auto turkish = daemon::notify::texts::permission_request(tr, asked.detail, asked.tool_name);
  EXPECT_EQ(turkish.title, "İzin istiyor");
  EXPECT_EQ(turkish.body, "Derleme klasörünü silmek istiyor: rm -rf build");
  auto english = daemon::notify::texts::permission_request(en, asked.detail, asked.tool_name);
  EXPECT_EQ(english.title, "Permission requested");
  EXPECT_EQ(english.body, "Wants to run: rm -rf build");

  // The turn is still waiting on this request, so it is answered before the wait for the turn's
  // end.
  ASSERT_TRUE(driver.answer(asked.request_id, protocol::decision::Deny{.message = "hayır"}));
  ASSERT_TRUE(driver.wait_turn_end());
}

TEST_F(ClaudeNotify, TheModelNamesATask) {
  // The instruction is the system prompt, so the scripted answer takes only the naming request.
  ModelServer server(folder_.path(), model_script({json::Object{{"when", "kelimelik kısa bir ad"},
                                                          {"text", "\"Giriş formu onarımı.\""}}}));
  auto options = options_for(Program::kClaude, folder_.path(), server.port());
  options.env.insert_or_assign("CLAUDECODE", "1");  // as when the service itself runs under Claude Code
  auto name = daemon::notify::names::probe_name(options.program, options.env, options.cwd,
                                                "giriş formundaki hatayı düzelt", 60s);
  // The scripted reply has quotes around it and a full stop; the name must come back without
  // either.
  EXPECT_EQ(name, "Giriş formu onarımı");
  EXPECT_EQ(server.requests_for_step(0), 1u);

  // Signed out (no key): no name, and no model request.
  options.env.erase("ANTHROPIC_API_KEY");
  EXPECT_EQ(daemon::notify::names::probe_name(options.program, options.env, options.cwd, "görev", 60s), std::nullopt);
  // The count runs over the server's whole life, so a total still at 1 means the second call added
  // nothing.
  EXPECT_EQ(server.requests_for_step(0), 1u);
}

}  // namespace
}  // namespace yw::real

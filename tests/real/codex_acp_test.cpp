// What Codex and the ACP agents report in shapes of their own: Codex's warnings, and an ACP
// agent that lists its models and modes without configuration options.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace yw::real {
namespace {

using agent::ProviderEvent;
namespace event = agent::event;

json::Value one_step(std::string_view when, std::string_view text) {
  return json::Object{{"steps", json::Array{json::Object{{"when", std::string(when)}, {"text", std::string(text)}}}}};
}

TEST(CodexReal, ItsWarningsAreShown) {
  YW_REQUIRE_PROGRAM(Program::kCodex);
  Folder folder;
  ModelServer server(folder.path(), one_step("uyarı", "Tamamdır."));
  auto options = options_for(Program::kCodex, folder.path(), server.port());
  options.model = "gpt-kimsenin-bilmediği";  // not in Codex's catalogue: it warns
  Driver driver(std::move(options));
  auto failed = driver.start();
  ASSERT_FALSE(failed) << *failed;
  ASSERT_TRUE(driver.send("uyarı var mı"));
  ASSERT_TRUE(driver.wait_turn_end());
  bool warned = false;
  for (const auto& notice : driver.all<event::Notice>()) {
    warned |= notice.level == protocol::NoticeLevel::kWarning && !notice.text.empty() &&
              (notice.code == "agent_warning" || notice.code == "config_warning");
  }
  EXPECT_TRUE(warned) << driver.transcript();
}

TEST(GeminiReal, ModelsAndModesWithoutConfigOptions) {
  YW_REQUIRE_PROGRAM(Program::kGemini);
  Folder folder;
  ModelServer server(folder.path(), one_step("hangi model", "Bu modelle cevaplıyorum."));
  Driver driver(options_for(Program::kGemini, folder.path(), server.port()));
  auto failed = driver.start();
  ASSERT_FALSE(failed) << *failed;
  auto listed = driver.last<event::ModelsListed>();
  ASSERT_TRUE(listed) << driver.transcript();
  bool has_pro = false;
  for (const auto& model : listed->models) has_pro |= model.id == "gemini-2.5-pro";
  EXPECT_TRUE(has_pro) << driver.transcript();
  EXPECT_EQ(driver.last<event::SessionStarted>()->model, std::optional<std::string>("gemini-2.5-flash"));

  // The model is changed through the agent's own request, and the next turn uses it.
  auto changed = driver.set_model("gemini-2.5-pro");
  ASSERT_TRUE(changed) << changed.error().full();
  auto mode = driver.set_mode(protocol::AccessMode::kAuto);
  ASSERT_TRUE(mode) << mode.error().full();
  ASSERT_TRUE(driver.send("hangi model"));
  ASSERT_TRUE(driver.wait_turn_end());
  EXPECT_EQ(driver.last<event::TurnEnded>()->summary.outcome, protocol::TurnOutcome::kCompleted) << driver.transcript();
  bool pro_used = false;
  for (const auto& request : server.requests()) {
    const std::string* path = request.find_string("path");
    pro_used |= path && path->find("/models/gemini-2.5-pro:") != std::string::npos;
  }
  EXPECT_TRUE(pro_used);
}

// The access mode is kept on our side: Gemini CLI is sent no mode of its own, at the start or
// on a change while idle, so its replies are the model's text and nothing about a mode.
TEST(GeminiReal, TheAccessModeAddsNothingToTheReplies) {
  YW_REQUIRE_PROGRAM(Program::kGemini);
  Folder folder;
  ModelServer server(folder.path(),
                     parse(R"({"steps":[{"when":"birinci","text":"Bir."},{"when":"ikinci","text":"İki."}]})"));
  auto options = options_for(Program::kGemini, folder.path(), server.port());
  options.mode = protocol::AccessMode::kAuto;
  Driver driver(std::move(options));
  auto failed = driver.start();
  ASSERT_FALSE(failed) << *failed;
  ASSERT_TRUE(driver.send("birinci"));
  ASSERT_TRUE(driver.wait_turn_end());
  EXPECT_EQ(driver.streamed_text(), "Bir.") << driver.transcript();

  auto mode = driver.set_mode(protocol::AccessMode::kFull);
  ASSERT_TRUE(mode) << mode.error().full();
  ASSERT_TRUE(driver.send("ikinci"));
  ASSERT_TRUE(driver.wait_turn_end());
  EXPECT_EQ(driver.streamed_text(), "Bir.İki.") << driver.transcript();
}

}  // namespace
}  // namespace yw::real

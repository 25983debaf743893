// The screen and clipboard methods through the running service, on an X server of the test's
// own: the answers a panel gets, and what another X client sees.
#include <gtest/gtest.h>

#include "platform/xvfb.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

using platform::testing::Xvfb;

class Screen : public AgentService {
 protected:
  static void SetUpTestSuite() { server_ = new Xvfb(800, 600); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->up()) << Xvfb::kMissing;
    AgentService::SetUp();
  }

  static Xvfb* server_;
};
Xvfb* Screen::server_ = nullptr;

// What xclip finds on the clipboard; nothing when it cannot say.
std::optional<std::string> clipboard_seen_by_xclip() {
  FILE* pipe = ::popen("timeout 20 xclip -selection clipboard -o", "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST_F(Screen, FramesClicksAndTheClipboardAnswerThePanel) {
  auto ws = connect();
  auto frame = ws->call("screen.frame", json::Object{{"max_width", json::Value(400)}});
  ASSERT_EQ(text_at(frame, {"kind"}), "response") << json::to_text(frame);
  EXPECT_EQ(*at(frame, {"result", "width"}), json::Value(400));
  EXPECT_EQ(*at(frame, {"result", "height"}), json::Value(300));
  EXPECT_EQ(*at(frame, {"result", "displays"}), json::Value(1));
  EXPECT_TRUE(text_at(frame, {"result", "jpeg_b64"}).starts_with("/9j/"));  // a JPEG's first bytes

  auto click = ws->call("screen.click", json::Object{{"x", json::Value(1.5)}, {"y", json::Value(0)}});
  EXPECT_EQ(text_at(click, {"error", "message"}), "point outside the screen") << json::to_text(click);
  click = ws->call("screen.click", json::Object{{"x", json::Value(0.5)}, {"y", json::Value(0.5)}});
  EXPECT_EQ(json::to_text(*at(click, {"result"})), "{}") << json::to_text(click);

  auto set = ws->call("screen.clipboard_set", json::Object{{"text", json::Value("from the panel")}});
  EXPECT_EQ(json::to_text(*at(set, {"result"})), "{}") << json::to_text(set);
  EXPECT_EQ(clipboard_seen_by_xclip(), "from the panel") << "xclip is missing (scripts/setup installs it)";
  auto get = ws->call("screen.clipboard_get", json::Object{});
  EXPECT_EQ(text_at(get, {"result", "text"}), "from the panel") << json::to_text(get);
}

}  // namespace
}  // namespace yw::e2e

#include "daemon/methods/screen_methods.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "core/encoding.hpp"
#include "daemon/host/blocking_pool.hpp"
#include "daemon/host/screen.hpp"
#include "daemon/host/test_support.hpp"
#include "daemon/state.hpp"
#include "daemon/test_support.hpp"
#include "json/value.hpp"
#include "platform/desktop.hpp"
#include "platform/x_test_support.hpp"

namespace yw::daemon::methods {
namespace {

using namespace std::chrono_literals;
using platform::testing::RecordingWindow;
using platform::testing::SeenInput;
using platform::testing::Xvfb;

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  unsigned at(int x, int y) const {
    const std::uint8_t* p = rgb.data() + (std::size_t(y) * width + x) * 3;
    return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  }
};

std::optional<Decoded> decode_jpeg(std::span<const std::uint8_t> jpeg) {
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h, &channels, 3);
  if (!pixels) return std::nullopt;
  Decoded out{w, h, std::vector<std::uint8_t>(pixels, pixels + std::size_t(w) * h * 3)};
  stbi_image_free(pixels);
  return out;
}

// Within a JPEG's error of the colour.
bool near(unsigned got, unsigned want) {
  for (int shift : {16, 8, 0})
    if (std::abs(int((got >> shift) & 0xff) - int((want >> shift) & 0xff)) > 24) return false;
  return true;
}

class ScreenMethods : public host::testing::TempHome {
 protected:
  static void SetUpTestSuite() { server_ = new Xvfb(640, 480); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  ScreenMethods() {
    auto daemon = std::make_shared<DaemonState>(DaemonState{.config = {}, .providers = nullptr, .store = db(), .hub = Hub()});
    context_.app = std::make_shared<AppState>();
    context_.app->daemon = daemon;
    context_.app->blocking = pool_;
    add_screen_methods(handlers_);
  }
  void SetUp() override { ASSERT_TRUE(server_->up()) << Xvfb::kMissing; }

  Result<json::Value> call(std::string_view method, protocol::Params params) {
    const session::ErasedHandler* handler = handlers_.find(method);
    if (handler == nullptr) return fail("no handler");
    auto got = testing::run_within(io_, 30s, (*handler)(context_, std::move(params)));
    if (!got) return fail("timed out");
    return std::move(*got);
  }

  // The JPEG of a screen.frame answer, decoded, with the answer's size.
  std::optional<Decoded> frame(std::optional<std::uint32_t> display, std::optional<std::uint32_t> max_width) {
    auto answer = call("screen.frame", protocol::GetScreenFrame{.display = display, .max_width = max_width});
    EXPECT_TRUE(answer) << answer.error().full();
    if (!answer) return std::nullopt;
    auto jpeg = encoding::base64_decode(*answer->find_string("jpeg_b64"));
    EXPECT_TRUE(jpeg);
    auto decoded = decode_jpeg(*jpeg);
    EXPECT_TRUE(decoded);
    if (!decoded) return std::nullopt;
    EXPECT_EQ(json::Value(std::uint64_t(decoded->width)), *answer->find("width"));
    EXPECT_EQ(json::Value(std::uint64_t(decoded->height)), *answer->find("height"));
    EXPECT_EQ(*answer->find("displays"), json::Value(std::uint64_t{1}));
    return decoded;
  }

  static Xvfb* server_;
  boost::asio::io_context io_;  // outlives the pool
  std::shared_ptr<host::BlockingPool> pool_ = std::make_shared<host::BlockingPool>();
  session::Handlers handlers_;
  session::RequestContext context_;
};
Xvfb* ScreenMethods::server_ = nullptr;

TEST_F(ScreenMethods, FrameShowsWhatIsDrawnWithinItsWidthLimits) {
  platform::testing::paint({{{0, 0, 320, 240}, 0xff0000},
                            {{320, 0, 320, 240}, 0x00ff00},
                            {{0, 240, 320, 240}, 0x0000ff},
                            {{320, 240, 320, 240}, 0xffffff}});
  const auto before = std::chrono::system_clock::now();
  auto answer = call("screen.frame", protocol::GetScreenFrame{});
  ASSERT_TRUE(answer) << answer.error().full();
  const auto taken = answer->find("taken_at")->if_u64();
  ASSERT_TRUE(taken);
  EXPECT_GE(std::int64_t(*taken),
            std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());

  auto full = frame(std::nullopt, std::nullopt);  // 1280 at most: never scaled up
  ASSERT_TRUE(full);
  EXPECT_EQ(std::pair(full->width, full->height), std::pair(640, 480));
  EXPECT_TRUE(near(full->at(160, 120), 0xff0000)) << std::hex << full->at(160, 120);
  EXPECT_TRUE(near(full->at(480, 120), 0x00ff00)) << std::hex << full->at(480, 120);
  EXPECT_TRUE(near(full->at(160, 360), 0x0000ff)) << std::hex << full->at(160, 360);
  EXPECT_TRUE(near(full->at(480, 360), 0xffffff)) << std::hex << full->at(480, 360);

  auto small = frame(0, 100);  // display 0 is 1; 100 is raised to 320
  ASSERT_TRUE(small);
  EXPECT_EQ(std::pair(small->width, small->height), std::pair(320, 240));
  EXPECT_TRUE(near(small->at(80, 60), 0xff0000));
  EXPECT_TRUE(near(small->at(240, 180), 0xffffff));
  auto wide = frame(7, 5000);  // past the last display: the first; 5000 is cut to 2560
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width, 640);
}

TEST_F(ScreenMethods, RegionPicturesKeepAtLeastOneRow) {
  auto jpeg = host::capture_region_jpeg(0, 0, 100, 1, 50);
  ASSERT_TRUE(jpeg) << jpeg.error().full();
  auto decoded = decode_jpeg(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::pair(decoded->width, decoded->height), std::pair(50, 1));
  EXPECT_EQ(host::capture_region_jpeg(0, 0, 0, 10, 50).error().message(), "nothing to capture");
  EXPECT_TRUE(host::screen_capture_works());
}

TEST_F(ScreenMethods, ClickTakesFractionsOfTheFirstDisplay) {
  ASSERT_TRUE(call("screen.click", protocol::ScreenClick{.x = 1.0, .y = 0.0, .double_click = false}));
  EXPECT_EQ(platform::testing::pointer(), (std::pair{639, 0}));
  for (auto [x, y] : {std::pair{1.0001, 0.5}, std::pair{0.5, -0.1}}) {
    auto refused = call("screen.click", protocol::ScreenClick{.x = x, .y = y, .double_click = false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "point outside the screen");
  }
  EXPECT_EQ(platform::testing::pointer(), (std::pair{639, 0}));  // nothing was sent

  RecordingWindow window;
  ASSERT_TRUE(window.up());
  ASSERT_TRUE(call("screen.click", protocol::ScreenClick{.x = 0.1, .y = 0.1, .double_click = true}));
  auto seen = window.wait_for(4);
  std::vector<std::pair<int, unsigned>> buttons;
  for (const SeenInput& s : seen) buttons.emplace_back(s.kind, s.button);
  const int down = SeenInput::kButtonDown, up = SeenInput::kButtonUp;
  EXPECT_EQ(buttons, (std::vector<std::pair<int, unsigned>>{{down, 1}, {up, 1}, {down, 1}, {up, 1}}));
}

TEST_F(ScreenMethods, TypeTakesOneToTwoThousandBytes) {
  RecordingWindow window;
  ASSERT_TRUE(window.up());
  for (std::size_t size : {std::size_t{0}, kMostTypedBytes + 1}) {
    auto refused = call("screen.type", protocol::ScreenType{.text = std::string(size, 'q')});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "nothing to type");
  }
  const std::string most(kMostTypedBytes, 'k');
  ASSERT_TRUE(call("screen.type", protocol::ScreenType{.text = most}));
  auto seen = window.wait_for(2 * kMostTypedBytes);
  EXPECT_EQ(RecordingWindow::text_of(seen), most);  // and no "q" of the refused ones
}

TEST_F(ScreenMethods, InputIsRefusedOnceThePhoneLostAccess) {
  // A phone whose device record is gone by the time the job runs types nothing.
  RecordingWindow window;
  ASSERT_TRUE(window.up());
  context_.peer = session::Peer::phone("gone-device");
  auto refused = call("screen.type", protocol::ScreenType{.text = "secret"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "device access was removed");
  auto clip = call("screen.clipboard_set", protocol::SetClipboard{.text = "x", .paste = true});
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().full(), "device access was removed");
  EXPECT_TRUE(window.wait_for(1, 500ms).empty());
}

TEST_F(ScreenMethods, ClipboardRoundTripsAndRefusesMoreThanOneMegabyte) {
  std::string big(platform::kClipboardLimit, 'm');
  big.replace(0, 6, "\xC3\xBC\xC3\xA7\xC4\x9F");  // ü ç ğ
  ASSERT_TRUE(call("screen.clipboard_set", protocol::SetClipboard{.text = big, .paste = false}));
  auto xclip = platform::testing::shell("xclip -selection clipboard -o");
  ASSERT_TRUE(xclip) << "xclip is missing (scripts/setup installs it)";
  EXPECT_TRUE(*xclip == big) << xclip->size();
  auto got = call("screen.clipboard_get", protocol::GetClipboard{});
  ASSERT_TRUE(got) << got.error().full();
  ASSERT_TRUE(got->find_string("text"));
  EXPECT_TRUE(*got->find_string("text") == big);

  auto refused = call("screen.clipboard_set", protocol::SetClipboard{.text = big + "!", .paste = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "more than 1 MB of text");
  got = call("screen.clipboard_get", protocol::GetClipboard{});
  ASSERT_TRUE(got && got->find_string("text"));
  EXPECT_TRUE(*got->find_string("text") == big);  // untouched

  ASSERT_TRUE(call("screen.clipboard_set", protocol::SetClipboard{.text = "", .paste = false}));
  got = call("screen.clipboard_get", protocol::GetClipboard{});
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(json::to_text(*got), R"({"text":null})");
}

}  // namespace
}  // namespace yw::daemon::methods

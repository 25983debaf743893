#include "platform/desktop.hpp"

// gtest before Xlib, whose macros (None, Bool, …) would break its templates.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <cmath>
#include <fstream>

#include "platform/test_support.hpp"
#include "platform/x_test_support.hpp"

namespace yw::platform {
namespace {

using testing::RecordingWindow;
using testing::SeenInput;
using testing::Xvfb;

class ScopedVar final {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DesktopRules, RoundingWheelAndFunctionKeys) {
  using namespace desktop_detail;
  EXPECT_EQ(saturate(2.5), 3);
  EXPECT_EQ(saturate(-2.5), -3);
  EXPECT_EQ(saturate(NAN), 0);
  EXPECT_EQ(saturate(1e12), INT32_MAX);
  EXPECT_EQ(saturate(-1e12), INT32_MIN);
  EXPECT_EQ(wheel_amount(25), 60);
  EXPECT_EQ(wheel_amount(0), 0);
  EXPECT_EQ(wheel_amount(-50), -120);
  const std::pair<std::string_view, std::optional<unsigned>> keys[] = {
      {"f1", 1}, {"f01", 1}, {"f+3", 3}, {"f12", 12}, {"f13", std::nullopt}, {"f0", std::nullopt},
      {"f", std::nullopt}, {"fx", std::nullopt}, {"f-1", std::nullopt}, {"f65537", std::nullopt}, {"g1", std::nullopt},
  };
  for (const auto& [name, number] : keys) EXPECT_EQ(function_key(name), number) << name;
}

TEST(DesktopRefusals, WithoutAnXServerEachSaysWhy) {
  ScopedVar display("DISPLAY", nullptr);
  ScopedVar wayland("WAYLAND_DISPLAY", nullptr);
  EXPECT_TRUE(list_displays().empty());
  EXPECT_EQ(pick_display(1).error().full(), "no display found: no X display: DISPLAY is not set");
  EXPECT_EQ(capture_rgb(0, 0, 10, 10).error().full(), "cannot read the screen: no X display: DISPLAY is not set");
  EXPECT_EQ(press_key("a", {}).error().full(), "the X server refused the input: no X display: DISPLAY is not set");
  EXPECT_EQ(click_at(1, 0.5, 0.5, false).error().full(), "no display found: no X display: DISPLAY is not set");
  EXPECT_EQ(read_clipboard_text().error().full(), "cannot read the clipboard: no X display: DISPLAY is not set");
  EXPECT_EQ(write_clipboard_text("x", false).error().full(),
            "cannot set the clipboard: no X display: DISPLAY is not set");
  // The size is refused before anything is tried.
  EXPECT_EQ(write_clipboard_text(std::string(kClipboardLimit + 1, 'a'), false).error().full(), "more than 1 MB of text");
  EXPECT_TRUE(type_text("").has_value());  // nothing to send

  ScopedVar session("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(type_text("a").error().full(),
            "the X server refused the input: no X display: this Wayland session has no X server (DISPLAY is not set)");
  ScopedVar gone("DISPLAY", ":9999");
  EXPECT_EQ(capture_rgb(0, 0, 1, 1).error().full(), "cannot read the screen: no X display: cannot open the X display :9999");
}

// One X server for the suite; each test leaves the keyboard and the clipboard as it found them.
class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Xvfb(640, 480); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->up()) << Xvfb::kMissing; }

  static Xvfb* server_;
};
Xvfb* Desktop::server_ = nullptr;

TEST_F(Desktop, DisplaysAndCaptureShowWhatIsDrawn) {
  EXPECT_EQ(list_displays(), (std::vector<Display>{{0, 0, 640, 480}}));
  for (std::uint32_t n : {0u, 1u, 5u}) EXPECT_EQ(*pick_display(n), (Display{0, 0, 640, 480})) << n;

  testing::paint({{{0, 0, 320, 240}, 0xff0000}, {{320, 0, 320, 240}, 0x00ff00}, {{0, 240, 640, 240}, 0x0000ff}});
  auto whole = capture_rgb(0, 0, 640, 480);
  ASSERT_TRUE(whole) << whole.error().full();
  ASSERT_EQ(whole->rgb.size(), 640u * 480 * 3);
  auto pixel = [](const RgbPicture& p, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* at = p.rgb.data() + (std::size_t(y) * p.width + x) * 3;
    return (unsigned(at[0]) << 16) | (unsigned(at[1]) << 8) | at[2];
  };
  EXPECT_EQ(pixel(*whole, 10, 10), 0xff0000u);
  EXPECT_EQ(pixel(*whole, 630, 10), 0x00ff00u);
  EXPECT_EQ(pixel(*whole, 10, 470), 0x0000ffu);

  // Off the screen is black; the part on it is read.
  auto corner = capture_rgb(620, -10, 40, 20);
  ASSERT_TRUE(corner) << corner.error().full();
  EXPECT_EQ(pixel(*corner, 0, 15), 0x00ff00u);
  EXPECT_EQ(pixel(*corner, 30, 15), 0u);
  EXPECT_EQ(pixel(*corner, 0, 5), 0u);
  EXPECT_EQ(capture_rgb(0, 0, 100000, 100000).error().message(), "cannot allocate the capture buffer");
}

TEST_F(Desktop, PointerLandsOnTheLastPixelAndWheelTurnsByNotches) {
  ASSERT_TRUE(click_at(1, 1.0, 0.0, false));
  EXPECT_EQ(testing::pointer(), (std::pair{639, 0}));
  ASSERT_TRUE(drag(1, 1.0, 1.0, PointerPhase::kMove));
  EXPECT_EQ(testing::pointer(), (std::pair{639, 479}));
  EXPECT_EQ(*absolute_point(1, 0.5, 0.5), (DesktopPoint{320, 240}));

  RecordingWindow window;
  ASSERT_TRUE(window.up());
  ASSERT_TRUE(click(50, 50, true, true));
  // Half a notch down turns it once; a notch and a half right turns it twice; none, only moves.
  ASSERT_TRUE(scroll_at(50, 50, 75, 25));
  ASSERT_TRUE(scroll_at(50, 50, 0, 0));
  auto seen = window.wait_for(10);
  std::vector<std::pair<int, unsigned>> buttons;
  for (const SeenInput& s : seen) buttons.emplace_back(s.kind, s.button);
  const int down = SeenInput::kButtonDown, up = SeenInput::kButtonUp;
  EXPECT_EQ(buttons, (std::vector<std::pair<int, unsigned>>{
                         {down, 3}, {up, 3}, {down, 3}, {up, 3}, {down, 5}, {up, 5}, {down, 7}, {up, 7}, {down, 7}, {up, 7}}));
}

TEST_F(Desktop, KeysAndModifiersInTheirOrder) {
  RecordingWindow window;
  ASSERT_TRUE(window.up());
  ASSERT_TRUE(press_key("a", {"cmd", "shift", "ctrl"}));
  auto seen = window.wait_for(6);
  std::vector<std::pair<int, KeySym>> keys;
  for (const SeenInput& s : seen) keys.emplace_back(s.kind, s.key);
  const int down = SeenInput::kKeyDown, up = SeenInput::kKeyUp;
  // The second Ctrl press finds Ctrl down already and the second release finds it up: the
  // server passes the first of each, so the window sees each key go down and up once.
  EXPECT_EQ(keys, (std::vector<std::pair<int, KeySym>>{{down, XK_Control_L}, {down, XK_Shift_L}, {down, XK_a},
                                                       {up, XK_a}, {up, XK_Control_L}, {up, XK_Shift_L}}));

  window.clear();
  ASSERT_TRUE(press_key("ENTER", {}));
  ASSERT_TRUE(press_key("A", {}));   // the key of "a", without Shift
  ASSERT_TRUE(press_key("!", {}));   // the key that carries "!", without Shift
  ASSERT_TRUE(press_key("f01", {"cmd", "ctrl"}));
  seen = window.wait_for(10);
  keys.clear();
  for (const SeenInput& s : seen) keys.emplace_back(s.kind, s.key);
  EXPECT_EQ(keys, (std::vector<std::pair<int, KeySym>>{{down, XK_Return}, {up, XK_Return}, {down, XK_a}, {up, XK_a},
                                                       {down, XK_1}, {up, XK_1}, {down, XK_Control_L}, {down, XK_F1},
                                                       {up, XK_F1}, {up, XK_Control_L}}));

  EXPECT_EQ(press_key("f13", {}).error().full(), "unknown key f13");
  EXPECT_EQ(press_key("PageUp", {}).error().full(), "unknown key PageUp");
  EXPECT_EQ(press_key("", {}).error().full(), "unknown key ");
  EXPECT_EQ(press_key("a", {"shift", "Ctrl"}).error().full(), "unknown modifier Ctrl");
  window.clear();
  EXPECT_TRUE(window.wait_for(0).empty());  // nothing of the refused ones was sent
}

TEST_F(Desktop, TypedTextArrivesWithKeysTheKeyboardLacks) {
  RecordingWindow window;
  ASSERT_TRUE(window.up());
  ::Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  auto mapping = [d] {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> out(syms, syms + std::size_t(max - min + 1) * per);
    XFree(syms);
    return out;
  };
  const auto before = mapping();

  const std::string text = "a\r\nbZ\t\xE2\x82\xAC\xC4\x9F\xF0\x9F\x98\x80!";  // a CR LF b Z tab € ğ 😀 !
  ASSERT_TRUE(type_text(text));
  auto seen = window.wait_for(22);
  std::vector<KeySym> downs;
  for (const SeenInput& s : seen)
    if (s.kind == SeenInput::kKeyDown && s.key != XK_Shift_L) downs.push_back(s.key);
  ASSERT_GE(downs.size(), 3u);
  EXPECT_EQ(std::vector<KeySym>(downs.begin(), downs.begin() + 3), (std::vector<KeySym>{XK_a, XK_Return, XK_Return}));
  EXPECT_EQ(RecordingWindow::text_of(seen), "a\r\rbZ\t\xE2\x82\xAC\xC4\x9F\xF0\x9F\x98\x80!");
  // The keys lent for the text are given back.
  EXPECT_EQ(mapping(), before);
  XCloseDisplay(d);
}

// Who owns the clipboard now.
::Window clipboard_owner() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  ::Window owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  XCloseDisplay(d);
  return owner;
}

// Puts `bytes` on the clipboard through xclip and waits until it owns it.
void xclip_offers(const std::string& bytes) {
  testing::TempDir dir;
  const auto file = dir.path() / "clip";
  std::ofstream(file, std::ios::binary) << bytes;
  const ::Window before = clipboard_owner();
  ASSERT_TRUE(testing::shell("xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1"))
      << "xclip is missing (scripts/setup installs it)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (clipboard_owner() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(clipboard_owner(), before);
}

std::optional<std::string> xclip_reads() { return testing::shell("xclip -selection clipboard -o"); }

TEST_F(Desktop, ClipboardWrittenHereIsReadElsewhereAndBack) {
  const std::string text = "merhaba \xC3\xBC\xC3\xA7 <&>";
  ASSERT_TRUE(write_clipboard_text(text, false));
  EXPECT_EQ(xclip_reads(), text);
  EXPECT_EQ(*read_clipboard_text(), text);

  xclip_offers("from xclip");
  EXPECT_EQ(*read_clipboard_text(), "from xclip");
  xclip_offers(std::string("cut\0here", 8));
  EXPECT_EQ(*read_clipboard_text(), "cut");
  xclip_offers("bad \xFF byte");
  EXPECT_EQ(*read_clipboard_text(), "bad \xEF\xBF\xBD byte");
  {
    testing::PictureOwner picture;  // a picture and no text
    ASSERT_TRUE(picture.up());
    EXPECT_EQ(*read_clipboard_text(), std::nullopt);
  }

  // Writing again takes the clipboard back; an empty text reads as none.
  ASSERT_TRUE(write_clipboard_text("", false));
  EXPECT_EQ(*read_clipboard_text(), std::nullopt);
}

TEST_F(Desktop, ClipboardCarriesExactlyOneMegabyteEachWay) {
  std::string big(kClipboardLimit, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = char('a' + i % 26);
  ASSERT_TRUE(write_clipboard_text(big, false));
  auto read = xclip_reads();
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == big) << read->size();
  auto own = read_clipboard_text();
  ASSERT_TRUE(own && *own) << (own ? "none" : own.error().full());
  EXPECT_TRUE(**own == big);

  xclip_offers(big);
  own = read_clipboard_text();
  ASSERT_TRUE(own && *own) << (own ? "none" : own.error().full());
  EXPECT_TRUE(**own == big);
  xclip_offers(big + "y");
  EXPECT_EQ(read_clipboard_text().error().full(), "the clipboard holds more than 1 MB of text");
  EXPECT_EQ(write_clipboard_text(big + "y", false).error().full(), "more than 1 MB of text");
}

TEST_F(Desktop, PasteIsControlV) {
  RecordingWindow window;
  ASSERT_TRUE(window.up());
  ASSERT_TRUE(write_clipboard_text("pasted", true));
  auto seen = window.wait_for(4);
  std::vector<std::pair<int, KeySym>> keys;
  for (const SeenInput& s : seen) keys.emplace_back(s.kind, s.key);
  const int down = SeenInput::kKeyDown, up = SeenInput::kKeyUp;
  EXPECT_EQ(keys, (std::vector<std::pair<int, KeySym>>{{down, XK_Control_L}, {down, XK_v}, {up, XK_v}, {up, XK_Control_L}}));
  EXPECT_EQ(xclip_reads(), "pasted");
}

}  // namespace
}  // namespace yw::platform

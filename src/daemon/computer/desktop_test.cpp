// The computer tools on a real desktop: Xvfb, a session of the test's own (home, runtime
// folder, a session bus with the AT-SPI bus on it), openbox, and a small GTK3 window (testdata/gtk_app.py) that logs what it is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/test_child.hpp"
#include "daemon/computer/consent.hpp"
#include "daemon/computer/test_program.hpp"
#include "daemon/computer/tools.hpp"
#include "daemon/host/test_support.hpp"
#include "platform/desktop_session_test_support.hpp"
#include "platform/windows.hpp"
#include "platform/xvfb.hpp"

namespace yw::daemon::computer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kData = YW_COMPUTER_TESTDATA;

using Program = testing::DesktopProgram;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The desktop is shared by the suite: AT-SPI binds a process to one accessibility bus.
struct Desktop {
  yw::testing::TempDir dir;
  platform::testing::Xvfb xvfb{800, 600};
  std::optional<platform::testing::TestDesktopSession> session;
  std::optional<Program> openbox, app, consent_server;
  fs::path app_log = dir.path() / "app.log";
  fs::path consent_log = dir.path() / "consent.log";
  fs::path opened = dir.path() / "opened.txt";
  std::optional<yw::testing::Child> consent;
  std::uint16_t consent_port = 0;
  std::string failure;

  Desktop() {
    if (!xvfb.up()) {
      failure = platform::testing::Xvfb::kMissing;
      return;
    }
    // The test reads the desktop itself and starts its programs with its own environment.
    session.emplace(dir.path(), xvfb.display());
    if (!session->up()) {
      failure = "dbus-daemon did not start (scripts/setup installs dbus-daemon)";
      return;
    }
    session->enter();
    openbox.emplace(std::vector<std::string>{"openbox", "--sm-disable"});
    std::this_thread::sleep_for(500ms);  // the window manager owns the screen before the window maps
    app.emplace(std::vector<std::string>{"/usr/bin/python3", kData + "/gtk_app.py", app_log.string()});
    if (!eventually([this] { return read_file(app_log).find("ready") != std::string::npos; })) {
      failure = "the GTK test window did not start (scripts/setup installs python3-gi and gir1.2-gtk-3.0)";
      return;
    }
    const bool managed = eventually([] {
      auto windows = platform::list_top_windows();
      return windows && !windows->empty() && platform::active_window() == windows->front().id;
    });
    if (!managed) {
      failure = "openbox did not manage the test window (scripts/setup installs openbox)";
      return;
    }
    ::setenv("YW_TEST_INPUT_LOCK", (dir.path() / "home/.yarro-wells/input.lock").c_str(), 1);
    consent.emplace(std::vector<std::string>{"/usr/bin/python3", kData + "/consent_server.py", consent_log.string(),
                                             "refused-app"});
    consent_port = static_cast<std::uint16_t>(std::stoi(consent->read_line()));
  }
};

Desktop* g_desktop = nullptr;

class DesktopTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_desktop = new Desktop(); }
  static void TearDownTestSuite() {
    delete g_desktop;
    g_desktop = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(g_desktop->failure.empty()) << g_desktop->failure;
    tools_ = make_tools(true);
    ASSERT_TRUE(tools_);
  }

  std::unique_ptr<ComputerTools> make_tools(bool with_consent) {
    auto uia = start_desktop_uia();
    if (!uia) {
      ADD_FAILURE() << uia.error().full();
      return nullptr;
    }
    config::Config config;
    std::shared_ptr<const ConsentClient> client;
    if (with_consent) {
      auto made = ConsentClient::make("127.0.0.1:" + std::to_string(g_desktop->consent_port), "handle-1");
      if (!made) ADD_FAILURE() << made.error().full();
      else client = *made;
    }
    return std::make_unique<ComputerTools>(std::move(*uia), config, client);
  }

  // The text of a tool call, or the failure's text prefixed with "error: ".
  std::string call(const ToolCall& c) {
    Result<ToolOutput> out = tools_->run(c);
    if (!out) return "error: " + out.error().full();
    if (const auto* text = std::get_if<TextOutput>(&*out)) return text->text;
    return "image of " + std::to_string(std::get<ImageOutput>(*out).jpeg.size()) + " bytes";
  }
  // The ref of the outline line for `role "name"`.
  static std::string ref_of(const std::string& outline, const std::string& role, const std::string& name) {
    std::smatch m;
    const std::regex line("- " + role + " \"" + name + "\"[^\\n]*\\[ref=(e[0-9]+)\\]");
    return std::regex_search(outline, m, line) ? std::string(m[1]) : "";
  }
  std::string app_name() const { return platform::exe_name(static_cast<std::uint32_t>(g_desktop->app->pid())).value_or("?"); }
  std::string app_log() const { return read_file(g_desktop->app_log); }

  std::unique_ptr<ComputerTools> tools_;
};

TEST_F(DesktopTools, LookToolsDescribeTheWindowAndAskForConsentToLook) {
  const std::string pid = std::to_string(g_desktop->app->pid());
  const std::string apps = call(AppsCall{});
  EXPECT_NE(apps.find("- " + app_name() + " (pid " + pid + ") [frontmost]: \"Yarro Test\"\n"), std::string::npos) << apps;

  const std::string snapshot = call(SnapshotCall{.max_lines = std::nullopt, .app = pid, .window = std::nullopt, .within = std::nullopt});
  EXPECT_TRUE(snapshot.starts_with(app_name() + " \u00b7 window \"Yarro Test\"\n")) << snapshot;
  EXPECT_NE(ref_of(snapshot, "button", "Send"), "") << snapshot;
  EXPECT_NE(ref_of(snapshot, "textbox", "Message"), "") << snapshot;
  EXPECT_NE(ref_of(snapshot, "checkbox", "Remember"), "") << snapshot;
  // A password field's text never shows.
  EXPECT_EQ(snapshot.find("hunter2"), std::string::npos) << snapshot;

  const std::string found = call(FindCall{.text = "SEND", .app = pid, .role = "button", .wait = 0s});
  EXPECT_TRUE(std::regex_search(found, std::regex("^- button \"Send\" \\[ref=e[0-9]+\\]"))) << found;
  EXPECT_EQ(call(FindCall{.text = "no such words", .app = pid, .role = std::nullopt, .wait = 0s}),
            "nothing matches \"no such words\"");

  const std::string text = call(ReadCall{.ref = std::nullopt, .app = pid});
  EXPECT_NE(text.find("Ready"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

  Result<ToolOutput> shot = tools_->run(ScreenshotCall{.ref = std::nullopt, .app = pid});
  ASSERT_TRUE(shot) << shot.error().full();
  const std::string& jpeg = std::get<ImageOutput>(*shot).jpeg;
  ASSERT_GT(jpeg.size(), 100u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8");

  // Each look asked the service once, to look only, with the handle as bearer.
  const std::string asked = read_file(g_desktop->consent_log);
  EXPECT_NE(asked.find("\"authorization\": \"Bearer handle-1\""), std::string::npos) << asked;
  EXPECT_NE(asked.find("\"path\": \"/internal/computer-consent\""), std::string::npos);
  EXPECT_NE(asked.find(R"({\"identity\":\")" + app_name() + R"(\",\"name\":\")" + app_name() + R"(\",\"control\":false})"),
            std::string::npos)
      << asked;
  EXPECT_EQ(asked.find("\\\"control\\\":true"), std::string::npos) << asked;
}

TEST_F(DesktopTools, ActToolsUseTheElementsOwnActionsAndRefuseThePasswordField) {
  const std::string pid = std::to_string(g_desktop->app->pid());
  const std::string snapshot = call(SnapshotCall{.max_lines = std::nullopt, .app = pid, .window = std::nullopt, .within = std::nullopt});
  const std::string send = ref_of(snapshot, "button", "Send");
  const std::string message = ref_of(snapshot, "textbox", "Message");
  const std::string password = ref_of(snapshot, "textbox", "Password");
  ASSERT_FALSE(send.empty() || message.empty() || password.empty()) << snapshot;

  // A plain click goes through the button's action: no pointer event reaches the app.
  const std::string pressed = call(ClickCall{.ref = send, .kind = ClickKind::kPlain});
  EXPECT_TRUE(pressed.starts_with("pressed button \"Send\". ")) << pressed;
  EXPECT_TRUE(eventually([this] { return app_log().find("clicked") != std::string::npos; })) << app_log();
  EXPECT_EQ(app_log().find("pointer"), std::string::npos) << app_log();

  // A button already in view needs no scrolling.
  EXPECT_TRUE(call(ScrollCall{.ref = send, .direction = "into_view", .app = std::nullopt})
                  .starts_with("scrolled " + send + " into view. "));

  // Typing sets the field's text, read back over AT-SPI.
  const std::string typed = call(TypeCall{.text = "héllo", .ref = message, .clear = true, .submit = false});
  EXPECT_TRUE(typed.starts_with("typed: 5 characters, set as the field's value")) << typed;
  const std::string read = call(FindCall{.text = "héllo", .app = pid, .role = "textbox", .wait = 2s});
  EXPECT_TRUE(read.starts_with("- textbox \"Message\" [ref=") && read.find(": héllo") != std::string::npos) << read;

  EXPECT_EQ(call(TypeCall{.text = "x", .ref = password, .clear = false, .submit = false}),
            "error: " + password + " is a password field; ask the person to type it themselves");
  EXPECT_EQ(read_file(g_desktop->app_log).find("typed x"), std::string::npos);

  // A key reaches the app in front; the owner is asked before the input lock is taken.
  host::testing::ScopedEnv home("HOME", (g_desktop->dir.path() / "home").string());
  fs::create_directories(g_desktop->dir.path() / "home/.yarro-wells");
  std::ofstream(g_desktop->dir.path() / "home/.yarro-wells/input.lock").flush();
  tools_ = make_tools(true);
  const std::size_t asked_before = read_file(g_desktop->consent_log).size();
  const std::string key = call(PressKeyCall{.keys = "F5", .ref = std::nullopt, .app = pid});
  EXPECT_TRUE(key.starts_with("pressed F5. ")) << key;
  EXPECT_TRUE(eventually([this] { return app_log().find("key F5") != std::string::npos; })) << app_log();
  const std::string asked = read_file(g_desktop->consent_log).substr(asked_before);
  EXPECT_NE(asked.find("\"lock_free\": true"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("\"lock_free\": false"), std::string::npos) << asked;
  EXPECT_EQ(call(PressKeyCall{.keys = "+", .ref = std::nullopt, .app = pid}), "error: no key given");
  EXPECT_EQ(call(PressKeyCall{.keys = "Hyper+x", .ref = std::nullopt, .app = pid}), "error: unknown modifier hyper");

  // Acting asked consent to act.
  EXPECT_NE(read_file(g_desktop->consent_log).find("\\\"control\\\":true"), std::string::npos);
}

TEST_F(DesktopTools, OpenReachesTheDesktopsOpenerAndRefusesTheServicesOwnAddress) {
  host::testing::ScopedEnv path("PATH", kData + ":" + std::string(::getenv("PATH")));
  host::testing::ScopedEnv opened("YW_TEST_OPENED", g_desktop->opened.string());
  const std::string out = call(OpenCall{.target = "www.example.org/a b", .app = std::nullopt, .front = false});
  EXPECT_TRUE(out.starts_with("opened www.example.org/a b behind; act on it by ref")) << out;
  EXPECT_TRUE(call(OpenCall{.target = "https://example.org/x", .app = std::nullopt, .front = true})
                  .starts_with("opened https://example.org/x in front. "));
  const std::string both = "https://www.example.org/a b\nhttps://example.org/x\n";
  EXPECT_TRUE(eventually([&] { return read_file(g_desktop->opened) == both; })) << read_file(g_desktop->opened);
  // Asked to act, with no process behind the name: the target itself, and the default
  // browser for an address.
  const std::string asked = read_file(g_desktop->consent_log);
  EXPECT_NE(asked.find(R"({\"identity\":\"www.example.org/a b\",\"name\":\"www.example.org/a b\",\"control\":true})"),
            std::string::npos)
      << asked;
  EXPECT_NE(asked.find(R"(\"name\":\"Varsay\u0131lan taray\u0131c\u0131\")"), std::string::npos) << asked;
  for (const char* target : {"http://127.0.0.1:7878/", "http://0x7f.1:7878/", "-help"}) {
    SCOPED_TRACE(target);
    const std::string refused = call(OpenCall{.target = target, .app = std::nullopt, .front = false});
    EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  }
  EXPECT_EQ(read_file(g_desktop->opened), both);

  // What cannot be opened says so: a name that is no program, no address and no file, and a
  // file the opener has no program for (it exits 3, as the desktop's own does).
  const fs::path unhandled = g_desktop->dir.path() / "notes.unhandled";
  std::ofstream(unhandled).flush();
  struct Case {
    std::string target, error;
  };
  const Case cases[] = {
      {"no-such-program-or-file", "error: cannot open no-such-program-or-file (error 2)"},
      {unhandled.string(), "error: cannot open " + unhandled.string() + " (error 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(call(OpenCall{.target = c.target, .app = std::nullopt, .front = false}), c.error);
  }
  EXPECT_EQ(read_file(g_desktop->opened), both + unhandled.string() + "\n");
}

// A list 4,200 pixels tall in a pane of about 300: the wheel and the pointer go to the part
// of it that shows, not to the middle of the whole list far below the screen's edge.
TEST_F(DesktopTools, PointerAndWheelAimAtThePartOfAnElementThatShows) {
  const fs::path log = g_desktop->dir.path() / "list.log";
  Program list({"/usr/bin/python3", kData + "/gtk_list.py", log.string()});
  const auto shown = [&] {
    auto windows = platform::list_top_windows();
    return read_file(log).find("ready") != std::string::npos && windows &&
           std::any_of(windows->begin(), windows->end(),
                       [&](const platform::TopWindow& w) { return w.pid == static_cast<std::uint32_t>(list.pid()); });
  };
  ASSERT_TRUE(eventually(shown)) << read_file(log);
  const std::string pid = std::to_string(list.pid());
  // The window manager can list the window before its accessibility tree is up.
  std::string snapshot, rows;
  ASSERT_TRUE(eventually([&] {
    snapshot = call(SnapshotCall{.max_lines = std::nullopt, .app = pid, .window = std::nullopt, .within = std::nullopt});
    return !(rows = ref_of(snapshot, "list", "Rows")).empty();
  })) << snapshot;

  const std::string pressed = call(ClickCall{.ref = rows, .kind = ClickKind::kRight});
  EXPECT_TRUE(pressed.starts_with("pressed list \"Rows\". ")) << pressed;
  EXPECT_TRUE(eventually([&] { return read_file(log).find("pointer 3") != std::string::npos; }, 5s)) << read_file(log);

  const std::string scrolled = call(ScrollCall{.ref = rows, .direction = "down", .app = std::nullopt});
  EXPECT_TRUE(scrolled.starts_with("scrolled down. ")) << scrolled;
  EXPECT_TRUE(eventually([&] { return read_file(log).find("scrolled ") != std::string::npos; }, 5s)) << read_file(log);
}

TEST_F(DesktopTools, ConsentRefusedOrUnobtainableEndsTheTool) {
  const std::string pid = std::to_string(g_desktop->app->pid());
  auto without = make_tools(false);
  ASSERT_TRUE(without);
  Result<ToolOutput> out = without->run(SnapshotCall{.max_lines = std::nullopt, .app = pid, .window = std::nullopt, .within = std::nullopt});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "the computer tools work only in a Yarro Wells chat; " + app_name() + " was not opened to them");
  // The service answers 403 for this name.
  EXPECT_EQ(call(OpenCall{.target = "refused-app", .app = std::nullopt, .front = false}),
            "error: approval to use refused-app was not granted");
  EXPECT_EQ(call(SnapshotCall{.max_lines = std::nullopt, .app = "no-such-app", .window = std::nullopt, .within = std::nullopt})
                .rfind("error: no open app matches no-such-app; open apps: ", 0),
            0u);
}

}  // namespace
}  // namespace yw::daemon::computer

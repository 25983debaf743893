// The computer tools as an agent program meets them on a desktop of the test's own: Xvfb,
// openbox, a session of its own (home, runtime folder, a session bus with the accessibility
// bus on it), GTK3 windows and a video player without an accessibility tree, and
// `yarro-wells mcp` answering tool calls on its pipes.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <list>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/computer/test_program.hpp"
#include "json/value.hpp"
#include "platform/bus_test_support.hpp"
#include "platform/desktop_session_test_support.hpp"
#include "platform/xvfb.hpp"
#include "ws_pipe.hpp"

namespace yw::e2e {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using daemon::computer::testing::DesktopProgram;

const std::string kData = YW_COMPUTER_TESTDATA;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A desktop of a given size with the computer-tools server started the way an agent program
// starts it: the chat's approval handle in its environment, the consent route at the
// service's listen address (a stand-in that grants every app).
class ComputerDesktop : public ::testing::Test {
 protected:
  void start(int width, int height) {
    xvfb_.emplace(width, height);
    ASSERT_TRUE(xvfb_->up()) << platform::testing::Xvfb::kMissing;
    session_.emplace(temp_.path() / "desktop", xvfb_->display());
    ASSERT_TRUE(session_->up()) << "dbus-daemon did not start (scripts/setup installs dbus-daemon)";
    openbox_.emplace(desktop_argv({"/usr/bin/openbox", "--sm-disable"}));
    consent_.emplace(desktop_argv({"/usr/bin/python3", kData + "/consent_server.py", (temp_.path() / "consent.log").string()}),
                     true);
    const std::optional<std::string> port = consent_->read_line(20s);
    ASSERT_TRUE(port && !port->empty()) << "the consent stand-in did not start";
    fs::create_directories(temp_.path() / "data");
    std::ofstream(temp_.path() / "data/config.toml") << "listen = \"127.0.0.1:" << *port << "\"\n";
    std::vector<std::string> server = {"HOME=" + temp_.path().string(),
                                       "YARRO_WELLS_HOME=" + (temp_.path() / "data").string(),
                                       "YW_APPROVAL_HANDLE=" + std::string(43, 'h')};
    server.push_back(YW_EXECUTABLE);
    server.push_back("mcp");
    server_argv_ = server;
    mcp_.emplace(desktop_argv(server), true);
  }

  // Each program runs in the desktop's session, and GTK talks to the accessibility bus on it.
  std::vector<std::string> desktop_argv(std::vector<std::string> argv) const { return session_->command(argv); }
  DesktopProgram& open_window(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", kData + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return windows_.emplace_back(desktop_argv(argv));
  }

  // The text of a tool call's result: "error: " and the text for an error result, "image"
  // for a picture.
  std::string call(const std::string& tool, const json::Object& arguments) {
    const std::string id = std::to_string(++calls_);
    const json::Value request(json::Object{
        {"jsonrpc", json::Value("2.0")},
        {"id", json::Value(calls_)},
        {"method", json::Value("tools/call")},
        {"params", json::Value(json::Object{{"name", json::Value(tool)}, {"arguments", json::Value(arguments)}})}});
    if (!mcp_->send(json::to_text(request))) return "the server is gone";
    for (;;) {
      // The accessibility services the bus starts share the server's output; ours are the JSON lines.
      const std::optional<std::string> line = mcp_->read_line(60s);
      if (!line) return "no answer to " + tool;
      if (!line->starts_with("{\"id\":" + id + ",")) continue;
      auto reply = json::parse(*line);
      if (!reply) return "not JSON: " + *line;
      const json::Value* content = at(*reply, {"result", "content"});
      if (!content || !content->if_array() || content->if_array()->empty()) return "no content: " + *line;
      const json::Value& first = content->if_array()->front();
      if (text_at(first, {"type"}) == "image") return "image " + text_at(first, {"mimeType"});
      const json::Value* error = at(*reply, {"result", "isError"});
      return (error && *error == json::Value(true) ? "error: " : "") + text_at(first, {"text"});
    }
  }
  std::string snapshot(const std::string& app) { return call("snapshot", {{"app", json::Value(app)}}); }

  // The ref of the outline or find line for `role "name"`.
  static std::string ref_of(const std::string& text, const std::string& role, const std::string& name) {
    std::smatch m;
    const std::regex line("- " + role + " \"" + name + "\"[^\\n]*\\[ref=(e[0-9]+)\\]");
    return std::regex_search(text, m, line) ? std::string(m[1]) : "";
  }
  static std::string line_of(const std::string& text, const std::string& needle) {
    for (const std::string& line : lines_of(text))
      if (line.find(needle) != std::string::npos) return line;
    return "";
  }
  std::string log_of(const std::string& name) const { return read_file(temp_.path() / name); }
  fs::path log_path(const std::string& name) const { return temp_.path() / name; }

  TempDir temp_;
  std::optional<platform::testing::Xvfb> xvfb_;
  std::optional<platform::testing::TestDesktopSession> session_;
  std::optional<DesktopProgram> openbox_, consent_, mcp_;
  std::list<DesktopProgram> windows_;
  std::vector<std::string> server_argv_;
  int calls_ = 0;
};

// A list scrolled past its first page: the pane GTK puts around it stops calling itself
// showing, while the list and the rows in view still show.
TEST_F(ComputerDesktop, AScrolledListStaysInTheSnapshotWithTheRowsInView) {
  ASSERT_NO_FATAL_FAILURE(start(800, 600));
  const std::string pid = std::to_string(open_window("gtk_list.py", {log_path("list.log").string()}).pid());
  ASSERT_TRUE(eventually([&] { return call("apps", {}).find("\"Yarro List\"") != std::string::npos; }))
      << call("apps", {});
  std::string before;
  ASSERT_TRUE(eventually([&] { return ref_of(before = snapshot(pid), "list", "Rows") != ""; })) << before;
  EXPECT_THAT(before, HasSubstr("\"Row 0\""));

  // Down until the list has moved more than its pane's height.
  const auto offset = [&] {
    const std::string log = log_of("list.log");
    const std::regex scrolled("scrolled ([0-9]+)");
    int last = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), scrolled); it != std::sregex_iterator(); ++it)
      last = std::stoi((*it)[1]);
    return last;
  };
  for (int i = 0; i < 8 && offset() < 700; ++i) {
    const int was = offset();
    const std::string scrolled = call("scroll", {{"ref", json::Value(ref_of(before, "list", "Rows"))},
                                                 {"direction", json::Value("down")}});
    ASSERT_TRUE(scrolled.starts_with("scrolled down. ")) << scrolled;
    ASSERT_TRUE(eventually([&] { return offset() > was; }, 5s)) << log_of("list.log");
  }
  ASSERT_GE(offset(), 700) << log_of("list.log");

  const std::string after = snapshot(pid);
  EXPECT_NE(ref_of(after, "list", "Rows"), "") << after;
  std::vector<int> listed;
  const std::regex row("\"Row ([0-9]+)\"");
  for (auto it = std::sregex_iterator(after.begin(), after.end(), row); it != std::sregex_iterator(); ++it)
    listed.push_back(std::stoi((*it)[1]));
  ASSERT_FALSE(listed.empty()) << after;
  EXPECT_GT(listed.front(), 0) << after;
  // Find agrees: the rows listed are in view, the first row is not.
  const std::string first = "\"Row " + std::to_string(listed.front()) + "\"";
  const std::string found = call("find", {{"text", json::Value(first.substr(1, first.size() - 2))}, {"app", json::Value(pid)}});
  EXPECT_THAT(line_of(found, first), AllOf(HasSubstr("[ref="), Not(HasSubstr("[offscreen]")))) << found;
  const std::string zero = call("find", {{"text", json::Value("Row 0")}, {"app", json::Value(pid)}});
  EXPECT_THAT(line_of(zero, "\"Row 0\""), HasSubstr("[offscreen]")) << zero;
}

// A tree view of 1,500 rows of which about 20 show, and a list of buttons beside it: GTK keeps
// calling the rows out of view showing and puts them at the least integer. Only the rows in
// view are listed, so the buttons beside them are not crowded out, and find gives no row out
// of view as if it showed.
TEST_F(ComputerDesktop, RowsOfATreeScrolledOutOfViewAreNeitherListedNorFoundAsShowing) {
  ASSERT_NO_FATAL_FAILURE(start(800, 600));
  const std::string pid = std::to_string(open_window("gtk_tree.py", {log_path("tree.log").string()}).pid());
  ASSERT_TRUE(eventually([&] { return log_of("tree.log").find("ready") != std::string::npos; })) << log_of("tree.log");
  // A look that runs out of its time on a busy machine says so; the next one is taken.
  const auto whole_look = [&](std::string& outline) {
    outline = snapshot(pid);
    return ref_of(outline, "cell", "[a-z0-9 ]+") != "" && outline.find("larger than one look") == std::string::npos;
  };
  std::string outline;
  ASSERT_TRUE(eventually([&] { return whole_look(outline); })) << outline;
  const auto rows_in = [](const std::string& text) {
    std::vector<int> rows;
    const std::regex row("\"row ([0-9]+)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
      rows.push_back(std::stoi((*it)[1]));
    return rows;
  };
  const auto expect_the_view = [&](const std::string& text) {
    const std::vector<int> rows = rows_in(text);
    ASSERT_FALSE(rows.empty()) << text;
    EXPECT_GE(rows.size(), 10u) << text;
    EXPECT_LE(rows.size(), 30u) << text;
    EXPECT_EQ(rows.back() - rows.front() + 1, static_cast<int>(rows.size())) << text;  // one run, in order
    std::vector<std::string> missing;
    for (int i = 0; i < 11; ++i)
      if (ref_of(text, "button", "Action " + std::to_string(i)).empty()) missing.push_back("Action " + std::to_string(i));
    EXPECT_THAT(missing, ::testing::IsEmpty());
    EXPECT_THAT(text, Not(HasSubstr("more elements not shown")));
  };
  ASSERT_NO_FATAL_FAILURE(expect_the_view(outline));
  EXPECT_EQ(rows_in(outline).front(), 0) << outline;

  // Find gives no row out of view as if it showed; a row in view it gives as showing.
  const auto rows_shown_as_offscreen = [](const std::string& found) {
    for (const std::string& line : lines_of(found)) {
      if (line.starts_with("- cell ")) {
        EXPECT_THAT(line, HasSubstr("[offscreen]")) << found;
      }
    }
  };
  rows_shown_as_offscreen(call("find", {{"text", json::Value("row 2")}, {"app", json::Value(pid)}}));
  const std::string near = call("find", {{"text", json::Value("row 005")}, {"app", json::Value(pid)}});
  EXPECT_THAT(line_of(near, "\"row 005\""), AllOf(HasSubstr("[ref="), Not(HasSubstr("[offscreen]")))) << near;

  // Scrolled by more than the pane's height, the rows now in view are listed instead.
  const auto offset = [&] {
    const std::string log = log_of("tree.log");
    const std::regex scrolled("scrolled ([0-9]+)");
    int last = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), scrolled); it != std::sregex_iterator(); ++it)
      last = std::stoi((*it)[1]);
    return last;
  };
  const std::string table = ref_of(outline, "table", "Rows");
  ASSERT_NE(table, "") << outline;
  for (int i = 0; i < 12 && offset() < 700; ++i) {
    const int was = offset();
    const std::string scrolled = call("scroll", {{"ref", json::Value(table)}, {"direction", json::Value("down")}});
    ASSERT_TRUE(scrolled.starts_with("scrolled down. ")) << scrolled;
    ASSERT_TRUE(eventually([&] { return offset() > was; }, 5s)) << log_of("tree.log");
  }
  ASSERT_GE(offset(), 700) << log_of("tree.log");
  std::string after;
  ASSERT_TRUE(eventually([&] { return whole_look(after); })) << after;
  ASSERT_NO_FATAL_FAILURE(expect_the_view(after));
  EXPECT_GT(rows_in(after).front(), 20) << after;
  rows_shown_as_offscreen(call("find", {{"text", json::Value("row 00")}, {"app", json::Value(pid)}}));
  char shown[16];
  std::snprintf(shown, sizeof shown, "row %03d", rows_in(after).front());
  const std::string found = call("find", {{"text", json::Value(shown)}, {"app", json::Value(pid)}});
  EXPECT_THAT(line_of(found, shown), AllOf(HasSubstr("[ref="), Not(HasSubstr("[offscreen]")))) << found;
}

// Sets a variable of the test's process (unsets it for none) until it ends.
class ScopedVar {
 public:
  ScopedVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whether something answers at the socket `path`.
bool listening(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

// The user's folders as a desktop without a runtime folder sees them (the accessibility bus
// puts its socket in ~/.cache then), set before the test's desktop starts.
struct UserFolders {
  TempDir dir;
  ScopedVar home{"HOME", dir.path().string()}, runtime{"XDG_RUNTIME_DIR", std::nullopt},
      cache{"XDG_CACHE_HOME", std::nullopt};
};
class ComputerDesktopBesideAnother : public UserFolders, public ComputerDesktop {};

// Another desktop of the user's, started before its X server as a test's desktop may be,
// runs when the test's desktop starts and ends while it runs: the test's windows and a fresh
// server still reach an accessibility bus, the test's own.
TEST_F(ComputerDesktopBesideAnother, ADesktopEndingBesideItLeavesItsAccessibilityBusAlone) {
  const fs::path others = dir.path() / ".cache/at-spi/bus";
  std::optional<platform::testing::TestSessionBus> bus(std::in_place);
  ASSERT_FALSE(bus->address().empty());
  std::optional<platform::testing::Xvfb> screen(std::in_place, 640, 480);
  ASSERT_TRUE(screen->up()) << platform::testing::Xvfb::kMissing;
  std::optional<DesktopProgram> window(std::in_place, std::vector<std::string>{
      "/usr/bin/env", "-u", "NO_AT_BRIDGE", "DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "/usr/bin/python3",
      kData + "/gtk_app.py", log_path("other.log").string()});
  // GTK has its accessibility bus before it shows the window.
  ASSERT_TRUE(eventually([&] { return log_of("other.log").find("ready") != std::string::npos; })) << log_of("other.log");
  ASSERT_TRUE(listening(others));

  ASSERT_NO_FATAL_FAILURE(start(800, 600));
  const std::string first = std::to_string(open_window("gtk_app.py", {log_path("first.log").string()}).pid());
  std::string outline;
  ASSERT_TRUE(eventually([&] { return ref_of(outline = snapshot(first), "button", "Send") != ""; })) << outline;

  window.reset();
  bus.reset();
  // Its accessibility bus ends with its session bus and leaves its socket behind, stale.
  ASSERT_TRUE(eventually([&] { return !listening(others); })) << "the other desktop's accessibility bus did not end";
  screen.reset();
  const std::string second = std::to_string(open_window("gtk_app.py", {log_path("second.log").string()}).pid());
  ASSERT_TRUE(eventually([&] { return log_of("second.log").find("ready") != std::string::npos; })) << log_of("second.log");
  mcp_.reset();
  mcp_.emplace(desktop_argv(server_argv_), true);
  ASSERT_TRUE(eventually([&] { return ref_of(outline = snapshot(second), "button", "Send") != ""; }, 20s)) << outline;
}

// A window that reaches past the screen's right and bottom edges: what lies off the screen
// is neither listed nor found as if it showed.
TEST_F(ComputerDesktop, ElementsOffTheScreenAreOffscreenToo) {
  ASSERT_NO_FATAL_FAILURE(start(3840, 1080));
  const std::string pid =
      std::to_string(open_window("gtk_edge.py", {log_path("edge.log").string(), "3400", "700"}).pid());
  ASSERT_TRUE(eventually([&] { return log_of("edge.log").find("placed") != std::string::npos; })) << log_of("edge.log");
  std::string outline;
  ASSERT_TRUE(eventually([&] { return ref_of(outline = snapshot(pid), "button", "Near E") != ""; })) << outline;
  const std::string found = call("find", {{"text", json::Value(" E")}, {"app", json::Value(pid)}, {"role", json::Value("button")}});
  EXPECT_THAT(line_of(found, "\"Near E\""), Not(HasSubstr("[offscreen]"))) << found;
  for (const std::string name : {"Right E", "Low E", "Far E"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(outline, Not(HasSubstr("\"" + name + "\""))) << outline;
    EXPECT_THAT(line_of(found, "\"" + name + "\""), HasSubstr("[offscreen]")) << found;
  }
}

// A video player has no accessibility tree: with it in front, another app's picture is taken,
// and the player's own windows are named as what they are.
TEST_F(ComputerDesktop, AWindowWithoutAnAccessibilityTreeInFront) {
  ASSERT_NO_FATAL_FAILURE(start(800, 600));
  const std::string gtk = std::to_string(open_window("gtk_app.py", {log_path("app.log").string()}).pid());
  ASSERT_TRUE(eventually([&] { return log_of("app.log").find("ready") != std::string::npos; })) << log_of("app.log");
  std::string outline;
  ASSERT_TRUE(eventually([&] { return ref_of(outline = snapshot(gtk), "button", "Send") != ""; })) << outline;
  windows_.emplace_back(desktop_argv({"/usr/bin/ffplay", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=5", "-an",
                                      "-loglevel", "quiet", "-window_title", "Yarro Video"}));
  std::string apps;
  ASSERT_TRUE(eventually([&] { return (apps = call("apps", {})).find("- ffplay (pid ") == 0; })) << apps;
  ASSERT_THAT(apps, HasSubstr("[frontmost]: \"Yarro Video\"")) << apps;

  EXPECT_EQ(call("screenshot", {{"app", json::Value(gtk)}}), "image image/jpeg");
  EXPECT_EQ(call("screenshot", {{"app", json::Value("ffplay")}}), "error: ffplay has no window the tools can read");
  EXPECT_EQ(snapshot("ffplay"), "error: ffplay has no window the tools can read");
}

}  // namespace
}  // namespace yw::e2e

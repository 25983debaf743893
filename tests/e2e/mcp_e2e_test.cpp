// The computer-tools MCP server as an agent program meets it: `yarro-wells mcp` on pipes,
// one JSON object a line each way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "json/value.hpp"
#include "program.hpp"

namespace yw::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Written out from the published tool list and greeting, keys in byte order.
constexpr std::string_view kInitialize = R"json({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"These tools work in apps on this computer the way a screen reader does, including the web browser the person is already signed in to (mail, calendars, dashboards). Take a `snapshot` of an app to get its elements as an outline with refs (`- button \"Send\" [ref=e12]`), then act by ref with `click`, `type` and `scroll`, and snapshot again when the page changes. Use `find` to locate text on long pages and `read` for the full text of a message or page. To go to a web page, `open` its URL (with the browser as `app`) rather than typing into an address or command bar. Pass a ref to `type` and `click`: a plain click and typing into a text field work with the window behind, without taking the screen from the person or another agent; keys, shortcuts and pointer clicks bring the window forward and wait their turn for the keyboard. Prefer these tools to screenshots, AppleScript or clicking screen coordinates; use `screenshot` only for things with no text (images, charts). Never type passwords or one-time codes: ask the person.","protocolVersion":"2025-06-18","serverInfo":{"name":"yarro-wells-computer","version":"1.0.0"}}})json";
constexpr std::string_view kToolList = R"json({"tools":[{"annotations":{"readOnlyHint":true,"title":"Open apps"},"description":"List open apps and their window titles, frontmost first.","inputSchema":{"properties":{},"type":"object"},"name":"apps"},{"annotations":{"readOnlyHint":true,"title":"Look at a window"},"description":"Outline of an app's focused window (or another window, or one element's subtree): roles, labels, values, states and refs to act on. Only what is visible in the window is listed; use `find` for the rest.","inputSchema":{"properties":{"app":{"description":"App name (or pid) from `apps`; the frontmost app when omitted","type":"string"},"max_lines":{"description":"Lines to return (default 400)","type":"integer"},"window":{"description":"Part of a window title, to look at a window other than the focused one","type":"string"},"within":{"description":"A ref: outline only this element's subtree","type":"string"}},"type":"object"},"name":"snapshot"},{"annotations":{"readOnlyHint":true,"title":"Find on screen"},"description":"Find elements whose label, value or text contains the given text, anywhere in the app's focused window (also outside the visible part). Can wait for something to appear.","inputSchema":{"properties":{"app":{"description":"App name (or pid) from `apps`; the frontmost app when omitted","type":"string"},"role":{"description":"Only this role, e.g. button, link, textbox, row","type":"string"},"text":{"type":"string"},"wait_seconds":{"description":"Keep looking this long until something matches (max 30)","type":"number"}},"required":["text"],"type":"object"},"name":"find"},{"annotations":{"readOnlyHint":false,"title":"Click"},"description":"Press an element (its default action, like a person clicking it). The app does not need to be in front for a plain click.","inputSchema":{"properties":{"double":{"type":"boolean"},"ref":{"description":"Element ref from a snapshot, like e12","type":"string"},"right":{"description":"Open its context menu","type":"boolean"}},"required":["ref"],"type":"object"},"name":"click"},{"annotations":{"readOnlyHint":false,"title":"Type"},"description":"Type text into an element, or into whatever has focus. A text field given by `ref` takes the text with its window left where it is; other editors get focus and keys (their window comes to the front). Refuses password fields.","inputSchema":{"properties":{"clear":{"description":"Replace what is there","type":"boolean"},"ref":{"description":"Element ref from a snapshot, like e12","type":"string"},"submit":{"description":"Press Return afterwards","type":"boolean"},"text":{"type":"string"}},"required":["text"],"type":"object"},"name":"type"},{"annotations":{"readOnlyHint":false,"title":"Press key"},"description":"Press a key or shortcut, e.g. \"enter\", \"escape\", \"cmd+l\", \"ctrl+shift+t\", \"down\". Goes to the element given by `ref` (its window comes to the front and it gets focus), else to the app, else to whatever is in front.","inputSchema":{"properties":{"app":{"description":"Bring this app to the front first","type":"string"},"keys":{"type":"string"},"ref":{"description":"Element ref from a snapshot, like e12","type":"string"}},"required":["keys"],"type":"object"},"name":"press_key"},{"annotations":{"readOnlyHint":false,"title":"Scroll"},"description":"Scroll a list or page (the element under `ref`, or the app's window), or scroll an element into view.","inputSchema":{"properties":{"app":{"description":"App name (or pid) from `apps`; the frontmost app when omitted","type":"string"},"direction":{"enum":["down","up","left","right","into_view"],"type":"string"},"ref":{"description":"Element ref from a snapshot, like e12","type":"string"}},"required":["direction"],"type":"object"},"name":"scroll"},{"annotations":{"readOnlyHint":false,"title":"Open"},"description":"Open a URL (in the default browser, or in `app`), or start an app by name. It opens behind the app in front, so the person and other agents keep their screen (a web page in a window of its own in Chrome, Edge, Brave or Vivaldi, leaving the person's tabs alone); snapshot and act on it by ref there. This is how to visit a web page: address and command bars are not reliable to type into.","inputSchema":{"properties":{"app":{"description":"Browser to open the URL in","type":"string"},"front":{"description":"Bring it to the front: only when the person should see it now","type":"boolean"},"target":{"description":"A URL or an app name","type":"string"}},"required":["target"],"type":"object"},"name":"open"},{"annotations":{"readOnlyHint":true,"title":"Read text"},"description":"All text of an element (or the app's focused window) in reading order, including parts outside the visible area: for reading a message, a document or a page.","inputSchema":{"properties":{"app":{"description":"App name (or pid) from `apps`; the frontmost app when omitted","type":"string"},"ref":{"description":"Element ref from a snapshot, like e12","type":"string"}},"type":"object"},"name":"read"},{"annotations":{"readOnlyHint":true,"title":"Screenshot"},"description":"Image of an element or of the app's focused window. Only for content without text, like images or charts; use `snapshot` to read and act.","inputSchema":{"properties":{"app":{"description":"App name (or pid) from `apps`; the frontmost app when omitted","type":"string"},"ref":{"description":"Element ref from a snapshot, like e12","type":"string"}},"type":"object"},"name":"screenshot"}]})json";

class Mcp : public ::testing::Test {
 protected:
  Ran serve(std::string input, std::vector<std::string> extra = {}) {
    Launch l;
    l.args = {"mcp"};
    l.args.insert(l.args.end(), extra.begin(), extra.end());
    l.env = {{"HOME", temp_.path().string()}, {"YARRO_WELLS_HOME", (temp_.path() / "data").string()}};
    l.input = std::move(input);
    return run(l);
  }
  TempDir temp_;
};

TEST_F(Mcp, AnswersTheProtocolLineByLine) {
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}\n"
      "{\"id\":\"two\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":7}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/list\"}\n"
      "   \n"
      "\n"
      "[{\"id\":4,\"method\":\"ping\"}]\n"
      "{\"id\":7,\"method\":\"ping\"}\r\n"
      "{\"id\":null,\"method\":\"ping\"}\n"
      "{\"id\":5,\"method\":\"resources/list\"}\n"
      "{\"id\":6,\"method\":42}\n"
      "{\"id\":8,\n"
      "{\"id\":9,\"method\":\"ping\"}";  // the last line has no line feed
  Ran ran = serve(input);
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::vector<std::string> lines = lines_of(ran.out);
  ASSERT_EQ(lines.size(), 10u) << ran.out;
  EXPECT_EQ(lines[0], kInitialize);
  EXPECT_THAT(lines[1], HasSubstr("{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},"));
  EXPECT_THAT(lines[1], HasSubstr(",\"protocolVersion\":\"2024-11-05\","));
  EXPECT_THAT(lines[2], HasSubstr(",\"protocolVersion\":\"2025-06-18\","));
  EXPECT_EQ(lines[3], "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":" + std::string(kToolList) + "}");
  EXPECT_EQ(lines[4], "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}");
  EXPECT_EQ(lines[5], "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}");
  EXPECT_EQ(lines[6], "{\"error\":{\"code\":-32601,\"message\":\"method not found\"},\"id\":5,\"jsonrpc\":\"2.0\"}");
  EXPECT_EQ(lines[7], "{\"error\":{\"code\":-32601,\"message\":\"method not found\"},\"id\":6,\"jsonrpc\":\"2.0\"}");
  EXPECT_THAT(lines[8], ::testing::StartsWith("{\"error\":{\"code\":-32700,\"message\":\"parse error: "));
  EXPECT_THAT(lines[8], ::testing::EndsWith("},\"id\":null,\"jsonrpc\":\"2.0\"}"));
  EXPECT_EQ(lines[9], "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}");
  EXPECT_FALSE(fs::exists(temp_.path() / "data" / "config.toml"));
}

std::vector<std::string> tool_names(const std::string& line) {
  std::vector<std::string> names;
  auto v = json::parse(line);
  if (!v) return names;
  for (const json::Value& t : *v->find("result")->find("tools")->if_array()) names.push_back(*t.find_string("name"));
  return names;
}

TEST_F(Mcp, ReadOnlyOffersTheToolsThatLookAndRefusesTheRest) {
  Ran ran = serve(
      "{\"id\":1,\"method\":\"tools/list\"}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"click\",\"arguments\":{\"ref\":\"e1\"}}}\n"
      "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"no such tool\"}}\n",
      {"--read-only"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::vector<std::string> lines = lines_of(ran.out);
  ASSERT_EQ(lines.size(), 3u) << ran.out;
  EXPECT_THAT(tool_names(lines[0]), ElementsAre("apps", "snapshot", "find", "read", "screenshot"));
  const std::string refused =
      "{\"content\":[{\"text\":\"This chat is read-only: the computer tools can look but not act. Ask the person to "
      "switch the chat to a mode that allows changes.\",\"type\":\"text\"}],\"isError\":true}}";
  EXPECT_EQ(lines[1], "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":" + refused);
  EXPECT_EQ(lines[2], "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":" + refused);
}

// No display, no session bus and an accessibility bus that does not answer: every call is an
// error result, each one tries the start again, and the server goes on to the end of its input.
TEST_F(Mcp, ToolFailuresAreResultsNotProtocolErrors) {
  Launch l;
  l.args = {"mcp"};
  l.env = {{"HOME", temp_.path().string()},
           {"YARRO_WELLS_HOME", (temp_.path() / "data").string()},
           {"AT_SPI_BUS_ADDRESS", "unix:path=" + (temp_.path() / "no-bus").string()}};
  l.input =
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"apps\"}}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"snapshot\"}}\n"
      "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"apps\"}}\n"
      "{\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"find\",\"arguments\":{\"text\":\"x\"}}}\n"
      "{\"id\":5,\"method\":\"ping\"}\n";
  Ran ran = run(l);
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::vector<std::string> lines = lines_of(ran.out);
  ASSERT_EQ(lines.size(), 5u) << ran.out << ran.err;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_THAT(lines[i], HasSubstr("{\"id\":" + std::to_string(i + 1) + ",\"jsonrpc\":\"2.0\",\"result\":")) << i;
    EXPECT_THAT(lines[i], HasSubstr("\"isError\":true")) << i;
    EXPECT_THAT(lines[i], HasSubstr("UI Automation is not available")) << i;
  }
  EXPECT_EQ(lines[4], "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{}}");
}

TEST_F(Mcp, InputThatIsNoUtf8EndsTheServerWithAFailure) {
  Ran ran = serve("{\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_THAT(ran.err, HasSubstr("stream did not contain valid UTF-8"));
}

}  // namespace
}  // namespace yw::e2e

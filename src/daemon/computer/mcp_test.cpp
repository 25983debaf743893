/*
 * Exercises the tool server from its smallest step to its full loop: arguments become typed calls,
 * single requests get JSON-RPC answers, a session is served over a pipe, and the entry that agent
 * programs start is built. The request and loop tests put a fake tree behind `start_uia`, so no
 * real desktop is needed and starts can be counted. The tool state in `session.tools` is what most
 * of them watch: when it appears, how long it is shared and when it goes. Error texts and JSON are
 * compared whole, so a reworded message or a changed key order fails here.
 */
#include "daemon/computer/mcp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "agent/acp/mapping.hpp"
#include "agent/claude/messages.hpp"
#include "agent/codex/mapping.hpp"
#include "daemon/computer/fake_uia.hpp"

namespace yw::daemon::computer {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so `text` has to be well-formed JSON, though it need
// not be an object.
json::Value args(std::string_view text) { return *json::parse(text); }

// An optional argument of the wrong type counts as left out; it does not fail the call. Arguments
// that are not an object at all count as empty.
TEST(ToolCalls, ArgumentsAreReadByTheDispatchRules) {
  struct Case {
    std::string_view name, arguments;
    ToolCall expected;
  };
  // Rows worth knowing: `right` wins over `double`; the string "true" is not true; a wait of 120
  // is cut to 30 s, -5 becomes 0 and 1.5 becomes 1500 ms; a fractional or negative `max_lines`
  // reads as none. An empty `ref` is none, but an empty `text` for `type` is kept.
  const Case cases[] = {
      {"click", R"({"ref":"e7","double":true,"right":true})", ClickCall{"e7", ClickKind::kRight}},
      {"click", R"({"ref":"e7","double":"true"})", ClickCall{"e7", ClickKind::kPlain}},
      {"click", R"({"ref":"e7","double":true})", ClickCall{"e7", ClickKind::kDouble}},
      {"type", R"({"text":"","submit":1})", TypeCall{"", std::nullopt, false, false}},
      {"type", R"({"text":"hi","ref":"","clear":true})", TypeCall{"hi", std::nullopt, true, false}},
      {"find", R"({"text":"x","wait_seconds":120})", FindCall{"x", std::nullopt, std::nullopt, 30s}},
      {"find", R"({"text":"x","wait_seconds":-5})", FindCall{"x", std::nullopt, std::nullopt, 0s}},
      {"find", R"({"text":"x","wait_seconds":"10"})", FindCall{"x", std::nullopt, std::nullopt, 0s}},
      {"find", R"({"text":"x","wait_seconds":1.5,"role":"button"})", FindCall{"x", std::nullopt, "button", 1500ms}},
      {"snapshot", R"({"max_lines":5})", SnapshotCall{5, {}, {}, {}}},
      {"snapshot", R"({"max_lines":12.5,"app":"Mail"})", SnapshotCall{std::nullopt, "Mail", {}, {}}},
      {"snapshot", R"({"max_lines":-1})", SnapshotCall{}},
      {"snapshot", R"([1,2])", SnapshotCall{}},
      {"apps", R"(["x"])", AppsCall{}},
      {"read", R"({"ref":""})", ReadCall{}},
      {"screenshot", R"("x")", ScreenshotCall{}},
      {"open", R"({"app":"Firefox","front":true})", OpenCall{"Firefox", std::nullopt, true}},
      {"open", R"({"url":"https://example.org","app":"Firefox"})", OpenCall{"https://example.org", "Firefox", false}},
      {"press_key", R"({"key":"enter"})", PressKeyCall{"enter", {}, {}}},
      {"scroll", R"({"direction":"sideways"})", ScrollCall{{}, "sideways", {}}},
  };
  for (const Case& c : cases) {
    // The comparison below prints neither value when it fails, so the trace is what names the row.
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.arguments));
    Result<ToolCall> got = read_tool_call(c.name, args(c.arguments));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == c.expected);
  }
  // Reading keeps the number as it was asked for, and `line_limit` brings it into range
  // afterwards: 5 becomes 20 and 10000 becomes 3000.
  EXPECT_EQ(line_limit(std::get<SnapshotCall>(*read_tool_call("snapshot", args(R"({"max_lines":5})"))).max_lines), 20u);
  EXPECT_EQ(line_limit(std::get<SnapshotCall>(*read_tool_call("snapshot", args(R"({"max_lines":10000})"))).max_lines),
            3000u);
}

// A required string that is missing, of another type or empty gets the same refusal. Tool names
// are matched with their case, so `Click` is unknown.
TEST(ToolCalls, RefusalsNameTheMissingArgument) {
  struct Case {
    std::string_view name, arguments, message;
  };
  const Case cases[] = {
      {"find", R"([1])", "`text` is required"},
      {"find", R"({"text":""})", "`text` is required"},
      {"type", R"({"text":3})", "`text` is required"},
      {"click", R"({})", "`ref` is required"},
      {"press_key", R"({"keys":""})", "`keys` is required"},
      {"scroll", R"({"direction":""})", "`direction` is required"},
      {"open", R"({"target":""})", "`target` is required: a URL or an app name"},
      {"Click", R"({"ref":"e1"})", "unknown tool Click"},
      {"", R"({})", "unknown tool "},
  };
  for (const Case& c : cases) {
    Result<ToolCall> got = read_tool_call(c.name, args(c.arguments));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Makes sessions on a fake tree and counts the starts over all of them. The starter keeps a
// pointer to this object, so it must outlive its sessions and stay where it is.
struct Started {
  int count = 0;
  McpSession session(bool read_only = false) {
    McpSession s;
    s.read_only = read_only;
    s.start_uia = [this]() -> Result<std::unique_ptr<Uia>> {
      ++count;
      return std::make_unique<testing::FakeUia>();
    };
    return s;
  }
};

// `params` is pasted in as raw JSON. The answer and its `result` are dereferenced unchecked, so
// this suits only requests that are answered with a result.
std::string call_text(McpSession& session, std::string_view params) {
  json::Value request = *json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + std::string(params) + "}");
  return json::to_text(*handle_request(session, request)->find("result"));
}

TEST(McpCalls, ToolErrorsAreResultsAndTheStateStartsOnce) {
  Started started;
  McpSession session = started.session();
  EXPECT_EQ(call_text(session, R"({"name":"Click"})"),
            R"({"content":[{"text":"unknown tool Click","type":"text"}],"isError":true})");
  // A call without params is read as one with an empty tool name, hence the trailing space in the
  // expected text.
  json::Value no_params = *json::parse(R"({"id":2,"method":"tools/call"})");
  EXPECT_EQ(json::to_text(*handle_request(session, no_params)->find("result")),
            R"({"content":[{"text":"unknown tool ","type":"text"}],"isError":true})");
  // Even calls to unknown tools bring the state up, and the second one reuses what the first
  // started.
  EXPECT_EQ(started.count, 1);
  // Numbers begin at 1 and the expiry floor is unsigned, so e0 is at or below it from the start
  // and reads as expired, not as unknown.
  EXPECT_EQ(call_text(session, R"({"name":"click","arguments":{"ref":"e0"}})"),
            R"({"content":[{"text":"e0 is from an earlier look that has expired; take a new snapshot","type":"text"}],"isError":true})");

  // A ref given out stays known until the state is dropped, as after an idle wait.
  testing::FakeUia& uia = static_cast<testing::FakeUia&>(session.tools->uia());
  const std::string ref = "e" + std::to_string(session.tools->index().assign_ref(uia, testing::FakeUia::target(1), testing::node("button")));
  // Only the ref lookup is under test; how the click itself ends on the fake is left open.
  EXPECT_EQ(call_text(session, R"({"name":"click","arguments":{"ref":")" + ref + "\"}}").find("unknown ref"), std::string::npos);
  // Does by hand what the idle wait does. The next call builds a fresh index that has no entry for
  // the old number.
  session.tools.reset();
  EXPECT_EQ(call_text(session, R"({"name":"click","arguments":{"ref":")" + ref + "\"}}"),
            R"({"content":[{"text":"unknown ref )" + ref + R"(; take a new snapshot","type":"text"}],"isError":true})");
  EXPECT_EQ(started.count, 2);
}

// A failed start has to leave `tools` empty, since that is what makes the next call try again.
TEST(McpCalls, AFailedStartIsRetriedByTheNextCall) {
  int attempts = 0;
  McpSession session;
  session.start_uia = [&attempts]() -> Result<std::unique_ptr<Uia>> {
    if (++attempts == 1) return fail("no tree here");
    return std::make_unique<testing::FakeUia>();
  };
  EXPECT_EQ(call_text(session, R"({"name":"apps"})"), R"({"content":[{"text":"no tree here","type":"text"}],"isError":true})");
  EXPECT_FALSE(session.tools);
  call_text(session, R"({"name":"apps"})");
  EXPECT_TRUE(session.tools);
  EXPECT_EQ(attempts, 2);
}

TEST(McpCalls, ReadOnlyListsOnlyTheToolsThatLook) {
  Started started;
  auto listed = [](McpSession& session) {
    json::Value request = *json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    // The loop below reads through what `find` returns, so the answer is held in a named value
    // that lasts as long as the loop.
    const json::Value response = *handle_request(session, request);
    std::vector<std::string> names;
    for (const json::Value& t : *response.find("result")->find("tools")->if_array())
      names.push_back(*t.find_string("name"));
    return names;
  };
  McpSession read_only = started.session(true);
  EXPECT_EQ(listed(read_only), (std::vector<std::string>{"apps", "snapshot", "find", "read", "screenshot"}));
  McpSession full = started.session();
  EXPECT_EQ(listed(full).size(), 10u);

  using json::Array;
  using json::Object;
  // A name that is a number, a bare string, a `title` in place of a name and a name in another
  // case all go. The three that stay keep their order here, not that of kReadOnlyTools.
  Array tools = {Object{{"name", "click"}}, Object{{"name", "snapshot"}}, Object{{"name", 5}}, "apps",
                 Object{{"title", "apps"}}, Object{{"name", "screenshot"}}, Object{{"name", "Apps"}},
                 Object{{"name", "apps"}}};
  keep_read_only_tools(tools);
  EXPECT_EQ(tools, (Array{Object{{"name", "snapshot"}}, Object{{"name", "screenshot"}}, Object{{"name", "apps"}}}));
  Array none = {Object{{"name", "type"}}, Object{{"name", "key"}}};
  keep_read_only_tools(none);
  EXPECT_TRUE(none.empty());
}

// The loop over real pipes, with the idle wait shortened: the state goes after a silence and
// the next call starts the tree again; lines in quick succession share one state.
TEST(McpServe, SilenceDropsTheToolState) {
  Started started;
  McpSession session = started.session();
  int in[2], out_fd;
  ASSERT_EQ(::pipe(in), 0);
  char out_name[] = "/tmp/yw-mcp-out-XXXXXX";
  // Answers go to a file, which takes them without a reader and can be read back once the loop has
  // ended.
  out_fd = ::mkstemp(out_name);
  ASSERT_GE(out_fd, 0);
  const std::string call = R"({"id":1,"method":"tools/call","params":{"name":"apps"}})"
                           "\n";
  // `serve` holds this thread until its input ends, so the lines come from another one, which ends
  // the input by closing the write end.
  std::thread writer([&] {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(::write(in[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
    std::this_thread::sleep_for(800ms);  // several idle waits
    EXPECT_EQ(::write(in[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
    ::close(in[1]);
  });
  Result<void> served = serve(session, in[0], out_fd, {.idle = 100ms});
  writer.join();
  ::close(in[0]);
  EXPECT_TRUE(served);
  // The first two calls share one start; the third comes 800 ms later, well past the 100 ms idle
  // wait, and causes the second.
  EXPECT_EQ(started.count, 2);
  EXPECT_FALSE(session.tools) << "end of input drops the state";
  std::string written(4096, '\0');
  // Reads from offset 0 whatever position the writes left behind.
  written.resize(static_cast<std::size_t>(::pread(out_fd, written.data(), written.size(), 0)));
  ::close(out_fd);
  ::unlink(out_name);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
}

TEST(McpServerEntry, OneEntryWhenTheToolsAreOnWithTheHandleOffEveryCommandLine) {
  EXPECT_TRUE(mcp_server_args(false, protocol::AccessMode::kAsk, "h").empty());
  const std::string handle = "ah-0123456789abcdef";
  std::vector<agent::McpServerSpec> entries = mcp_server_args(true, protocol::AccessMode::kReadOnly, handle);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "computer");
  EXPECT_TRUE(entries[0].command.is_absolute());
  EXPECT_EQ(entries[0].args, (std::vector<std::string>{"mcp", "--read-only"}));
  EXPECT_EQ(entries[0].tools, (std::vector<std::string>{"apps", "snapshot", "find", "read", "screenshot"}));
  EXPECT_EQ(mcp_server_args(true, protocol::AccessMode::kFull, handle)[0].args, std::vector<std::string>{"mcp"});

  // The program's environment carries the handle to the server it starts.
  platform::Environment env{{"PATH", "/usr/bin"}};
  add_approval_handle(env, entries);
  EXPECT_EQ(env.at(kApprovalHandleEnv), handle);
  // No runner writes it on the program's command line, which every local user can read.
  std::vector<std::string> words = agent::claude::mcp_config(entries);
  for (std::string& w : agent::codex::mcp_config_overrides(entries)) words.push_back(std::move(w));
  // Keeps the loop below from passing on an empty list.
  ASSERT_FALSE(words.empty());
  for (const std::string& w : words) EXPECT_EQ(w.find(handle), std::string::npos) << w;
  // The setting names the variable only; its value comes from the environment.
  EXPECT_NE(std::ranges::find(words, "mcp_servers.computer.env_vars=[\"YW_APPROVAL_HANDLE\"]"), words.end());
  // The ACP form sends it on the program's standard input.
  const std::vector<json::Value> servers = agent::acp::mcp_servers_json(entries);
  const std::string acp = json::to_text(json::Value(json::Array(servers.begin(), servers.end())));
  EXPECT_NE(acp.find(R"({"name":"YW_APPROVAL_HANDLE","value":")" + handle + "\"}"), std::string::npos) << acp;
}

}  // namespace
}  // namespace yw::daemon::computer

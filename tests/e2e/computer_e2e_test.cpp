// The computer tools' consent through the running service: the agent program the service
// starts is told how to run `yarro-wells mcp` and given the chat's approval handle in its
// environment; the server started that way asks the service's consent route, the owner
// answers the question in the panel, and the tool acts on a yes only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "ws_session.hpp"
#include "agent/fake_scripts.hpp"

namespace yw::e2e {
namespace {

using ::testing::HasSubstr;

// What the agent program was given for the computer server: command line and handle.
struct ServerStart {
  std::string command;
  std::vector<std::string> args;
  std::string handle;
  std::string argv;  // the agent program's whole command line
};

std::optional<ServerStart> server_start(const fs::path& agent_log) {
  std::ifstream in(agent_log);
  for (std::string line; std::getline(in, line);) {
    auto record = json::parse(line);
    if (!record || !record->find("argv")) continue;
    ServerStart start;
    const json::Array& argv = *record->find("argv")->if_array();
    for (std::size_t i = 0; i < argv.size(); ++i) {
      start.argv += *argv[i].if_string() + " ";
      if (*argv[i].if_string() != "--mcp-config" || i + 1 == argv.size()) continue;
      auto config = json::parse(*argv[i + 1].if_string());
      if (!config) return std::nullopt;
      const json::Value* server = at(*config, {"mcpServers", "computer"});
      if (!server) return std::nullopt;
      start.command = text_at(*server, {"command"});
      for (const json::Value& a : *server->find("args")->if_array()) start.args.push_back(*a.if_string());
    }
    start.handle = text_at(*record, {"env", "YW_APPROVAL_HANDLE"});
    if (!start.command.empty()) return start;
  }
  return std::nullopt;
}

std::string tool_call(int id, std::string_view target) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"open","arguments":{"target":")" + std::string(target) + "\"}}}\n";
}

class ComputerConsent : public AgentService {
 protected:
  Reply post(const std::string& handle, std::string_view name, bool control) {
    const std::string body = R"({"identity":")" + std::string(name) + R"(","name":")" + std::string(name) +
                             R"(","control":)" + (control ? "true" : "false") + "}";
    return http_send(port_, "POST /internal/computer-consent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nAuthorization: Bearer " + handle +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  }
};

TEST_F(ComputerConsent, TheOwnersAnswerIsTheRoutesAnswerToTheServerTheAgentStarts) {
  write_script("claude", fake_scripts::kClaudeBusy);
  // Two "apps" the tools can start by name; each leaves a mark when it runs.
  const fs::path apps = temp_.path() / "apps";
  fs::create_directories(apps);
  for (const char* app : {"yw-notes", "yw-mail"}) {
    std::ofstream(apps / app) << "#!/bin/sh\ntouch '" << (temp_.path() / app).string() << ".ran'\n";
    fs::permissions(apps / app, fs::perms::owner_all);
  }

  auto ws = connect();
  auto made = ws->call("agents.create", create_params("claude", "use my notes", "c1", "ask"));
  const std::string id = text_at(made, {"result", "id"});
  ASSERT_FALSE(id.empty()) << json::to_text(made);
  auto upsert = [&](const std::function<bool(const json::Value&)>& match) -> std::optional<json::Value> {
    auto frame = ws->wait_for([&](const json::Value& f) {
      const json::Value* agent = at(f, {"event", "agent"});
      return is_event(f, "agent_upsert") && agent && text_at(*agent, {"id"}) == id && match(*agent);
    }, 0, 60s);
    if (!frame) return std::nullopt;
    return *at(*frame, {"event", "agent"});
  };
  ASSERT_TRUE(upsert([](const json::Value& a) { return text_at(a, {"status"}) == "running"; })) << ws->dump();

  std::optional<ServerStart> start;
  for (auto until = Clock::now() + 20s; !(start = server_start(agent_log("claude"))) && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(start) << read_file(agent_log("claude"));
  EXPECT_EQ(start->args, std::vector<std::string>{"mcp"});
  ASSERT_EQ(start->handle.size(), 43u);
  EXPECT_EQ(start->argv.find(start->handle), std::string::npos) << "the handle never goes on a command line";

  // The server as the agent program starts it: its command, the handle inherited, and a
  // session bus of its own (it has no display, so no app is open and `open` asks by name).
  Launch server;
  server.program = "/usr/bin/dbus-run-session";
  server.args = {"--", start->command};
  server.args.insert(server.args.end(), start->args.begin(), start->args.end());
  server.env = {{"YW_APPROVAL_HANDLE", start->handle},
                {"YARRO_WELLS_HOME", data().string()},
                {"HOME", (data() / "home").string()},
                {"PATH", apps.string() + ":/usr/bin:/bin"}};
  server.input = tool_call(1, "yw-notes") + tool_call(2, "yw-mail");
  server.limit = std::chrono::seconds(120);
  auto ran = std::async(std::launch::async, [&server] { return run(server); });

  auto respond = [&](const json::Value& asking, std::string_view decision) {
    return ws->call("agents.respond",
                    json::Object{{"agent_id", json::Value(id)},
                                 {"request_id", json::Value(text_at(asking, {"attention", "request_id"}))},
                                 {"digest", json::Value(text_at(asking, {"attention", "digest"}))},
                                 {"decision", json::Value(json::Object{{"decision", json::Value(std::string(decision))}})}});
  };
  auto asked_for = [&](std::string_view app) {
    return upsert([app](const json::Value& a) {
      return text_at(a, {"attention", "title"}) == app && text_at(a, {"attention", "tool_name"}) == "computer_control";
    });
  };
  auto notes = asked_for("yw-notes");
  ASSERT_TRUE(notes) << ws->dump();
  EXPECT_EQ(text_at(*notes, {"status"}), "needs_input");
  EXPECT_TRUE(text_at(*notes, {"attention", "request_id"}).starts_with("desktop-"));
  EXPECT_EQ(text_at(respond(*notes, "allow"), {"kind"}), "response");
  auto mail = asked_for("yw-mail");
  ASSERT_TRUE(mail) << ws->dump();
  EXPECT_EQ(text_at(respond(*mail, "deny"), {"kind"}), "response");

  ASSERT_EQ(ran.wait_for(90s), std::future_status::ready);
  const Ran done = ran.get();
  EXPECT_EQ(done.status, 0) << done.err;
  // The accessibility services that the bus starts share the server's output; ours are the JSON lines.
  std::vector<std::string> lines;
  for (std::string& line : lines_of(done.out))
    if (line.starts_with("{")) lines.push_back(std::move(line));
  ASSERT_EQ(lines.size(), 2u) << done.out << done.err;
  EXPECT_THAT(lines[0], HasSubstr("opened yw-notes behind")) << lines[0];
  EXPECT_THAT(lines[1], HasSubstr(R"("text":"approval to use yw-mail was not granted")")) << lines[1];
  EXPECT_THAT(lines[1], HasSubstr(R"("isError":true)")) << lines[1];
  for (auto until = Clock::now() + 10s; !fs::exists(temp_.path() / "yw-notes.ran") && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(temp_.path() / "yw-notes.ran"));
  EXPECT_FALSE(fs::exists(temp_.path() / "yw-mail.ran"));

  // The route itself, asked with the same handle: the chat's grant stands (204 at once); a
  // new question that the owner refuses is a 403.
  EXPECT_EQ(post(start->handle, "yw-notes", true).status, 204);
  auto refused = std::async(std::launch::async, [&] { return post(start->handle, "yw-calendar", false).status; });
  auto calendar = upsert([](const json::Value& a) {
    return text_at(a, {"attention", "title"}) == "yw-calendar" && text_at(a, {"attention", "tool_name"}) == "computer_view";
  });
  ASSERT_TRUE(calendar) << ws->dump();
  EXPECT_EQ(text_at(respond(*calendar, "deny"), {"kind"}), "response");
  EXPECT_EQ(refused.get(), 403);
  // Another chat's handle, or none the service gave, is not this chat's.
  EXPECT_EQ(post(std::string(43, 'A'), "yw-notes", true).status, 401);
}

}  // namespace
}  // namespace yw::e2e

// Permission requests of an agent whose program numbers its requests from 0 in every process
// (the Codex app server, ACP agents): a request asked after the program started again is an
// item of its own beside the earlier one, with its own answer and place in the timeline. Shown
// with the fake agent as Codex, and with the real Codex and Qwen Code against the scripted
// model server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "model_server.hpp"
#include "offline_programs.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

// One Codex session that asks once: `thread` is how it opens the thread, `command` what it
// asks to run, `decision` the reply it expects.
std::string codex_asking(std::string_view thread, std::string_view turn, std::string_view command,
                         std::string_view decision) {
  std::string script = R"(
expect "method":"initialize"
send {"id":1,"result":{"userAgent":"fake"}}
expect "method":"initialized"
expect "method":"model/list"
send {"id":2,"result":{"data":[]}}
expect "method":"thread/THREAD"
send {"id":3,"result":{"thread":{"id":"th-1"}}}
expect "method":"turn/start"
send {"id":4,"result":{"turn":{"id":"TURN"}}}
send {"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"TURN"}}}
send {"id":0,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-1","turnId":"TURN","itemId":"call-TURN","command":"COMMAND","cwd":"/tmp"}}
expect "id":0,"result":\{"decision":"DECISION"\}
send {"method":"serverRequest/resolved","params":{"threadId":"th-1","requestId":0}}
send {"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"TURN","status":"completed"}}}
expect-eof
)";
  for (auto [name, value] : {std::pair{"THREAD", thread}, {"TURN", turn}, {"COMMAND", command}, {"DECISION", decision}})
    for (std::size_t at; (at = script.find(name)) != std::string::npos;) script.replace(at, std::strlen(name), value);
  return script;
}

// Waits for the agent to ask, answers with `decision` and waits for the turn's end; the request
// id. `log` tells what the program did when something is missing.
std::string answer_the_ask(WsPipe& ws, const std::string& id, std::string_view decision,
                           const std::function<std::string()>& log, std::chrono::milliseconds limit = 30s) {
  auto asking = ws.wait_for(
      [&](const json::Value& f) {
        const json::Value* attention = at(f, {"event", "agent", "attention"});
        return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "id"}) == id && attention &&
               !attention->is_null();
      },
      0, limit);
  if (!asking) {
    ADD_FAILURE() << "no request: " << log() << ws.dump();
    return "";
  }
  const std::string request = text_at(*asking, {"event", "agent", "attention", "request_id"});
  const std::size_t mark = ws.size();
  auto answered = ws.call(
      "agents.respond",
      obj({{"agent_id", json::Value(id)},
           {"request_id", json::Value(request)},
           {"digest", json::Value(text_at(*asking, {"event", "agent", "attention", "digest"}))},
           {"decision", json::Value(obj({{"decision", json::Value(std::string(decision))}}))}}));
  EXPECT_EQ(text_at(answered, {"kind"}), "response") << json::to_text(answered);
  EXPECT_TRUE(ws.wait_for(
      [&](const json::Value& f) {
        return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "id"}) == id &&
               text_at(f, {"event", "agent", "status"}) == "idle";
      },
      mark, limit))
      << log() << ws.dump();
  return request;
}

struct Asked {
  std::string command;  // a part of what the request shows
  std::string decision;
};

// The agent's timeline holds two turns, each with its prompt and its own permission item
// that carries its own answer.
void expect_two_asks(WsPipe& ws, const std::string& id, const Asked (&wants)[2]) {
  auto page = ws.call("timeline.fetch", obj({{"agent_id", json::Value(id)}, {"limit", json::Value(1000)}}));
  const json::Value* items = at(page, {"result", "items"});
  ASSERT_TRUE(items && items->if_array()) << json::to_text(page);
  std::vector<const json::Value*> asks, prompts;
  for (const auto& item : *items->if_array()) {
    const std::string type = text_at(item, {"kind", "type"});
    if (type == "permission") asks.push_back(&item);
    if (type == "user_message") prompts.push_back(&item);
  }
  ASSERT_EQ(prompts.size(), 2u) << json::to_text(page);
  ASSERT_EQ(asks.size(), 2u) << json::to_text(page);
  EXPECT_NE(text_at(*asks[0], {"id"}), text_at(*asks[1], {"id"}));
  for (std::size_t turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    const json::Value& ask = *asks[turn];
    EXPECT_THAT(json::to_text(*at(ask, {"kind", "input"})), ::testing::HasSubstr(wants[turn].command));
    EXPECT_EQ(text_at(ask, {"kind", "resolution", "decision", "decision"}), wants[turn].decision);
    EXPECT_EQ(text_at(ask, {"turn_id"}), text_at(*prompts[turn], {"turn_id"}));
    // Each request stands in its own turn: after its prompt, before the next one.
    EXPECT_GT(*ask.find("pos")->if_u64(), *prompts[turn]->find("pos")->if_u64());
    if (turn == 0) {
      EXPECT_LT(*ask.find("pos")->if_u64(), *prompts[1]->find("pos")->if_u64());
    }
  }
}

class AgentRequests : public AgentService {
 protected:
  std::size_t probes_done() const {
    const std::string log = read_file(data() / "daemon.log");
    std::size_t count = 0;
    for (std::string_view line : {"model probe failed", "model list refreshed"})
      for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++count;
    return count;
  }

  // An orderly stop and a new start on the same folder, the programs probed again with their
  // empty scripts as at the first start.
  void restart() {
    daemon_->signal(SIGINT);
    ASSERT_TRUE(daemon_->wait_exit(kStopLimit));
    write_script("codex", "");
    const std::size_t probed = probes_done();
    daemon_.emplace(data(), bin().string() + ":/usr/bin:/bin");
    ASSERT_EQ(http_get(port_, "/api/health").status, 200);
    token_ = login();
    const auto deadline = Clock::now() + 30s;
    while (probes_done() < probed + 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_GE(probes_done(), probed + 2) << read_file(data() / "daemon.log");
  }
};

TEST_F(AgentRequests, ARequestAfterTheProgramStartedAgainKeepsTheEarlierOne) {
  auto log = [&] { return read_file(agent_log("codex")); };
  write_script("codex", codex_asking("start", "t1", "ls", "accept"));
  std::string id, first_request;
  {
    auto ws = connect();
    auto made = ws->call("agents.create", create_params("codex", "first", "c1"));
    id = text_at(made, {"result", "id"});
    ASSERT_FALSE(id.empty()) << json::to_text(made);
    first_request = answer_the_ask(*ws, id, "allow", log);
  }
  restart();
  write_script("codex", codex_asking("resume", "t2", "rm a.txt", "decline"));
  auto ws = connect();
  auto sent = ws->call("agents.send", obj({{"agent_id", json::Value(id)},
                                           {"text", json::Value("second")},
                                           {"client_message_id", json::Value("m2")}}));
  ASSERT_EQ(text_at(sent, {"kind"}), "response") << json::to_text(sent);
  // The program's own numbering is what the clients answer by.
  EXPECT_EQ(answer_the_ask(*ws, id, "deny", log), first_request);
  expect_two_asks(*ws, id, {{"ls", "allow"}, {"rm a.txt", "deny"}});
}

// The real programs, run by the service against the scripted model server.
struct RealProgram {
  std::string provider;
  std::string file;       // in build/agent-programs
  std::string tool;       // the model's shell tool
  std::string input_key;  // where that tool takes its command
  friend void PrintTo(const RealProgram& real, std::ostream* out) { *out << real.provider; }
};

using fakes::codex_config;
using fakes::kQwenSettings;

class RealAgentRequests : public ::testing::TestWithParam<RealProgram> {};

TEST_P(RealAgentRequests, ARequestAfterTheServiceStartedAgainKeepsTheEarlierOne) {
  const RealProgram& real = GetParam();
  const fs::path program = fs::path(YW_AGENT_PROGRAMS) / real.file;
  if (!fs::exists(program)) FAIL() << real.file << " is not installed: run scripts/setup";
  // Codex makes no helper links under the system's temporary folder: the programs' home and
  // the project are in the build tree.
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } root{fs::path(YW_AGENT_PROGRAMS).parent_path().parent_path().parent_path() / "e2e-agents" /
         (real.provider + "-" + std::to_string(::getpid()))};
  TempDir temp;
  const fs::path data = temp.path() / "data", home = root.path / "home", project = root.path / "project";
  for (const fs::path& folder : {data / "home", home, project}) fs::create_directories(folder);
  auto step = [&](std::string_view when, std::string_view command) {
    return json::Value(obj({{"when", json::Value(std::string(when))},
                            {"tool", json::Value(obj({{"name", json::Value(real.tool)},
                                                      {"input", json::Value(obj({{real.input_key, json::Value(std::string(command))},
                                                                                 {"description", json::Value("Dosyaya yaz")}}))}}))}}));
  };
  const json::Value script = obj({{"steps", json::Value(json::Array{step("birinci", "printf bir > a.txt"),
                                                                    step("ikinci", "printf iki > b.txt")})},
                                  {"default", json::Value(obj({{"text", json::Value("Tamam.")}}))}});
  ModelServer model(temp.path(), json::to_text(script));
  ASSERT_GT(model.port(), 0);
  const std::uint16_t port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(model.port()), dead_proxy = "\"http://127.0.0.1:9\"";
  std::ofstream config(data / "config.toml");
  config << "listen = \"127.0.0.1:" << port << "\"\nshort_names_model = false\ncomputer_tools = false\n"
         << "push_gateway_url = \"\"\nauto_update = false\nupdate_url = \"http://127.0.0.1:9/\"\n";
  if (real.provider == "codex") {
    fs::create_directories(home / ".codex");
    std::ofstream(home / ".codex" / "config.toml") << codex_config(model.port());
    config << "[providers.codex]\nbinary = \"" << fs::canonical(program).string() << "\"\n[providers.codex.env]\n"
           << "CODEX_HOME = \"" << (home / ".codex").string() << "\"\nOPENAI_API_KEY = \"sk-fake\"\n";
  } else {
    fs::create_directories(home / ".qwen");
    std::ofstream(home / ".qwen" / "settings.json") << kQwenSettings;
    config << "[[providers.acp]]\nid = \"qwen\"\nname = \"Qwen Code\"\ncommand = \"" << fs::canonical(program).string()
           << "\"\nargs = [\"--acp\"]\n[providers.acp.env]\nOPENAI_BASE_URL = \"" << base << "/v1\"\n"
           << "OPENAI_API_KEY = \"sk-fake\"\nOPENAI_MODEL = \"gpt-fake\"\n";
  }
  config << "HOME = \"" << home.string() << "\"\nNO_PROXY = \"127.0.0.1,localhost\"\nHTTP_PROXY = " << dead_proxy
         << "\nHTTPS_PROXY = " << dead_proxy << "\nALL_PROXY = " << dead_proxy << "\n";
  config.close();
  ASSERT_EQ(set_password(data, "a long password\n").status, 0);
  const std::string relay = "YW_RELAY_URL=http://127.0.0.1:1/";
  auto log = [&] { return read_file(data / "daemon.log"); };

  std::string id, first_request;
  {
    Daemon first(data, "/usr/bin:/bin", {relay});
    ASSERT_EQ(http_get(port, "/api/health").status, 200);
    auto ws = connect_ws(port, log_in(port, "a long password"));
    auto made = ws->call("agents.create", create_params(project, real.provider, "birinci dosyayı yaz", "c1"));
    id = text_at(made, {"result", "id"});
    ASSERT_FALSE(id.empty()) << json::to_text(made);
    first_request = answer_the_ask(*ws, id, "allow", log, 120s);
    first.signal(SIGINT);
    ASSERT_EQ(first.wait_exit(kStopLimit), 0) << first.error_output();
  }
  Daemon second(data, "/usr/bin:/bin", {relay});
  ASSERT_EQ(http_get(port, "/api/health").status, 200);
  auto ws = connect_ws(port, log_in(port, "a long password"));
  auto sent = ws->call("agents.send", obj({{"agent_id", json::Value(id)},
                                           {"text", json::Value("ikinci dosyayı yaz")},
                                           {"client_message_id", json::Value("m2")}}));
  ASSERT_EQ(text_at(sent, {"kind"}), "response") << json::to_text(sent);
  EXPECT_EQ(answer_the_ask(*ws, id, "deny", log, 120s), first_request);
  expect_two_asks(*ws, id, {{"a.txt", "allow"}, {"b.txt", "deny"}});
  EXPECT_EQ(read_file(project / "a.txt"), "bir");
  EXPECT_FALSE(fs::exists(project / "b.txt"));
  second.signal(SIGINT);
  EXPECT_EQ(second.wait_exit(kStopLimit), 0) << second.error_output();
}

INSTANTIATE_TEST_SUITE_P(Programs, RealAgentRequests,
                         ::testing::Values(RealProgram{"codex", "codex", "exec_command", "cmd"},
                                           RealProgram{"qwen", "qwen", "run_shell_command", "command"}),
                         [](const auto& info) { return info.param.provider; });

}  // namespace
}  // namespace yw::e2e

// One service per data folder: a second `yarro-wells serve` on the folder of a running one, whose
// real Claude Code agent (run against the scripted model server on loopback) waits on a
// permission request and to which a phone waits to be paired, ends at once and leaves
// everything of the running service as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model_server.hpp"
#include "phone_support.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

using ::testing::HasSubstr;

const json::Value& reply_result(const json::Value& frame) {
  static const json::Value none;
  const json::Value* result = frame.find("result");
  return result ? *result : none;
}

// What a client sees of the service: its agents, the agent's timeline, the phones and the
// pairing that waits for the owner.
std::string observed(WsPipe& ws, const std::string& agent) {
  std::string seen;
  const std::pair<std::string, json::Value> calls[] = {
      {"agents.list", obj({{"include_archived", json::Value(true)}})},
      {"timeline.fetch", obj({{"agent_id", json::Value(agent)}, {"after_seq", json::Value(0)}})},
      {"devices.list", obj({})},
      {"pairing.pending", obj({})},
  };
  for (const auto& [method, params] : calls) {
    const json::Value answer = ws.call(method, params);
    EXPECT_EQ(text_at(answer, {"kind"}), "response") << json::to_text(answer);
    seen += method + ": " + json::to_text(reply_result(answer)) + "\n";
  }
  return seen;
}

std::size_t turn_ends(const json::Value& page) {
  std::size_t ends = 0;
  if (const auto* items = at(page, {"result", "items"}) ? at(page, {"result", "items"})->if_array() : nullptr)
    for (const auto& item : *items) ends += text_at(item, {"kind", "type"}) == "turn_ended";
  return ends;
}

TEST(OneServicePerFolder, ASecondServeEndsAtOnceAndLeavesTheRunningServiceAsItWas) {
  YW_PHONES_NEED_ROOT();
  PhoneNamespace ns;
  ASSERT_TRUE(ns.ok()) << "cannot set up the phone's network namespace";
  const fs::path claude = fs::path(YW_AGENT_PROGRAMS) / "claude";
  if (!fs::exists(claude)) FAIL() << "Claude Code is not installed: run scripts/setup";
  TempDir temp;
  const fs::path data = temp.path() / "data", project = temp.path() / "project";
  fs::create_directories(data / "home");
  fs::create_directories(project);
  ModelServer model(temp.path(), R"({"steps": [{"when": "clean the build", "tool": {"name": "Bash",
      "input": {"command": "rm -rf build", "description": "Delete the build folder"}}}],
      "default": {"text": "Done."}})");
  ASSERT_GT(model.port(), 0);
  const std::uint16_t port = free_port();
  const std::string dead_proxy = "\"http://127.0.0.1:9\"";
  std::ofstream(data / "config.toml")
      << "listen = \"127.0.0.1:" << port << "\"\nshort_names_model = false\ncomputer_tools = false\n"
      << "push_gateway_url = \"\"\nauto_update = false\nupdate_url = \"http://127.0.0.1:9/\"\n"
      << "[providers.claude]\nbinary = \"" << fs::canonical(claude).string() << "\"\n[providers.claude.env]\n"
      << "ANTHROPIC_BASE_URL = \"http://127.0.0.1:" << model.port() << "\"\nANTHROPIC_API_KEY = \"sk-ant-fake\"\n"
      << "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC = \"1\"\nDISABLE_TELEMETRY = \"1\"\nDISABLE_ERROR_REPORTING = \"1\"\n"
      << "DISABLE_AUTOUPDATER = \"1\"\nIS_SANDBOX = \"1\"\nNO_PROXY = \"127.0.0.1,localhost\"\n"
      << "HTTP_PROXY = " << dead_proxy << "\nHTTPS_PROXY = " << dead_proxy << "\nALL_PROXY = " << dead_proxy << "\n";
  ASSERT_EQ(set_password(data, "a long password\n").status, 0);
  const std::string relay = "YW_RELAY_URL=http://127.0.0.1:1/";
  Daemon first(data, "/usr/bin:/bin", {relay});
  ASSERT_EQ(http_get(port, "/api/health").status, 200);
  const std::string token = log_in(port, "a long password");
  ASSERT_EQ(token.size(), 43u);
  auto ws = connect_ws(port, token);

  auto made = ws->call("agents.create", create_params(project, "claude", "clean the build folder", "c1", "ask"));
  const std::string id = text_at(made, {"result", "id"});
  ASSERT_FALSE(id.empty()) << json::to_text(made);
  auto asking = ws->wait_for(
      [&](const json::Value& f) {
        const json::Value* agent = at(f, {"event", "agent"});
        return is_event(f, "agent_upsert") && agent && text_at(*agent, {"id"}) == id &&
               at(*agent, {"attention"}) && !at(*agent, {"attention"})->is_null();
      },
      0, 120s);
  ASSERT_TRUE(asking) << ws->dump() << read_file(data / "daemon.log");
  EXPECT_EQ(text_at(*asking, {"event", "agent", "status"}), "needs_input");
  // A phone mid-pairing: it waits for the owner, who does not confirm it here.
  auto link = reachable_link(ns, port, token);
  ASSERT_TRUE(link);
  auto phone = ns.run(fakes::TestPhone::bind(netmon::IpAddr::v4(0, 0, 0, 0)));
  auto pending = ns.run(phone->pair(link->computer, {.code = link->code}));
  ASSERT_TRUE(pending && std::holds_alternative<protocol::hello::Pending>(*pending))
      << (pending ? json::to_text(*pending) : pending.error().full());
  const std::string before = observed(*ws, id);
  EXPECT_THAT(before, HasSubstr(phone->device_id())) << before;

  Launch second;
  second.args = {"serve"};
  second.env = {{"YARRO_WELLS_HOME", data.string()}, {"HOME", (data / "home").string()},
                {"YW_PORT_MAPPING", "off"},
                {"YW_RELAY_URL", "http://127.0.0.1:1/"}};
  const Ran refused = run(second);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("another Yarro Wells is running on the data folder " + data.string()));

  EXPECT_EQ(observed(*ws, id), before);
  ns.run(phone->close());
  // The request is answered once, and its turn ends once.
  const std::size_t from = ws->size();
  auto answered = ws->call("agents.respond",
                           obj({{"agent_id", json::Value(id)},
                                {"request_id", json::Value(text_at(*asking, {"event", "agent", "attention", "request_id"}))},
                                {"digest", json::Value(text_at(*asking, {"event", "agent", "attention", "digest"}))},
                                {"decision", json::Value(obj({{"decision", json::Value("allow")}}))}}));
  ASSERT_EQ(text_at(answered, {"kind"}), "response") << json::to_text(answered);
  auto idle = ws->wait_for(
      [&](const json::Value& f) {
        const json::Value* agent = at(f, {"event", "agent"});
        return is_event(f, "agent_upsert") && agent && text_at(*agent, {"id"}) == id &&
               text_at(*agent, {"status"}) == "idle";
      },
      from, 120s);
  ASSERT_TRUE(idle) << ws->dump();
  EXPECT_EQ(turn_ends(ws->call("timeline.fetch", obj({{"agent_id", json::Value(id)}, {"after_seq", json::Value(0)}}))),
            1u);

  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(kStopLimit), 0) << first.error_output();
}

}  // namespace
}  // namespace yw::e2e

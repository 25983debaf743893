// Claude Code given the computer tools the way the service starts an agent: it starts our
// `mcp` server, lists its tools to the model, and the server reaches the consent route with
// the agent's handle, which travelled in the environment and never on a command line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/test_child.hpp"
#include "daemon/computer/mcp.hpp"
#include "daemon/host/test_support.hpp"
#include "harness.hpp"

namespace yw::real {
namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ComputerToolsReal, ClaudeListsTheToolsAndItsServerAsksConsentWithTheHandle) {
  YW_REQUIRE_PROGRAM(Program::kClaude);
  // The tools reach the accessibility bus through a session bus; a private one, empty of apps.
  daemon::host::testing::PrivateBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start (scripts/setup installs dbus-daemon)";
  ::unsetenv("NO_AT_BRIDGE");
  Folder folder;
  const fs::path consent_log = folder.path() / "consent.log";
  yw::testing::Child consent({"/usr/bin/python3", YW_COMPUTER_TESTDATA "/consent_server.py", consent_log.string(),
                              "nonexistent-app-xyz"});
  const std::string consent_port = consent.read_line();
  ASSERT_FALSE(consent_port.empty());
  const fs::path data = folder.path() / "data";
  fs::create_directories(data);
  std::ofstream(data / "config.toml") << "listen = \"127.0.0.1:" << consent_port << "\"\n";

  const json::Value steps = parse(R"({"steps":[
      {"when":"mcp__computer__snapshot","tool":{"name":"mcp__computer__open","input":{"target":"nonexistent-app-xyz"}}},
      {"when":"was not granted","text":"Izin verilmedi."}]})");
  ModelServer server(folder.path(), steps);
  agent::StartOptions options = options_for(Program::kClaude, folder.path(), server.port());
  const std::string handle = "ah-real-agent-handle-0001";
  options.mcp_servers = daemon::computer::mcp_server_args(true, protocol::AccessMode::kAsk, handle, fs::path(YW_DAEMON_BIN));
  daemon::computer::add_approval_handle(options.env, options.mcp_servers);
  options.env.insert_or_assign("YARRO_WELLS_HOME", data.string());
  options.env.insert_or_assign("DBUS_SESSION_BUS_ADDRESS", bus.address());
  Driver driver(options);
  ASSERT_EQ(driver.start(), std::nullopt);
  // Nothing that a local user can read names the handle: the program's command line.
  const std::string cmdline = read_file("/proc/" + std::to_string(driver.pid()) + "/cmdline");
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(handle), std::string::npos);

  ASSERT_TRUE(driver.send("bilgisayarda bir uygulama aç").has_value());
  ASSERT_TRUE(driver.allow_until_turn_end()) << driver.transcript();
  // The tool list reached the model (the first step matched on it), and the tool's answer came back.
  EXPECT_GE(server.requests_for_step(0), 1u) << driver.transcript();
  EXPECT_GE(server.requests_for_step(1), 1u) << driver.transcript();
  const std::string asked = read_file(consent_log);
  EXPECT_NE(asked.find("\"authorization\": \"Bearer " + handle + "\""), std::string::npos) << asked;
  EXPECT_NE(asked.find(R"(\"name\":\"nonexistent-app-xyz\",\"control\":true)"), std::string::npos) << asked;
}

}  // namespace
}  // namespace yw::real

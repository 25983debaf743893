// Self-update against the fake update server over HTTPS: a look, an install that starts the installer
// (a script) outside the service, agents answered while it installs, the installer outliving
// the service's stop, and the next start settling the attempt.
#include <gtest/gtest.h>

#include <signal.h>

#include "core/test_child.hpp"
#include "program.hpp"
#include "service.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

const std::string kFakes = YW_FAKES;
const std::string kSeed(64, '5');

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    fs::create_directories(site());
    fs::create_directories(data() / "home");
    // Production's TLS: the server's certificate comes from a test authority that the service
    // is given only through SSL_CERT_FILE.
    ASSERT_EQ(std::system(("python3 " + kFakes + "/tls_ca.py " + tls().string()).c_str()), 0);
    server_ = std::make_unique<testing::Child>(std::vector<std::string>{
        "python3", kFakes + "/update_server.py", "serve", site().string(), tls().string()});
    const std::string base = "https://127.0.0.1:" + server_->read_line();
    // The installer records its arguments at once and its end once the test lets it go. It
    // writes the record beside and renames it, so the test never reads a file the shell has only
    // created.
    const std::string args = (temp_.path() / "installer.args").string();
    std::ofstream(installer_hold()) << "";
    std::ofstream(site() / "setup.run") << "#!/bin/sh\necho \"$*\" > " << args << ".new && mv " << args << ".new " << args
                                        << "\nwhile [ -e " << installer_hold().string() << " ]; do sleep 0.1; done\n"
                                        << "echo done > " << (temp_.path() / "installer.done").string() << "\n";
    ASSERT_EQ(std::system(("python3 " + kFakes + "/update_server.py publish " + site().string() + " " + kSeed +
                           " 1.0.1 --embedded --notes 'Yeni' --base " + base + "/ --installer " +
                           (site() / "setup.run").string())
                              .c_str()),
              0);
    std::ofstream(data() / "config.toml") << "listen = \"127.0.0.1:" << port_ << "\"\nauto_update = false\nupdate_url = \""
                                          << base << "/latest.json\"\nupdate_key = \""
                                          << output_of("python3 " + kFakes + "/update_server.py key " + kSeed) << "\"\n";
    ASSERT_EQ(set_password(data(), "a long password\n").status, 0);
    start();
  }
  void start() {
    daemon_.emplace(data(), "/usr/bin:/bin", std::vector<std::string>{"SSL_CERT_FILE=" + (tls() / "ca.pem").string()});
    ASSERT_EQ(http_get(port_, "/api/health").status, 200);
    token_ = log_in(port_, "a long password");
  }
  std::unique_ptr<WsPipe> connect() {
    auto ws = std::make_unique<WsPipe>(port_, token_);
    if (!ws->wait_for([](const json::Value& f) { return is_event(f, "hello"); })) throw std::runtime_error("no hello");
    return ws;
  }
  fs::path data() const { return temp_.path() / "data"; }
  fs::path site() const { return temp_.path() / "site"; }
  fs::path tls() const { return temp_.path() / "tls"; }
  // The installer runs while this file exists.
  fs::path installer_hold() const { return temp_.path() / "installer.hold"; }

  TempDir temp_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::Child> server_;
  std::optional<Daemon> daemon_;
  std::string token_;
};

TEST_F(SelfUpdate, InstallHandsOverToTheInstallerAndTheNextStartSettlesIt) {
  auto ws = connect();
  auto looked = ws->call("update.check", json::Value(json::Object{}));
  EXPECT_EQ(text_at(looked, {"result", "status"}), "available") << ws->dump();
  EXPECT_EQ(text_at(looked, {"result", "latest"}), "1.0.1");
  EXPECT_FALSE(fs::exists(data() / "updates"));

  const std::size_t mark = ws->size();
  auto asked = ws->call("update.install", json::Value(json::Object{}));
  EXPECT_EQ(at(asked, {"result", "requested"})->if_bool() != nullptr, true);
  auto restarting = ws->wait_for(
      [](const json::Value& f) { return is_event(f, "update_changed") && text_at(f, {"event", "update", "stage"}) == "restarting"; },
      mark, 30s);
  ASSERT_TRUE(restarting) << ws->dump();
  EXPECT_EQ(text_at(*restarting, {"event", "update", "status"}), "installing");
  std::vector<std::string> stages;
  for (const auto& event : ws->events(mark))
    if (text_at(event, {"type"}) == "update_changed") {
      auto stage = text_at(event, {"update", "stage"});
      if (!stage.empty() && (stages.empty() || stages.back() != stage)) stages.push_back(stage);
    }
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "installing", "restarting"}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(temp_.path() / "installer.args"); }, 10s));
  EXPECT_EQ(read_file(temp_.path() / "installer.args"), "/S /autostart\n");

  // Agents are not held while the installer runs: the request is answered at once.
  auto sent = ws->call("agents.send", json::Object{{"agent_id", "no-such-agent"}, {"text", "hi"}, {"client_message_id", "m1"}},
                       10s);
  EXPECT_EQ(text_at(sent, {"kind"}), "error");
  EXPECT_EQ(text_at(sent, {"error", "message"}), "no agent no-such-agent") << json::to_text(sent);

  // The installer outlives the service's stop, and holds none of its sockets: the service
  // starts again while it still runs.
  ws.reset();
  daemon_->signal(SIGTERM);
  ASSERT_EQ(daemon_->wait_exit(kStopLimit), 0);
  start();
  EXPECT_FALSE(fs::exists(temp_.path() / "installer.done"));
  fs::remove(installer_hold());
  EXPECT_TRUE(wait_until([&] { return fs::exists(temp_.path() / "installer.done"); }, 15s));

  // It replaced nothing: the same version starts again and says so.
  ws = connect();
  auto got = ws->call("update.get", json::Value(json::Object{}));
  EXPECT_EQ(text_at(got, {"result", "status"}), "error") << json::to_text(got);
  EXPECT_EQ(text_at(got, {"result", "message"}), "1.0.1 did not start; 1.0.0 is running again");
  EXPECT_EQ(text_at(got, {"result", "last", "result"}), "rolled_back");
}

TEST_F(SelfUpdate, TheCheckRoutesAnswerOnlyThisComputer) {
  auto post = [&](const std::string& path, const std::string& extra) {
    return http_send(port_, "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                                "\r\nOrigin: http://localhost:" + std::to_string(port_) + "\r\nCookie: yw_session=" + token_ +
                                "\r\nContent-Length: 0\r\n" + extra +
                                "Connection: close\r\n\r\n");
  };
  auto looked = post("/api/update/look", "");
  EXPECT_EQ(looked.status, 200) << looked.head;
  EXPECT_NE(looked.body.find("\"status\":\"available\""), std::string::npos) << looked.body;
  auto forwarded = post("/api/update/look", "X-Real-IP: 203.0.113.9\r\n");
  EXPECT_EQ(forwarded.status, 403);
  EXPECT_EQ(forwarded.body, "updates are checked from this computer");
  EXPECT_EQ(read_file(site() / "_requests.log"), "GET /latest.json\nGET /latest.json.sig\n");
}


// A check that fails answers its failure; the status keeps it too.
TEST_F(SelfUpdate, AFailedCheckIsTheRequestsError) {
  std::ofstream(site() / "_behaviour.json") << R"({"/latest.json.sig": {"status": 404}})";
  auto ws = connect();
  auto checked = ws->call("update.check", json::Value(json::Object{}));
  ASSERT_EQ(text_at(checked, {"kind"}), "error") << json::to_text(checked);
  const std::string message = text_at(checked, {"error", "message"});
  EXPECT_NE(message.find("404"), std::string::npos) << message;
  auto got = ws->call("update.get", json::Value(json::Object{}));
  EXPECT_EQ(text_at(got, {"result", "status"}), "error");
  EXPECT_EQ(text_at(got, {"result", "message"}), message);
}

}  // namespace
}  // namespace yw::e2e

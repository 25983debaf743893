// push_gateway.hpp: the fake push gateway of the end-to-end tests, started in a site folder
// with a test authority of its own, its requests read back from its log, a phone stored as
// registered with it, and the service with the fake agent programs beside it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/test_child.hpp"
#include "json/value.hpp"
#include "program.hpp"
#include "service.hpp"

namespace yw::e2e {

// 32 bytes of 'K': the content key the tests' phones register with.
inline const std::string kContentKey = "S0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0s=";

class FakePushGateway {
 public:
  explicit FakePushGateway(fs::path site) : site_(std::move(site)) {
    const std::string fakes = YW_FAKES;
    if (std::system(("python3 " + fakes + "/tls_ca.py " + site_.string()).c_str()) != 0)
      throw std::runtime_error("cannot make the test authority");
    child_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"python3", fakes + "/push_gateway.py", "serve", site_.string()});
    port_ = child_->read_line();
    if (port_.empty()) throw std::runtime_error("the fake push gateway did not start");
  }

  std::string url() const { return "https://127.0.0.1:" + port_; }
  // What the service's environment needs to trust the gateway.
  std::string trust() const { return "SSL_CERT_FILE=" + (site_ / "ca.pem").string(); }

  // The content keys the gateway opens seals with, by handle.
  void open_with(const std::vector<std::pair<std::string, std::string>>& keys) const {
    json::Object by_handle;
    for (const auto& [handle, key] : keys) by_handle.insert_or_assign(handle, json::Value(key));
    std::ofstream(site_ / "_keys.json") << json::to_text(json::Value(std::move(by_handle)));
  }

  // The requests so far, only those on `path` unless it is empty.
  std::vector<json::Value> requests(std::string_view path = {}) const {
    std::vector<json::Value> out;
    std::ifstream in(site_ / "_requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto r = json::parse(line);
      if (!r) continue;
      const std::string* at = r->find_string("path");
      if (path.empty() || (at && *at == path)) out.push_back(std::move(*r));
    }
    return out;
  }
  std::string log() const { return read_file(site_ / "_requests.jsonl"); }

 private:
  fs::path site_;
  std::unique_ptr<testing::Child> child_;
  std::string port_;
};

// Stores `device` as registered for push in English under `handle`, with the tests' content key.
inline void register_for_push(Database& db, const std::string& device, const std::string& handle) {
  db.exec("INSERT INTO device_push(device_id, apns_token, env, topic, phone_key, content_key, handle, updated_at, "
          "language) VALUES('" + device + "', '" + std::string(64, 'a') + "', 'sandbox', 'app', 'pk', '" + kContentKey +
          "', '" + handle + "', 1, 'en')");
}

// Stores `device` as a paired phone of role full, registered for push under `handle`.
inline void store_push_phone(Database& db, const std::string& device, const std::string& handle) {
  db.exec("INSERT INTO devices(id, name, platform, paired_at, role) VALUES('" + device + "', 'phone', 'ios', 1, 'full')");
  register_for_push(db, device, handle);
}

// The service configured for the fake push gateway, with the fake agent as both programs. A
// test stores its phones first (the service reads them once a second at most), then starts it.
class GatewayService : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_.emplace(site());
    fs::create_directories(data() / "home");
    fs::create_directories(project());
    const std::string providers = install_fake_agents(temp_.path());
    port_ = free_port();
    std::ofstream config(data() / "config.toml");
    config << "listen = \"127.0.0.1:" << port_ << "\"\nshort_names_model = false\npush_gateway_url = \""
           << gateway_->url() << "\"\n";
    config << providers;
    config.close();
    ASSERT_EQ(set_password(data(), "a long password\n").status, 0);
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(kStopLimit), 0) << daemon_->error_output();
  }

  // Starts the service trusting the gateway, `env` holding more NAME=VALUE entries.
  void start_service(std::vector<std::string> env = {}) {
    env.push_back(gateway_->trust());
    daemon_.emplace(data(), bin().string() + ":/usr/bin:/bin", std::move(env));
    ASSERT_EQ(http_get(port_, "/api/health", 30s).status, 200);
  }

  fs::path data() const { return temp_.path() / "data"; }
  fs::path site() const { return temp_.path() / "site"; }
  fs::path bin() const { return temp_.path() / "bin"; }
  fs::path project() const { return temp_.path() / "api"; }
  fs::path script(std::string_view program) const { return temp_.path() / (std::string(program) + ".script"); }

  testing::TempDir temp_;
  std::optional<FakePushGateway> gateway_;
  std::uint16_t port_ = 0;
  std::optional<Daemon> daemon_;
};

}  // namespace yw::e2e

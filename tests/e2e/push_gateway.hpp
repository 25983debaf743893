// push_gateway.hpp: the fake push gateway of the end-to-end tests, started in a site folder
// with a test authority of its own, its requests read back from its log; paired test phones
// (phone_support.hpp) registered for push as the app does it; and the service with the fake
// agent programs beside it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/test_child.hpp"
#include "json/value.hpp"
#include "phone.hpp"
#include "phone_support.hpp"
#include "program.hpp"
#include "service.hpp"
#include "ws_pipe.hpp"

namespace yw::e2e {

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

  // The gateway opens what is sealed for `handle` with `key` (a phone's content key), as
  // the phone would.
  void open_with(const std::string& handle, const std::string& key) {
    keys_.insert_or_assign(handle, json::Value(key));
    std::ofstream(site_ / "_keys.json") << json::to_text(json::Value(keys_));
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
  // The push requests whose opened content has `kind`.
  std::vector<json::Value> pushes_of(std::string_view kind) const { return of_kind(requests("/v1/push"), kind); }
  static std::vector<json::Value> of_kind(const std::vector<json::Value>& pushes, std::string_view kind) {
    std::vector<json::Value> out;
    for (const auto& p : pushes)
      if (text_at(opened(p), {"kind"}) == kind) out.push_back(p);
    return out;
  }
  // Waits until `done` holds for the push requests; those seen last.
  std::vector<json::Value> pushes_until(const std::function<bool(const std::vector<json::Value>&)>& done,
                                        std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto deadline = Clock::now() + limit;
    std::vector<json::Value> out;
    do {
      out = requests("/v1/push");
      if (done(out)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < deadline);
    return out;
  }
  // The one content the gateway opened of a push request; null when it opened none or more.
  static const json::Value& opened(const json::Value& push) {
    static const json::Value none;
    const json::Value* list = push.find("opened");
    return list && list->if_array() && list->if_array()->size() == 1 ? (*list->if_array())[0] : none;
  }

 private:
  fs::path site_;
  std::unique_ptr<testing::Child> child_;
  std::string port_;
  json::Object keys_;
};

// Registers for push as the app does: a fresh phone key signs the registration over the
// computer's push key from the hello, with `apns` as the token; the gateway is then told
// the content key the phone chose, to open its seals. The handle the gateway gave ("h-"
// and the token's first 12 digits), empty when the service refused (the test fails then).
inline std::string LinkedPhone::register_push(FakePushGateway& gateway, const std::string& apns, const std::string& env) {
  const std::string sender = text_at(hello_, {"event", "info", "push_sender_key"});
  const std::string ts = std::to_string(std::time(nullptr));
  Launch sign;
  sign.program = "/usr/bin/python3";
  sign.args = {std::string(YW_FAKES) + "/push_gateway.py", "sign-register", sender, apns, env, "app.topic", ts};
  Ran signed_by_phone = e2e::run(sign);
  auto phone_side = json::parse(signed_by_phone.out);
  if (!phone_side || !phone_side->find_string("sig")) {
    ADD_FAILURE() << signed_by_phone.out << signed_by_phone.err;
    return "";
  }
  content_key_ = *phone_side->find_string("content_key");
  auto registered = call("push.register", R"({"language":"en","apns_token":")" + apns + R"(","env":")" + env +
                                              R"(","topic":"app.topic","phone_key":")" +
                                              *phone_side->find_string("phone_key") + R"(","content_key_b64":")" +
                                              content_key_ + R"(","ts":)" + ts + R"(,"sig":")" +
                                              *phone_side->find_string("sig") + R"("})");
  const json::Value* result = registered.find("result");
  if (!result || json::to_text(*result) != R"({"active":true,"error":null})") {
    ADD_FAILURE() << json::to_text(registered);
    return "";
  }
  const std::string handle = "h-" + apns.substr(0, 12);
  gateway.open_with(handle, content_key_);
  return handle;
}

// The service configured for the fake push gateway, with the fake agent as both programs,
// and the phones a test pairs with it in a namespace of their own.
class GatewayService : public ::testing::Test {
 protected:
  void SetUp() override {
    YW_PHONES_NEED_ROOT();
    ns_.emplace();
    ASSERT_TRUE(ns_->ok()) << "cannot set up the phones' network namespace";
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
  void TearDown() override { stop_service(); }

  // Starts the service trusting the gateway, `env` holding more NAME=VALUE entries, and logs
  // the owner in.
  void start_service(std::vector<std::string> env = {}) {
    env.push_back(gateway_->trust());
    daemon_.emplace(data(), bin().string() + ":/usr/bin:/bin", std::move(env));
    ASSERT_EQ(http_get(port_, "/api/health", 30s).status, 200);
    owner_ = log_in(port_, "a long password");
  }
  // The phones hang up first.
  void stop_service() {
    phones_.clear();
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(kStopLimit), 0) << daemon_->error_output();
    daemon_.reset();
  }

  // A phone paired with the running service; the test fails when it could not be.
  LinkedPhone& pair_phone() {
    auto phone = pair_with_service(*ns_, port_, owner_);
    if (!phone) throw std::runtime_error("no phone: " + read_file(data() / "daemon.log"));
    return *phones_.emplace_back(std::move(phone));
  }

  fs::path data() const { return temp_.path() / "data"; }
  fs::path site() const { return temp_.path() / "site"; }
  fs::path bin() const { return temp_.path() / "bin"; }
  fs::path project() const { return temp_.path() / "api"; }
  fs::path script(std::string_view program) const { return temp_.path() / (std::string(program) + ".script"); }

  testing::TempDir temp_;
  std::optional<PhoneNamespace> ns_;  // before the phones: their endpoints run on its context
  std::optional<FakePushGateway> gateway_;
  std::uint16_t port_ = 0;
  std::optional<Daemon> daemon_;
  std::string owner_;  // the owner's session
  std::vector<std::unique_ptr<LinkedPhone>> phones_;
};

}  // namespace yw::e2e

// test_support.hpp: for the push tests: the fake push gateway (HTTPS on loopback with a
// throwaway CA) and what it recorded of each request; a paired phone registered for pushes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "core/test_child.hpp"
#include "daemon/push/gateway.hpp"
#include "json/value.hpp"
#include "protocol/language.hpp"
#include "store/store.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::push::test {

class FakeGateway {
 public:
  FakeGateway() {
    const std::string fakes = YW_FAKES;
    if (std::system(("python3 " + fakes + "/tls_ca.py " + dir_.path().string()).c_str()) != 0)
      throw std::runtime_error("tls_ca.py");
    server_ = std::make_unique<yw::testing::Child>(
        std::vector<std::string>{"python3", fakes + "/push_gateway.py", "serve", dir_.path().string()});
    port_ = server_->read_line();
    if (port_.empty()) throw std::runtime_error("push_gateway.py did not start");
  }

  std::string url() const { return "https://127.0.0.1:" + port_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoul(port_)); }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // {"METHOD PATH": {...}} as the fake reads it (see push_gateway.py).
  void behave(const std::string& json) const { std::ofstream(dir_.path() / "_behaviour.json") << json; }
  // {"handle": "content key base64"}: the keys the fake opens seals with.
  void keys(const std::string& json) const { std::ofstream(dir_.path() / "_keys.json") << json; }

  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_.path() / "_requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto value = json::parse(line)) out.push_back(std::move(*value));
    return out;
  }
  // Waits until at least `count` requests arrived (or the limit passed).
  std::vector<json::Value> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto seen = requests();
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = requests();
    }
    return seen;
  }

  // A sender that trusts only this fake's CA; `limit` bounds each request.
  std::shared_ptr<PushSender> sender(const Key32& seed, std::chrono::milliseconds limit = std::chrono::seconds(10),
                                     std::string suffix = "") const {
    HttpClientOptions options;
    options.tls = *HttpsTlsConfig::from_ca_file(ca_file());
    options.connect_limit = options.read_limit = options.request_limit = limit;
    return std::make_shared<PushSender>(base_url_of(url() + suffix), seed, std::move(options));
  }

 private:
  yw::testing::TempDir dir_;
  std::unique_ptr<yw::testing::Child> server_;
  std::string port_;
};

// A paired phone registered at the gateway under `handle`; its seals use `content_key`.
inline void paired_phone(const store::Store& store, const std::string& id, const std::string& handle,
                         const std::string& content_key, protocol::Language language = protocol::Language()) {
  store::testing::sql(store, "INSERT INTO devices(id, name, platform, paired_at, role) VALUES('" + id +
                                 "', 'phone', 'ios', 1, 'full')");
  ASSERT_TRUE(store.upsert_push_registration(id, store::PushRegistration{.apns_token = std::string(64, 'a'),
                                                                         .env = "sandbox",
                                                                         .topic = "app",
                                                                         .phone_key = "pk",
                                                                         .content_key = content_key,
                                                                         .handle = handle,
                                                                         .language = std::move(language)}));
}

inline std::string text_at(const json::Value& v, std::string_view key) {
  const std::string* s = v.find_string(key);
  return s ? *s : std::string();
}

}  // namespace yw::daemon::push::test

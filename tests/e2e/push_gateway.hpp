// push_gateway.hpp: the fake push gateway of the end-to-end tests, started in a site folder
// with a test authority of its own, its requests read back from its log, and a phone stored
// as registered with it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/test_child.hpp"
#include "json/value.hpp"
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

}  // namespace yw::e2e

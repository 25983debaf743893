// test_relay.hpp: for the relay tests: the test relay as a child process, and a throwaway CA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/http_client.hpp"
#include "peer/test_support.hpp"

namespace yw::peer::relay::test {

using peer::test::Child;

// `dir` is a member, so the directory exists before the constructor body hands its path to the
// script. The script runs to its end there, and a non-zero exit throws, so a constructed object
// has had a successful run.
struct TlsFiles {
  peer::test::TempDir dir;
  TlsFiles() {
    if (std::system(("python3 " + std::string(YW_FAKES) + "/tls_ca.py " + dir.path().string()).c_str()) != 0)
      throw std::runtime_error("tls_ca.py");
  }
  std::string ca() const { return (dir / "ca.pem").string(); }
  std::string cert() const { return (dir / "cert.pem").string(); }
  std::string key() const { return (dir / "key.pem").string(); }
  std::shared_ptr<const HttpsTlsConfig> roots() const { return HttpsTlsConfig::from_ca_file(ca()).value(); }
};

// The test relay on 127.0.0.1; `restart` starts it again on the same port.
struct TestRelay {
  std::vector<std::string> args;
  std::unique_ptr<Child> child;
  // 0 in the first argv, then the number the relay printed, which later starts pass again.
  std::uint16_t port = 0;
  bool tls = false;

  // The file paths are copied into `args`, so a restart repeats the TLS arguments and `files` must
  // still be on disk then.
  explicit TestRelay(std::vector<std::string> extra = {}, const TlsFiles* files = nullptr) : args(std::move(extra)) {
    if (files) {
      tls = true;
      args.insert(args.end(), {"--tls", files->cert(), files->key()});
    }
    start();
  }
  // Waits for the relay's first line before returning, so callers can connect at once. "listening
  // " has 10 characters, so "listening 40123" gives port 40123.
  void start() {
    std::vector<std::string> argv{YW_TEST_RELAY, "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    child = std::make_unique<Child>(argv);
    auto line = child->read_line();
    if (!line.starts_with("listening ")) throw std::runtime_error("test relay: " + line);
    port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
  }
  void kill() {
    child->kill();
    child.reset();
  }
  // Works after kill() too, which leaves `child` null.
  void restart() {
    if (child) kill();
    start();
  }
  // Blocks until the relay answers with a line, so a command has been acknowledged when this
  // returns.
  void command(const std::string& line) {
    child->write(line + "\n");
    child->read_line();
  }
  std::string url() const { return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port); }
  RelayUrl relay_url() const { return *RelayUrl::parse(url()); }
};

}  // namespace yw::peer::relay::test

// model_server.hpp: tests/fakes/model_server.py on a free loopback port, for the tests that run
// the real agent programs through the service.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service.hpp"

namespace yw::e2e {

// tests/fakes/model_server.py running `script` on a free loopback port, until dropped.
class ModelServer {
 public:
  ModelServer(const fs::path& folder, std::string_view script) {
    const fs::path file = folder / "model-script.json";
    std::ofstream(file) << script;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string python = "/usr/bin/python3", server = YW_MODEL_SERVER, script_path = file.string(),
                log = (folder / "model-requests.jsonl").string();
    char* argv[] = {python.data(), server.data(), script_path.data(), log.data(), nullptr};
    std::string path = "PATH=/usr/bin:/bin", no_cache = "PYTHONDONTWRITEBYTECODE=1";
    char* envp[] = {path.data(), no_cache.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline && line.find('\n') == std::string::npos;) {
      pollfd ready{.fd = out[0], .events = POLLIN, .revents = 0};
      char c = 0;
      if (::poll(&ready, 1, 100) > 0 && ::read(out[0], &c, 1) == 1) line += c;
    }
    ::close(out[0]);
    if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
  }
  ~ModelServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace yw::e2e

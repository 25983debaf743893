// harness.hpp: driving the real agent programs in the tests (test code only). Each program
// runs from build/agent-programs with a home folder of its own, pointed at our scripted
// model server on loopback, with every switch set that stops its other traffic; the proxy
// variables point at a closed loopback port, so a request that ignores NO_PROXY fails.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event_channel.hpp"
#include "agent/provider.hpp"
#include "agent/provider_event.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"

namespace yw::real {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Program { kClaude, kCodex, kQwen, kGemini };

std::string_view program_name(Program program);
// The installed program; empty when scripts/setup has not installed it.
fs::path program_path(Program program);

// A fresh folder under the build tree (Codex will not make its helper links under the
// system temporary folder), removed with its contents at the end.
class Folder final {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// tests/fakes/model_server.py running `script` (see there) on a free loopback port.
class ModelServer final {
 public:
  ModelServer(const fs::path& folder, const json::Value& script);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  int port() const { return port_; }
  // One record per request, in arrival order.
  std::vector<json::Value> requests() const;
  // The model requests (not token counts nor listings) that took scripted step `step`.
  std::size_t requests_for_step(std::int64_t step) const;

 private:
  fs::path log_;
  std::optional<platform::ChildProcess> child_;
  int port_ = 0;
};

// The start options for `program` in `root` (its home and work folders are made there).
agent::StartOptions options_for(Program program, const fs::path& root, int port);

// A JSON text as a value (the scripts are written as raw strings).
json::Value parse(std::string_view text);

// One program session through the provider handle, with its events kept in order.
class Driver final {
 public:
  explicit Driver(agent::StartOptions options);
  ~Driver();  // kills what still runs
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The start's error text when it failed.
  std::optional<std::string> start();

  // Waits for an event matching `wanted`; false (and a test failure) when none came in time.
  bool wait_for(const std::function<bool(const agent::ProviderEvent&)>& wanted,
                std::chrono::milliseconds limit = 90s);
  bool wait_turn_end(std::chrono::milliseconds limit = 90s);
  // Allows every permission request until the turn ends.
  bool allow_until_turn_end(std::chrono::milliseconds limit = 90s);

  Result<void> send(std::string text);
  Result<void> interrupt();
  Result<bool> set_model(std::optional<std::string> model);
  Result<void> set_mode(protocol::AccessMode mode);
  Result<void> answer(std::string request_id, protocol::PermissionDecision decision);
  // Kills the process tree and reads the events up to Exited.
  void kill();

  const std::vector<agent::ProviderEvent>& events() const { return events_; }
  // Every event described, one per line, for failure messages.
  std::string transcript() const;
  // The tree marker of the running program ("YW_AGENT_TREE=…"); empty before the start.
  const std::string& marker() const { return marker_; }
  std::uint32_t pid() const { return pid_; }

  // Events of one kind, in order.
  template <class E>
  std::vector<E> all() const {
    std::vector<E> found;
    for (const auto& e : events_)
      if (const E* one = std::get_if<E>(&e)) found.push_back(*one);
    return found;
  }
  template <class E>
  std::optional<E> last() const {
    auto found = all<E>();
    if (found.empty()) return std::nullopt;
    return found.back();
  }
  // The streamed text (not reasoning) of every delta, joined.
  std::string streamed_text(bool reasoning = false) const;

 private:
  template <class T>
  std::optional<T> run(std::chrono::milliseconds limit, Task<T> task);

  agent::StartOptions options_;
  boost::asio::io_context io_;
  agent::EventChannel channel_;
  std::optional<agent::Provider> provider_;
  std::vector<agent::ProviderEvent> events_;
  std::string marker_;
  std::uint32_t pid_ = 0;
  bool exited_ = false;
};

// The processes that carry `marker` (empty marker: none).
std::vector<std::uint32_t> marked(const std::string& marker);
// Polls until no process carries `marker`; true when none is left.
bool none_left(const std::string& marker, std::chrono::milliseconds limit = 5s);

}  // namespace yw::real

// Skips nothing: a missing program is a failure, since scripts/setup installs them all.
#define YW_REQUIRE_PROGRAM(program)                                                          \
  do {                                                                                       \
    if (::yw::real::program_path(program).empty())                                           \
      FAIL() << ::yw::real::program_name(program) << " is not installed: run scripts/setup"; \
  } while (0)

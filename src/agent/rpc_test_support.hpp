// rpc_test_support.hpp: what the Codex and ACP session tests share (test code only): the
// fake agent set up to play either program, and the steps of a session run as tasks whose
// outcome is a plain value.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/claude/test_support.hpp"
#include "agent/provider.hpp"
#include "agent/provider_test_support.hpp"
#include "platform/test_support.hpp"

namespace yw::agent::testing {

using namespace std::chrono_literals;

// Short enough that a test of a missing answer takes a moment, long enough for a loaded CI.
inline Deadlines test_deadlines() {
  Deadlines d;
  d.start = 10s;
  d.request = 3s;
  return d;
}

// The fake agent installed as `name` ("codex", or an ACP agent's program) running a script.
class FakeAgent {
 public:
  explicit FakeAgent(std::string_view name) : program_(install_fake(dir_.path() / "bin", name)) {}

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path log() const { return dir_.path() / "fake.log"; }

  StartOptions options(const std::string& script, protocol::ProviderId provider) const {
    {
      std::ofstream out(dir_.path() / "script.txt", std::ios::trunc);
      out << script;
    }
    StartOptions options;
    options.agent_id = "abc";
    options.program = program_;
    options.cwd = dir_.path();
    options.env = {{"PATH", "/usr/bin:/bin"},
                   {"FAKE_AGENT_LOG", log().string()},
                   {"FAKE_AGENT_SCRIPT_FILE", (dir_.path() / "script.txt").string()}};
    options.provider = std::move(provider);
    options.deadlines = test_deadlines();
    return options;
  }

  // A scenario of tests/fakes/scenarios.
  static std::string scenario(const std::string& name) {
    std::ifstream in(std::filesystem::path(YW_FAKE_AGENT).parent_path() / "scenarios" / name);
    EXPECT_TRUE(in) << "no scenario " << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The lines we wrote to the fake, in order.
  std::vector<std::string> lines() const { return stdin_lines(log()); }

  std::vector<std::string> argv() const { return logged_argv(log()); }
  std::optional<std::uint32_t> pid() const { return logged_pid(log()); }

 private:
  platform::testing::TempDir dir_;
  std::filesystem::path program_;
};

inline Task<std::optional<Provider>> started(Task<Result<Provider>> start) {
  auto provider = co_await std::move(start);
  if (!provider) {
    ADD_FAILURE() << "start failed: " << provider.error().full();
    co_return std::nullopt;
  }
  co_return std::optional<Provider>(std::move(*provider));
}

// The start's error with its causes; empty (and a test failure) when it succeeded.
inline Task<std::string> start_error(Task<Result<Provider>> start) {
  auto provider = co_await std::move(start);
  if (provider) {
    ADD_FAILURE() << "start succeeded";
    co_await provider->kill();
    co_return std::string();
  }
  co_return provider.error().full();
}

// "ok", or the error with its causes.
inline Task<std::string> outcome(Task<Result<void>> operation) {
  auto done = co_await std::move(operation);
  co_return done ? std::string("ok") : done.error().full();
}

// Events as lines up to and including the first whose line starts with `last`.
inline Task<std::vector<std::string>> lines_until(EventReceiver& events, std::string last) {
  std::vector<std::string> lines;
  for (;;) {
    auto next = co_await events.next();
    if (!next) {
      ADD_FAILURE() << "events ended before \"" << last << "\"";
      co_return lines;
    }
    lines.push_back(describe(*next));
    if (lines.back().starts_with(last)) co_return lines;
  }
}

}  // namespace yw::agent::testing

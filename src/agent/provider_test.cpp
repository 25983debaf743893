/*
 * Plays whole sessions against a scripted fake program and checks which protocol starts, what an
 * unanswered interrupt does and how an overlong output line ends a turn. Each script lists, in
 * order, what the program waits for and what it sends. A coroutine starts the provider with an
 * event channel, drives it and gathers events as text through `testing::describe`. `run_within`
 * runs that coroutine on the test's own `io_context` under a time limit.
 */
#include "agent/provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent/claude/test_support.hpp"
#include "agent/process.hpp"

namespace yw::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The scripted program exits at once, so a failed start is the expected result in each case. What
// tells the protocols apart is the command line that the fake recorded before it left.
TEST(ProviderStart, ChoosesTheProtocolByProviderId) {
  struct Case {
    std::string_view name;
    protocol::ProviderId id;
    std::string first_word;
  };
  const Case cases[] = {
      {"claude", protocol::ProviderId::claude(), "-p"},
      {"codex", protocol::ProviderId::codex(), "app-server"},
      {"an ACP agent", *protocol::ProviderId::parse("gemini"), "--acp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testing::FakeClaude fake;
    auto options = fake.options("exit 0\n");
    options.provider = c.id;
    // Set for all three cases, though just the ACP agent should show it first; the two built-in
    // programs must still begin with their own word.
    options.args = {"--acp"};
    auto channel = make_event_channel();
    auto start = [](StartOptions options, EventSender events) -> Task<bool> {
      auto provider = co_await Provider::start(std::move(options), std::move(events));
      co_return provider.has_value();
    };
    // A timeout leaves the result empty, which is not equal to false, so a hang fails here just as
    // a successful start would.
    EXPECT_EQ(testing::run_within(io, 10000ms, start(std::move(options), channel.sender)), false);  // it left at once
    const Lines argv = fake.argv();
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[1], c.first_word);
  }
}

TEST(ProviderInterrupt, UnansweredInterruptStopsTheProcess) {
  asio::io_context io;
  testing::FakeClaude fake;
  auto options = fake.options(
      "expect initialize\n"
      R"(send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1"}})"
      "\nexpect \"type\":\"user\"\n"
      R"(send {"type":"system","subtype":"init","session_id":"s-1"})"
      "\nexpect-eof\n");
  // Short, so that the wait for an answer runs out long before the test's own limit of 10000 ms.
  options.deadlines.interrupt = 300ms;
  auto channel = make_event_channel();
  auto task = [](StartOptions options, EventChannel& channel) -> Task<Lines> {
    Lines seen;
    auto provider = co_await Provider::start(std::move(options), channel.sender);
    if (!provider) co_return Lines{provider.error().full()};
    co_await provider->send("go", {});
    // Reading up to the turn's start makes sure the interrupt falls inside a running turn.
    while (auto e = co_await channel.receiver.next()) {
      seen.push_back(testing::describe(*e));
      if (seen.back() == "turn started") break;
    }
    auto stopped = co_await provider->interrupt();
    // Recorded before the channel is read again, which is why the stop message stands ahead of the
    // turn's end in the expected list.
    seen.push_back(stopped ? "stopped" : stopped.error().full());
    while (auto e = co_await channel.receiver.next()) {
      seen.push_back(testing::describe(*e));
      if (seen.back().starts_with("exited")) break;
    }
    co_return seen;
  };
  auto seen = testing::run_within(io, 10000ms, task(std::move(options), channel));
  // `back()` on an empty list would be undefined, so the test stops here if the fake logged no
  // arguments.
  ASSERT_FALSE(fake.argv().empty());
  EXPECT_EQ(seen,
            (Lines{"session " + fake.argv().back(), "session s-1", "turn started",
                   "provider stop timed out; process stopped", "turn ended failed error=Claude Code exited mid-turn",
                   "exited"}));
  ASSERT_TRUE(fake.pid());
  // The events alone could claim an end that did not happen, so the process itself is checked too.
  EXPECT_TRUE(platform::testing::gone(*fake.pid()));
}

// A program that writes a line over the output cap is stopped; its turn and its exit say so,
// not the signal that stopped it, in each protocol.
TEST(ProviderExit, AnOutputLineOverTheCapEndsTheTurnSayingWhy) {
  struct Case {
    std::string_view name;
    protocol::ProviderId id;
    std::string opening;  // up to the turn's start
  };
  const Case cases[] = {
      {"claude", protocol::ProviderId::claude(),
       "expect initialize\n"
       R"(send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1"}})"
       "\nexpect \"type\":\"user\"\n"
       R"(send {"type":"system","subtype":"init","session_id":"s-1"})"
       "\n"},
      {"codex", protocol::ProviderId::codex(),
       "expect \"method\":\"initialize\"\nsend {\"id\":1,\"result\":{}}\nexpect \"method\":\"initialized\"\n"
       "expect \"method\":\"model/list\"\nsend {\"id\":2,\"result\":{\"data\":[]}}\n"
       "expect \"method\":\"thread/start\"\nsend {\"id\":3,\"result\":{\"thread\":{\"id\":\"th-1\"}}}\n"
       "expect \"method\":\"turn/start\"\nsend {\"id\":4,\"result\":{\"turn\":{\"id\":\"t1\"}}}\n"},
      {"an ACP agent", *protocol::ProviderId::parse("gemini"),
       "expect \"method\":\"initialize\"\n"
       R"(send {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{}}})"
       "\nexpect \"method\":\"session/new\"\n"
       R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}})"
       "\nexpect \"method\":\"session/prompt\"\n"},
  };
  const std::string why = "agent output line is longer than 64 MiB; process stopped";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testing::FakeClaude fake;
    // One byte over the cap is the smallest length that must be refused. The sleep keeps the
    // program from ending by itself, so the exit has to come from the stop.
    auto options = fake.options(c.opening + "flood " + std::to_string(process::kMaxLineBytes + 1) + "\nsleep 300\n");
    options.provider = c.id;
    options.args = {"--acp"};
    auto channel = make_event_channel();
    auto task = [](StartOptions options, EventChannel& channel) -> Task<Lines> {
      auto provider = co_await Provider::start(std::move(options), channel.sender);
      if (!provider) co_return Lines{provider.error().full()};
      auto sent = co_await provider->send("go", {});
      Lines seen{sent ? "sent" : sent.error().full()};
      while (auto e = co_await channel.receiver.next()) {
        const std::string line = testing::describe(*e);
        // The remaining events may differ between protocols; keeping these two kinds gives the
        // same three lines for each case.
        if (line.starts_with("turn ended") || line.starts_with("exited")) seen.push_back(line);
        if (line.starts_with("exited")) break;
      }
      co_return seen;
    };
    // A timeout or a failed start yields a single line, so the size check below fails and prints
    // it.
    const Lines seen = testing::run_within(io, 60000ms, task(std::move(options), channel)).value_or(Lines{"timed out"});
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "sent");
    EXPECT_TRUE(seen[1].starts_with("turn ended failed") && seen[1].ends_with(" error=" + why)) << seen[1];
    EXPECT_EQ(seen[2], "exited error=" + why);
  }
}

}  // namespace
}  // namespace yw::agent

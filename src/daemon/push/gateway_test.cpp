// The gateway client against the fake gateway over real HTTPS: signed requests, the answers
// and their texts, bounded bodies and the kept connection.
#include "daemon/push/gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/push/test_support.hpp"
#include "daemon/test_support.hpp"

namespace yw::daemon::push {
namespace {

using namespace std::chrono_literals;

// A fixed seed, so the senders built in these tests sign with the same key.
Key32 seed() {
  Key32 key;
  key.fill(0x42);
  return key;
}

// What a call gave, in words: "ok ...", or the error's whole chain.
template <class T>
std::string said(const Result<T>& r, std::string ok) {
  // The caller builds `ok` before the result is looked at, so a text that depends on the value has
  // to test the result itself first.
  return r ? ok : "error: " + r.error().full();
}

// Holds what the tests share. The gateway is declared before the io_context and so outlives it,
// and a sender local to a test body is gone before either of them.
class PushGatewayTest : public ::testing::Test {
 protected:
  // Runs one call on a runtime of the test's; the sender's kept connection lives on it.
  template <class T>
  T run(Task<T> task) {
    // When no result comes within the limit, the test goes on with a default T. An empty string or
    // vector matches none of the expected results, so a stuck call shows up as a failed
    // expectation.
    auto got = testing::run_within(io_, 30s, std::move(task));
    return got ? std::move(*got) : T{};
  }

  test::FakeGateway gateway_;
  boost::asio::io_context io_;
};

// Makes the five calls in a row through one sender, then checks the gateway's log entry by entry.
TEST_F(PushGatewayTest, RequestsAreSignedAndTheConnectionIsKept) {
  // Trailing slashes on the configured URL change nothing.
  auto sender = gateway_.sender(seed(), 10s, "//");
  // The fake gateway's handle is made from the token: "h-" and its first twelve characters, so
  // "abcdef0123456789" comes back as "h-abcdef012345".
  const GatewayRegistration registration{
      .phone_key = "pk", .apns_token = "abcdef0123456789", .env = protocol::PushEnv::kProduction, .topic = "t", .ts = 5, .sig = "s"};
  // The lambda's captures live in the closure, not in the coroutine's frame. The closure is a
  // temporary that lasts to the end of this statement, and `run` finishes the task within it;
  // starting the task here and running it in a later statement would leave the captures dangling.
  auto said_all = run([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto handle = co_await sender->register_phone(registration);
    out.push_back(handle ? *handle : handle.error().full());
    const GatewayPush push{.handle = "h", .key_id = "k", .ciphertext_b64 = "AAAA"};
    auto sent = co_await sender->send(push);
    out.push_back(sent ? std::string(json::text_of(*sent)) : sent.error().full());
    const GatewayHeartbeat empty_beat;
    auto beat = co_await sender->heartbeat(empty_beat);
    // "204" needs both a successful call and an empty optional inside it; a reply with a body
    // would read "ack". On an error the chosen text is dropped by `said`.
    out.push_back(said(beat, beat && !*beat ? "204" : "ack"));
    auto ended = co_await sender->end_heartbeat();
    out.push_back(said(ended, "ended"));
    // The slash and the space must be escaped so that the handle stays one path segment: "a/b c"
    // is logged as "a%2Fb%20c".
    auto gone = co_await sender->unregister("a/b c");
    out.push_back(said(gone, "unregistered"));
    co_return out;
  }());
  EXPECT_EQ(said_all, (std::vector<std::string>{"h-abcdef012345", "sent", "204", "ended", "unregistered"}));
  const auto seen = gateway_.requests();
  // Stops the test here on a wrong count, since the loop uses the same index for `expected` and
  // the lines after it read entries 0 and 3.
  ASSERT_EQ(seen.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {{"POST", "/v1/register"},
                                                                     {"POST", "/v1/push"},
                                                                     {"POST", "/v1/heartbeat"},
                                                                     {"DELETE", "/v1/heartbeat"},
                                                                     {"DELETE", "/v1/register/a%2Fb%20c"}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(test::text_at(seen[i], "method"), expected[i].first);
    EXPECT_EQ(test::text_at(seen[i], "path"), expected[i].second);
    const json::Value* signed_ok = seen[i].find("signed");
    EXPECT_TRUE(signed_ok && *signed_ok == json::Value(true)) << json::to_text(seen[i]);
    // Each entry is compared with the first one's connection, so a single reconnect anywhere in
    // the sequence fails.
    EXPECT_EQ(*seen[i].find("conn"), *seen[0].find("conn")) << "one kept connection";
  }
  // The text has its keys in alphabetical order, not in the order in which Describe lists the
  // fields.
  EXPECT_EQ(json::to_text(*seen[0].find("body")),
            R"({"apns_token":"abcdef0123456789","env":"production","phone_key":"pk","sig":"s","topic":"t","ts":5})");
  EXPECT_TRUE(seen[3].find("body")->is_null()) << "an empty body on DELETE";
}

// Table test: each row scripts one reply of the gateway, makes one call and compares the outcome
// or error text.
TEST_F(PushGatewayTest, AnswersBecomeOutcomesAndTexts) {
  // `behaviour` is the script given to the fake gateway, keyed by method and path. An `expected`
  // that ends in ": " is only the start of the text.
  struct Case {
    std::string name, behaviour;
    std::function<Task<std::string>(const PushSender&)> call;
    std::string expected;
  };
  // These four helpers turn a call's result into one string. They capture nothing and take the
  // sender by reference, so the sender has to live until the task has finished.
  auto push = [](const PushSender& s) -> Task<std::string> {
    const GatewayPush one{.handle = "h"};
    auto r = co_await s.send(one);
    co_return r ? "ok " + std::string(json::text_of(*r)) : r.error().full();
  };
  auto reg = [](const PushSender& s) -> Task<std::string> {
    const GatewayRegistration none;
    auto r = co_await s.register_phone(none);
    co_return r ? "ok " + *r : r.error().full();
  };
  auto end = [](const PushSender& s) -> Task<std::string> {
    auto r = co_await s.end_heartbeat();
    co_return r ? std::string("ok") : r.error().full();
  };
  auto unreg = [](const PushSender& s) -> Task<std::string> {
    auto r = co_await s.unregister("h");
    co_return r ? std::string("ok") : r.error().full();
  };
  // The same status can mean different things: a 204 is a sent push, but an error for a
  // registration, which needs a handle in the reply. For refusals, a JSON body gives its "error"
  // field, so {"error":"down"} ends as "down", while plain text such as "oops" is taken as it is.
  // An empty 200 is not a 204 and fails even for a DELETE.
  const std::vector<Case> cases = {
      {"push 404", R"({"POST /v1/push":{"status":404}})", push, "ok unregistered"},
      {"push 204", R"({"POST /v1/push":{"status":204}})", push, "ok sent"},
      {"register 404", R"({"POST /v1/register":{"status":404}})", reg, "the push gateway does not know this handle"},
      {"register 204", R"({"POST /v1/register":{"status":204}})", reg, "empty registration reply"},
      {"unregister 404", R"({"DELETE /v1/register/h":{"status":404}})", unreg, "the push gateway does not know this handle"},
      {"json error", R"({"POST /v1/push":{"status":500,"body":"{\"error\":\"down\"}"}})", push,
       "push gateway answered 500 Internal Server Error: down"},
      {"text error", R"({"POST /v1/push":{"status":503,"body":"oops"}})", push,
       "push gateway answered 503 Service Unavailable: oops"},
      {"odd status", R"({"POST /v1/push":{"status":599,"body":"x"}})", push,
       "push gateway answered 599 <unknown status code>: x"},
      {"status beast has no name for", R"({"POST /v1/push":{"status":418,"body":"x"}})", push,
       "push gateway answered 418 <unknown status code>: x"},
      {"status of no standard", R"({"POST /v1/register":{"status":520,"body":"x"}})", reg,
       "push gateway answered 520 <unknown status code>: x"},
      {"unknown outcome", R"({"POST /v1/push":{"status":200,"body":"{\"outcome\":\"maybe\"}"}})", push,
       "unexpected push gateway reply: "},
      {"empty 200 to delete", R"({"DELETE /v1/heartbeat":{"status":200}})", end, "unexpected push gateway reply: "},
      {"cut body", R"({"POST /v1/push":{"cut":true}})", push, "unexpected push gateway reply: "},
  };
  for (const Case& c : cases) {
    gateway_.behave(c.behaviour);
    // A fresh sender each time: a cut reply leaves no connection to reuse.
    auto sender = gateway_.sender(seed());
    // `sender` is held by the loop body until `run` returns, which keeps the reference inside the
    // task valid.
    const std::string got = run(c.call(*sender));
    // For a prefix row the size check also asks for some detail after the colon, so a bare
    // "unexpected push gateway reply: " would fail.
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size()) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.expected) << c.name;
  }
}

// A request the gateway may have taken is never sent twice: a kept connection closed after
// the request was written gives an error, one try. One closed before the request was read in
// full is tried once more on a new connection, signed afresh (the gateway refuses a nonce it
// has seen) and, for a push, sealed afresh.
TEST_F(PushGatewayTest, OnlyARequestThatCannotHaveArrivedGoesAgain) {
  // Larger than what the two sockets' buffers take: its writing meets the closed connection.
  const std::string large(16 << 20, 'A');
  // `close` names how the fake gateway drops the connection, `call` is the path posted to, and
  // `large` picks the 16 MiB ciphertext over a short one.
  struct Case {
    std::string name, close, call;
    bool large;
    std::string expected;
    std::size_t tries;  // logged by the gateway
  };
  // The last row also expects 1 although the push is started twice: the try that was closed unread
  // never gets into the gateway's log, so only the second one counts.
  const std::vector<Case> cases = {
      {"push taken, then closed unanswered", "reused", "/v1/push", false, "push gateway unreachable: error reading response: ", 1},
      {"register taken, then closed unanswered", "reused", "/v1/register", false,
       "push gateway unreachable: error reading response: ", 1},
      {"push closed before it was read", "unread", "/v1/push", true, "ok sent", 1},
  };
  for (const Case& c : cases) {
    // The pieces join to a script such as {"POST /v1/push":{"close":"unread"}}.
    gateway_.behave(R"({"POST )" + c.call + R"(":{"close":")" + c.close + R"("}})");
    // The log grows over all rows, so this marks where the row begins: entry `before` is the
    // opening DELETE and the tries come after it.
    const std::size_t before = gateway_.requests().size();
    auto sender = gateway_.sender(seed());
    int resealed = 0;
    const std::string got = run([&]() -> Task<std::string> {
      // Without this first call there would be no kept connection to be closed, and the row would
      // test a plain first request. The "opening: " text matches no expected result, so a failure
      // here can't pass for the one under test.
      auto opened = co_await sender->end_heartbeat();  // leaves a kept connection
      if (!opened) co_return "opening: " + opened.error().full();
      if (c.call == "/v1/push") {
        // The first push has counter 1 and the resealed one below has counter 2 and the ciphertext
        // "BBBB", so the logged body tells which of the two arrived.
        const GatewayPush one{.handle = "h", .key_id = "k", .ciphertext_b64 = c.large ? large : "AAAA",
                              .seal_v2 = SealV2{.kind = "turn_done", .computer_id = "c", .counter = 1}};
        // Counts its calls, so that the checks can tell a retry from a single try.
        auto r = co_await sender->send(one, [&]() -> std::optional<GatewayPush> {
          ++resealed;
          return GatewayPush{.handle = "h", .key_id = "k", .ciphertext_b64 = "BBBB",
                             .seal_v2 = SealV2{.kind = "turn_done", .computer_id = "c", .counter = 2}};
        });
        co_return r ? "ok " + std::string(json::text_of(*r)) : r.error().full();
      }
      // register_phone takes no reseal callback, so for this row the counter has to stay 0.
      const GatewayRegistration registration{.apns_token = "abcdef0123456789"};
      auto r = co_await sender->register_phone(registration);
      co_return r ? "ok " + *r : r.error().full();
    }());
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.expected) << c.name;
    const auto all = gateway_.requests();
    // A second try that reached the gateway would make this one larger. The checks below read the
    // opener and the last entry, hence the assert.
    ASSERT_EQ(all.size(), before + 1 + c.tries) << c.name << ": the opener and the tries the gateway took";
    const json::Value& last = all.back();
    EXPECT_EQ(test::text_at(last, "path"), c.call) << c.name;
    // The cut keeps a failure message readable even if the logged body is the 16 MiB one.
    EXPECT_EQ(*last.find("signed"), json::Value(true)) << c.name << ": " << json::to_text(last).substr(0, 300);
    // An unread request must have been sealed once more and sent on a connection other than the
    // opener's.
    if (c.close == "unread") {
      EXPECT_EQ(resealed, 1) << c.name;
      EXPECT_NE(*last.find("conn"), *all[before].find("conn")) << c.name << ": on a new connection";
      EXPECT_EQ(json::to_text(*last.find("body")->find("ciphertext_b64")), R"("BBBB")") << c.name;
      EXPECT_EQ(json::to_text(*last.find("body")->find("seal_v2")->find("counter")), "2") << c.name;
    } else {
      // No reseal and the opener's connection together show that the request did go out on the
      // kept connection and was then given up.
      EXPECT_EQ(resealed, 0) << c.name;
      EXPECT_EQ(*last.find("conn"), *all[before].find("conn")) << c.name << ": on the kept connection";
    }
  }
}

// A kept connection the gateway closed while it waited is not used: the next push goes out at
// once on a new connection, and once.
TEST_F(PushGatewayTest, AKeptConnectionTheGatewayClosedIsNotUsed) {
  // The gateway answers the DELETE and closes the connection afterwards, so the opening call
  // itself succeeds.
  gateway_.behave(R"({"DELETE /v1/heartbeat":{"close":"after"}})");
  auto sender = gateway_.sender(seed());
  const std::size_t before = gateway_.requests().size();
  const std::string got = run([&]() -> Task<std::string> {
    auto opened = co_await sender->end_heartbeat();
    if (!opened) co_return "opening: " + opened.error().full();
    const std::uint16_t port = gateway_.port();
    // The push must wait until the close has arrived on this side; sent sooner, it could still be
    // written to the old connection, which is a different case. The 10 seconds are well within the
    // 30 of `run`, so a close that never comes is reported by its own text.
    if (!co_await yw::testing::wait_until([port] { return yw::testing::peer_closed(port); }, 10s))
      co_return std::string("the gateway's close never came");
    const GatewayPush one{.handle = "h", .key_id = "k", .ciphertext_b64 = "AAAA"};
    auto r = co_await sender->send(one);
    co_return r ? "ok " + std::string(json::text_of(*r)) : r.error().full();
  }());
  EXPECT_EQ(got, "ok sent");
  const auto all = gateway_.requests();
  // One opener and one push: a lost first try that the gateway had logged would make it three.
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_NE(*all[before + 1].find("conn"), *all[before].find("conn"));
}

// Checks the limits on size and time, then a gateway that isn't there. The scripted delay of 3000
// ms is longer than the 1 second given to the sender, so the heartbeat call has to end in an
// error.
TEST_F(PushGatewayTest, SlowHugeAndAbsentGatewaysAreBounded) {
  gateway_.behave(R"({"POST /v1/push":{"status":500,"huge":5000000},"DELETE /v1/heartbeat":{"delay_ms":3000}})");
  auto sender = gateway_.sender(seed(), 1s);
  auto got = run([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    const GatewayPush one{.handle = "h"};
    auto huge = co_await sender->send(one);
    out.push_back(huge ? "ok" : huge.error().full());
    auto slow = co_await sender->end_heartbeat();
    out.push_back(slow ? "ok" : slow.error().full());
    co_return out;
  }());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with("push gateway answered 500 Internal Server Error: xxx")) << got[0].substr(0, 80);
  // The text before the body, "push gateway answered 500 Internal Server Error: ", has 49
  // characters, so the 64 spare ones cover it and the body itself may take up to 4096 of the
  // 5000000 sent.
  EXPECT_LE(got[0].size(), 4096u + 64) << "the refusal's body is cut";
  EXPECT_TRUE(got[1].starts_with("push gateway unreachable: ")) << got[1];

  // Uses the constructor rather than `create`, so that the test's own CA file can be set.
  HttpClientOptions options;
  options.tls = *HttpsTlsConfig::from_ca_file(gateway_.ca_file());
  // Nothing is expected to listen on this loopback port, so the call fails while connecting,
  // before any request is written.
  PushSender nobody("https://127.0.0.1:1", seed(), options);
  const std::string refused = run([&]() -> Task<std::string> {
    auto r = co_await nobody.end_heartbeat();
    co_return r ? std::string("ok") : r.error().full();
  }());
  EXPECT_TRUE(refused.starts_with("push gateway unreachable: ")) << refused;
}

}  // namespace
}  // namespace yw::daemon::push

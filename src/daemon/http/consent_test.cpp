/*
 * Tests how a bearer value is cut down to its handle and how a POST to the consent route is
 * answered. The route tests call start(), serve(), running_agent(), register_agent() and post() in
 * that order, because the later steps use the agent, the routes and the handle that the earlier
 * ones set up. Requests are built by hand and go straight into the router, so the caller's address
 * and headers can be chosen freely. One test walks through the refusals and the two ways a handle
 * stops working; the other measures the wait when nobody answers.
 */
#include "daemon/http/consent.hpp"

#include <gtest/gtest.h>

#include "agent/fake_scripts.hpp"
#include "daemon/agents/test_support.hpp"
#include "daemon/http/router.hpp"

namespace yw::daemon::http {
namespace {

using namespace std::chrono_literals;

// Claude Code that answers each turn at once and then keeps running.
constexpr std::string_view kClaudeIdle = R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect "type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":5,"usage":{"input_tokens":1,"output_tokens":1}}
expect-eof
)";

// Exactly one "Bearer " is cut off and the rest is kept untrimmed, so two spaces give " abc". An
// empty handle ("Bearer ") is a different result from no handle at all ("Bearer").
TEST(BearerHandle, OnlyTheExactPrefixAndVisibleAscii) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> handle;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer ", ""},
      {"bearer abc", std::nullopt},
      {"BEARER abc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer abc", "abc"},
      {"Bearer  abc", " abc"},
      {"Bearer abc\t", "abc\t"},
      {"Bearer ab\x7f", std::nullopt},
      {"Bearer \xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bearer_handle(c.value), c.handle) << c.value.value_or("(none)");
}

class ConsentRoute : public agents::testing::AgentsTest {
 protected:
  // Must run before post(), which sends its request through routes_.
  void serve(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto http = std::make_shared<HttpState>();
    http->consent = {.handles = state_->approval_handles, .agents = manager_};
    http->consent_limit = limit;
    routes_ = router(http);
  }

  // A running agent in `mode` after its first turn started, and a handle issued for it.
  std::string running_agent(protocol::AccessMode mode, std::string_view request_id, protocol::AgentStatus status) {
    auto request = create_request("go", std::string(request_id));
    request.spec.mode = mode;
    // A failed creation is reported with ADD_FAILURE and an empty id, because the ASSERT macros
    // need a function that returns void.
    auto made = create(request);
    if (!made) {
      ADD_FAILURE() << made.error().full();
      return "";
    }
    // The turn runs in the background, so the record is polled until it shows the wanted status; a
    // request posted earlier could meet the agent in another state.
    EXPECT_TRUE(eventually([&] { return record(made->id).status == status; }));
    return made->id;
  }

  // An empty `authorization` sends no such header at all. `from` must parse as an address with a
  // port, since the result is dereferenced directly.
  Response post(std::string authorization, std::string body, std::vector<Header> extra = {},
                std::string_view from = "127.0.0.1:50000") {
    Request request;
    request.method = "POST";
    request.target = "/internal/computer-consent";
    request.headers = {{"Host", "127.0.0.1:7878"}, {"Content-Type", "application/json"}};
    if (!authorization.empty()) request.headers.push_back({"Authorization", std::move(authorization)});
    for (auto& header : extra) request.headers.push_back(std::move(header));
    request.body = std::move(body);
    request.peer = *parse_socket_address(from);
    return run(routes_.handle(std::move(request)), 30s);
  }

  static std::string body(std::string_view identity, bool control = false) {
    return R"({"identity":")" + std::string(identity) + R"(","name":"Notes","control":)" +
           (control ? "true" : "false") + "}";
  }

  Routes routes_;
};

TEST_F(ConsentRoute, TheCallerIsCheckedInOrderAndTheActorAllows) {
  start(std::string(kClaudeIdle));
  serve();
  const std::string id = running_agent(protocol::AccessMode::kFull, "c1", protocol::AgentStatus::kIdle);
  auto guard = state_->approval_handles->register_agent(id);
  const std::string bearer = "Bearer " + guard->handle();
  const std::string ok = body("com.example.notes", true);
  // The second row breaks several rules at once, with `control` missing, no authorization and a
  // foreign peer, and its 422 shows that the body is judged before the caller. The rows of 256 and
  // 257 bytes pin the identity limit from both sides.
  struct Case {
    const char* name;
    std::string authorization;
    std::string body;
    std::vector<Header> extra;
    std::string_view from;
    unsigned status;
  } cases[] = {
      {"allowed", bearer, ok, {}, "127.0.0.1:50000", 204},
      {"control missing: the body first", "", R"({"identity":"a","name":"b"})", {}, "10.0.0.9:50000", 422},
      {"from another computer", bearer, ok, {}, "10.0.0.9:50000", 403},
      {"through a proxy", bearer, ok, {{"X-Forwarded-For", "10.0.0.9"}}, "127.0.0.1:50000", 403},
      {"from the panel's tab", bearer, ok, {{"Origin", "http://127.0.0.1:7878"}}, "127.0.0.1:50000", 403},
      {"no authorization", "", ok, {}, "127.0.0.1:50000", 401},
      {"lower-case bearer", "bearer " + guard->handle(), ok, {}, "127.0.0.1:50000", 401},
      {"two spaces", "Bearer  " + guard->handle(), ok, {}, "127.0.0.1:50000", 401},
      {"unknown handle", "Bearer " + std::string(43, 'A'), ok, {}, "127.0.0.1:50000", 401},
      {"identity of 257 bytes", bearer, body(std::string(257, 'x')), {}, "127.0.0.1:50000", 400},
      {"identity of 256 bytes", bearer, body(std::string(256, 'x')), {}, "127.0.0.1:50000", 204},
      {"identity of spaces", bearer, body("   "), {}, "127.0.0.1:50000", 400},
      {"control character", bearer, body("a\\u0007b"), {}, "127.0.0.1:50000", 400},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response answer = post(c.authorization, c.body, c.extra, c.from);
    EXPECT_EQ(answer.status, c.status);
    // Only a 422 may carry text; with the other statuses the caller learns nothing beyond the
    // code.
    if (c.status != 422) {
      EXPECT_EQ(answer.body, "");
    }
  }

  // Stopped: the handle may still be known, but no agent runs to ask.
  run(manager_->stop_actor(id));
  EXPECT_EQ(post(bearer, ok).status, 403u);
  // The handle is gone once its guard is.
  guard.reset();
  EXPECT_EQ(post(bearer, ok).status, 401u);
}

TEST_F(ConsentRoute, NoAnswerWithinTheLimitIsARefusal) {
  start(std::string(fake_scripts::kClaudeBusy));
  serve(300ms);
  // kAsk makes the request wait for the owner, where kFull in the test above let it through at
  // once.
  const std::string id = running_agent(protocol::AccessMode::kAsk, "c1", protocol::AgentStatus::kRunning);
  auto guard = state_->approval_handles->register_agent(id);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(post("Bearer " + guard->handle(), body("com.example.notes", true)).status, 403u);
  const auto waited = std::chrono::steady_clock::now() - asked;
  // The lower bound proves that the 403 came from the limit and not from an earlier check with the
  // same status. The upper bound is wide to allow for slow machines.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);
  // The owner was asked; the question is still open when the route has given up.
  EXPECT_EQ(record(id).status, protocol::AgentStatus::kNeedsInput);
}

}  // namespace
}  // namespace yw::daemon::http

// What a running service tells paired phones through the fake push gateway while the fake
// agent works: a permission request sealed with its title, category and collapse id, the
// finished turn and the usage limit with its reset time (to every phone, also one left at its
// defaults and one that switched permissions off), the agent program's unexpected exit, and a
// live activity from its start to its end. The phones pair, set their switches and register as
// the app does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "core/test_child.hpp"
#include "push_gateway.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

class Notify : public GatewayService {
 protected:
  void SetUp() override {
    GatewayService::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    start_service();
    if (HasFatalFailure()) return;
    // Two phones paired and registered as the app does it: "on" with turn ends and rate
    // limits switched on and a live-activity start token, "off" with permissions switched off
    // and the rest at their defaults (turn ends and rate limits start off). Their switches go
    // in before their registration, which the notifier reads them with.
    LinkedPhone& on = pair_phone();
    on_phone_ = &on;
    expect_ok(on.call("notify.set_prefs", R"({"quiet":null,"timezone":"","categories":{"turn_done":true,"rate_limit":true}})"));
    expect_ok(on.call("push.live_register", R"({"start_token":")" + std::string(64, 'B') + R"("})"));
    on_ = on.register_push(*gateway_, std::string(64, 'a'));
    LinkedPhone& off = pair_phone();
    expect_ok(off.call("notify.set_prefs", R"({"quiet":null,"timezone":"","categories":{"permission":false}})"));
    off_ = off.register_push(*gateway_, std::string(64, 'c'));
    ASSERT_FALSE(on_.empty() || off_.empty());
    ASSERT_TRUE(model_probes_ran(data())) << read_file(data() / "daemon.log");
  }
  static void expect_ok(const json::Value& answer) {
    EXPECT_TRUE(answer.find("result")) << json::to_text(answer);
  }

  std::unique_ptr<WsPipe> connect() { return connect_ws(port_, owner_); }
  std::string create(WsPipe& ws, std::string_view provider, std::string_view request_id) {
    auto made = ws.call("agents.create", create_params(project(), provider, "go", request_id));
    return text_at(made, {"result", "id"});
  }

  std::vector<json::Value> pushes_until(const std::function<bool(const std::vector<json::Value>&)>& done,
                                        std::chrono::seconds limit = 30s) const {
    return gateway_->pushes_until(done, limit);
  }
  static const json::Value& opened(const json::Value& push) { return FakePushGateway::opened(push); }
  static std::vector<json::Value> of_kind(const std::vector<json::Value>& pushes, std::string_view kind) {
    return FakePushGateway::of_kind(pushes, kind);
  }
  static std::vector<json::Value> of_handle(const std::vector<json::Value>& pushes, const std::string& handle) {
    std::vector<json::Value> out;
    for (const auto& p : pushes)
      if (text_at(p, {"body", "handle"}) == handle) out.push_back(p);
    return out;
  }
  // The handles the pushes went to, sorted.
  static std::vector<std::string> handles(const std::vector<json::Value>& pushes) {
    std::vector<std::string> out;
    for (const auto& p : pushes) out.push_back(text_at(p, {"body", "handle"}));
    return sorted(std::move(out));
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
  }

  LinkedPhone* on_phone_ = nullptr;
  std::string on_, off_;  // the phones' gateway handles
};

TEST_F(Notify, APermissionRequestATurnEndAndAUsageLimitReachThePhones) {
  std::ofstream(script("claude")) << kClaudeOpening << R"(send {"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make deploy"}}]}}
send {"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"make deploy"}}}
expect "request_id":"p1","response":\{"behavior":"allow"
send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}}
send {"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"Deployed the site. All green."}]}}
send {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000000}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":95000}
expect-eof
)";
  auto ws = connect();
  const std::string id = create(*ws, "claude", "c1");
  ASSERT_EQ(id.size(), 36u);
  auto asking = ws->wait_for([&](const json::Value& f) {
    return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "status"}) == "needs_input";
  });
  ASSERT_TRUE(asking) << ws->dump();
  auto seen = pushes_until([](const auto& p) { return of_kind(p, "permission").size() >= 2; });
  auto asked = of_kind(seen, "permission");
  ASSERT_EQ(handles(asked), sorted({on_, off_})) << "a waiting decision passes the switch";
  asked = of_handle(asked, on_);
  EXPECT_EQ(*at(asked[0], {"signed"}), json::Value(true));
  const json::Value& request = opened(asked[0]);
  EXPECT_EQ(text_at(request, {"title"}), text_at(*asking, {"event", "agent", "short_name"})) << json::to_text(request);
  EXPECT_EQ(text_at(request, {"subtitle"}), "Permission requested");
  EXPECT_EQ(text_at(request, {"body"}), "Wants to run a command: make deploy");
  EXPECT_EQ(text_at(request, {"category"}), "YW_PERMISSION");
  EXPECT_EQ(text_at(request, {"request_id"}), "p1");
  EXPECT_EQ(text_at(asked[0], {"body", "collapse_id"}), "req:p1");
  EXPECT_EQ(text_at(asked[0], {"body", "interruption_level"}), "time-sensitive");

  auto allowed = ws->call("agents.respond",
                          json::Value(obj({{"agent_id", json::Value(id)},
                                           {"request_id", json::Value("p1")},
                                           {"digest", json::Value(text_at(*asking, {"event", "agent", "attention", "digest"}))},
                                           {"decision", json::Value(obj({{"decision", json::Value("allow")}}))}})));
  ASSERT_EQ(text_at(allowed, {"kind"}), "response") << json::to_text(allowed);
  seen = pushes_until([](const auto& p) { return of_kind(p, "turn_done").size() >= 2 && of_kind(p, "rate_limit").size() >= 2; });
  auto answered = of_handle(of_kind(seen, "resolved"), on_);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(text_at(opened(answered[0]), {"body"}), "Allowed · agent resumed");
  EXPECT_EQ(text_at(opened(answered[0]), {"title"}), text_at(request, {"title"}));
  auto finished = of_kind(seen, "turn_done");
  ASSERT_EQ(handles(finished), sorted({on_, off_})) << "a turn end reaches a phone left at its defaults too";
  finished = of_handle(finished, on_);
  EXPECT_EQ(text_at(opened(finished[0]), {"subtitle"}), "Done · 1m");
  EXPECT_EQ(text_at(opened(finished[0]), {"body"}), "Deployed the site.");
  EXPECT_EQ(text_at(opened(finished[0]), {"category"}), "YW_DONE");
  EXPECT_EQ(text_at(finished[0], {"body", "collapse_id"}), "chat:" + id + ":done");
  auto limited = of_kind(seen, "rate_limit");
  ASSERT_EQ(handles(limited), sorted({on_, off_}));
  limited = of_handle(limited, on_);
  EXPECT_THAT(text_at(opened(limited[0]), {"body"}),
              ::testing::MatchesRegex("Claude Code reached its usage limit\\. Resumes at [0-2][0-9]:[0-5][0-9]\\."));

  // The live activity: started on the phone's start token; once the phone reports its
  // activity token, ended there when the agent goes idle, and the row is gone.
  auto live_events = [&](const std::vector<json::Value>& all) {
    std::vector<std::string> events;
    for (const auto& p : all)
      if (const json::Value* live = at(p, {"body", "live"})) events.push_back(text_at(*live, {"event"}) + " " + text_at(*live, {"token"}).substr(0, 1));
    return events;
  };
  auto starts = live_events(seen);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.front(), "start b");
}

TEST_F(Notify, ALiveActivityEndsOnTheTokenThePhoneReported) {
  std::ofstream(script("claude")) << kClaudeOpening << R"(send {"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}}
send {"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}
expect "request_id":"p1","response":\{"behavior":"allow"
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":5}
expect-eof
)";
  auto ws = connect();
  const std::string id = create(*ws, "claude", "c1");
  auto asking = ws->wait_for([&](const json::Value& f) {
    return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "status"}) == "needs_input";
  });
  ASSERT_TRUE(asking) << ws->dump();
  auto live = [](const json::Value& p, std::string_view event) {
    const json::Value* part = at(p, {"body", "live"});
    return part && text_at(*part, {"event"}) == event;
  };
  auto seen = pushes_until([&](const auto& all) { return std::ranges::any_of(all, [&](const auto& p) { return live(p, "start"); }); });
  auto start = std::ranges::find_if(seen, [&](const auto& p) { return live(p, "start"); });
  ASSERT_NE(start, seen.end());
  EXPECT_EQ(text_at(*start, {"body", "live", "token"}), std::string(64, 'b'));
  EXPECT_EQ(text_at(*start, {"body", "live", "attributes", "agentId"}), id);
  EXPECT_EQ(text_at(*start, {"live_opened", "computer"}).empty(), false) << json::to_text(*start);
  // The phone shows the activity and reports its token, in capitals as some phones write it.
  auto reported = on_phone_->call("push.live_register",
                                  R"({"agent_id":")" + id + R"(","activity_token":")" + std::string(64, 'D') + R"("})");
  ASSERT_TRUE(reported.find("result")) << json::to_text(reported);
  auto allowed = ws->call("agents.respond",
                          json::Value(obj({{"agent_id", json::Value(id)},
                                           {"request_id", json::Value("p1")},
                                           {"digest", json::Value(text_at(*asking, {"event", "agent", "attention", "digest"}))},
                                           {"decision", json::Value(obj({{"decision", json::Value("allow")}}))}})));
  ASSERT_EQ(text_at(allowed, {"kind"}), "response") << json::to_text(allowed);
  seen = pushes_until([&](const auto& all) { return std::ranges::any_of(all, [&](const auto& p) { return live(p, "end"); }); });
  auto end = std::ranges::find_if(seen, [&](const auto& p) { return live(p, "end"); });
  ASSERT_NE(end, seen.end());
  EXPECT_EQ(text_at(*end, {"body", "live", "token"}), std::string(64, 'd'));
  EXPECT_EQ(text_at(*end, {"body", "live", "content_state", "phase"}), "done");
  EXPECT_EQ(text_at(*end, {"body", "handle"}), on_);
  std::size_t starts = 0;
  for (const auto& p : seen) starts += live(p, "start") ? 1 : 0;
  EXPECT_EQ(starts, 1u) << "one start per period";
}

TEST_F(Notify, AnUnexpectedExitOfCodexIsTold) {
  std::ofstream(script("codex")) << R"(
expect "method":"initialize"
send {"id":1,"result":{"userAgent":"fake"}}
expect "method":"initialized"
expect "method":"model/list"
send {"id":2,"result":{"data":[]}}
expect "method":"thread/start"
send {"id":3,"result":{"thread":{"id":"th-1"}}}
expect "method":"turn/start"
send {"id":4,"result":{"turn":{"id":"t1"}}}
exit 1
)";
  auto ws = connect();
  const std::string id = create(*ws, "codex", "c1");
  auto seen = pushes_until([](const auto& p) { return of_kind(p, "agent_error").size() >= 2; });
  // A second cause (the exit after the failed turn) would follow within milliseconds.
  seen = pushes_until([](const auto& p) { return of_kind(p, "agent_error").size() > 2; }, 5s);
  std::vector<std::string> bodies;
  auto errors = of_kind(seen, "agent_error");
  for (const auto& e : errors) bodies.push_back(text_at(e, {"body", "handle"}) + " " + text_at(opened(e), {"body"}));
  std::ranges::sort(bodies);
  // One agent error per phone, the failed turn's, which came first; the exit just after it
  // sends nothing.
  std::vector<std::string> expected;
  for (const std::string& handle : {on_, off_}) expected.push_back(handle + " exit code 1. Reply to restart.");
  std::ranges::sort(expected);
  EXPECT_EQ(bodies, expected);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(text_at(opened(errors[0]), {"subtitle"}), "Stopped with an error");
  EXPECT_EQ(text_at(errors[0], {"body", "collapse_id"}), "chat:" + id + ":error");
}

}  // namespace
}  // namespace yw::e2e

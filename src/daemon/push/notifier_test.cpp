// The notifier against a real store, the hub and the fake push gateway, which checks every
// signature and opens every seal: what each agent event tells a phone, what it never tells,
// the phone's switches, the bounded queue, and a live activity's start, throttled update and end.
#include "daemon/push/notifier.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/encoding.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/push/host_notices.hpp"
#include "daemon/push/live.hpp"
#include "daemon/push/service.hpp"
#include "daemon/push/test_support.hpp"
#include "daemon/test_support.hpp"
#include "protocol/device_info.hpp"
#include "protocol/event.hpp"
#include "store/test_records.hpp"

namespace yw::daemon::push {
namespace {

using namespace std::chrono_literals;
using protocol::AwayMode;
using test::text_at;

// Runs the notifier on an io_context that the test itself turns, so nothing on it moves except
// inside run_for, pushes and the few loops that wait for a future. A typical test pairs phones,
// calls start, publishes agent and timeline events on the hub, and then reads from pushes what the
// gateway recorded. The hub helpers do not write to the store, so a test that needs a stored row
// puts it there itself. The NotifierRules tests at the end call the stateless rule functions
// directly with tables of cases.
const std::string kComputer(64, 'c');
// The same key goes to the store when a phone is paired and to the gateway, which needs it to open
// what the notifier sealed.
const std::string kContentKey = encoding::base64_encode(std::string(32, 'K'));
// The start and activity tokens differ so that a test can tell which of them a live push was
// addressed to. Both are made of hex digits, which live_register demands.
const std::string kStartToken(64, 'b');
const std::string kActivityToken(64, 'd');

// The counter is static, so sequence numbers keep rising across calls and across tests in one
// process. The items belong to agent a1, the one the fixture inserts.
protocol::TimelineItem item(std::string_view id, protocol::ItemKind kind) {
  static std::uint64_t seq = 0;
  return store::testing::make_item("a1", id, ++seq, std::move(kind));
}

// The digest follows from the id ("p1" gives "d-p1"), so two calls with the same arguments
// describe the same request.
protocol::PermissionItem shell_request(std::string id, std::string command) {
  protocol::PermissionItem p;
  p.request_id = std::move(id);
  p.kind = protocol::PermissionKind::kTool;
  p.tool_name = "Bash";
  p.detail = protocol::tool::Shell{.command = std::move(command)};
  p.digest = "d-" + p.request_id;
  return p;
}

// Takes the request by value, so the caller's copy stays unresolved and can be published before
// and after its answer. The name in by is what separates the service's own answers ("trust",
// "away") from the owner's ("user").
protocol::PermissionItem resolved(protocol::PermissionItem p, std::string by,
                                  protocol::PermissionDecision decision = protocol::decision::Allow{}) {
  p.resolution = protocol::PermissionResolution{.decision = std::move(decision), .resolved_at = 5, .by = std::move(by)};
  return p;
}

// A missing key yields a shared empty value, so lookups can be chained and an absent field
// compares equal to json::Value(). The result otherwise points into v, which must outlive it.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* found = v.find(key);
  return found ? *found : none;
}

// Holds one agent, a1, and the real parts around the notifier. The notifier itself exists only
// after start, so a test can first pair phones, change agent_ or set the gateway's behaviour.
class NotifierTest : public ::testing::Test {
 protected:
  // The store is opened in the initializer list from dir_, which works because dir_ is declared
  // before it. The fixed seed gives each test the same signing key, and a1 is stored as running
  // before any event is published.
  NotifierTest() : store_(*store::Store::open(dir_.path() / "yarro-wells.db")) {
    Key32 seed;
    seed.fill(9);
    sender_ = gateway_.sender(seed);
    agent_ = store::testing::make_agent("a1");
    agent_.cwd = "/work/api";
    agent_.status = protocol::AgentStatus::kRunning;
    EXPECT_TRUE(store_.insert_agent(agent_, std::nullopt, std::nullopt, std::nullopt));
  }
  // After stop, the loop is turned once more so that handlers already queued can run while the
  // store, hub and gateway still exist. Then the notifier goes before the sender, and both before
  // io_. A test that never called start has no notifier to stop.
  ~NotifierTest() override {
    if (notifier_) notifier_->stop();
    io_.restart();
    io_.run_for(50ms);
    notifier_.reset();
    sender_.reset();
  }

  // Pairs a phone under the handle "h-" plus its id; categories is the JSON object of its
  // switches, "{}" for the defaults. A failed ASSERT here leaves this helper only, not the test
  // that called it.
  void phone(const std::string& id, const std::string& categories = "{}") {
    test::paired_phone(store_, id, "h-" + id, kContentKey);
    auto prefs = json::from_value<protocol::NotifyPrefs>(*json::parse(R"({"categories":)" + categories + "}"));
    ASSERT_TRUE(prefs);
    ASSERT_TRUE(store_.set_notify_prefs(id, *prefs));
    handles_.push_back(id);
    std::string keys = "{";
    // The key map is rebuilt for all phones paired so far, because the gateway is handed the full
    // map on each call. A size above 1 means an entry already follows the opening brace, so a
    // comma is due.
    for (const auto& h : handles_) keys += (keys.size() > 1 ? "," : "") + ("\"h-" + h + "\":\"" + kContentKey + "\"");
    gateway_.keys(keys + "}");
  }

  // The away callback reads away_ when it is called, so its value is not fixed at start. The short
  // run at the end gives the work that start posts a chance to happen before the test publishes
  // its first event.
  void start(std::size_t queue_limit = 64) {
    auto service = PushService::create(PushServiceOptions{
        .store = store_, .sender = sender_, .computer_id = kComputer, .computer_name = "box", .executor = io_.get_executor()});
    notifier_ = Notifier::create(NotifierOptions{.store = store_,
                                                 .hub = hub_,
                                                 .push = service,
                                                 .computer_id = kComputer,
                                                 .computer_name = "box",
                                                 .executor = io_.get_executor(),
                                                 .away_mode = [this](std::string_view) { return away_; },
                                                 .queue_limit = queue_limit,
                                                 .targets_ttl = 0ms});
    notifier_->start();
    run_for(20ms);
  }

  // An io_context that has run out of work counts as stopped, and a further run_for would return
  // at once. restart clears that, which lets a test turn the loop as often as it likes.
  void run_for(std::chrono::milliseconds time) {
    io_.restart();
    io_.run_for(time);
  }
  // Changes the fixture's copy and tells the hub; the row in the store keeps the status it was
  // inserted with.
  void upsert(protocol::AgentStatus status) {
    agent_.status = status;
    hub_.publish(protocol::Event(protocol::Event::AgentUpsert{.agent = agent_}));
  }
  // Each call makes a new item id (i1, i2, …), so a request published twice arrives as two items
  // that share just their request_id.
  void timeline(protocol::ItemKind kind) {
    static int n = 0;
    hub_.publish("a1", protocol::Event(protocol::Event::Timeline{
                           .agent_id = "a1", .items = {item("i" + std::to_string(++n), std::move(kind))}}));
  }

  // The pushes that reached the gateway once the notifier has nothing left to do.
  std::vector<json::Value> pushes(std::chrono::milliseconds extra = 100ms) {
    // settle is a coroutine on the same loop, so the loop has to be turned while waiting for it; a
    // plain get on the future would block forever.
    auto done = boost::asio::co_spawn(io_, notifier_->settle(), boost::asio::use_future);
    // If settle never finishes, the wait ends after 30 seconds and the test goes on with what has
    // arrived, failing on its own expectations instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) run_for(20ms);
    // The extra time is for pushes that should not come: a late duplicate would show up here and
    // change the count.
    run_for(extra);
    std::vector<json::Value> out;
    // The list is cumulative over the test, not the pushes since the last call. The live activity
    // test relies on this when it expects 1, then 2, then 3.
    for (auto& r : gateway_.requests())
      if (text_at(r, "path") == "/v1/push") out.push_back(std::move(r));
    return out;
  }
  // Gives the unsealed content only when the gateway opened exactly one; with none or several the
  // result is empty, so the text expectations on it fail. The reference points into push, which
  // must stay alive.
  static const json::Value& opened(const json::Value& push) {
    static const json::Value none;
    const auto* list = push.find("opened");
    return list && list->if_array() && list->if_array()->size() == 1 ? (*list->if_array())[0] : none;
  }
  static std::string body_text(const json::Value& push, std::string_view key) {
    return text_at(member(push, "body"), key);
  }

  // First: the sender's kept connection belongs to it and must go before it.
  boost::asio::io_context io_;
  // Declared before store_, so the directory exists when the database is opened and is removed
  // only after the store has closed.
  yw::testing::TempDir dir_;
  store::Store store_;
  test::FakeGateway gateway_;
  std::shared_ptr<PushSender> sender_;
  Hub hub_;
  std::shared_ptr<Notifier> notifier_;
  protocol::AgentSummary agent_;
  // Ids of the phones paired so far, from which phone() rebuilds the gateway's key map.
  std::vector<std::string> handles_;
  std::optional<AwayMode> away_;
};


// A tool request is told once, after the agent shows it waits; sealed, with its title, texts,
// category and collapse id, and the urgent delivery fields.
TEST_F(NotifierTest, AWaitingRequestIsToldOnceSealedWithItsTitleCategoryAndCollapseId) {
  phone("ph");
  start();
  // Three copies of p1 are published: two before the agent shows that it waits and one after.
  // Together they cover a push sent too early and one sent again for a request already told.
  const auto request = shell_request("p1", "rm -rf build");
  timeline(request);
  timeline(request);
  upsert(protocol::AgentStatus::kNeedsInput);
  timeline(request);
  // The longer wait leaves room for a second push to arrive, so that a count of one means
  // something.
  const auto seen = pushes(300ms);
  ASSERT_EQ(seen.size(), 1u);
  const json::Value& push = seen[0];
  EXPECT_EQ(member(push, "signed"), json::Value(true));
  EXPECT_TRUE(member(push, "seal_errors").if_array()->empty()) << json::to_text(push);
  const json::Value& content = opened(push);
  EXPECT_EQ(text_at(content, "kind"), "permission");
  EXPECT_EQ(text_at(content, "subtitle"), "Permission requested");
  EXPECT_EQ(text_at(content, "body"), "Wants to run: rm -rf build");
  EXPECT_EQ(text_at(content, "category"), "YW_PERMISSION");
  EXPECT_EQ(text_at(content, "request_id"), "p1");
  EXPECT_EQ(text_at(content, "notification_id"), "req:p1");
  EXPECT_EQ(text_at(content, "thread"), "chat:a1");
  EXPECT_EQ(text_at(content, "level"), "time_sensitive");
  EXPECT_EQ(member(content, "command_len"), json::Value()) << "the phone has no command-length feature";
  EXPECT_EQ(body_text(push, "collapse_id"), "req:p1");
  EXPECT_EQ(body_text(push, "interruption_level"), "time-sensitive");
  EXPECT_EQ(body_text(push, "sound"), "default");
  EXPECT_EQ(body_text(push, "fallback_key"), "YW_FALLBACK_ATTENTION");
  EXPECT_EQ(member(member(push, "body"), "priority"), json::Value(10));
  // The expiration is an absolute Unix time in seconds, so it is compared with the present moment.
  // A lifetime given as a bare number of seconds would fail the check.
  const auto expiration = member(member(push, "body"), "expiration").if_u64();
  ASSERT_TRUE(expiration);
  EXPECT_GT(*expiration, static_cast<std::uint64_t>(std::time(nullptr)) + 2000);
  EXPECT_FALSE(text_at(content, "title").empty());
  // Telling the phone does not settle the request: it stays pending until an answer comes.
  EXPECT_EQ(notifier_->pending_requests().size(), 1u);
}

// Requests the service answers by itself never reach a phone, neither waiting nor resolved;
// one the owner answers gets its waiting and its resolved notification.
TEST_F(NotifierTest, RequestsTheServiceAnsweredItselfTellNothing) {
  phone("ph");
  start();
  // The status event between the two resolved copies shows an agent at work, not waiting. The last
  // copy arrives when the answer is already handled, so the notifier has to remember the request
  // id to stay quiet.
  for (const char* by : {"trust", "away"}) {
    const auto request = shell_request(std::string("auto-") + by, "make test");
    timeline(request);
    timeline(resolved(request, by));
    upsert(protocol::AgentStatus::kRunning);
    timeline(resolved(request, by));  // republished
  }
  const auto asked = shell_request("p2", "ls");
  timeline(asked);
  upsert(protocol::AgentStatus::kNeedsInput);
  timeline(resolved(asked, "user"));
  const auto seen = pushes();
  // Both pushes belong to p2, so the six timeline events of the loop above produced none.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(text_at(opened(seen[0]), "kind"), "permission");
  EXPECT_EQ(text_at(opened(seen[0]), "request_id"), "p2");
  const json::Value& answer = opened(seen[1]);
  EXPECT_EQ(text_at(answer, "kind"), "resolved");
  EXPECT_EQ(text_at(answer, "body"), "Allowed · agent resumed");
  EXPECT_EQ(text_at(answer, "subtitle"), "Permission requested");
  EXPECT_EQ(text_at(answer, "title"), text_at(opened(seen[0]), "title"));
  // The answer carries the same collapse id as the request, which lets it take the place of the
  // request's notification on the phone. It makes no sound.
  EXPECT_EQ(body_text(seen[1], "collapse_id"), "req:p2");
  EXPECT_EQ(member(member(seen[1], "body"), "sound"), json::Value());
  auto answered = store_.get_setting("notify.answered_today");
  ASSERT_TRUE(answered && *answered);
  // The count is 1 although three requests were resolved: the two the service answered are left
  // out. The format is the day and count that answered_today_next writes.
  EXPECT_EQ(**answered, daemon::clock::local_today() + " 1");
}

// A permission request and a turn end reach a phone left at its defaults (where turn ends
// start off) and one that switched both off, as they reach one that switched them on.
TEST_F(NotifierTest, ARequestAndATurnEndReachEveryPhoneWhateverItsSwitches) {
  phone("off", R"({"permission":false,"turn_done":false})");
  phone("plain", "{}");
  phone("on", R"({"turn_done":true})");
  start();
  const auto request = shell_request("p3", "ls");
  timeline(request);
  upsert(protocol::AgentStatus::kNeedsInput);
  timeline(protocol::TurnSummary{.outcome = protocol::TurnOutcome::kCompleted});
  const auto seen = pushes();
  std::vector<std::string> got;
  for (const auto& p : seen) got.push_back(body_text(p, "handle") + " " + text_at(opened(p), "kind"));
  // Each phone has a queue of its own, so the order between phones is not fixed; sorting makes the
  // comparison independent of it.
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"h-off permission", "h-off turn_done", "h-on permission", "h-on turn_done",
                                           "h-plain permission", "h-plain turn_done"}));
}

// The counts come from the store as it is now: agents that the hub has not told of yet (one
// answered or asking a moment ago) count already.
TEST_F(NotifierTest, BadgeAndDigestCountTheAgentsAsTheStoreHasThem) {
  phone("ph");
  start();
  auto asking = store::testing::make_agent("a2");
  asking.status = protocol::AgentStatus::kNeedsInput;
  asking.attention = protocol::Attention{.request_id = "p9", .title = "Run ls"};
  ASSERT_TRUE(store_.insert_agent(asking, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(store_.update_agent(asking));
  auto idle = store::testing::make_agent("a3");
  idle.status = protocol::AgentStatus::kIdle;
  ASSERT_TRUE(store_.insert_agent(idle, std::nullopt, std::nullopt, std::nullopt));
  notifier_->send_to_phones(DeliveryOptions{.collapse_key = "test"}, [this](protocol::Language) {
    Notification n = notifier_->empty_notification();
    n.kind = "test";
    n.title = "t";
    n.body = "b";
    n.thread = "test";
    return n;
  });
  const auto seen = pushes();
  ASSERT_EQ(seen.size(), 1u);
  const json::Value& content = opened(seen[0]);
  EXPECT_EQ(member(content, "badge"), json::Value(1)) << json::to_text(content);
  EXPECT_EQ(member(member(content, "digest"), "waiting"), json::Value(1)) << json::to_text(content);
  // Only a1 has the status kRunning, yet two are expected: the waiting a2 counts as at work too,
  // as in active_status, and the idle a3 does not. The badge counts a2 alone.
  EXPECT_EQ(member(member(content, "digest"), "running"), json::Value(2));
}

// A paired phone that pairs again waits itself: the others hear of it, it does not.
TEST_F(NotifierTest, APhoneWaitingToPairIsNotToldOfItself) {
  phone("ph");
  phone("again");
  start();
  // The pending device has its own request id, req1, but the device_id of a phone that is already
  // paired. It is the device_id that must keep the push from "again", while the collapse id is
  // built from the request.
  notify::send_pairing_pending(*notifier_, protocol::PendingDevice{.id = "req1", .device_id = "again", .name = "Ece"});
  const auto seen = pushes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(body_text(seen[0], "handle"), "h-ph");
  EXPECT_EQ(text_at(opened(seen[0]), "device_id"), "again");
  EXPECT_EQ(body_text(seen[0], "collapse_id"), "pairing:req1");
}

// Turn ends, provider exits and rate limits: their texts, collapse ids and the error throttle.
TEST_F(NotifierTest, TurnEndsExitsAndRateLimitsWithTheirTextsAndTheErrorThrottle) {
  phone("ph", R"({"turn_done":true,"rate_limit":true})");
  agent_.provider = protocol::ProviderId::codex();
  start();
  upsert(protocol::AgentStatus::kRunning);
  timeline(protocol::item::AssistantMessage{.text = "Fixed the parser. Also cleaned up."});
  // The timeline helper reaches the hub only, so the reply is stored by hand as well. The expected
  // body keeps just its first sentence, "Fixed the parser."
  ASSERT_TRUE(store_.upsert_timeline_item(item("reply", protocol::item::AssistantMessage{.text = "Fixed the parser. Also cleaned up."})));
  // 95,000 ms is 95 seconds, shown as whole minutes: "Done · 1m". The three files set on the next
  // line become "3 files changed."
  protocol::TurnSummary done{.outcome = protocol::TurnOutcome::kCompleted, .duration_ms = 95'000};
  done.files = {protocol::ChangedFile{.path = "a"}, protocol::ChangedFile{.path = "b"}, protocol::ChangedFile{.path = "c"}};
  timeline(done);
  // A turn that continues is not an end the owner should hear of, and neither is the interrupted
  // one after it; both leave no push.
  timeline(protocol::TurnSummary{.outcome = protocol::TurnOutcome::kCompleted, .continues = true});
  timeline(protocol::TurnSummary{.outcome = protocol::TurnOutcome::kInterrupted});
  // The blank lines in front of the error are skipped, so the body begins with "disk full."
  timeline(protocol::TurnSummary{.outcome = protocol::TurnOutcome::kFailed, .error = "\n\ndisk full."});
  // The program's exit right after the turn it failed: one agent error, the first cause's.
  timeline(protocol::item::Error{.message = "Provider process exited: exit code 1"});  // throttled
  timeline(protocol::TurnSummary{.outcome = protocol::TurnOutcome::kFailed, .error = "again"});  // throttled
  timeline(protocol::item::Error{.message = "provider process exited: exit code 1"});  // no match
  // The clock time is found in the notice's text without its full stop and ends up in "Resumes at
  // 19:05."
  timeline(protocol::item::Notice{.code = "rate_limited", .text = "Usage limit reached; 19:05."});
  // The code is matched with its exact case, so this notice is no rate limit and adds no push.
  timeline(protocol::item::Notice{.code = "Rate_limited", .text = "Usage limit reached"});
  const auto seen = pushes();
  // Nine events follow the reply and three pushes are expected. With a single phone they come in
  // the order of the events, so they can be compared by index.
  ASSERT_EQ(seen.size(), 3u);
  struct Expect {
    std::string kind, subtitle, body, collapse;
  };
  const std::vector<Expect> expected = {
      {"turn_done", "Done · 1m", "Fixed the parser. 3 files changed.", "chat:a1:done"},
      {"agent_error", "Stopped with an error", "disk full. Reply to restart.", "chat:a1:error"},
      {"rate_limit", "Rate limit reached", "Codex reached its usage limit. Resumes at 19:05.", "chat:a1:rate"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].kind);
    EXPECT_EQ(text_at(opened(seen[i]), "kind"), expected[i].kind);
    EXPECT_EQ(text_at(opened(seen[i]), "subtitle"), expected[i].subtitle);
    EXPECT_EQ(text_at(opened(seen[i]), "body"), expected[i].body);
    EXPECT_EQ(body_text(seen[i], "collapse_id"), expected[i].collapse);
    EXPECT_EQ(member(member(seen[i], "body"), "sound"), json::Value());
  }
  EXPECT_EQ(text_at(opened(seen[0]), "provider_label"), "Codex");
}

TEST_F(NotifierTest, AProviderExitNamesTheProgramAndARateLimitWhileWaitingTellsNothing) {
  phone("ph", R"({"rate_limit":true})");
  agent_.provider = protocol::ProviderId::codex();
  // The attention marks the agent as waiting for an answer, which is why the rate limit notice
  // below tells nothing.
  agent_.attention = protocol::Attention{.request_id = "w1"};
  start();
  upsert(protocol::AgentStatus::kNeedsInput);
  timeline(protocol::item::Notice{.code = "rate_limited", .text = "Usage limit reached"});
  // No error came before this one, so the throttle does not hold it back as it did in the previous
  // test, and the body names the program that exited.
  timeline(protocol::item::Error{.message = "Provider process exited: exit code 1"});
  const auto seen = pushes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(text_at(opened(seen[0]), "body"), "Codex exited unexpectedly. Reply to restart.");
}

// A slow gateway holds one push per phone in flight; the queue behind it keeps the newest.
TEST_F(NotifierTest, AFullQueueDropsTheOldestPush) {
  phone("ph", R"({"rate_limit":true})");
  // The delay keeps the first push in flight for 1.5 seconds, long enough for the others to pile
  // up behind it.
  gateway_.behave(R"({"POST /v1/push": {"delay_ms": 1500}})");
  start(2);
  auto send = [&](int i) {
    // i is captured by value because it is a parameter of send: a reference would dangle if the
    // builder ran after send returned.
    notifier_->send_to_phones(DeliveryOptions{.collapse_key = "k" + std::to_string(i)}, [&, i](protocol::Language) {
      Notification n = notifier_->empty_notification();
      n.kind = "test";
      n.body = "n" + std::to_string(i);
      n.thread = "t";
      return n;
    });
  };
  send(0);
  // Without this run n0 would still sit in the queue when the burst comes, and could itself be
  // dropped.
  run_for(300ms);  // n0 is at the gateway, which answers late
  for (int i = 1; i < 6; ++i) send(i);
  const auto seen = pushes();
  std::vector<std::string> bodies;
  for (const auto& p : seen) bodies.push_back(text_at(opened(p), "body"));
  // The limit is 2: n1 and n2 fill the queue, n3 pushes out n1, n4 pushes out n2 and n5 pushes out
  // n3. n0 had already left the queue, so n0, n4 and n5 arrive.
  EXPECT_EQ(bodies, (std::vector<std::string>{"n0", "n4", "n5"}));
}

// A gateway that says the phone is gone clears its handle; the next delivery skips it.
TEST_F(NotifierTest, AnUnregisteredPhoneLosesItsHandle) {
  phone("ph", R"({"rate_limit":true})");
  // The HTTP status is 200, so the loss of the phone can be read only from the outcome in the
  // body.
  gateway_.behave(R"({"POST /v1/push": {"status": 200, "body": "{\"outcome\":\"unregistered\"}"}})");
  start();
  timeline(protocol::item::Notice{.code = "rate_limited", .text = "x"});
  ASSERT_EQ(pushes().size(), 1u);
  auto targets = store_.push_targets();
  ASSERT_TRUE(targets);
  EXPECT_TRUE(targets->empty());
}

// A live activity: the start push to the phone's start token, an update to its activity token
// throttled to one per 5 seconds, and the end with its dismissal date, which drops the row.
TEST_F(NotifierTest, ALiveActivityStartsUpdatesThrottledAndEnds) {
  phone("ph");
  // The start token has to be stored before the agent becomes active, since the start push is
  // addressed to it.
  ASSERT_TRUE(store_.upsert_live_start("ph", kStartToken));
  start();
  agent_.activity = protocol::Activity{.kind = "edit", .target = "src/a.cpp"};
  upsert(protocol::AgentStatus::kRunning);
  auto seen = pushes();
  ASSERT_EQ(seen.size(), 1u);
  const json::Value& start = member(member(seen[0], "body"), "live");
  EXPECT_EQ(text_at(start, "event"), "start");
  EXPECT_EQ(text_at(start, "token"), kStartToken);
  EXPECT_EQ(text_at(member(start, "attributes"), "agentId"), "a1");
  EXPECT_EQ(text_at(member(start, "content_state"), "phase"), "running");
  // The target is read from live_opened, which the gateway gets by opening the sealed part; the
  // phase above is in the plain content state.
  EXPECT_EQ(text_at(member(seen[0], "live_opened"), "target"), "src/a.cpp");
  EXPECT_EQ(text_at(member(seen[0], "live_opened"), "computer"), "box");
  EXPECT_EQ(body_text(seen[0], "push_type"), "liveactivity");

  // The phone reports its activity token.
  auto registered = boost::asio::co_spawn(
      io_, notifier_->live_register("ph", Notifier::LivePrefs{.activity = std::pair("a1", kActivityToken)}),
      boost::asio::use_future);
  while (registered.wait_for(0s) != std::future_status::ready) run_for(10ms);
  ASSERT_TRUE(registered.get());
  // Taken before the changes, so the wait below is bounded to 15 seconds from here, well over the
  // 5 second throttle.
  const auto updated_at = std::chrono::steady_clock::now();
  agent_.activity = protocol::Activity{.kind = "edit", .target = "src/b.cpp"};
  upsert(protocol::AgentStatus::kRunning);
  agent_.activity = protocol::Activity{.kind = "edit", .target = "src/c.cpp"};
  upsert(protocol::AgentStatus::kRunning);
  run_for(200ms);
  // The list still holds just the start push. settle returned although an update is waiting, so a
  // deferred update does not keep it from finishing.
  ASSERT_EQ(pushes().size(), 1u) << "the start was less than 5 s ago: the update waits";
  while (pushes(0ms).size() < 2 && std::chrono::steady_clock::now() - updated_at < 15s) run_for(100ms);
  // Reading again with the default extra time would reveal a second update; b and c must share
  // one, and it carries the newer target, c.
  seen = pushes();
  ASSERT_EQ(seen.size(), 2u) << "one deferred update for both changes";
  const json::Value& update = member(member(seen[1], "body"), "live");
  EXPECT_EQ(text_at(update, "event"), "update");
  EXPECT_EQ(text_at(update, "token"), kActivityToken);
  EXPECT_EQ(text_at(member(seen[1], "live_opened"), "target"), "src/c.cpp");
  // An update goes out with priority 5, where the permission alert in the first test has 10.
  EXPECT_EQ(member(member(seen[1], "body"), "priority"), json::Value(5));

  // The end arrives right behind the update, well within five seconds of it, so the throttle does
  // not hold back an end.
  upsert(protocol::AgentStatus::kIdle);
  seen = pushes();
  ASSERT_EQ(seen.size(), 3u);
  const json::Value& end = member(member(seen[2], "body"), "live");
  EXPECT_EQ(text_at(end, "event"), "end");
  EXPECT_EQ(text_at(member(end, "content_state"), "phase"), "done");
  const auto dismissal = member(end, "dismissal_date").if_u64();
  ASSERT_TRUE(dismissal);
  // Like the expiration, the dismissal date is an absolute time in seconds, so the bound is set
  // against now.
  EXPECT_GE(*dismissal, static_cast<std::uint64_t>(std::time(nullptr)) + 800);
  auto rows = store_.live_activities_for_agent("a1");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// The close leaves no task of the notifier behind: a live update deferred for five seconds
// goes with it.
TEST_F(NotifierTest, TheCloseEndsTheTasksStillWaiting) {
  phone("ph");
  ASSERT_TRUE(store_.upsert_live_start("ph", kStartToken));
  start();
  agent_.activity = protocol::Activity{.kind = "edit", .target = "src/a.cpp"};
  upsert(protocol::AgentStatus::kRunning);
  ASSERT_EQ(pushes().size(), 1u);
  agent_.activity = protocol::Activity{.kind = "edit", .target = "src/b.cpp"};
  // The agent's new target is not pushed yet, so a task of the notifier is still waiting when
  // close is called.
  upsert(protocol::AgentStatus::kRunning);  // within five seconds of the start: deferred
  run_for(200ms);
  testing::finish(io_, notifier_->close(), 10s);
  // Gives cancelled handlers a turn, so that references they hold to the notifier are released
  // before the count.
  run_for(100ms);
  // The one reference left is the fixture's own; a task still waiting with a shared pointer would
  // make it two or more.
  EXPECT_EQ(notifier_.use_count(), 1) << "a task still holds the notifier";
}

TEST_F(NotifierTest, LiveRegistrationRefusesTokensThatAreNotHex) {
  phone("ph");
  start();
  struct Case {
    Notifier::LivePrefs prefs;
    std::string error;
  };
  // The cases put the accepted length at 32 to 400 characters: 31 and 401 are refused with the
  // same message as a wrong character, here the "g" at the end of a token of good length. Capital
  // hex digits pass.
  const std::vector<Case> cases = {
      {{.start_token = std::string(31, 'a')}, "start token must be hex"},
      {{.start_token = std::string(401, 'a')}, "start token must be hex"},
      {{.start_token = std::string(63, 'a') + "g"}, "start token must be hex"},
      {{.activity = std::pair("a1", std::string(31, 'a'))}, "activity token must be hex"},
      {{.start_token = std::string(32, 'A')}, ""},
      {{.start_token = std::string(400, 'a')}, ""},
  };
  for (const auto& c : cases) {
    auto done = boost::asio::co_spawn(io_, notifier_->live_register("ph", c.prefs), boost::asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) run_for(10ms);
    auto result = done.get();
    EXPECT_EQ(result ? std::string() : result.error().message(), c.error);
  }
  auto starts = store_.live_starts();
  ASSERT_TRUE(starts);
  // The registrations run in the order of the table, so the 400-character token has replaced the
  // 32-character one, and the refused tokens left nothing behind.
  EXPECT_EQ(starts->at("ph").token, std::string(400, 'a'));
}

// ---- Rules ----

TEST(NotifierRules, AwayPolicyAndCategorySwitches) {
  using M = AwayMode;
  // collapse decides the result only for a turn end during a short break; elsewhere it is just a
  // plausible key. categories is the JSON of the phone's switches.
  struct Case {
    std::optional<M> mode;
    std::string kind;
    std::string collapse;
    std::string categories;
    NotifyCategory category;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "permission", "req:1", "{}", NotifyCategory::kPermission, true},
      // What the owner is asked and what the agents did pass every switch: a turn end reaches a
      // phone at its defaults, where its category starts off.
      {std::nullopt, "permission", "req:1", R"({"permission":false})", NotifyCategory::kPermission, true},
      {std::nullopt, "turn_done", "chat:a:done", "{}", NotifyCategory::kTurnDone, true},
      {std::nullopt, "turn_done", "chat:a:done", R"({"turn_done":false})", NotifyCategory::kTurnDone, true},
      {std::nullopt, "rate_limit", "chat:a:rate", "{}", NotifyCategory::kRateLimit, true},
      {std::nullopt, "host_offline", "pc", R"({"host_status":false})", NotifyCategory::kHostStatus, true},
      // The other kinds obey the switch of the category they are sent under.
      {std::nullopt, "update", "1.2", R"({"update":false})", NotifyCategory::kUpdate, false},
      {std::nullopt, "disk", "disk:/", R"({"disk":false})", NotifyCategory::kDisk, false},
      {std::nullopt, "disk", "disk:/", "{}", NotifyCategory::kDisk, true},
      {std::nullopt, "reminder", "rem:1", R"({"reminder":false})", NotifyCategory::kReminder, false},
      {std::nullopt, "test", "x", R"({"permission":false})", NotifyCategory::kAlways, true},
      // Routine outcomes pass whatever the switches say; a caught-up run's category starts off.
      {std::nullopt, "job_missed", "routine:j", "{}", NotifyCategory::kJobMissed, true},
      {std::nullopt, "job_skipped", "routine-skip:j", R"({"job_missed":false})", NotifyCategory::kJobMissed, true},
      {std::nullopt, "job_failed", "routine:j", R"({"job_failed":false})", NotifyCategory::kJobFailed, true},
      {M::kSleep, "job_missed", "routine:j", "{}", NotifyCategory::kJobMissed, false},
      {M::kMeeting, "permission", "req:1", "{}", NotifyCategory::kPermission, true},
      {M::kMeeting, "turn_done", "chat:a:done", R"({"turn_done":true})", NotifyCategory::kTurnDone, false},
      {M::kMeeting, "device_paired", "x", "{}", NotifyCategory::kAlways, true},
      {M::kShortBreak, "turn_done", "task:1:done", R"({"turn_done":true})", NotifyCategory::kTurnDone, true},
      {M::kShortBreak, "turn_done", "task", R"({"turn_done":true})", NotifyCategory::kTurnDone, false},
      {M::kShortBreak, "rate_limit", "x", R"({"rate_limit":true})", NotifyCategory::kRateLimit, false},
      {M::kSleep, "permission", "req:1", "{}", NotifyCategory::kPermission, false},
      {M::kSleep, "resolved", "req:1", "{}", NotifyCategory::kPermission, true},
      {M::kSleep, "away_summary", "x", "{}", NotifyCategory::kAlways, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.collapse + " " + c.categories);
    auto prefs = json::from_value<protocol::NotifyPrefs>(*json::parse(R"({"categories":)" + c.categories + "}"));
    ASSERT_TRUE(prefs);
    EXPECT_EQ(device_accepts(c.kind, c.category, c.collapse, *prefs, c.mode), c.accepted);
  }
  // device_accepts answers true for loud and silent delivery alike, so the silent cases are
  // checked on away_policy itself.
  EXPECT_EQ(away_policy(M::kMeeting, "permission"), AwayPolicy::kDeliverSilently);
  EXPECT_EQ(away_policy(std::nullopt, "job_failed"), AwayPolicy::kDeliverSilently);
}

TEST(NotifierRules, RateLimitResetTimes) {
  // The first expectation is computed with local_hhmm, so the test holds in any time zone; the
  // mark's value is in milliseconds. The last cases cover trimmed punctuation, a one-digit hour
  // and values just past the limits.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Usage limit reached; reset_at=" + std::to_string(1'700'000'000'000LL), daemon::clock::local_hhmm(1'700'000'000'000LL)},
      {"Usage limit reached; reset_at=soon, at 19:05", std::nullopt},
      {"Usage limit reached; reset_at=", std::nullopt},
      {"Limit. Resets 19:05.", "19:05"},
      {"Resets 7:05pm", std::nullopt},
      {"Resets (23:59)", "23:59"},
      {"Resets 24:00 or 12:60", std::nullopt},
      {"Usage limit reached", std::nullopt},
  };
  for (const auto& [text, reset] : cases) EXPECT_EQ(rate_limit_reset(text), reset) << text;
}

TEST(NotifierRules, AnsweredTodayCounts) {
  // 4294967296 is one more than 32 bits can hold, so it counts as unreadable and the day starts
  // again at 1, as it does for "-3" and "abc".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"2025-03-14 7", "2025-03-14 8"}, {"2025-03-13 7", "2025-03-14 1"}, {"2025-03-14 -3", "2025-03-14 1"},
      {"2025-03-14 abc", "2025-03-14 1"}, {"2025-03-14 +4", "2025-03-14 5"}, {std::nullopt, "2025-03-14 1"},
      {"2025-03-14 4294967296", "2025-03-14 1"},
  };
  for (const auto& [stored, next] : cases)
    EXPECT_EQ(answered_today_next(stored ? std::optional<std::string_view>(*stored) : std::nullopt, "2025-03-14"), next);
}

TEST(NotifierRules, DisksAreTheRealMountsAndTheNinetyPercentLine) {
  // The loop device is dropped by its squashfs type although its source is under /dev/, the nfs4
  // share because its source is not, and the second root line as a repeat. The doubled backslash
  // puts a single one in the text, as the kernel writes it.
  const std::string mounts =
      "/dev/sda1 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /mnt/My\\040Disk ext4 rw 0 0\n"
      "overlay /var/lib/docker/x overlay rw 0 0\n"
      "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
      "server:/share /net nfs4 rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n";
  EXPECT_EQ(real_disk_mounts(mounts), (std::vector<std::string>{"/", "/mnt/My Disk"}));
  // The overlay type removes the root at first, and it still comes back because "/" is added when
  // missing.
  EXPECT_EQ(real_disk_mounts("overlay / overlay rw 0 0\n"), (std::vector<std::string>{"/"}));
  EXPECT_EQ(used_fraction(0, 0), std::nullopt);
  EXPECT_EQ(used_fraction(100, 150), 0.0);
  ASSERT_TRUE(used_fraction(1000, 100));
  // 900 / 1000 rounds to the same double as the literal 0.9, so the strict comparison is false;
  // 901 / 1000 in the next check is above it.
  EXPECT_FALSE(*used_fraction(1000, 100) > 0.9) << "exactly 90 % full raises nothing";
  EXPECT_TRUE(*used_fraction(1000, 99) > 0.9);
}

}  // namespace
}  // namespace yw::daemon::push

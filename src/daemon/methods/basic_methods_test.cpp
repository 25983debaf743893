// The request road with the methods on it: its error frames and replies, the service's
// description, the sharing methods while sharing is off, and the replies' shared bound.
#include "daemon/methods/basic_methods.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>

#include "core/temp_dir.hpp"
#include "daemon/agents/manager.hpp"
#include "daemon/session/budget.hpp"
#include "daemon/methods/agent_methods.hpp"
#include "daemon/methods/share_methods.hpp"
#include "daemon/push/service.hpp"
#include "daemon/session/dispatch.hpp"
#include "daemon/session/test_support.hpp"
#include "daemon/state.hpp"
#include "daemon/test_support.hpp"
#include "protocol/server_frame.hpp"
#include "store/store.hpp"
#include "store/test_records.hpp"

namespace yw::daemon::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Recorder = yw::daemon::testing::RecordingOutgoing;

// Fixture for sending request text through handle_request and comparing the frame text that comes
// back. One context and one road serve every request of a test, so what one request changes, such
// as the feature switches, is still changed for the next.
class DispatchTest : public ::testing::Test {
 protected:
  // The order matters: the store is opened before the daemon state takes it, and the agent manager
  // is made from that state. The feature switches start as true so that a test can see them go
  // off. The table is handed to the road last, since the move leaves the local pointer empty.
  DispatchTest() {
    store_.emplace(*store::Store::open(dir_ / "yarro-wells.db"));
    auto daemon = std::make_shared<DaemonState>(
        DaemonState{.config = {}, .providers = nullptr, .store = *store_, .hub = Hub()});
    context_->app = std::make_shared<AppState>(AppState{.host_name = "box", .daemon = daemon, .started_at = 5, .auth = nullptr});
    context_->app->agents = agents::AgentManager::make(daemon, io_.get_executor());
    context_->peer = Peer::panel();
    context_->features = std::make_shared<ClientFeatures>(true);
    context_->subscriptions = std::make_shared<TimelineSubscriptions>();
    auto handlers = std::make_shared<Handlers>();
    methods::add_client_methods(*handlers);
    methods::add_listing_methods(*handlers);
    methods::add_trust_methods(*handlers);
    methods::add_share_methods(*handlers);
    // Stands in for the real rename to give two kinds of error. The cases expect not_found for "no
    // agent missing" but bad_request for "title is empty", although its cause reads "there is no
    // agent": the words of a cause must not choose the code, they only join the message after a
    // colon.
    handlers->add<protocol::RenameAgent>("agents.rename",
                                          [](const RequestContext&, protocol::RenameAgent p) -> Task<Result<json::Value>> {
                                            if (p.agent_id == "missing") co_return std::unexpected(Error("no agent missing"));
                                            co_return std::unexpected(Error("title is empty", Error("there is no agent")));
                                          });
    // Gives back a bare true, yet the case with id 17 expects {"queued":true}, so the object
    // around it is put on after the handler has returned.
    handlers->add<protocol::SendMessage>("agents.send",
                                         [](const RequestContext&, protocol::SendMessage) -> Task<Result<json::Value>> {
                                           co_return json::Value(true);
                                         });
    road_->handlers = std::move(handlers);
  }
  // Left alone, members go in reverse order of declaration: road, context, io_, store, folder. The
  // resets let go of the context first and then of the store while io_ still exists, whose
  // executor the agent manager was given.
  ~DispatchTest() override {
    context_.reset();
    store_.reset();
  }
  // Runs one request to its end on an io_context of its own, for five seconds at most, and returns
  // the last frame recorded, or an empty string if there was none. It expects the frame to have
  // been queued, so a test of a full queue can't use it.
  std::string answer(std::string text) {
    auto out = std::make_shared<Recorder>();
    boost::asio::io_context io;
    auto queued = testing::run_within(io, 5s, handle_request(road_, context_, out, std::move(text)));
    EXPECT_TRUE(queued && *queued);
    return out->frames.empty() ? "" : out->frames.back();
  }

  // Declared first and so destroyed last: the folder outlives the store whose database lies in it.
  yw::testing::TempDir dir_;
  std::optional<store::Store> store_;
  // Lends its executor to the agent manager and the push service; no test here runs it. Requests
  // run on an io_context made for the call.
  boost::asio::io_context io_;
  std::shared_ptr<RequestContext> context_ = std::make_shared<RequestContext>();
  std::shared_ptr<Road> road_ = std::make_shared<Road>();
};

TEST_F(DispatchTest, ErrorFramesAndRepliesOfTheRoad) {
  // The cases run in order on the shared context. Frames that end in "invalid params: " or
  // "malformed request: " stop before the parser's own words, so those may change freely. Text
  // that is not JSON has no id to repeat and is answered under id 0. An unknown parameter, "later"
  // in the case with id 14, is passed over, while null or absent params are refused for
  // server.info.
  struct Case {
    const char* request;
    std::string frame;  // a prefix of the answer
  } cases[] = {
      {"not json", R"({"kind":"error","id":0,"error":{"code":"bad_request","message":"malformed request: )"},
      {R"({"id":7,"method":"no.such"})",
       R"({"kind":"error","id":7,"error":{"code":"unknown_method","message":"unknown method no.such"}})"},
      {R"({"id":8,"method":"screen.stream","params":{}})",
       R"({"kind":"error","id":8,"error":{"code":"unknown_method","message":"unknown method screen.stream"}})"},
      {R"({"id":9,"method":"agents.interrupt","params":{"agent_id":"a"}})",
       R"({"kind":"error","id":9,"error":{"code":"unknown_method","message":"unknown method agents.interrupt"}})"},
      {R"({"id":10,"method":"away.get","params":{}})",
       R"({"kind":"error","id":10,"error":{"code":"bad_request","message":"away state belongs to a paired phone"}})"},
      {R"({"id":11,"method":"server.info","params":null})",
       R"({"kind":"error","id":11,"error":{"code":"bad_request","message":"invalid params: )"},
      {R"({"id":12,"method":"server.info"})", R"({"kind":"error","id":12,"error":{"code":"bad_request","message":"invalid params: )"},
      {R"({"id":14,"method":"agents.list","params":{"include_archived":true,"later":1}})",
       R"({"kind":"response","id":14,"result":[]})"},
      {R"({"id":15,"method":"agents.rename","params":{"agent_id":"missing","title":"t"}})",
       R"({"kind":"error","id":15,"error":{"code":"not_found","message":"no agent missing"}})"},
      {R"({"id":16,"method":"agents.rename","params":{"agent_id":"a","title":""}})",
       R"({"kind":"error","id":16,"error":{"code":"bad_request","message":"title is empty: there is no agent"}})"},
      {R"({"id":17,"method":"agents.send","params":{"agent_id":"a","text":"hi","client_message_id":"m1"}})",
       R"({"kind":"response","id":17,"result":{"queued":true}})"},
      {R"({"id":18,"method":"client.features","params":{"features":[]}})", R"({"kind":"response","id":18,"result":{}})"},
      {R"({"id":19,"method":"trust.remove","params":{"id":"r9"}})",
       R"({"kind":"error","id":19,"error":{"code":"not_found","message":"no trust rule r9"}})"},
      {R"({"id":20,"method":"trust.dismiss","params":["/w","  npm   test "]})", R"({"kind":"response","id":20,"result":{}})"},
      {R"({"id":21,"method":"share.state","params":{}})", R"({"kind":"response","id":21,"result":null})"},
  };
  // The second answer() belongs to the failure message and is evaluated only when the check fails;
  // a passing case sends its request once.
  for (const Case& c : cases) EXPECT_TRUE(answer(c.request).starts_with(c.frame)) << c.request << "\n" << answer(c.request);
  // Rests on the case with id 18 having run in the loop above: the fixture began with the switches
  // on, and the empty feature list is what turned them off.
  EXPECT_FALSE(context_->features->on(ClientFeatures::kAcp)) << "client.features with no words turns the switches off";
}

// What a client learns of the service: the fixed words alone while push is off, then the push
// words and the key a phone signs its registration over once a push sender runs.
TEST_F(DispatchTest, ServerInfoOffersPushAndItsKeyOnlyWithAPushSender) {
  // Asks anew on each call, so a change to the app state between two calls shows. The result is
  // copied out because the parsed frame ends with the lambda; a frame without a result gives a
  // null value.
  auto info = [this] {
    auto frame = json::parse(answer(R"({"id":13,"method":"server.info","params":[]})"));
    const json::Value* result = frame ? frame->find("result") : nullptr;
    return result ? *result : json::Value();
  };
  // Dereferences without checking, so the value must hold a "features" array made up of strings.
  auto words = [](const json::Value& info) {
    std::vector<std::string> out;
    for (const auto& w : *info.find("features")->if_array()) out.push_back(*w.if_string());
    return out;
  };
  const json::Value off = info();
  ASSERT_TRUE(off.find("features")) << json::to_text(off);
  const std::vector<std::string> fixed = words(off);
  // The count and the last word pin the fixed list: a word added to it, or one put after
  // "pairing_confirm", has to be entered here as well.
  EXPECT_EQ(fixed.size(), 28u);
  EXPECT_EQ(fixed.back(), "pairing_confirm");
  EXPECT_TRUE(off.find("push_sender_key")->is_null());
  EXPECT_EQ(*off.find("default_mode")->if_string(), "auto");

  // A constant seed gives the same key on each run. The sender is only asked for its key here; the
  // test sends no push itself.
  push::Key32 seed;
  seed.fill(3);
  auto sender = std::make_shared<push::PushSender>("https://127.0.0.1:1", seed, HttpClientOptions{});
  // Set on the app state after the first answer and without building the handlers again:
  // server.info has to look at the service's state per request, not when it is registered.
  context_->app->push = push::PushService::create(
      push::PushServiceOptions{.store = *store_, .sender = sender, .computer_id = "c", .computer_name = "box",
                               .executor = io_.get_executor()});
  const json::Value on = info();
  std::vector<std::string> expected = fixed;
  // The vectors are compared whole, so the push words must follow the fixed ones in just this
  // order.
  for (const char* w : {"push", "live_activity", "live_computer", "live_sealed", "seal_v2"}) expected.emplace_back(w);
  EXPECT_EQ(words(on), expected);
  ASSERT_TRUE(on.find_string("push_sender_key")) << json::to_text(on);
  EXPECT_EQ(*on.find_string("push_sender_key"), sender->key_text());
  EXPECT_EQ(sender->key_text().size(), 44u);
}

// Sharing is off on this computer: every sharing method but share.state refuses, and
// share.invite names an unknown agent first.
TEST_F(DispatchTest, SharingMethodsAnswerThatSharedSessionsAreUnavailable) {
  // With a1 stored, the second share.invite gets past the agent lookup and meets the sharing
  // refusal; the first names an agent that is not there and must fail on that.
  ASSERT_TRUE(store_->insert_agent(store::testing::make_agent("a1"), std::nullopt, std::nullopt, std::nullopt));
  const std::string unavailable = R"("error":{"code":"bad_request","message":"shared sessions are unavailable"}})";
  const std::string grants =
      R"({"read":"allow","edit":"ask","command":"off","git":"off","delete":"off","network":"off","screen":"off"})";
  // The error field holds the tail of a frame, from "error" to the closing braces; the loop puts
  // the kind and the id before it. The params are raw JSON, an object or, for share.extend, an
  // array by position.
  struct Case {
    std::string method;
    std::string params;
    std::string error;
  } cases[] = {
      {"share.invite", R"({"agent_id":"nope","grants":)" + grants + R"(,"duration":"hour"})", R"("error":{"code":"not_found","message":"no agent nope"}})"},
      {"share.invite", R"({"agent_id":"a1","grants":)" + grants + R"(,"duration":"hour"})", unavailable},
      {"share.join", R"({"invite":"yw-share:x"})", unavailable},
      {"share.verify", R"({"matches":true})", unavailable},
      {"share.accept", R"({"rules_version":1,"grants":)" + grants + "}", unavailable},
      {"share.end", "{}", unavailable},
      {"share.dismiss", "{}", unavailable},
      {"share.extend", "[10,true,null]", unavailable},
      {"share.set_rules", R"({"text":"be kind"})", unavailable},
      {"share.log", R"({"filter":"all"})", unavailable},
      {"share.peers", "{}", unavailable},
      {"share.peer_update", R"({"key":"k"})", unavailable},
  };
  // Each request carries id 3, and the whole frame is compared, not a prefix, so nothing may
  // follow the message.
  for (const Case& c : cases) {
    const std::string got = answer(R"({"id":3,"method":")" + c.method + R"(","params":)" + c.params + "}");
    EXPECT_EQ(got, R"({"kind":"error","id":3,)" + c.error) << c.method << " " << c.params;
  }
}

// The recorder is set to full, so the reply has nowhere to go. The task must still finish within
// its time and report false, which is how its caller learns that the frame was not queued.
TEST_F(DispatchTest, AReplyThatCannotBeQueuedEndsTheTaskWithFalse) {
  auto out = std::make_shared<Recorder>();
  out->full = true;
  boost::asio::io_context io;
  auto queued = testing::run_within(io, 5s, handle_request(road_, context_, out, R"({"id":1,"method":"share.state","params":{}})"));
  ASSERT_TRUE(queued);
  EXPECT_FALSE(*queued);
}

// Keeps the queued texts themselves, as a connection's queue does until its writer is done.
class KeepingOutgoing final : public Outgoing {
 public:
  // Keeps the shared pointer, not a copy of the text, because the reply's bytes return to the
  // budget when the last pointer to the text is dropped.
  bool try_send(std::shared_ptr<const std::string> text) override {
    kept.push_back(std::move(text));
    return true;
  }
  std::vector<std::shared_ptr<const std::string>> kept;
};

// Replies across connections share one bound: a queued reply holds its bytes until its text is
// let go; one that finds no room waits for it and is refused when its wait is over; one larger
// than the whole bound is refused at once. Refusals are small and always queued.
TEST_F(DispatchTest, RepliesInFlightShareOneBound) {
  auto budget = std::make_shared<ByteBudget>(4096);
  context_->replies = budget;
  // Longer than the 50 ms after which room comes back below, and far shorter than the five seconds
  // a run may take, so both the wait that succeeds and the one that fails end in time.
  context_->reply_wait = 300ms;
  const std::string send = R"({"id":3,"method":"agents.send","params":{"agent_id":"a","text":"hi","client_message_id":"m1"}})";
  auto out = std::make_shared<KeepingOutgoing>();
  boost::asio::io_context io;
  ASSERT_TRUE(*testing::run_within(io, 5s, handle_request(road_, context_, out, send)));
  ASSERT_EQ(out->kept.size(), 1u);
  EXPECT_EQ(*out->kept[0], R"({"kind":"response","id":3,"result":{"queued":true}})");
  // The charge is the exact length of the frame: 51 bytes for this reply, out of 4096.
  EXPECT_EQ(budget->used(), out->kept[0]->size());
  out->kept.clear();
  EXPECT_EQ(budget->used(), 0u) << "the bytes came back with the text";

  // Takes the whole bound, so even a reply of 51 bytes finds no room. The refusal comes through
  // while the budget is still full, which shows that refusals are not held back by it.
  ASSERT_TRUE(budget->try_take(4096));
  EXPECT_EQ(answer(send),
            R"({"kind":"error","id":3,"error":{"code":"unavailable","message":"the service is busy sending other replies; try again"}})");
  // Room that comes back during the wait lets the reply go.
  boost::asio::steady_timer later(io, 50ms);
  // The timer sits on the same io_context as the request and so fires while the request waits:
  // room returns at 50 ms, within the 300 ms allowed.
  later.async_wait([&](boost::system::error_code) { budget->give(4096); });
  // The earlier run used up this io_context's work and stopped it; without restart() a further run
  // would return at once and the request would never start.
  io.restart();
  ASSERT_TRUE(*testing::run_within(io, 5s, handle_request(road_, context_, out, send)));
  ASSERT_EQ(out->kept.size(), 1u);
  EXPECT_TRUE(out->kept[0]->starts_with(R"({"kind":"response","id":3)"));
  out->kept.clear();

  // The reply with its 28 feature words exceeds 100 bytes, so no amount of waiting could make
  // room; the message differs from the busy one for that reason.
  context_->replies = std::make_shared<ByteBudget>(100);
  EXPECT_TRUE(answer(R"({"id":4,"method":"server.info","params":{}})")
                  .starts_with(R"({"kind":"error","id":4,"error":{"code":"unavailable","message":"the reply is too large to send ()"));
  context_->replies = nullptr;
}

// A page writes its own frame, and its refusal for want of room is the one every reply has.
TEST_F(DispatchTest, APageWithoutRoomAmongTheRepliesIsRefusedAsUnavailable) {
  ASSERT_TRUE(store_->insert_agent(store::testing::make_agent("a1"), std::nullopt, std::nullopt, std::nullopt));
  // Replaces the fixture's table for this test, so the timeline methods come from the real agent
  // methods.
  auto handlers = std::make_shared<Handlers>();
  methods::add_agent_methods(*handlers);
  road_->handlers = std::move(handlers);
  auto budget = std::make_shared<ByteBudget>(8 * 1024 * 1024);
  context_->replies = budget;
  context_->reply_wait = 100ms;
  // With all 8 MiB taken, a page of any size has to wait, and gives up after 100 ms.
  ASSERT_TRUE(budget->try_take(budget->total()));
  for (const char* method : {"timeline.fetch", "timeline.subscribe"}) {
    EXPECT_EQ(answer(std::string(R"({"id":5,"method":")") + method + R"(","params":{"agent_id":"a1"}})"),
              R"({"kind":"error","id":5,"error":{"code":"unavailable","message":"the service is busy sending other replies; try again"}})")
        << method;
  }
  // Returns exactly what was taken. The same fetch now succeeds, so the refusals above came from
  // the want of room and not from the agent or the parameters.
  budget->give(budget->total());
  EXPECT_TRUE(answer(R"({"id":6,"method":"timeline.fetch","params":{"agent_id":"a1"}})")
                  .starts_with(R"({"kind":"response","id":6,"result":{)"));
  context_->replies = nullptr;
}

}  // namespace
}  // namespace yw::daemon::session

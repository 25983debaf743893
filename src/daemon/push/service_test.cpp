// The heartbeat and the removal of revoked phones against the fake gateway, which opens every
// offline seal with the phone's content key.
#include "daemon/push/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "daemon/push/test_support.hpp"
#include "daemon/test_support.hpp"
#include "store/test_records.hpp"

namespace yw::daemon::push {
namespace {

using namespace std::chrono_literals;

// At 64 characters this fills a collapse id on its own, so "pc:" + id + ":conn" comes to 3 + 64 +
// 5 = 72 bytes and has to be hashed. A shorter id here would take that case out of the tests.
const std::string kServiceComputer(64, 'c');
// The base64 form of 32 bytes 'K'. The quiet-computer test rebuilds the same key as raw bytes to
// compute the expected collapse id, so the two must change together.
const std::string kServiceContentKey = encoding::base64_encode(std::string(32, 'K'));

// Gives a shared empty array for a null pointer or a value that is no array, so a size check fails
// the test instead of crashing it. The result refers into the value passed in, which must outlive
// it.
const json::Array& items(const json::Value* v) {
  static const json::Array none;
  return v && v->if_array() ? *v->if_array() : none;
}

// Members are destroyed in reverse order of declaration, and the tests rely on it: the services go
// first, then the sender, the gateway and the store, and only then the directory holding the
// database and the runtime.
class PushServiceTest : public ::testing::Test {
 protected:
  PushServiceTest() : store_(*store::Store::open(dir_.path() / "yarro-wells.db")) {
    Key32 seed;
    seed.fill(9);
    sender_ = gateway_.sender(seed);
  }

  // Each service made is stopped at the end, as the service's owner does.
  void TearDown() override {
    // Stopping needs the runtime to turn, hence finish() with a limit. A test may already have
    // stopped its service, so stop() runs a second time here and has to cope with that.
    for (auto& made : made_) testing::finish(io_, made->stop(), 10s);
  }

  // The fixture keeps its own reference in made_, so a service lives until TearDown has stopped it
  // even when the test drops its copy. The short 300 ms interval lets a test see several beats, or
  // their absence, within seconds.
  std::shared_ptr<PushService> service(bool with_sender, std::chrono::milliseconds interval = 300ms) {
    return made_.emplace_back(PushService::create(PushServiceOptions{.store = store_,
                                                  .sender = with_sender ? sender_ : nullptr,
                                                  .computer_id = kServiceComputer,
                                                  .computer_name = "box",
                                                  .executor = io_.get_executor(),
                                                  .interval = interval,
                                                  .wake_spacing = 300ms,
                                                  .back_online = [this] { ++back_online_; }}));
  }

  // A paired phone registered at the gateway under `handle`.
  void phone(const std::string& id, const std::string& handle, bool seal_v2 = false, std::string language = "en") {
    // The registration goes into the store and the key into the gateway's key file. Both take the
    // same content key, otherwise the fake could not open the seals.
    test::paired_phone(store_, id, handle, kServiceContentKey, protocol::Language::from_tag(language));
    if (seal_v2) {
      ASSERT_TRUE(store_.set_client_features(id, false, false, false, true));
    }
    // Each call rewrites the whole key file, so after two calls it holds only the last handle. A
    // test that wants the seals of two phones opened must write both keys itself.
    gateway_.keys(R"({")" + handle + R"(":")" + kServiceContentKey + R"("})");
  }

  // One running agent in the store is what makes the computer count as at work, which keeps the
  // beats coming instead of a single beat and a disarm.
  void running_agent() {
    auto agent = store::testing::make_agent("a1");
    agent.status = protocol::AgentStatus::kRunning;
    ASSERT_TRUE(store_.insert_agent(agent, std::nullopt, std::nullopt, std::nullopt));
  }

  // Runs the runtime until the gateway saw `count` requests, then `settle` longer.
  std::vector<json::Value> run_until(std::size_t count, std::chrono::milliseconds settle = 0ms) {
    // `count` is the total since the fixture started, not the number of new requests: after
    // run_until(1), run_until(4) waits for three more. When the 30 s pass, it returns what has
    // arrived, so callers check the size before indexing.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (gateway_.requests().size() < count && std::chrono::steady_clock::now() < deadline) {
      // run_for leaves the context stopped when it runs out of work, and a stopped context returns
      // at once. Without the restart, later slices would run no handlers.
      io_.restart();
      io_.run_for(50ms);
    }
    // The extra time serves to show that nothing more comes: 1500 ms covers five intervals of 300
    // ms.
    const auto until = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_for(50ms);
    }
    return gateway_.requests();
  }

  static std::string line(const json::Value& request) {
    return test::text_at(request, "method") + " " + test::text_at(request, "path");
  }
  // A null pointer means the request had no such field, while a JSON null means the beat said its
  // offline list is unchanged. Tests tell the two apart.
  static const json::Value* offline(const json::Value& request) {
    const json::Value* body = request.find("body");
    return body ? body->find("offline") : nullptr;
  }

  // The runtime outlives the sender: its kept connection belongs to it.
  boost::asio::io_context io_;
  // Declared before the store, so the directory is removed only after the database in it is
  // closed.
  yw::testing::TempDir dir_;
  store::Store store_;
  test::FakeGateway gateway_;
  std::shared_ptr<PushSender> sender_;
  int back_online_ = 0;
  std::vector<std::shared_ptr<PushService>> made_;
};

TEST_F(PushServiceTest, WithoutASenderTheLoopEndsAtOnce) {
  phone("p1", "h1");
  auto off = service(false);
  // The lambda holds the captured pointer, and the coroutine reads it through the lambda. That
  // works because the temporary lambda lives until the whole statement ends, after run_within has
  // returned.
  EXPECT_TRUE(testing::run_within(io_, 5s, [off]() -> Task<bool> {
    co_await off->heartbeat_loop();
    co_return true;
  }()));
  EXPECT_TRUE(gateway_.requests().empty());
}

// With no agent running, one beat leaves the offline notice, the DELETE takes it back, and the
// loop falls silent. The phone's language is Turkish, so the subtitle also shows that the text
// follows the phone and not the computer.
TEST_F(PushServiceTest, QuietComputerBeatsOnceDisarmsAndStaysSilent) {
  phone("p1", "h1", false, "tr");
  auto push = service(true);
  push->spawn_heartbeat();
  const auto seen = run_until(2, 1500ms);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(line(seen[0]), "POST /v1/heartbeat");
  EXPECT_EQ(line(seen[1]), "DELETE /v1/heartbeat");
  EXPECT_EQ(*seen[0].find("signed"), json::Value(true));
  // "opened" is what the fake decrypted from the seals, whereas "offline" further down is the list
  // as it was sent, with the fields readable without the key.
  const json::Value* opened = seen[0].find("opened");
  ASSERT_TRUE(opened && opened->is_array() && items(opened).size() == 1) << json::to_text(seen[0]);
  const json::Value& content = items(opened)[0];
  EXPECT_EQ(test::text_at(content, "kind"), "host_offline");
  EXPECT_EQ(test::text_at(content, "title"), "box");
  EXPECT_EQ(test::text_at(content, "subtitle"), "Çevrimdışı");
  EXPECT_EQ(test::text_at(content, "thread"), "pc:" + kServiceComputer);
  EXPECT_EQ(test::text_at(content, "category"), "YW_HOST_OFFLINE");
  const json::Value& entry = items(offline(seen[0]))[0];
  EXPECT_EQ(test::text_at(entry, "fallback_key"), "YW_FALLBACK");
  Key32 content_key;
  content_key.fill('K');
  // The key is longer than 64 bytes, so even a first-form phone gets it hashed.
  EXPECT_EQ(test::text_at(entry, "collapse_id"), collapse_id(content_key, "pc:" + kServiceComputer + ":conn"));
  // No reply in this test was set up with a "fired_at", so the callback must not have run.
  EXPECT_EQ(back_online_, 0);
}

TEST_F(PushServiceTest, WorkKeepsTheBeatArmedAndItsEndDisarmsOnce) {
  phone("p1", "h1");
  running_agent();
  // The reply is switched only after the first request was seen, so that the first beat meets the
  // 500 and later ones the normal answer.
  gateway_.behave(R"({"POST /v1/heartbeat":{"status":500}})");  // the first beat fails
  auto push = service(true);
  push->spawn_heartbeat();
  run_until(1);
  gateway_.behave("{}");
  auto seen = run_until(4);
  ASSERT_GE(seen.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(line(seen[i]), "POST /v1/heartbeat") << i;
  // After the failed beat the next carries the full list again; then nothing changed, so a
  // later beat carries none (on a loaded machine a beat the gateway took may still time out
  // on our side, and the one after it sends the list once more).
  ASSERT_TRUE(offline(seen[1]) && offline(seen[1])->is_array());
  const json::Value& content = items(seen[1].find("opened")).at(0);
  EXPECT_EQ(test::text_at(content, "body"), "1 agent was working when it went offline.");
  EXPECT_TRUE(offline(seen[2])->is_null() || offline(seen[3])->is_null());

  // The change goes straight into the database without a wake-up, so the loop has to notice it by
  // itself at a later beat.
  store::testing::sql(store_, "UPDATE agents SET status = 'idle'");
  // The runtime does not turn between the update and this count, so the DELETE must come after it.
  // A POST may still come first, which is why the loop counts only the DELETEs and the last
  // request is checked separately.
  const std::size_t before = gateway_.requests().size();
  seen = run_until(before + 1, 1500ms);
  std::size_t deletes = 0;
  for (std::size_t i = before; i < seen.size(); ++i) deletes += line(seen[i]) == "DELETE /v1/heartbeat";
  EXPECT_EQ(deletes, 1u);
  EXPECT_EQ(line(seen.back()), "DELETE /v1/heartbeat") << "silent after the disarm";
}

// Unlike the first form, where an unchanged list is left out, each beat here must carry the list
// with a newly made seal, shown by a counter that grows from beat to beat.
TEST_F(PushServiceTest, SecondFormPhonesGetAFreshSealEveryBeat) {
  phone("p1", "h1", true);
  running_agent();
  auto push = service(true);
  push->spawn_heartbeat();
  const auto seen = run_until(3);
  ASSERT_GE(seen.size(), 3u);
  // Starting at 0 means the first counter must be at least 1. A counter that is not an unsigned
  // number reads as 0 and fails the comparison too.
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value* list = offline(seen[i]);
    ASSERT_TRUE(list && list->is_array() && items(list).size() == 1) << i;
    EXPECT_TRUE(items(seen[i].find("seal_errors")).empty()) << json::to_text(seen[i]);
    const json::Value* clear = items(list)[0].find("seal_v2");
    ASSERT_TRUE(clear);
    const std::uint64_t counter = clear->find("counter")->if_u64().value_or(0);
    EXPECT_GT(counter, last);
    last = counter;
    EXPECT_NE(test::text_at(items(list)[0], "collapse_id"), "pc:" + kServiceComputer + ":conn") << "hashed";
  }
}

TEST_F(PushServiceTest, FiredOfflinePushBringsBackOnlineAndWakeUpsFold) {
  phone("p1", "h1");
  gateway_.behave(R"({"POST /v1/heartbeat":{"status":200,"body":"{\"fired_at\":1700000000}"}})");
  // A 60 s interval keeps the timer out of the test: after the first cycle, a further beat can
  // come only from a wake-up.
  auto push = service(true, 60s);
  push->spawn_heartbeat();
  run_until(2, 300ms);
  EXPECT_EQ(back_online_, 1);

  running_agent();
  gateway_.behave("{}");
  // The runtime is not turning during these calls, so all three wake-ups are pending before the
  // loop sees one. Two earlier requests plus one folded beat make 3; the 1500 ms leave room for
  // separate cycles at 300 ms spacing to show up.
  for (int i = 0; i < 3; ++i) push->wake();
  const auto seen = run_until(3, 1500ms);
  ASSERT_EQ(seen.size(), 3u) << "three wake-ups, one cycle";
  EXPECT_EQ(line(seen[2]), "POST /v1/heartbeat");
  EXPECT_EQ(back_online_, 1);
}

// Three cases: a 404, a 500, and a phone without a registration, which sends no request. Hence two
// requests for three calls.
TEST_F(PushServiceTest, RevokedPhonesLeaveTheGatewayAndOnlyRealFailuresAreLogged) {
  const std::filesystem::path log_file = dir_.path() / "log.txt";
  // The trace level lets even the least important line through, so the searches for the handle and
  // the key cover everything this target writes.
  ASSERT_TRUE(log::init_file(log_file, 1 << 20, 1, "yarro_wells::notify=trace"));
  phone("gone", "h-gone");
  phone("fails", "h-fails");
  gateway_.behave(R"({"DELETE /v1/register/h-gone":{"status":404},"DELETE /v1/register/h-fails":{"status":500}})");
  auto push = service(true);
  for (const char* id : {"gone", "fails", "never-registered"})
    testing::run_within(io_, 20s, [push, id]() -> Task<bool> {
      co_await push->unregister_revoked(id);
      co_return true;
    }());
  // Logging leaves the file before it is read, so the text checked below is complete for this
  // test.
  log::init_discard();
  std::stringstream logged;
  logged << std::ifstream(log_file).rdbuf();
  const auto seen = gateway_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(line(seen[0]), "DELETE /v1/register/h-gone");
  EXPECT_EQ(line(seen[1]), "DELETE /v1/register/h-fails");
  // The registration is gone from the store after both answers, so a failed DELETE does not keep
  // the phone registered locally.
  EXPECT_FALSE(*store_.take_push_registration("gone"));
  EXPECT_FALSE(*store_.take_push_registration("fails"));
  const std::string text = logged.str();
  EXPECT_NE(text.find("cannot unregister a revoked phone from the push gateway: push gateway answered 500"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("h-gone"), std::string::npos) << text;
  EXPECT_EQ(text.find(kServiceContentKey), std::string::npos) << "no key in the log";
}

// After the stop nothing reaches the gateway: neither a beat of a computer at work, woken or
// not, nor the removal of a phone revoked since.
TEST_F(PushServiceTest, TheStopEndsTheHeartbeatAndTheRemovals) {
  phone("p1", "h1");
  running_agent();
  auto push = service(true);
  push->spawn_heartbeat();
  // Waits for a real beat first, so that the stop meets a loop already at work and not one that
  // has yet to start.
  ASSERT_GE(run_until(1).size(), 1u);
  testing::finish(io_, push->stop(), 10s);
  // A beat that the stop cut short on its way may still arrive.
  const std::size_t before = run_until(0, 1s).size();
  push->wake();
  push->spawn_unregister("p1");
  // A count of 0 skips the first wait, so the call only runs the runtime for the settle time and
  // returns all requests so far.
  const auto seen = run_until(0, 1500ms);  // a wake-up beats within 300 ms
  EXPECT_EQ(seen.size(), before) << line(seen.back());
  // The removal takes the registration out of the store when it runs, so finding it still there
  // shows that the call after the stop did not even begin.
  EXPECT_TRUE(*store_.take_push_registration("p1")) << "still registered";
}

}  // namespace
}  // namespace yw::daemon::push

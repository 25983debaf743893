/*
 * Drives the approval methods through the real request path, against a store in a temporary
 * directory. A test pairs a phone by writing its row, asks for a nonce, signs a method with its
 * params, and sends the frame through session::handle_request. Nonces live in app_ and keys in the
 * store, so both carry over from one call to the next although each call builds its own context
 * and io_context. The race test alone calls a handler directly.
 */
#include "daemon/methods/approval_methods.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "core/encoding.hpp"
#include "core/temp_dir.hpp"
#include "daemon/methods/trust_methods.hpp"
#include "daemon/session/dispatch.hpp"
#include "daemon/session/test_support.hpp"
#include "daemon/state.hpp"
#include "daemon/test_support.hpp"
#include "protocol/event.hpp"
#include "p2p/approval.hpp"
#include "p2p/p256_test_key.hpp"
#include "store/store.hpp"

namespace yw::daemon::methods {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Recorder = yw::daemon::testing::RecordingOutgoing;

// Holds one daemon for each test. dir_ is declared first and so is destroyed last, after the store
// whose database file lies in it.
class ApprovalMethodsTest : public ::testing::Test {
 protected:
  ApprovalMethodsTest() {
    store_.emplace(*store::Store::open(dir_ / "yarro-wells.db"));
    daemon_ = std::make_shared<DaemonState>(DaemonState{.config = {}, .providers = nullptr, .store = *store_, .hub = Hub()});
    app_ = std::make_shared<AppState>(AppState{.host_name = "box", .daemon = daemon_, .started_at = 5, .auth = nullptr});
    auto handlers = std::make_shared<session::Handlers>();
    add_approval_key_methods(*handlers);
    // The trust rule methods supply trust.add, a call that needs an approval once the phone has a
    // key.
    add_trust_rule_methods(*handlers);
    road_->handlers = std::move(handlers);
    // The verifier gets the same app_ that call() puts into its contexts, so it finds the nonces
    // that auth.challenge created.
    road_->verify_approval = approval_verifier(app_);
  }
  // Lets go of each holder before what it was built from: the road with its verifier, then the app
  // state, the daemon state and the store.
  ~ApprovalMethodsTest() override {
    road_.reset();
    app_.reset();
    daemon_.reset();
    store_.reset();
  }

  // Writes the row over a second SQLite connection, after the constructor has opened the store.
  // The row names no approval key, so the phone starts without one. Both arguments go into the SQL
  // text as they are and must not contain a single quote.
  void pair(const std::string& id, const std::string& platform) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "yarro-wells.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "INSERT INTO devices(id, name, platform, paired_at, role) VALUES('" + id + "', 'phone', '" +
                            platform + "', 100, 'full')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // The whole road for one request from `device`: gates, params, handler, answer frame.
  json::Value call(const std::string& device, std::string_view method, std::string_view params,
                   std::optional<protocol::ApprovalProof> auth = std::nullopt) {
    // The context starts without a device. The request path has to fill it in, which the
    // approval_status answers show, since that handler reads the key from ctx.device.
    auto context = std::make_shared<session::RequestContext>();
    context->app = app_;
    context->peer = session::Peer::phone(device);
    context->features = std::make_shared<session::ClientFeatures>(false);
    context->subscriptions = std::make_shared<session::TimelineSubscriptions>();
    // The params are pasted in as raw JSON, so a caller can send escapes and odd spacing just as a
    // client would.
    std::string frame = R"({"id":1,"method":")" + std::string(method) + R"(","params":)" + std::string(params);
    if (auth) frame += R"(,"auth":{"nonce":")" + auth->nonce + R"(","sig":")" + auth->sig + R"("})";
    frame += "}";
    auto out = std::make_shared<Recorder>();
    boost::asio::io_context io;
    testing::run_within(io, 5s, session::handle_request(road_, context, out, frame));
    // No answer frame, or one that does not parse, becomes a null value. If several frames were
    // sent, the last one counts.
    if (out->frames.empty()) return json::Value();
    auto parsed = json::parse(out->frames.back());
    return parsed ? *parsed : json::Value();
  }
  // Returns an empty string when the answer has no error message, which the tests read as success.
  static std::string error_of(const json::Value& answer) {
    const json::Value* error = answer.find("error");
    const std::string* message = error ? error->find_string("message") : nullptr;
    return message ? *message : std::string();
  }
  std::string nonce_for(const std::string& device) {
    const json::Value answer = call(device, "auth.challenge", "{}");
    const json::Value* result = answer.find("result");
    const std::string* nonce = result ? result->find_string("nonce") : nullptr;
    EXPECT_TRUE(nonce);
    return nonce ? *nonce : std::string();
  }
  // Signs what the verifier will rebuild from the request: method, params and nonce. The params
  // given here must therefore have the same content as those sent, or the proof will not match.
  // The nonce goes into the message as its 32 raw bytes but travels in the proof as base64 text.
  protocol::ApprovalProof sign(const p2p::testing::P256TestKey& key, const std::string& nonce, std::string_view method,
                               std::string_view params) {
    auto raw = encoding::base64_decode(nonce);
    std::array<std::uint8_t, 32> n{};
    if (raw && raw->size() == 32) std::copy(raw->begin(), raw->end(), n.begin());
    auto value = json::parse(params);
    auto sig = key.sign(p2p::approval::approval_message(method, value ? *value : json::Value(), n));
    return protocol::ApprovalProof{nonce, encoding::base64_encode(sig)};
  }
  std::string register_key(const std::string& device, const std::string& key_text, bool weak,
                           std::optional<protocol::ApprovalProof> auth = std::nullopt) {
    return error_of(call(device, "devices.register_approval_key",
                         R"({"public_key":")" + key_text + R"(","weak":)" + (weak ? "true" : "false") + "}", auth));
  }
  // A failed read, an unknown device and a device without a key all come back as nullopt.
  std::optional<std::string> stored_key(const std::string& device) {
    auto access = store_->device_access(device);
    return access && *access ? (*access)->approval_key : std::nullopt;
  }

  yw::testing::TempDir dir_;
  std::optional<store::Store> store_;
  std::shared_ptr<DaemonState> daemon_;
  std::shared_ptr<AppState> app_;
  std::shared_ptr<session::Road> road_ = std::make_shared<session::Road>();
};

TEST_F(ApprovalMethodsTest, ChallengeStatusAndRegistration) {
  const std::string phone(64, 'a');
  pair(phone, "ios");
  // 32 bytes make 11 groups of three, the last one padded, and each group takes 4 base64
  // characters: 44.
  EXPECT_EQ(nonce_for(phone).size(), 44u);
  EXPECT_EQ(json::to_text(call(phone, "devices.approval_status", "{}")), R"({"id":1,"kind":"response","result":{"public_key":null}})");

  p2p::testing::P256TestKey key;
  // Subscribed before the first registration, so an event sent by one of the refused calls below
  // would arrive ahead of the expected one.
  auto subscription = daemon_->hub.subscribe();
  auto compressed = key.point();
  // Only the lead byte changes. The key still has 65 bytes, so it passes the length check and is
  // refused for its form.
  compressed[0] = 3;
  EXPECT_EQ(register_key(phone, encoding::base64_encode(compressed), false),
            "approval public key must be an uncompressed P-256 point");
  // "AAAA" is valid base64 but decodes to 3 bytes, so this reaches the length check, while the
  // next call already fails in decoding.
  EXPECT_EQ(register_key(phone, "AAAA", false), "approval public key must be 65 bytes");
  EXPECT_EQ(register_key(phone, "not base64", false), "invalid base64 in approval public key");
  EXPECT_FALSE(stored_key(phone));
  // The doubled backslash puts the escape \n into the JSON, which the parser turns into a line
  // break at the end of the key text.
  EXPECT_EQ(register_key(phone, "  " + key.public_base64() + "\\n", true), "");
  EXPECT_EQ(stored_key(phone), key.public_base64()) << "stored without the spacing";
  EXPECT_EQ(json::to_text(call(phone, "devices.approval_status", "{}")),
            R"({"id":1,"kind":"response","result":{"public_key":")" + key.public_base64() + R"("}})");

  boost::asio::io_context io;
  auto received = testing::run_within(io, 5s, subscription.receive());
  ASSERT_TRUE(received);
  auto* item = std::get_if<HubItem>(&*received);
  ASSERT_TRUE(item);
  auto* changed = std::get_if<protocol::event::DevicesChanged>(&item->event->body);
  ASSERT_TRUE(changed) << "one event, after the key was stored";
  ASSERT_EQ(changed->devices.size(), 1u);
  EXPECT_EQ(changed->devices[0].approval_key_weak, true);

  // Replacing the key needs a proof made with the current one.
  p2p::testing::P256TestKey next;
  // Must say the same as the params that register_key builds, because the signature covers them.
  const std::string params = R"({"public_key":")" + next.public_base64() + R"(","weak":false})";
  EXPECT_EQ(register_key(phone, next.public_base64(), false), "device approval required");
  // Signed with the new key, which proves nothing yet: the check uses the key that is stored at
  // that moment.
  EXPECT_EQ(register_key(phone, next.public_base64(), false,
                         sign(next, nonce_for(phone), "devices.register_approval_key", params)),
            "approval does not match this request");
  EXPECT_EQ(register_key(phone, next.public_base64(), false,
                         sign(key, nonce_for(phone), "devices.register_approval_key", params)),
            "");
  EXPECT_EQ(stored_key(phone), next.public_base64());
}

TEST_F(ApprovalMethodsTest, ConcurrentRegistrationLosesWithKeyChanged) {
  const std::string phone(64, 'b');
  pair(phone, "android");
  // A snapshot taken while the phone has no key. It stands in for the gate's read in a request
  // that is overtaken by another.
  auto gate_read = store_->device_access(phone);
  ASSERT_TRUE(gate_read && *gate_read);
  p2p::testing::P256TestKey first, second;
  ASSERT_EQ(register_key(phone, first.public_base64(), false), "");
  // A registration whose gate read the device before the first one was stored.
  session::Handlers handlers;
  // The handler is called without the request path. There the gate would read the device afresh,
  // see the first key and ask for an approval, so the compare-and-set would not be reached.
  add_approval_key_methods(handlers);
  session::RequestContext context{.app = app_, .peer = session::Peer::phone(phone), .features = nullptr,
                                  .subscriptions = nullptr, .device = **gate_read};
  boost::asio::io_context io;
  // The handler expects no key, as the snapshot has none, but the store now holds the first key,
  // so the replacement is turned down.
  auto result = testing::run_within(
      io, 5s, (*handlers.find("devices.register_approval_key"))(
                  context, protocol::Params(protocol::RegisterApprovalKey{second.public_base64(), false})));
  // The outer value tells that the call ended within the time limit, the inner one whether the
  // method succeeded.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "approval key changed");
  EXPECT_EQ(stored_key(phone), first.public_base64());
}

// Once a phone has a key, its calls that need an approval carry a valid signature whatever
// platform it declared.
TEST_F(ApprovalMethodsTest, RegisteredKeyBindsEveryPlatform) {
  int n = 0;
  for (std::string platform : {"ios", "android", "iOS", "", "web"}) {
    SCOPED_TRACE(platform);
    // Gives each platform a phone of its own: 64 times 'c' for the first, 'd' for the second, up
    // to 'g' for the fifth.
    const std::string phone(64, static_cast<char>('c' + n++));
    const std::string params = R"({"command":"make )" + platform + R"(","cwd":"/tmp"})";
    pair(phone, platform);
    // Adds a rule for another command than params holds, "ls ios" as against "make ios", so it is
    // not the rule that the signed calls ask for.
    EXPECT_TRUE(call(phone, "trust.add", R"({"command":"ls )" + platform + R"(","cwd":"/tmp"})").find("result"))
        << "without a key the call passes (no cut-off is set)";
    p2p::testing::P256TestKey key;
    ASSERT_EQ(register_key(phone, key.public_base64(), true), "");
    EXPECT_EQ(error_of(call(phone, "trust.add", params)), "device approval required");
    p2p::testing::P256TestKey stranger;
    // The nonce is fresh and the message is right, so the foreign key is the one thing that can
    // cause the refusal.
    EXPECT_EQ(error_of(call(phone, "trust.add", params, sign(stranger, nonce_for(phone), "trust.add", params))),
              "approval does not match this request");
    auto good = sign(key, nonce_for(phone), "trust.add", params);
    json::Value answer = call(phone, "trust.add", params, good);
    EXPECT_TRUE(answer.find("result")) << json::to_text(answer);
    // Sends the accepted proof once more with unchanged params. The signature still fits, but the
    // nonce was used up by the call before.
    EXPECT_EQ(error_of(call(phone, "trust.add", params, good)), "approval expired or already used");
  }
}

}  // namespace
}  // namespace yw::daemon::methods

// push.register through the whole request road, from a paired phone, with the phone's side
// signed by a second implementation (push_gateway.py) and the fake gateway answering.
#include "daemon/methods/push_methods.hpp"
#include "daemon/methods/approval_methods.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/encoding.hpp"
#include "daemon/push/service.hpp"
#include "daemon/push/test_support.hpp"
#include "daemon/session/dispatch.hpp"
#include "daemon/session/test_support.hpp"
#include "daemon/state.hpp"
#include "daemon/test_support.hpp"
#include "store/store.hpp"

namespace yw::daemon::methods {
namespace {

using namespace std::chrono_literals;

using Recorder = yw::daemon::testing::RecordingOutgoing;

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  return out;
}

struct PhoneSide {
  std::string phone_key, sig, content_key;
};

class PushRegisterTest : public ::testing::Test {
 protected:
  PushRegisterTest() : store_(*store::Store::open(dir_.path() / "yarro-wells.db")) {
    daemon_ = std::make_shared<DaemonState>(DaemonState{.config = {}, .providers = nullptr, .store = store_, .hub = Hub()});
    app_ = std::make_shared<AppState>(AppState{.host_name = "box", .daemon = daemon_, .started_at = 5, .auth = nullptr});
    auto handlers = std::make_shared<session::Handlers>();
    add_push_methods(*handlers);
    road_->handlers = std::move(handlers);
    road_->verify_approval = approval_verifier(app_);
    sqlite3* db = nullptr;
    sqlite3_open((dir_.path() / "yarro-wells.db").c_str(), &db);
    sqlite3_exec(db, "INSERT INTO devices(id, name, platform, paired_at, role) VALUES('ph', 'phone', 'ios', 1, 'full')",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  void with_gateway(bool on) {
    push::Key32 seed;
    seed.fill(0x11);
    sender_ = on ? gateway_.sender(seed) : nullptr;
    app_->push = push::PushService::create(push::PushServiceOptions{
        .store = store_, .sender = sender_, .computer_id = "c", .computer_name = "box", .executor = io_.get_executor()});
  }

  // The phone signs with its own code, for `sender_key` (this computer's, by default).
  PhoneSide sign(const std::string& token, std::string sender_key = "") {
    if (sender_key.empty()) sender_key = sender_->key_text();
    auto out = json::parse(output_of("python3 " + std::string(YW_FAKES) + "/push_gateway.py sign-register " + sender_key +
                                     " " + token + " production app.topic 1700000000"));
    if (!out) return {};
    return {push::test::text_at(*out, "phone_key"), push::test::text_at(*out, "sig"),
            push::test::text_at(*out, "content_key")};
  }

  static std::string params(const std::string& token, const PhoneSide& phone) {
    return R"({"language":"tr-TR","apns_token":")" + token + R"(","env":"production","topic":"app.topic","phone_key":")" +
           phone.phone_key + R"(","content_key_b64":")" + phone.content_key + R"(","ts":1700000000,"sig":")" + phone.sig +
           R"("})";
  }

  json::Value call(std::string_view params, session::Peer peer = session::Peer::phone("ph")) {
    auto context = std::make_shared<session::RequestContext>();
    context->app = app_;
    context->peer = std::move(peer);
    context->features = std::make_shared<session::ClientFeatures>(false);
    context->subscriptions = std::make_shared<session::TimelineSubscriptions>();
    const std::string frame = R"({"id":1,"method":"push.register","params":)" + std::string(params) + "}";
    auto out = std::make_shared<Recorder>();
    testing::run_within(io_, 30s, session::handle_request(road_, context, out, frame));
    if (out->frames.empty()) return json::Value();
    auto parsed = json::parse(out->frames.back());
    return parsed ? *parsed : json::Value();
  }
  static std::string error_of(const json::Value& answer) {
    const json::Value* error = answer.find("error");
    const std::string* message = error ? error->find_string("message") : nullptr;
    return message ? *message : std::string();
  }
  static std::string result_of(const json::Value& answer) {
    const json::Value* result = answer.find("result");
    return result ? json::to_text(*result) : std::string();
  }
  std::optional<store::PushRegistration> stored() { return store_.take_push_registration("ph").value_or(std::nullopt); }

  yw::testing::TempDir dir_;
  store::Store store_;
  push::test::FakeGateway gateway_;
  boost::asio::io_context io_;
  std::shared_ptr<push::PushSender> sender_;
  std::shared_ptr<DaemonState> daemon_;
  std::shared_ptr<AppState> app_;
  std::shared_ptr<session::Road> road_ = std::make_shared<session::Road>();
};

const std::string kToken(64, 'a');

TEST_F(PushRegisterTest, RefusalsBeforeTheGatewayChangeNothing) {
  with_gateway(true);
  const PhoneSide phone = sign(kToken);
  const std::string good = params(kToken, phone);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string p = good;
    p.replace(p.find(from), from.size(), to);
    return p;
  };
  struct Case {
    std::string name, params, error;
  };
  const std::vector<Case> cases = {
      {"31 digits", with(kToken, std::string(31, 'a')), "apns_token must be hex"},
      {"not hex", with(kToken, std::string(63, 'a') + "g"), "apns_token must be hex"},
      {"201 digits", with(kToken, std::string(201, 'a')), "apns_token must be hex"},
      {"content key", with(phone.content_key, "!!"), "invalid base64 in content_key_b64"},
      {"short phone key", with(phone.phone_key, encoding::base64_encode(std::string(31, 'p'))), "phone_key must be 32 bytes"},
      {"sig", with(phone.sig, "AAAA"), "sig must be 64 bytes"},
      {"another computer", params(kToken, sign(kToken, encoding::base64_encode(std::string(32, 'o')))),
       "the registration is not signed for this computer"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(call(c.params)), c.error) << c.name;
  EXPECT_EQ(error_of(call(good, session::Peer::mcp())), "only a paired phone can register for push");
  EXPECT_FALSE(stored());
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(PushRegisterTest, AcceptedRegistrationIsSignedForwardedAndStoredWithItsHandle) {
  with_gateway(true);
  std::string upper(64, 'A');
  const PhoneSide phone = sign(upper);
  EXPECT_EQ(result_of(call(params("  " + upper + " ", phone))), R"({"active":true,"error":null})");
  const auto seen = gateway_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0].find("signed"), json::Value(true));
  EXPECT_EQ(*seen[0].find("phone_sig"), json::Value(true)) << json::to_text(seen[0]);
  const json::Value& body = *seen[0].find("body");
  EXPECT_EQ(push::test::text_at(body, "apns_token"), kToken) << "trimmed and lower-cased";
  EXPECT_FALSE(body.find("content_key_b64"));
  EXPECT_FALSE(body.find("language"));
  const auto row = stored();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->handle, "h-" + kToken.substr(0, 12));
  EXPECT_EQ(row->apns_token, kToken);
  EXPECT_EQ(row->content_key, phone.content_key);
  EXPECT_FALSE(row->language.english());
  EXPECT_EQ(row->env, "production");
}

TEST_F(PushRegisterTest, GatewayFailuresKeepTheRowWithoutAHandle) {
  with_gateway(true);
  const PhoneSide phone = sign(kToken);
  struct Case {
    std::string behaviour, error;
  };
  for (const Case& c : {Case{R"({"POST /v1/register":{"status":503,"body":"{\"error\":\"later\"}"}})",
                             "push gateway answered 503 Service Unavailable: later"},
                        Case{R"({"POST /v1/register":{"status":503,"body":"later, please"}})",
                             "push gateway answered 503 Service Unavailable: later, please"}}) {
    gateway_.behave(c.behaviour);
    EXPECT_EQ(result_of(call(params(kToken, phone))), R"({"active":false,"error":")" + c.error + R"("})");
    const auto row = stored();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->handle, std::nullopt);
  }
}

TEST_F(PushRegisterTest, WithoutAGatewayTheRowIsStoredUnchecked) {
  with_gateway(false);
  const PhoneSide phone{encoding::base64_encode(std::string(32, 'p')), encoding::base64_encode(std::string(64, 's')),
                        encoding::base64_encode(std::string(32, 'k'))};
  EXPECT_EQ(result_of(call(params(kToken, phone))), R"({"active":false,"error":"push is not configured on this computer"})");
  const auto row = stored();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->handle, std::nullopt);
}

}  // namespace
}  // namespace yw::daemon::methods

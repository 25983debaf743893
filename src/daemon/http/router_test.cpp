/*
 * Drives the real route table without a socket: most tests build a request, pass it through the
 * same admit and handle steps the server takes, and compare status, headers and text. The fixture
 * opens a fresh database for each test, and `start` must run before the first request, since it
 * builds the state and the routes over it. Tests then change that shared state, by storing a
 * password, minting a ticket or attaching a pairing, and the routes see the change on the next
 * request. The policy text is tested apart, as a plain function of a page.
 */
#include "daemon/http/router.hpp"

#include <argon2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <regex>

#include "core/temp_dir.hpp"
#include "daemon/http/auth.hpp"
#include "daemon/http/panel.hpp"
#include "daemon/phone/pairing.hpp"
#include "daemon/test_support.hpp"
#include "p2p/links.hpp"
#include "peer/endpoint.hpp"
#include "protocol/device_info.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Checked as a set: an answer must carry all of these or none of them.
constexpr std::string_view kSecurityHeaders[] = {"x-content-type-options", "x-frame-options", "referrer-policy",
                                                 "content-security-policy"};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    store_.emplace(*store::Store::open(dir_ / "yarro-wells.db"));
  }
  ~RouterTest() override {
    state_.reset();
    store_.reset();
  }
  // Services not set here stay empty, so a test that needs one, such as the pairing, attaches it
  // to `state_` afterwards. The routes share that object, so a later change reaches them without
  // building them again.
  void start(config::Config config = {}) {
    state_ = std::make_shared<HttpState>();
    state_->content_security_policy = content_security_policy_for("");
    state_->auth = std::make_shared<auth::Auth>(*store_, config.session_days);
    // The state gets its own copy of the store handle, yet a password written later through
    // `store_` is seen by the login route: both reach the same database.
    state_->store = *store_;
    state_->config = config;
    // Runs the work in place, so password checks need no thread pool and finish within the
    // request's own io_context.
    state_->run_blocking = [](std::function<bool()> work) -> Task<std::optional<bool>> { co_return work(); };
    routes_ = router(state_);
  }
  // A cheap hash, so the tests do not pay for the real parameters.
  void store_password(std::string_view password) {
    // The encoded form carries its own parameters and salt, so verification runs at this low cost
    // too. With one pass, 64 KiB, a 12-byte salt and a 32-byte hash it takes 88 characters and a
    // terminator, well within the array.
    char encoded[128];
    // An ASSERT in a helper leaves only the helper: after a failure here the calling test still
    // runs on, without a password.
    ASSERT_EQ(argon2id_hash_encoded(1, 64, 1, password.data(), password.size(), "saltsaltsalt", 12, 32, encoded,
                                    sizeof encoded),
              ARGON2_OK);
    ASSERT_TRUE(store_->set_setting("auth.password_hash", encoded));
  }
  // Repeats the server's order: the guards see the head first, and their answer ends the request
  // before the body's size is looked at or the handler runs.
  Response send(Request request) {
    // A request that names no peer comes from loopback, which is what lets the forwarding headers
    // in the tests below count.
    if (request.peer == SocketAddress{}) request.peer = *parse_socket_address("127.0.0.1:4000");
    Admission admission = routes_.admit(request);
    if (admission.answer) return *admission.answer;
    // Stands in for the server's bounded read: the handler gets an empty body and the reason, in
    // the same words the server uses.
    if (request.body.size() > admission.body_limit) {
      request.body.clear();
      request.body_error = "length limit exceeded";
    }
    boost::asio::io_context io;
    // A handler that has not finished in five seconds yields status 0, which no test expects, so a
    // hang shows up as a failed comparison.
    auto answered = testing::run_within(io, 5s, routes_.handle(std::move(request)));
    return answered ? std::move(*answered) : empty_response(0);
  }
  // The order of the three headers matters: tests replace or erase the content type by its index,
  // 2. Those in `extra` are appended and do not replace one of the same name.
  static Request post(std::string path, std::string body, std::vector<Header> extra = {}) {
    Request r{.method = "POST", .target = std::move(path), .headers = {{"Host", "localhost:7878"},
                                                                      {"Origin", "http://localhost:7878"},
                                                                      {"Content-Type", "application/json"}},
              .body = std::move(body), .peer = {}, .body_error = std::nullopt};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return r;
  }
  static Request get(std::string path, std::vector<Header> headers = {{"Host", "localhost:7878"}}) {
    return Request{.method = "GET", .target = std::move(path), .headers = std::move(headers), .body = {}, .peer = {},
                   .body_error = std::nullopt};
  }
  static std::string cookie_token(const Response& r) {
    std::smatch m;
    // Must be a named string: the match holds iterators into it, and they are read after the
    // search.
    std::string cookie(r.header("set-cookie").value_or(""));
    // 43 characters are what 32 bytes take in unpadded base64url. Anything else gives an empty
    // token, which the callers' size checks catch.
    if (!std::regex_search(cookie, m, std::regex("^yw_session=([A-Za-z0-9_-]{43});"))) return {};
    return m[1];
  }

  // Declared first so that it is destroyed last: the directory outlives the database opened inside
  // it.
  yw::testing::TempDir dir_;
  std::optional<store::Store> store_;
  std::shared_ptr<HttpState> state_;
  Routes routes_;
};

// The cases follow the layers from the outside in. Refusals by the outer guard come without the
// security headers, while a 401 from the session guard or a 405 from the route table has them. A
// plain GET of "/ws" without an Origin gets as far as the session guard; with an Upgrade header,
// in whatever case, the missing Origin already stops it with 403.
TEST_F(RouterTest, GuardsRefuseBareAndEveryAnswerPastThemCarriesTheSecurityHeaders) {
  start();
  struct Case {
    const char* name;
    Request request;
    unsigned status;
    std::string body;
    bool headers;
  } cases[] = {
      {"no host", get("/api/health", {}), 421, "unknown host", false},
      {"upper-case host", get("/api/health", {{"Host", "LOCALHOST"}}), 421, "unknown host", false},
      {"foreign host", get("/api/health", {{"Host", "example.org"}}), 421, "unknown host", false},
      {"login without origin", Request{.method = "POST", .target = "/api/auth/login", .headers = {{"Host", "localhost"}},
                                       .body = "{}", .peer = {}, .body_error = std::nullopt},
       403, "cross-origin request refused", false},
      {"websocket without origin", get("/ws", {{"Host", "localhost"}, {"Upgrade", "WebSocket"}}), 403,
       "cross-origin request refused", false},
      {"health", get("/api/health"), 200, "ok", true},
      {"absolute-form target routes by its path", get("http://localhost:7878/api/health?x=1"), 200, "ok", true},
      {"absolute-form target meets the session guard", get("HTTP://localhost:7878/ws"), 401, "", true},
      {"absolute-form target without a path is the entry page", get("http://localhost:7878"), 200,
       std::string(panel_lookup("index.html")->content), true},
      {"ws without a session", get("/ws"), 401, "", true},
      {"unknown api path falls to the panel", get("/api/nothing"), 200, std::string(panel_lookup("index.html")->content),
       true},
      {"wrong method", get("/api/auth/login"), 405, "", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = send(std::move(c.request));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Compares presence with the expectation both ways, so a bare refusal that gained even one of
    // these headers would fail as well.
    for (std::string_view name : kSecurityHeaders) EXPECT_EQ(r.header(name).has_value(), c.headers) << name;
  }
}

// Each case passes the checks that the earlier ones fail: content type, size, JSON syntax, shape,
// and last the login's own rule. The final body is an array, which is accepted as the members in
// their order.
TEST_F(RouterTest, JsonBodiesAreRefusedWithTheirTexts) {
  start();
  struct Case {
    const char* name;
    Request request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"not json", [] {
         Request r = post("/api/auth/login", "{}");
         r.headers[2].value = "text/plain";
         return r;
       }(), 415, "Expected request with `Content-Type: application/json`"},
      {"too big", post("/api/auth/login", std::string(3'000'000, ' ')), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"lone brace", post("/api/auth/login", "{"), 400, "Failed to parse the request body as JSON: "},
      {"empty object", post("/api/auth/login", "{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `password`"},
      {"vendor json type, no password set", post("/api/auth/login", R"(["a long password"])",
                                                 {{"Content-Type", "application/vnd.x+json; charset=utf-8"}}),
       409, "no password set; run `yarro-wells set-password` on the machine"},
  };
  // `post` put its own content type at index 2 and the vendor one at 3; erasing the first leaves
  // the vendor type as the only one to judge.
  cases[4].request.headers.erase(cases[4].request.headers.begin() + 2);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = send(std::move(c.request));
    EXPECT_EQ(r.status, c.status);
    // Only the beginning is compared, as the syntax error's text goes on with detail that is not
    // fixed here.
    EXPECT_THAT(r.body, ::testing::StartsWith(c.body));
  }
}

// A body that does not fit says which member failed and where reading stopped; the login
// leaves out only what could be the password.
TEST_F(RouterTest, BodiesThatDoNotFitTellTheMemberAndThePlaceAndKeepThePasswordOut) {
  // Columns count from 1 and name the last character read. In `{"ticket":5}` the 5 is character
  // 11; in the duplicate case column 33 is the closing quote of the second key, so the repeat is
  // refused before its value is read.
  start();
  const struct {
    const char* path;
    std::string body, answer;
  } cases[] = {
      {"/api/auth/ticket", "[]", "invalid length 0, expected struct TicketBody with 1 element at line 1 column 2"},
      {"/api/auth/ticket", "{}", "missing field `ticket` at line 1 column 2"},
      {"/api/auth/ticket", R"({"ticket":5})", "ticket: invalid type: integer `5`, expected a string at line 1 column 11"},
      {"/api/auth/login", R"({"password":"a secret","password":"a secret"})",
       "duplicate field `password` at line 1 column 33"},
      {"/api/auth/login", R"({"password": 1234567890123})", "password: invalid value at line 1 column 26"},
      {"/api/auth/login", R"("a secret")", "invalid value at line 1 column 10"},
      {"/api/auth/login", "[true]", "0: invalid value at line 1 column 5"},
      {"/api/auth/login", R"({"password":null})", "password: invalid type: null, expected a string at line 1 column 16"},
      {"/api/auth/login", R"(["a secret","a secret"])", "trailing characters at line 1 column 13"},
      {"/internal/computer-consent", R"({"identity":"i","name":"n","control":"true"})",
       R"(control: invalid type: string "true", expected a boolean at line 1 column 43)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response r = send(post(c.path, c.body));
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: " + c.answer);
    // The path is a C string, so it is wrapped to compare the text and not the pointers.
    if (std::string_view(c.path) == "/api/auth/login") {
      // Holds apart from the exact texts above: if someone edits those, an answer that echoes the
      // submitted value still fails. The ticket route, by contrast, does name the value it got.
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("secret")));
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("123456")));
    }
  }
}

TEST_F(RouterTest, LoginSetsTheCookieLogoutClearsItAndTheSessionRouteTellsBoth) {
  config::Config config;
  // Zero days still gives a session of one day, hence the Max-Age of 86400 below.
  config.session_days = 0;
  start(config);
  store_password("a long password");
  EXPECT_EQ(send(post("/api/auth/login", R"({"password":"wrong one"})")).body, "wrong password");

  Response in = send(post("/api/auth/login", R"({"password":"a long password"})", {{"X-Forwarded-Proto", "https"}}));
  ASSERT_EQ(in.status, 204);
  const std::string token = cookie_token(in);
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(*in.header("set-cookie"),
            "yw_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400; Secure");

  const Header cookie{"Cookie", "yw_session=" + token};
  EXPECT_EQ(send(get("/api/auth/session", {{"Host", "localhost:7878"}, cookie})).body,
            R"({"authenticated":true,"password_set":true,"local":true})");
  // The peer is still loopback, but a forwarded address makes the request count as not local.
  EXPECT_EQ(send(get("/api/auth/session", {{"Host", "localhost:7878"}, {"X-Real-IP", "1.2.3.4"}})).body,
            R"({"authenticated":false,"password_set":true,"local":false})");

  Response out = send(post("/api/auth/logout", "", {cookie, {"X-Forwarded-Proto", "https"}}));
  EXPECT_EQ(out.status, 204);
  // The clearing cookie has no Secure attribute, even though this request came with the https
  // header.
  EXPECT_EQ(*out.header("set-cookie"), "yw_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // Sends the old cookie again: the session has ended on the server, not just in the browser.
  EXPECT_EQ(send(get("/ws", {{"Host", "localhost:7878"}, cookie})).status, 401);
  EXPECT_EQ(send(post("/api/auth/logout", "")).status, 204) << "without a cookie too";
}

TEST_F(RouterTest, TheSixthAttemptWaitsEvenWithTheRightPassword) {
  start();
  store_password("a long password");
  // These five failures come from one address and use up its attempts, so the correct password
  // that follows is refused unchecked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(post("/api/auth/login", R"({"password":"nope"})")).status, 401);
  Response locked = send(post("/api/auth/login", R"({"password":"a long password"})"));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "too many attempts");
  // A missing header reads as 0 and fails the lower bound. The range leaves a few seconds for the
  // attempts themselves to take.
  const int wait = std::stoi(std::string(locked.header("retry-after").value_or("0")));
  EXPECT_GE(wait, 895);
  EXPECT_LE(wait, 899);
}

// Each failure that was checked against the password is audited under the address it came
// from; an attempt the limiter refused before checking is not.
TEST_F(RouterTest, OnlyCheckedFailuresAreAuditedUnderTheirAddress) {
  start();
  store_password("a long password");
  const std::vector<Header> from{{"X-Forwarded-For", "198.51.100.1"}};
  // Five attempts are checked and give 401; the next three meet the limiter and give 429, so eight
  // requests must leave five rows.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(post("/api/auth/login", R"({"password":"nope"})", from)).status, 401);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(post("/api/auth/login", R"({"password":"nope"})", from)).status, 429);
  EXPECT_EQ(store::testing::integer(*store_, "SELECT count(*) FROM audit_log WHERE action = 'auth.login_failed' AND "
                                             "actor = '198.51.100.1'"),
            5);
  // Counting again without the actor shows that no row was written under another address, such as
  // the loopback peer's.
  EXPECT_EQ(store::testing::integer(*store_, "SELECT count(*) FROM audit_log WHERE action = 'auth.login_failed'"), 5);
}

TEST_F(RouterTest, TicketsSignInOnce) {
  start();
  const std::string ticket = state_->auth->mint_ticket();
  const std::string body = R"({"ticket":")" + ticket + R"("})";
  Response first = send(post("/api/auth/ticket", body));
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(cookie_token(first).size(), 43u);
  // The first use consumed the ticket, so the same body is now refused.
  EXPECT_EQ(send(post("/api/auth/ticket", body)).status, 401);
}

TEST(ContentSecurityPolicy, HashesInlineScriptsOnly) {
  const std::string tail =
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
      "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
  struct Case {
    const char* name;
    std::string page;
    std::string hashes;
  } cases[] = {
      {"no page", "", ""},
      {"one inline, one external",
       R"(<script src="/a.js"></script><script type="module">go()</script>)",
       // sha256("go()"), as openssl dgst gives it
       " 'sha256-5KYv+PUboo5h+0+YAtGRPbwv5d/QxzHslP4YGnUaxRw='"},
      {"empty body counts", "<script></script>", " 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
      {"unclosed", "<script>x", ""},
  };
  // Everything but the hashes is fixed text. They follow the fixed script sources, so a page
  // without a complete inline script gets the policy with nothing added.
  for (const Case& c : cases)
    EXPECT_EQ(content_security_policy_for(c.page), "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'" +
                                                       c.hashes + tail)
        << c.name;
}

// The five pairing routes over a pairing with a clock of the test's own.
TEST_F(RouterTest, PairingRoutesShowRenewAndAnswerTheOffer) {
  start();
  // The clock reads this variable, which stays put during the test, so the expiry can be compared
  // exactly.
  std::int64_t now = 1'800'000'000'000;
  const peer::EndpointAddress address{peer::SecretKey::generate().public_key(), {}};
  state_->pairing = std::make_shared<phone::Pairing>(phone::PairingOptions{
      .store = *store_,
      .computer_id = {},
      .computer_name = "Desk",
      .address = [address](std::chrono::milliseconds) -> Task<peer::EndpointAddress> { co_return address; },
      .clock = [&now] { return now; }});
  store_password("a long password");
  const std::string token = cookie_token(send(post("/api/auth/login", R"({"password":"a long password"})")));
  const Header cookie{"Cookie", "yw_session=" + token};
  auto get_in = [&](std::string path) { return send(get(std::move(path), {{"Host", "localhost:7878"}, cookie})); };
  auto post_in = [&](std::string path, std::string body) { return send(post(std::move(path), std::move(body), {cookie})); };

  EXPECT_EQ(send(get("/api/pair/offer")).status, 401) << "behind the session guard";
  // Reading the offer does not open one: until the first POST it is closed, with an empty code and
  // address.
  Response closed = get_in("/api/pair/offer");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.header("content-type"), "application/json");
  EXPECT_EQ(closed.body, R"({"uri":"","code":"","expires_at":0,"qr_svg":"","computer_name":"Desk","closed":true})");
  EXPECT_EQ(get_in("/api/pair/pending").body, "null");

  // The route ignores its body, so text that is not JSON opens an offer all the same.
  Response opened = post_in("/api/pair/offer", "not json at all");
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto offer = json::from_text<protocol::PairingOfferInfo>(opened.body);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->expires_at, now + 300'000);
  EXPECT_EQ(offer->code.size(), 9u);
  EXPECT_EQ(offer->uri, p2p::pairing_uri(p2p::normalize_code(offer->code), "Desk", address));
  EXPECT_EQ(json::from_text<protocol::PairingOfferInfo>(get_in("/api/pair/offer").body)->code, offer->code)
      << "GET keeps the code";

  // Plays the phone's part directly on the pairing, with the code just shown. The result must be
  // the waiting kind: the request is held until the panel answers it.
  auto judged = state_->pairing->judge(phone::PairRequest{std::string(64, 'a'), offer->code, "P", "ios", true});
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<phone::Pairing::Waiting>>(judged));
  const std::string id = state_->pairing->pending()->id;
  // While a phone waits, a POST opens no new offer; it shows the same closed offer and pending
  // phone as a GET.
  for (Response shown : {get_in("/api/pair/offer"), post_in("/api/pair/offer", "")}) {
    auto waiting = json::from_text<protocol::PairingOfferInfo>(shown.body);
    ASSERT_TRUE(waiting) << shown.body;
    EXPECT_TRUE(waiting->closed);
    ASSERT_TRUE(waiting->pending);
    EXPECT_EQ(waiting->pending->id, id);
  }
  EXPECT_EQ(json::from_text<protocol::PendingDevice>(get_in("/api/pair/pending").body)->id, id);

  // The order matters, as the rows share one pending request. The first two leave it unanswered,
  // the third confirms it despite an unknown member, and after that both confirming again and
  // refusing get 409.
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"/api/pair/confirm", R"({"nothing":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `id` at line 1 column 13"},
      {"/api/pair/confirm", R"({"id":"other"})", 409, "no pending phone with that id"},
      {"/api/pair/confirm", R"({"id":")" + id + R"(","extra":true})", 204, ""},
      {"/api/pair/confirm", R"({"id":")" + id + R"("})", 409, "this request was already answered"},
      {"/api/pair/refuse", R"({"id":")" + id + R"("})", 409, "this request was already answered"},
  };
  for (const auto& c : cases) {
    Response r = post_in(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

}  // namespace
}  // namespace yw::daemon::http

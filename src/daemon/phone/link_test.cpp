// The phone link over real endpoints on loopback, with the test phone: the connect gate and
// its close codes, the stream proof, the session on the panel's road, revocation and the
// bounded admission.
#include "daemon/phone/link.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>

#include "core/temp_dir.hpp"
#include "daemon/methods/basic_methods.hpp"
#include "daemon/methods/device_methods.hpp"
#include "daemon/phone/pairing.hpp"
#include "daemon/session/handlers.hpp"
#include "daemon/state.hpp"
#include "daemon/test_support.hpp"
#include "core/log.hpp"
#include "core/test_child.hpp"
#include "core/version.hpp"
#include "p2p/peer_stream.hpp"
#include "phone.hpp"
#include "protocol/event.hpp"
#include "protocol/agent_params.hpp"
#include "store/internal/state.hpp"

namespace yw::daemon::phone {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::HelloOptions;
using fakes::TestPhone;

const netmon::IpAddr kLoopback = netmon::IpAddr::v4(127, 0, 0, 1);

Task<void> sleep(std::chrono::milliseconds ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, ms);
  co_await t.async_wait(asio::use_awaitable);
}

peer::Builder on_loopback() {
  peer::IpConfig at{kLoopback, 0, 0, 0, true, false};
  return peer::Builder().default_crypto_provider().transports({at}).alpns({std::string(kAlpn)});
}

Task<peer::Endpoint> bind_computer(peer::Builder builder) {
  auto e = co_await peer::Endpoint::bind(std::move(builder));
  if (!e) throw std::runtime_error(e.error().to_string());
  co_return std::move(*e);
}

std::string close_text(const peer::quic::CloseReason& reason) {
  return std::to_string(reason.code) + " " + reason.reason;
}

class PhoneLinkTest : public ::testing::Test {
 protected:
  PhoneLinkTest() {
    store_.emplace(*store::Store::open(dir_ / "yarro-wells.db"));
  }
  ~PhoneLinkTest() override {
    for (auto& phone : phones_) run(phone->close());
    if (link_) run(link_->stop());
    link_.reset();
    sessions_.reset();
    app_.reset();
    store_.reset();
  }

  template <class T>
  T run(Task<T> task) {
    return testing::finish(io_, std::move(task));
  }

  void start(LinkTimes times = {}, std::size_t permits = p2p::ProofLimiter::kPermitsPerPool, bool with_pairing = false,
             session::SessionLimits limits = {}) {
    auto daemon = std::make_shared<DaemonState>(DaemonState{.config = {}, .providers = nullptr, .store = *store_, .hub = Hub()});
    app_ = std::make_shared<AppState>(AppState{.host_name = "box", .daemon = daemon, .started_at = 1, .auth = nullptr});
    auto handlers = std::make_shared<session::Handlers>();
    methods::add_client_methods(*handlers);
    handlers->add<protocol::SubscribeTimeline>(
        "timeline.subscribe",
        [](const session::RequestContext& ctx, protocol::SubscribeTimeline p) -> Task<Result<json::Value>> {
          ctx.subscriptions->add(p.agent_id);
          co_return json::Value(json::Object{});
        });
    auto builder = on_loopback();
    if (transport_) builder = std::move(builder).transport_config(*transport_);
    auto bound = run(bind_computer(std::move(builder)));
    if (with_pairing)
      pairing_ = std::make_shared<Pairing>(PairingOptions{
          .store = *store_,
          .computer_id = bound.id().bytes(),
          .computer_name = "Desk",
          .address = [this](std::chrono::milliseconds wait) -> Task<peer::EndpointAddress> {
            co_return co_await link_->address_when_online(wait);
          }});
    std::shared_ptr<PairingHandler> handler = std::make_shared<NoOpenOffers>();
    if (pairing_) {
      app_->pairing = pairing_;
      handler = pairing_;
    }
    link_ = std::make_shared<PhoneLink>(*store_, bound, "Desk", handler, times, permits);
    app_->phone_link = link_;
    methods::add_device_methods(*handlers, link_);
    auto road = std::make_shared<session::Road>();
    road->handlers = std::move(handlers);
    sessions_ = std::make_shared<const session::Sessions>(app_, std::move(road));
    link_->start_router(asio::make_strand(io_),
                        {.host_name = app_->host_name,
                         .sessions = sessions_,
                         .hub = std::shared_ptr<const Hub>(daemon, &daemon->hub)},
                        limits, streams_);
  }

  void pair(const std::string& id, std::string_view role = "full", bool proof_required = false) {
    sql("INSERT INTO devices(id, name, platform, paired_at, role, proof_required) VALUES('" + id + "', 'phone', 'android', 100, '" +
        std::string(role) + "', " + (proof_required ? "1" : "0") + ")");
  }
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "yarro-wells.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::string security_actions(const std::string& actor) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open((dir_ / "yarro-wells.db").c_str(), &db) != SQLITE_OK) return "no store";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT action FROM security_log WHERE actor = ?1 ORDER BY rowid", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, actor.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) out += std::string(out.empty() ? "" : " ") + reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  TestPhone& phone(std::optional<peer::SecretKey> key = std::nullopt) {
    phones_.push_back(run(TestPhone::bind(kLoopback, std::move(key))));
    return *phones_.back();
  }
  peer::EndpointAddress computer() const { return fakes::bound_address(link_->endpoint()); }
  // A new phone paired as full, connected, proven and past the service's hello; the test
  // ends failed when it is not.
  TestPhone& connected_phone() {
    TestPhone& p = phone();
    pair(p.device_id());
    if (auto proven = run(p.connect_and_prove(computer())); !proven)
      throw std::runtime_error("not connected: " + proven.error().full());
    if (auto hello = run(p.read_until(R"("type":"hello")")); !hello)
      throw std::runtime_error("no hello: " + hello.error().full());
    return p;
  }

  asio::io_context io_;
  yw::testing::TempDir dir_;
  std::optional<store::Store> store_;
  std::shared_ptr<AppState> app_;
  std::shared_ptr<const session::Sessions> sessions_;
  std::shared_ptr<PhoneLink> link_;
  std::shared_ptr<Pairing> pairing_;
  std::vector<std::unique_ptr<TestPhone>> phones_;
  std::optional<peer::TransportSettings> transport_;  // the computer's, when a test sets them
  StreamServers streams_;
};

TEST_F(PhoneLinkTest, APairedPhoneRunsThePanelsSessionUnderItsRole) {
  start();
  TestPhone& p = phone();
  pair(p.device_id(), "view");
  ASSERT_TRUE(run(p.connect_and_prove(computer()))) << "accepted and proven";
  auto first = run(p.next_text());
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->starts_with(R"({"kind":"event","event":{"type":"hello")")) << **first;
  EXPECT_TRUE(link_->online(p.device_id()));

  ASSERT_TRUE(run(p.send_text(R"({"id":1,"method":"server.info","params":{}})")));
  auto info = run(p.read_until(R"("id":1)"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->starts_with(R"({"kind":"response","id":1,"result":{)")) << *info;
  EXPECT_NE(info->find(R"("hostname":"box")"), std::string::npos) << *info;

  // A view phone may not revoke another device; the method's own gate answers.
  ASSERT_TRUE(run(p.send_text(R"({"id":2,"method":"devices.revoke","params":{"id":"other"}})")));
  auto refused = run(p.read_until(R"("id":2)"));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("device role does not allow this action"), std::string::npos) << *refused;

  // Timeline traffic only after the subscription; unscoped events regardless.
  auto delta = [] { return protocol::Event(protocol::Event::TextDelta{.agent_id = "a1", .item_id = "i", .seq = 1, .offset = 0, .delta = "x"}); };
  app_->daemon->hub.publish("a1", delta());
  app_->daemon->hub.publish(protocol::Event(protocol::Event::JobRemoved{.job_id = "j1"}));
  auto next = run(p.next_text());
  ASSERT_TRUE(next && *next);
  EXPECT_NE((*next)->find(R"("type":"job_removed")"), std::string::npos) << **next;
  ASSERT_TRUE(run(p.send_text(R"({"id":3,"method":"timeline.subscribe","params":{"agent_id":"a1"}})")));
  ASSERT_TRUE(run(p.read_until(R"("id":3)")));
  app_->daemon->hub.publish("a1", delta());
  auto streamed = run(p.next_text());
  ASSERT_TRUE(streamed && *streamed);
  EXPECT_NE((*streamed)->find(R"("type":"text_delta","agent_id":"a1")"), std::string::npos) << **streamed;
}

// Events published faster than the phone's stream is written go out many to a write; every
// one arrives whole and in its order, the small ones around a frame larger than a batch too.
TEST_F(PhoneLinkTest, EventsQueuedTogetherArriveWholeAndInOrder) {
  start();
  TestPhone& p = connected_phone();
  constexpr int kEvents = 600;
  auto job_id = [](int i) { return i == 300 ? std::string(300 * 1024, 'L') : i % 7 == 0 ? "j" + std::to_string(i) + std::string(70 * 1024, 'm') : "j" + std::to_string(i); };
  for (int i = 0; i < kEvents; ++i) app_->daemon->hub.publish(protocol::Event(protocol::Event::JobRemoved{.job_id = job_id(i)}));
  for (int i = 0; i < kEvents; ++i) {
    auto text = run(p.next_text());
    ASSERT_TRUE(text && *text) << "event " << i;
    EXPECT_EQ(**text, R"({"kind":"event","event":{"type":"job_removed","job_id":")" + job_id(i) + R"("}})") << "event " << i;
  }
}

// Each refused hello: the reply the phone reads, the close it sees and the security entry.
TEST_F(PhoneLinkTest, RefusedHellosEndWithTheirCodeAndNothingElse) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> row;  // role of the seeded device; none: unpaired key
    bool proof_required;
    HelloOptions hello;
    std::string_view reply;  // empty: no reply at all
    std::string_view close;
    std::string_view security;
  };
  const std::vector<Case> cases = {
      {"unpaired connect", std::nullopt, false, {}, R"({"type":"rejected","reason":"not_paired"})", "1 hello rejected",
       "device.unknown_key"},
      {"proof required, none offered", "full", true, {.proof = false, .raw = std::nullopt}, R"({"type":"rejected","reason":"incompatible"})",
       "1 hello rejected", "frame.refused"},
      {"protocol 2", "full", false, {.protocol = 2, .raw = std::nullopt}, R"({"type":"rejected","reason":"incompatible"})", "1 hello rejected",
       "frame.refused"},
      {"pair hello without an open offer", std::nullopt, false,
       {.raw = R"({"type":"pair","protocol":1,"code":"ABCDEFGH","device_name":"P","platform":"android"})"},
       R"({"type":"rejected","reason":"bad_code"})", "1 hello rejected", "device.pair_failed"},
      {"not an object", "full", false, {.raw = "[1]"}, "", "1 hello refused", "frame.refused"},
  };
  start(LinkTimes{.rejection = 500ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPhone& p = phone();
    if (c.row) pair(p.device_id(), *c.row, c.proof_required);
    auto reply = run(p.connect(computer(), c.hello));
    if (c.reply.empty()) EXPECT_FALSE(reply) << "no reply";
    else if (!reply) ADD_FAILURE() << reply.error().full();
    else EXPECT_EQ(json::to_text(*reply), c.reply);
    EXPECT_EQ(close_text(run(p.closed())), c.close);
    EXPECT_EQ(security_actions(p.device_id()), c.security);
    EXPECT_FALSE(link_->online(p.device_id()));
  }
}

TEST_F(PhoneLinkTest, HelloAfterLeadingBlanksIsReadAndABadProofIsRefused) {
  start();
  TestPhone& good = phone();
  pair(good.device_id());
  ASSERT_TRUE(run(good.connect_and_prove(
      computer(), {.raw = " \t\r\n{\"type\":\"connect\",\"protocol\":1,\"device_name\":\"  Pixel\\t\",\"proof\":false}"})));
  ASSERT_TRUE(run(good.read_until(R"("type":"hello")")));

  TestPhone& bad = phone();
  pair(bad.device_id());
  auto reply = run(bad.connect(computer()));
  ASSERT_TRUE(reply && std::holds_alternative<protocol::hello::Accepted>(*reply));
  // The system's name, read once, still reaches a later connection.
  std::string pretty;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);)
    if (line.starts_with("PRETTY_NAME=\"")) pretty = line.substr(13, line.size() - 14);
  EXPECT_FALSE(pretty.empty());
  EXPECT_EQ(std::get<protocol::hello::Accepted>(*reply).os, pretty);
  EXPECT_EQ(std::get<protocol::hello::Accepted>(*reply).version, kProgramVersion) << "the release version";
  ASSERT_TRUE(run(bad.send_text(std::string(96, 'x'))));
  EXPECT_EQ(close_text(run(bad.closed())), "1 stream proof refused");
  EXPECT_EQ(security_actions(bad.device_id()), "device.proof_refused");

  auto rows = store_->list_devices();
  ASSERT_TRUE(rows);
  for (const auto& row : *rows)
    if (row.id == good.device_id()) {
      EXPECT_EQ(row.name, "Pixel") << "the name is stored cleaned";
    }
}

TEST_F(PhoneLinkTest, RevokeClosesTheLiveConnectionAndASessionEndsWithBye) {
  start();
  TestPhone& revoked = connected_phone();
  ASSERT_TRUE(revoke_device(*store_, app_->daemon->hub, nullptr, link_.get(), revoked.device_id()));
  EXPECT_EQ(close_text(run(revoked.closed())), "1 device access changed");
  EXPECT_FALSE(link_->online(revoked.device_id()));
  // The key is unknown from now on.
  TestPhone& again = phone(revoked.key());
  auto reply = run(again.connect(computer()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_text(*reply), R"({"type":"rejected","reason":"not_paired"})");

  // A frame that is not UTF-8 ends the session; the phone sees the clean end.
  TestPhone& other = connected_phone();
  ASSERT_TRUE(run(other.send_text("\xff\xfe")));
  EXPECT_EQ(close_text(run(other.closed())), "0 bye");
  EXPECT_FALSE(link_->online(other.device_id()));
}

// The device is registered before the last frame of the exchange goes out; a write that
// fails then takes the registration back. The test holds the computer's side of the
// connection itself, and the store's clock closes it during that registration.
TEST_F(PhoneLinkTest, AReplyThatCannotBeWrittenTakesTheRegistrationBack) {
  start();
  peer::Endpoint side = run(bind_computer(on_loopback()));
  TestPhone& p = phone();
  pair(p.device_id());
  std::optional<peer::Connection> held;
  bool armed = true;
  struct KeepClock {
    const store::Store& store;
    ~KeepClock() { store::internal::Access::state(store).clock = store::now_ms; }
  } keep{*store_};
  store::internal::Access::state(*store_).clock = [&] {
    if (armed && held) {
      armed = false;
      held->close(kCloseRefused, "gone");
    }
    return store::now_ms();
  };
  auto accept = [](peer::Endpoint& e, std::optional<peer::Connection>& out) -> Task<bool> {
    auto incoming = co_await e.accept();
    if (!incoming) co_return false;
    auto connecting = incoming->accept();
    if (!connecting) co_return false;
    auto connection = co_await connecting->finish();
    if (!connection) co_return false;
    out = std::move(*connection);
    co_return true;
  };
  auto dial = [](TestPhone& phone, peer::EndpointAddress to) -> Task<bool> {
    HelloOptions options;
    options.proof = false;
    co_return static_cast<bool>(co_await phone.connect(std::move(to), std::move(options)));
  };
  std::optional<Result<void>> handled;
  auto serve = [&]() -> Task<void> {
    if (co_await accept(side, held)) handled = co_await link_->handle_connection(*held);
  };
  asio::co_spawn(io_, serve(), asio::detached);
  EXPECT_FALSE(run(dial(p, fakes::bound_address(side)))) << "the phone got no reply";
  for (int i = 0; i < 4000 && !handled; ++i) run(sleep(5ms));
  ASSERT_TRUE(handled);
  EXPECT_FALSE(*handled);
  EXPECT_FALSE(armed) << "the registration's touch ran";
  EXPECT_FALSE(link_->online(p.device_id()));
  auto listed = link_->list_devices();
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_FALSE(listed->front().online);
  held.reset();
  run(side.close());
}

// Fresh keys that hold every unpaired admission cannot keep a paired phone out.
TEST_F(PhoneLinkTest, AFloodOfFreshKeysCannotStarveAPairedPhone) {
  constexpr std::size_t kPermits = 4;
  start(LinkTimes{.hello_unpaired = 30s}, kPermits);
  for (std::size_t i = 0; i < kPermits; ++i) ASSERT_TRUE(run(phone().dial(computer()))) << "dialled, no hello";
  // The handshakes end on the computer's side a moment after the phones' side.
  for (int i = 0; i < 500 && link_->admission_left(false) > 0; ++i) run(sleep(10ms));
  ASSERT_EQ(link_->admission_left(false), 0u);
  TestPhone& late = phone();
  auto reply = run(late.connect(computer()));
  EXPECT_FALSE(reply);
  EXPECT_EQ(close_text(run(late.closed())), "1 too many pending hellos");

  EXPECT_TRUE(link_->online(connected_phone().device_id())) << "the paired phone got in";
}

// A phone that keeps its connection but never reads its stream: a frame it does not take within
// the write limit ends its connection, logged, as a browser's would, so what is queued for it
// does not hold the replies' room for as long as it stays connected.
TEST_F(PhoneLinkTest, APhoneThatStopsReadingLosesItsConnectionPastTheWriteLimit) {
  yw::testing::TempDir logs;
  ::setenv("YW_LOG", "warn,yarro_wells::p2p=info", 1);
  ASSERT_TRUE(log::init_file(logs.path() / "link.log", 1 << 20, 1));
  start({}, p2p::ProofLimiter::kPermitsPerPool, false, session::SessionLimits{.write_limit = 500ms});
  TestPhone& p = phone();
  pair(p.device_id());
  ASSERT_TRUE(run(p.connect_and_prove(computer())));
  // Far more than the stream's windows, in events every phone gets, and none of it read.
  const std::string big(256 * 1024, 'j');
  for (int i = 0; i < 96; ++i) app_->daemon->hub.publish(protocol::Event(protocol::Event::JobRemoved{.job_id = big}));
  auto closed = testing::run_within(io_, 30s, p.closed());
  ASSERT_TRUE(closed);
  EXPECT_EQ(close_text(*closed), "0 bye");
  ASSERT_TRUE(testing::run_within(io_, 10s, [](PhoneLink& link, std::string id) -> Task<bool> {
    while (link.online(id)) co_await sleep(20ms);
    co_return true;
  }(*link_, p.device_id())));
  log::init_discard();
  ::unsetenv("YW_LOG");
  std::ifstream text(logs.path() / "link.log");
  std::string all((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("phone write timed out device=" + p.device_id()), std::string::npos) << all;
}

// The stop ends the link's tasks and waits for them, a stream's server among them: none is
// left holding the service's state.
TEST_F(PhoneLinkTest, TheStopEndsEveryTaskOfTheLink) {
  // What the server's frame holds while it runs.
  auto held = std::make_shared<std::weak_ptr<int>>();
  auto entered = std::make_shared<bool>(false);
  streams_.screen = [held, entered](OpenedStream opened, protocol::screen::Open) -> Task<void> {
    auto keep = std::make_shared<int>(0);
    *held = keep;
    *entered = true;
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
    (void)opened;
  };
  start();
  TestPhone& p = connected_phone();
  auto opened = run([](TestPhone& p) -> Task<bool> {
    auto stream = co_await p.connection()->open_bi();
    if (!stream) co_return false;
    p2p::PeerSink sink(stream->first);
    const std::string open = R"({"kind":"screen","display":1,"max_width":1280,"fps":30})";
    co_return static_cast<bool>(co_await p2p::write_frame(sink, p2p::Bytes(open.begin(), open.end())));
  }(p));
  ASSERT_TRUE(opened);
  for (int i = 0; i < 100 && !*entered; ++i) run(sleep(50ms));
  ASSERT_TRUE(*entered) << "the stream reached its server";
  run(link_->stop());
  EXPECT_TRUE(held->expired()) << "the stream's server outlived the stop";
}

// A phone that takes no datagrams and sends nothing of its own while the owner decides: the
// computer keeps the connection alive past its idle limit, and the confirmation then goes
// through.
TEST_F(PhoneLinkTest, AQuietPhoneWithoutDatagramsStaysWhileTheOwnerDecides) {
  peer::TransportSettings quiet;
  quiet.max_idle_timeout = 2s;
  transport_ = quiet;
  start(LinkTimes{.keep_alive = 500ms}, p2p::ProofLimiter::kPermitsPerPool, /*with_pairing=*/true);
  auto offer = run(pairing_->offer(true, false));
  ASSERT_TRUE(offer) << offer.error().full();
  quiet.datagram_receive_buffer = 0;  // advertises no datagram size
  phones_.push_back(run(TestPhone::bind(kLoopback, std::nullopt, quiet)));
  TestPhone& p = *phones_.back();
  auto pending = run(p.pair(computer(), {.code = offer->code}));
  ASSERT_TRUE(pending) << pending.error().full();
  ASSERT_TRUE(std::holds_alternative<protocol::hello::Pending>(*pending)) << json::to_text(*pending);
  run(sleep(6s));  // three idle limits
  EXPECT_FALSE(p.connection()->close_reason()) << "the connection outlived its idle limit";
  ASSERT_TRUE(pairing_->pending());
  ASSERT_TRUE(pairing_->answer(pairing_->pending()->id, true));
  auto accepted = run(p.next_reply());
  ASSERT_TRUE(accepted) << accepted.error().full();
  ASSERT_TRUE(std::holds_alternative<protocol::hello::Accepted>(*accepted)) << json::to_text(*accepted);
  ASSERT_TRUE(run(p.prove()));
  ASSERT_TRUE(run(p.read_until(R"("type":"hello")")));
}

TEST(PhoneLinkNames, DeviceNamesAreCleaned) {
  const std::pair<std::string, std::string> cases[] = {
      {" \tPixel 8\t ", "Pixel 8"},
      {"\x01\x02\x1f\x7f", "Phone"},
      {"", "Phone"},
      {std::string(100, 'a'), std::string(60, 'a')},
      {"Ay\xc5\x9f" "e\xc2\x85", "Ay\xc5\x9f" "e"},  // U+0085 is a control character
      {"\xe2\x80\x83Tel\xe2\x80\x83", "Tel"},            // em spaces trimmed
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_device_name(in), out) << in;
}

}  // namespace
}  // namespace yw::daemon::phone

namespace yw::daemon::phone {
namespace {

// A phone pairs over the link: the pending reply with the number, the owner's answer, the
// stored device; a downgrade then ends its connection and a return to full does not.
TEST_F(PhoneLinkTest, APhonePairsWithTheOwnersConfirmationAndLosesItsLinkOnADowngrade) {
  start({}, p2p::ProofLimiter::kPermitsPerPool, /*with_pairing=*/true);
  auto offer = run(pairing_->offer(true, false));
  ASSERT_TRUE(offer) << offer.error().full();
  auto link = fakes::read_pairing_link(offer->uri);
  ASSERT_TRUE(link) << link.error().full();
  EXPECT_EQ(link->computer.id, link_->endpoint().id());

  // The owner refuses one phone: it reads the rejection and its connection ends.
  TestPhone& refused = phone();
  auto pending = run(refused.pair(computer(), {.code = link->code}));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(std::holds_alternative<protocol::hello::Pending>(*pending)) << json::to_text(*pending);
  ASSERT_TRUE(pairing_->answer(pairing_->pending()->id, false));
  auto verdict = run(refused.next_reply());
  ASSERT_TRUE(verdict);
  EXPECT_EQ(json::to_text(*verdict), R"({"type":"rejected","reason":"bad_code"})");
  EXPECT_EQ(close_text(run(refused.closed())), "1 hello rejected");

  offer = run(pairing_->offer(true, false));
  ASSERT_TRUE(offer);
  TestPhone& p = phone();
  pending = run(p.pair(computer(), {.code = offer->code, .device_name = "Pixel"}));
  ASSERT_TRUE(pending);
  const auto* shown = std::get_if<protocol::hello::Pending>(&*pending);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(pairing_->pending());
  EXPECT_EQ(shown->number, pairing_->pending()->number) << "both screens show the same number";
  ASSERT_TRUE(pairing_->answer(pairing_->pending()->id, true));
  auto accepted = run(p.next_reply());
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(std::holds_alternative<protocol::hello::Accepted>(*accepted)) << json::to_text(*accepted);
  ASSERT_TRUE(run(p.prove()));
  ASSERT_TRUE(run(p.read_until(R"("type":"hello")")));
  EXPECT_TRUE(link_->online(p.device_id()));
  auto devices = link_->list_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].name, "Pixel");
  EXPECT_TRUE((*devices)[0].online);
  EXPECT_EQ(pairing_->pending(), std::nullopt);

  // The panel's role changes through the method table: full keeps the link, view ends it.
  TestPhone& panel_side = p;
  ASSERT_TRUE(run(panel_side.send_text(R"({"id":1,"method":"devices.set_role","params":{"id":")" + p.device_id() +
                                       R"(","role":"View"}})")));
  auto bad_role = run(p.read_until(R"("id":1)"));
  ASSERT_TRUE(bad_role);
  EXPECT_NE(bad_role->find("unknown variant `View`, expected one of `full`, `approve`, `view`"), std::string::npos) << *bad_role;
  ASSERT_TRUE(run(p.send_text(R"({"id":2,"method":"devices.set_role","params":{"id":")" + p.device_id() + R"(","role":"full"}})")));
  ASSERT_TRUE(run(p.read_until(R"("id":2,"result")")));
  EXPECT_TRUE(link_->online(p.device_id()));
  ASSERT_TRUE(run(p.send_text(R"({"id":3,"method":"devices.set_role","params":{"id":"nobody","role":"view"}})")));
  auto unknown = run(p.read_until(R"("id":3)"));
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->find("device is not paired"), std::string::npos) << *unknown;
  ASSERT_TRUE(run(p.send_text(R"({"id":4,"method":"devices.set_role","params":{"id":")" + p.device_id() + R"(","role":"view"}})")));
  EXPECT_EQ(close_text(run(p.closed())), "1 device access changed");
  EXPECT_EQ(security_actions(p.device_id()), "") << "no refusal on the pairing path";
}

}  // namespace
}  // namespace yw::daemon::phone

namespace yw::daemon::phone {
namespace {

// The computer's end of a phone's connection follows where the phone's packets come from: its
// one path is replaced at every move, as the peer socket shows it to the accepting side.
void move_to(peer::PathData& paths, const peer::transports::Addr& addr, bool first = false) {
  if (!first) paths.remove_path(0);
  paths.insert_path(peer::PathInfo{0, addr, {}});
  paths.set_selected(addr);
}

TEST(PhoneLinkPath, EveryMoveBetweenDirectAndRelayIsLoggedOnce) {
  const auto direct = peer::transports::Addr(peer::transports::IpPath{{kLoopback, 4433}, std::nullopt});
  const auto relay = peer::transports::Addr(
      peer::transports::RelayPath{*peer::RelayUrl::parse("https://relay.test/"), peer::SecretKey::generate().public_key()});
  yw::testing::TempDir dir;
  ::setenv("YW_LOG", "warn,yarro_wells::p2p=info", 1);
  ASSERT_TRUE(log::init_file(dir.path() / "link.log", 1 << 20, 1));
  asio::io_context io;
  TaskGroup tasks(io.get_executor(), "path status");
  {
    auto [data, watcher] = peer::PathData::create();
    move_to(data, direct, true);
    spawn_path_status(tasks, watcher, "dev1");  // the path the connection starts on
    io.run_for(50ms);
    for (const auto* next : {&direct, &relay, &relay, &direct, &relay}) {
      move_to(data, *next);
      io.restart();
      io.run_for(50ms);
    }
  }  // the connection is gone: the task ends
  io.restart();
  io.run_for(50ms);
  EXPECT_TRUE(io.stopped()) << "the path task outlived its connection";
  tasks.abort();
  log::init_discard();
  ::unsetenv("YW_LOG");
  std::vector<std::string> lines;
  std::ifstream text(dir.path() / "link.log");
  for (std::string line; std::getline(text, line);)
    if (auto at = line.find("phone link path"); at != std::string::npos) lines.push_back(line.substr(at));
  const std::string ip = "remote_addr=Ip(127.0.0.1:4433)", via_relay = "remote_addr=Relay(https://relay.test/)";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "phone link path device=dev1 via=direct path_id=0 " + ip,
                       "phone link path device=dev1 via=relay path_id=0 " + via_relay,
                       "phone link path device=dev1 via=direct path_id=0 " + ip,
                       "phone link path device=dev1 via=relay path_id=0 " + via_relay,
                   }));
}

}  // namespace
}  // namespace yw::daemon::phone

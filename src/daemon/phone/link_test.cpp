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
#include "daemon/phone/pairing.hpp"
#include "daemon/phone/test_support.hpp"
#include "daemon/session/budget.hpp"
#include "daemon/session/handlers.hpp"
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

// Events published faster than the phone's stream is written go out many to a write; every
// one arrives whole and in its order, the small ones around a frame larger than a batch too.
TEST_F(PhoneLinkTest, EventsQueuedTogetherArriveWholeAndInOrder) {
  start();
  TestPhone& p = connected_phone();
  constexpr int kEvents = 600;
  auto job_id = [](int i) { return i == 300 ? std::string(300 * 1024, 'L') : i % 7 == 0 ? "j" + std::to_string(i) + std::string(70 * 1024, 'm') : "j" + std::to_string(i); };
  for (int i = 0; i < kEvents; ++i) hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = job_id(i)}));
  for (int i = 0; i < kEvents; ++i) {
    auto text = run(p.next_text());
    ASSERT_TRUE(text && *text) << "event " << i;
    EXPECT_EQ(**text, R"({"kind":"event","event":{"type":"job_removed","job_id":")" + job_id(i) + R"("}})") << "event " << i;
  }
}

// A phone's large request counts among the large requests as the panel's do, for what serving
// it holds, until it has been answered.
class PhoneLargeRequest : public PhoneLinkTest {
 protected:
  void add_methods(session::Handlers& handlers) override {
    handlers.add<protocol::InterruptAgent>(
        "agents.interrupt", [this](const session::RequestContext&, protocol::InterruptAgent) -> Task<Result<json::Value>> {
          seen_ = large_->used();
          co_return json::Value(json::Object{});
        });
  }
  std::atomic<std::size_t> seen_ = 0;
};

TEST_F(PhoneLargeRequest, IsCountedForWhatServingItHoldsUntilAnswered) {
  large_ = std::make_shared<session::ByteBudget>(1024 * 1024);
  start({}, p2p::ProofLimiter::kPermitsPerPool, false, session::SessionLimits{.large_message = 64 * 1024});
  TestPhone& p = connected_phone();
  std::string text = R"({"id":1,"method":"agents.interrupt","params":{"agent_id":"a"}})";
  text.append(200 * 1024, ' ');
  ASSERT_TRUE(run(p.send_text(text)));
  ASSERT_TRUE(run(p.read_until(R"("kind":"response")")));
  EXPECT_EQ(seen_, text.size() * session::SessionLimits{}.large_copies);
  auto settled = [this]() -> Task<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (int i = 0; i < 400 && large_->used() > 0; ++i) {
      wait.expires_after(5ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
  };
  run(settled());
  EXPECT_EQ(large_->used(), 0u) << "given back once answered";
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
  ASSERT_TRUE(revoke_device(*store_, *hub_, nullptr, link_.get(), revoked.device_id()));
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
  for (int i = 0; i < 96; ++i) hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = big}));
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

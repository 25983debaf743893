// The screen stream end to end: two peer endpoints on loopback, the phone's hello and stream
// proof on the first stream, then a further stream opened as a phone opens it. The phone sees
// the reply, at most six unacknowledged messages, keyframes on request, and its clicks, drags,
// scrolls, keys and text act on the X display. Refusals and bad input are read over in-memory
// stream halves.
#include "daemon/screen/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sqlite3.h>

#include <future>

#include "daemon/host/blocking_pool.hpp"
#include "daemon/host/test_support.hpp"
#include "daemon/screen/test_support.hpp"
#include "daemon/test_support.hpp"
#include "json/record.hpp"
#include "p2p/crypto.hpp"
#include "p2p/hello.hpp"
#include "p2p/peer_stream.hpp"
#include "p2p/proof.hpp"
#include "p2p/test_support.hpp"
#include "peer/endpoint.hpp"
#include "peer/quic/stream.hpp"
#include "protocol/hello_reply.hpp"
#include "platform/x_test_support.hpp"

#include <X11/keysym.h>

namespace yw::daemon::screen {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::Bytes;
using platform::testing::RecordingWindow;
using platform::testing::SeenInput;
using platform::testing::Xvfb;

constexpr std::string_view kAlpn = "yarrowells/1";

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <class T>
Task<T> wait_future(std::future<T>& f) {
  while (f.wait_for(0s) != std::future_status::ready) co_await pause(5ms);
  co_return f.get();
}

// Until `ready()` holds or `limit` passes.
template <class F>
Task<bool> eventually(F ready, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await pause(10ms);
  }
  co_return true;
}

peer::Builder on_loopback(peer::SecretKey key) {
  peer::IpConfig c{*netmon::IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false};
  return peer::Builder().default_crypto_provider().transports({c}).alpns({std::string(kAlpn)}).secret_key(std::move(key));
}

Task<peer::Endpoint> bind(peer::Builder b) {
  auto e = co_await peer::Endpoint::bind(std::move(b));
  if (!e) throw std::runtime_error(e.error().alternate());
  co_return std::move(*e);
}

Task<std::optional<peer::Connection>> accept(peer::Endpoint& e) {
  auto incoming = co_await e.accept();
  if (!incoming) throw std::runtime_error("endpoint closed");
  auto connecting = incoming->accept();
  if (!connecting) throw std::runtime_error(connecting.error().to_string());
  auto c = co_await connecting->finish();
  if (!c) throw std::runtime_error(c.error().to_string());
  co_return *c;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The computer's first stream: hello, accepted reply with a nonce, proof checked and answered.
Task<bool> computer_proves(peer::Connection& c, const peer::SecretKey& key) {
  auto stream = co_await c.accept_bi();
  if (!stream) co_return false;
  p2p::PeerSource in(stream->second);
  p2p::PeerSink out(stream->first);
  auto hello = co_await p2p::read_frame(in, p2p::kHelloFrameLimit);
  if (!hello || !*hello || !p2p::read_hello(**hello)) co_return false;
  p2p::proof::ProofTranscript transcript;
  transcript.hello = **hello;
  transcript.computer_nonce.fill(0x42);
  protocol::HelloReply reply = protocol::hello::Accepted{
      .protocol = p2p::kLinkProtocol, .computer_name = "Desk", .hostname = "desk", .os = "linux", .version = "1.0.0",
      .current_addr = std::nullopt,
      .proof = std::vector<std::uint8_t>(transcript.computer_nonce.begin(), transcript.computer_nonce.end())};
  transcript.reply = text_bytes(*json::try_to_text(reply));
  if (!co_await p2p::write_frame(out, transcript.reply)) co_return false;
  auto answer = co_await p2p::proof::verify_and_answer(transcript, in, c.remote_id().bytes(), key);
  if (!answer || !co_await p2p::write_frame(out, *answer)) co_return false;
  co_return true;
}

// The phone's first stream: hello, reply, proof, the computer's answer.
Task<bool> phone_proves(peer::Connection& c, const peer::SecretKey& phone, const peer::SecretKey& computer) {
  auto stream = co_await c.open_bi();
  if (!stream) co_return false;
  p2p::PeerSink out(stream->first);
  p2p::PeerSource in(stream->second);
  const Bytes hello = text_bytes(R"({"type":"connect","protocol":1,"device_name":"P","proof":true})");
  if (!co_await p2p::write_frame(out, hello)) co_return false;
  auto reply = co_await p2p::read_frame(in, p2p::kMaxFrame);
  if (!reply || !*reply) co_return false;
  p2p::proof::ProofTranscript transcript{hello, **reply, {}};
  transcript.computer_nonce.fill(0x42);
  p2p::proof::Nonce nonce;
  nonce.fill(7);
  auto message = p2p::proof::proof_message(transcript, p2p::proof::Role::kPhone, phone.public_key().bytes(),
                                           computer.public_key().bytes(), nonce);
  Bytes payload(nonce.begin(), nonce.end());
  auto sig = phone.sign(message);
  payload.insert(payload.end(), sig.begin(), sig.end());
  if (!co_await p2p::write_frame(out, payload)) co_return false;
  auto answer = co_await p2p::read_frame(in, 64);
  co_return answer && *answer && (*answer)->size() == 64;
}

// What the phone has read of a screen stream so far, read by a task of its own so that no
// frame is ever cut by a time-out.
struct Received {
  std::optional<std::string> reply;
  std::vector<VideoMessage> video;
  bool ended = false;
};
Task<void> phone_reads(std::shared_ptr<peer::quic::RecvStream> stream, std::shared_ptr<Received> into) {
  p2p::PeerSource in(*stream);
  for (;;) {
    auto frame = co_await p2p::read_frame(in, p2p::kMaxFrame);
    if (!frame || !*frame) break;
    if (!into->reply) {
      into->reply.emplace((*frame)->begin(), (*frame)->end());
      continue;
    }
    auto message = testing::parse_video_message(**frame);
    if (!message) break;
    into->video.push_back(std::move(*message));
  }
  into->ended = true;
}

// Gives `first`, then waits until `release` is set (never, when it is null), then `later`.
struct HeldSource final : p2p::ByteSource {
  HeldSource(Bytes a, Bytes b, std::shared_ptr<std::atomic<bool>> r)
      : first(std::move(a)), later(std::move(b)), release(std::move(r)) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    auto n = co_await first.read(buffer);
    if (!n || *n > 0) co_return n;
    while (!(release && release->load())) co_await pause(10ms);
    auto m = co_await later.read(buffer);
    co_return m;
  }
  p2p::testing::MemorySource first, later;
  std::shared_ptr<std::atomic<bool>> release;
};

bool is_key(const VideoMessage& m) { return std::holds_alternative<FrameMessage>(m) && std::get<FrameMessage>(m).keyframe; }

class ScreenStream : public host::testing::TempHome {
 protected:
  static void SetUpTestSuite() { server_ = new Xvfb(640, 480); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->up()) << Xvfb::kMissing;
    pair("phone-full", "full");
    pair("phone-view", "view");
    pair("phone-keyed", "full", "K");
  }

  void pair(const std::string& id, const std::string& role, std::optional<std::string> key = std::nullopt) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "yarro-wells.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "INSERT INTO devices(id, name, platform, paired_at, revoked_at, role, approval_key) VALUES('" +
                            id + "', 'phone', 'android', 100, NULL, '" + role + "', " +
                            (key ? "'" + *key + "'" : "NULL") + ")";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  StreamContext context(std::string device) {
    return StreamContext{db(), verify_, std::move(device), pool_, slots_, 10s};
  }

  // One stream over in-memory halves: what the computer wrote, and how serve ended.
  struct Served {
    std::string reply;  // the first frame's text
    Result<void> result;
  };
  // `hold`: after the input the phone sends nothing more, and keeps the stream open.
  Served serve_bytes(StreamContext c, Bytes input, bool hold = false) {
    auto done = daemon::testing::run_within(io_, 30s, [&]() -> Task<Served> {
      HeldSource in(std::move(input), {}, hold ? nullptr : std::make_shared<std::atomic<bool>>(true));
      p2p::testing::MemorySink out;
      auto result = co_await serve_screen_stream(std::move(c), in, out);
      p2p::testing::MemorySource written(out.written);
      auto first = co_await p2p::read_frame(written, p2p::kMaxFrame);
      std::string reply = first && *first ? std::string((*first)->begin(), (*first)->end()) : "";
      Served served{std::move(reply), std::move(result)};  // named: g++ 12 and braced temporaries in coroutines
      co_return served;
    }());
    return done ? std::move(*done) : Served{"", fail("timed out")};
  }

  static Xvfb* server_;
  asio::io_context io_;  // outlives the pool
  std::shared_ptr<host::BlockingPool> pool_ = std::make_shared<host::BlockingPool>();
  std::shared_ptr<StreamSlots> slots_ = std::make_shared<StreamSlots>();
  std::vector<std::string> verified_;  // the params the verifier saw
  session::ApprovalVerifier verify_ = [this](std::string_view, std::string_view key, std::string_view method,
                                             const json::Value& params,
                                             const std::optional<protocol::ApprovalProof>& proof) -> Result<void> {
    verified_.push_back(std::string(method) + " " + std::string(key) + " " + json::to_text(params));
    if (!proof) return fail("device approval required");
    return {};
  };
};
Xvfb* ScreenStream::server_ = nullptr;

std::string open_text(std::uint32_t display, std::uint32_t max_width, std::uint32_t fps) {
  return R"({"kind":"screen","display":)" + std::to_string(display) + R"(,"max_width":)" + std::to_string(max_width) +
         R"(,"fps":)" + std::to_string(fps) + "}";
}

TEST_F(ScreenStream, PhoneWatchesWithinTheWindowAndControlsTheDisplay) {
  platform::testing::paint({{{0, 0, 640, 480}, 0x336699}});
  RecordingWindow window;  // 200×200 at the corner, with the focus
  ASSERT_TRUE(window.up());
  auto phone_key = peer::SecretKey::generate();
  auto computer_key = peer::SecretKey::generate();
  struct Outcome {
    std::string reply;
    std::size_t unacknowledged = 0;
    bool first_is_config_then_idr = false;
    bool decoded_colour = false;
    bool more_after_ack = false;
    bool keyframe_on_request = false;
    std::pair<int, int> dragged_to{-1, -1};
    bool ended_by_phone = false;
    std::string served;
  };
  auto outcome = daemon::testing::run_within(io_, 90s, [&]() -> Task<Outcome> {
    Outcome o;
    auto computer = co_await bind(on_loopback(computer_key));
    auto phone = co_await bind(on_loopback(phone_key));
    auto ex = co_await asio::this_coro::executor;
    auto accepting = asio::co_spawn(ex, accept(computer), asio::use_future);
    peer::EndpointAddress address{computer.id(), {}};
    for (auto& s : computer.bound_sockets()) address.addrs.emplace_back(s);
    auto dialed = co_await phone.connect(address, std::string(kAlpn));
    if (!dialed) throw std::runtime_error("dial failed");
    peer::Connection server = *co_await wait_future(accepting);

    auto proving = asio::co_spawn(ex, computer_proves(server, computer_key), asio::use_future);
    if (!co_await phone_proves(*dialed, phone_key, computer_key)) throw std::runtime_error("phone proof");
    if (!co_await wait_future(proving)) throw std::runtime_error("computer proof");

    // The computer's stream dispatch: serve the further stream.
    auto serve_one = [&]() -> Task<std::string> {
          auto stream = co_await server.accept_bi();
          if (!stream) co_return "no stream";
          p2p::PeerSource in(stream->second);
          p2p::PeerSink out(stream->first);
          auto served = co_await serve_screen_stream(context("phone-full"), in, out);
          (void)co_await stream->first.finish();
          co_return served ? "ok" : served.error().full();
        };
    auto serving = asio::co_spawn(ex, serve_one(), asio::use_future);

    auto stream = co_await dialed->open_bi();
    if (!stream) throw std::runtime_error("no screen stream");
    p2p::PeerSink out(stream->first);
    auto received = std::make_shared<Received>();
    auto recv = std::make_shared<peer::quic::RecvStream>(std::move(stream->second));
    asio::co_spawn(ex, phone_reads(recv, received), asio::detached);
    auto send = [&](std::string text) -> Task<bool> { co_return bool(co_await p2p::write_frame(out, text_bytes(text))); };
    co_await send(open_text(1, 1280, 30));
    co_await eventually([&] { return received->reply.has_value(); });
    o.reply = received->reply.value_or("");

    // No ack: the screen keeps changing, yet six messages arrive and no more.
    unsigned shade = 0;
    auto change = [&] { platform::testing::paint({{{400, 300, 100, 100}, 0x100000u * (++shade % 15 + 1)}}); };
    for (int i = 0; received->video.size() < kMostUnacknowledged && i < 300; ++i) {
      change();
      co_await pause(50ms);
    }
    for (int i = 0; i < 10; ++i) {
      change();
      co_await pause(60ms);
    }
    co_await pause(300ms);
    o.unacknowledged = received->video.size();
    o.first_is_config_then_idr = received->video.size() >= 2 &&
                                 std::holds_alternative<ConfigMessage>(received->video[0]) && is_key(received->video[1]);
    testing::Decoder decoder;
    if (o.first_is_config_then_idr) {
      decoder.feed(received->video[0]);
      auto picture = decoder.feed(received->video[1]);
      o.decoded_colour = picture && testing::near(picture->at(300, 200), testing::yuv_of(0x336699));
    }

    // Past the count sent counts as sent; then more flows.
    co_await send(R"({"t":"ack","n":1000})");
    platform::testing::paint({{{400, 300, 100, 100}, 0xffffff}});
    o.more_after_ack = co_await eventually([&] { return received->video.size() > o.unacknowledged; });

    // A keyframe on request, with the screen unchanged: once all is acknowledged and quiet,
    // the next message is the IDR frame.
    std::size_t settled = 0;
    for (int i = 0; i < 40 && received->video.size() != settled; ++i) {
      settled = received->video.size();
      co_await send(R"({"t":"ack","n":)" + std::to_string(settled) + "}");
      co_await pause(400ms);
    }
    const std::size_t before = received->video.size();
    co_await send(R"({"t":"keyframe"})");
    co_await eventually([&] { return received->video.size() > before; });
    o.keyframe_on_request = received->video.size() > before && is_key(received->video[before]);

    // Input, in the phone's order; a refused text leaves the stream going.
    co_await send(R"({"t":"click","x":0.1,"y":0.1,"count":2})");
    co_await send(R"({"t":"click","x":0.1,"y":0.1,"right":true})");
    co_await send(R"({"t":"scroll","x":0.1,"y":0.1,"dx":0,"dy":0.05})");
    co_await send(R"({"t":"key","key":"enter"})");
    co_await send(R"({"t":"text","text":""})");
    co_await send(R"({"t":"text","text":"hi"})");
    co_await send(R"({"t":"drag","x":0.05,"y":0.05,"phase":"down"})");
    co_await send(R"({"t":"drag","x":0.2,"y":0.25,"phase":"move"})");
    co_await send(R"({"t":"drag","x":0.2,"y":0.25,"phase":"up"})");
    co_await eventually([] { return platform::testing::pointer() == std::pair(128, 120); });
    o.dragged_to = platform::testing::pointer();

    // A control frame that is no control message ends the stream.
    co_await send(R"({"t":"wave"})");
    o.served = co_await wait_future(serving);
    o.ended_by_phone = co_await eventually([&] { return received->ended; });
    co_await phone.close();
    co_await computer.close();
    co_return o;
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reply, R"({"kind":"screen","width":640,"height":480,"displays":1})");
  EXPECT_EQ(outcome->unacknowledged, kMostUnacknowledged);
  EXPECT_TRUE(outcome->first_is_config_then_idr);
  EXPECT_TRUE(outcome->decoded_colour);
  EXPECT_TRUE(outcome->more_after_ack);
  EXPECT_TRUE(outcome->keyframe_on_request);
  EXPECT_EQ(outcome->served, "ok");
  EXPECT_TRUE(outcome->ended_by_phone);
  // 0.2 of the last column 639 and 0.25 of the last row 479, rounded.
  EXPECT_EQ(outcome->dragged_to, std::pair(128, 120));

  std::string seen;
  for (const SeenInput& s : window.wait_for(14)) {
    if (s.kind == SeenInput::kButtonDown) seen += "b" + std::to_string(s.button) + " ";
    if (s.kind == SeenInput::kButtonUp) seen += "B" + std::to_string(s.button) + " ";
    if (s.kind == SeenInput::kKeyDown) seen += (s.text.empty() || s.text == "\r" ? "k" + std::to_string(s.key) : s.text) + " ";
  }
  EXPECT_EQ(seen, "b1 B1 b3 B3 b4 B4 k" + std::to_string(XK_Return) + " h i b1 B1 ");
}

TEST_F(ScreenStream, RefusalsAreAnsweredAndBadOpeningsEndTheStream) {
  auto framed = [](std::string_view text) { return p2p::testing::framed(text_bytes(text)); };
  struct Case {
    std::string device;
    Bytes input;
    std::string reply;   // the error reply, empty when none is sent
    std::string error;   // what serve returns, empty for success
  };
  const std::vector<Case> cases = {
      {"phone-view", framed(open_text(1, 1280, 30)), R"({"kind":"error","message":"device role does not allow this action"})", ""},
      {"phone-gone", framed(open_text(1, 1280, 30)), R"({"kind":"error","message":"device access was removed"})", ""},
      {"phone-keyed", framed(open_text(1, 1280, 30)), R"({"kind":"error","message":"device approval required"})", ""},
      {"phone-full", framed(open_text(2, 1280, 30)), R"({"kind":"error","message":"no such display"})", ""},
      {"phone-full", {}, "", "stream closed before it was opened"},
      {"phone-full", framed(R"({"kind":"audio"})"), "", "unknown variant"},
      {"phone-full", framed(R"({"kind":"screen","display":-1,"max_width":1080,"fps":30})"), "", "invalid value"},
      {"phone-full", p2p::testing::framed({}, 40'000'000), "", "oversized frame"},
  };
  for (const Case& c : cases) {
    Served s = serve_bytes(context(c.device), c.input);
    EXPECT_EQ(s.reply, c.reply) << c.device;
    if (c.error.empty()) EXPECT_TRUE(s.result) << c.device << ": " << s.result.error().full();
    else {
      ASSERT_FALSE(s.result) << c.device;
      EXPECT_NE(s.result.error().full().find(c.error), std::string::npos) << "[" << s.result.error().full() << "]";
    }
  }
  // The gate saw the values as the phone sent them.
  ASSERT_EQ(verified_.size(), 1u);
  EXPECT_EQ(verified_[0], R"(screen.stream K {"display":1,"fps":30,"max_width":1280})");
}

TEST_F(ScreenStream, StreamsAreBoundedAndControlFramesAreSmall) {
  // Every place taken: refused before anything starts.
  auto full = std::make_shared<StreamSlots>(1);
  auto held = full->try_take();
  ASSERT_TRUE(held);
  StreamContext c = context("phone-full");
  c.slots = full;
  Served refused = serve_bytes(c, p2p::testing::framed(text_bytes(open_text(1, 640, 30))));
  EXPECT_EQ(refused.reply, R"({"kind":"error","message":"too many screen streams"})");
  held.reset();

  // A valid control message past the limit ends the stream, though the phone keeps it open;
  // the place is given back.
  Bytes input = p2p::testing::framed(text_bytes(open_text(1, 640, 30)));
  std::string padded = R"({"t":"keyframe","pad":")" + std::string(kControlFrameLimit, 'x') + R"("})";
  const Bytes big = p2p::testing::framed(text_bytes(padded));
  input.insert(input.end(), big.begin(), big.end());
  c.slots = full;
  Served ended = serve_bytes(c, input, true);
  EXPECT_EQ(ended.reply, R"({"kind":"screen","width":640,"height":480,"displays":1})");
  EXPECT_TRUE(ended.result);
  EXPECT_TRUE(full->try_take());

  // Nothing within the time-out.
  c.open_timeout = 200ms;
  Served silent = daemon::testing::run_within(io_, 10s, [&]() -> Task<Served> {
    struct Silent final : p2p::ByteSource {
      Task<Result<std::size_t>> read(std::span<std::uint8_t>) override {
        asio::steady_timer t(co_await asio::this_coro::executor, 60s);
        co_await t.async_wait(asio::use_awaitable);
        co_return 0;
      }
    } in;
    p2p::testing::MemorySink out;
    auto result = co_await serve_screen_stream(c, in, out);
    Served served{std::string(out.written.begin(), out.written.end()), std::move(result)};
    co_return served;
  }()).value_or(Served{"", fail("timed out")});
  ASSERT_FALSE(silent.result);
  EXPECT_EQ(silent.result.error().full(), "stream open timed out");
  EXPECT_EQ(silent.reply, "");
}

TEST_F(ScreenStream, PhoneUnpairedWhileWatchingSendsNoInput) {
  RecordingWindow window;
  ASSERT_TRUE(window.up());
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto result = daemon::testing::run_within(io_, 30s, [&]() -> Task<Result<void>> {
    HeldSource in(p2p::testing::framed(text_bytes(open_text(1, 640, 30))),
                  p2p::testing::framed(text_bytes(R"({"t":"click","x":0.1,"y":0.1})")), release);
    p2p::testing::MemorySink out;
    auto ex = co_await asio::this_coro::executor;
    auto serving = asio::co_spawn(ex, serve_screen_stream(context("phone-full"), in, out), asio::use_future);
    co_await eventually([&] { return out.writes > 0; });
    sqlite3* db = nullptr;
    sqlite3_open((data() / "yarro-wells.db").c_str(), &db);
    sqlite3_exec(db, "UPDATE devices SET revoked_at = 200 WHERE id = 'phone-full'", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    release->store(true);
    auto served = co_await wait_future(serving);
    co_return served;
  }());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().full(), "device access was removed");
  EXPECT_TRUE(window.wait_for(1, 500ms).empty());
}

}  // namespace
}  // namespace yw::daemon::screen

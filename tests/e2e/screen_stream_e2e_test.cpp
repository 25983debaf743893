// A paired phone watches and controls the screen of a running `yarro-wells serve` on an X
// server of the test's own: the test phone, paired from the offer's link, opens a further
// stream on its proven connection, gets the video size, at most six unacknowledged video
// messages, and its clicks, drags, scrolls, keys and text reach a window on that display.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/frames.hpp"
#include "p2p/peer_stream.hpp"
#include "phone_support.hpp"
#include "program.hpp"
#include "platform/x_test_support.hpp"

#include <X11/keysym.h>

namespace yw::e2e {
namespace {

namespace asio = boost::asio;
using platform::testing::RecordingWindow;
using platform::testing::SeenInput;
using platform::testing::Xvfb;

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <class F>
Task<bool> eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await pause(std::chrono::milliseconds(10));
  }
  co_return true;
}

// Every frame the computer wrote on the stream, read by a task of its own.
struct Received {
  std::vector<p2p::Bytes> frames;  // the reply first, then the video messages
  bool ended = false;
};
Task<void> read_all(std::shared_ptr<peer::quic::RecvStream> stream, std::shared_ptr<Received> into) {
  p2p::PeerSource in(*stream);
  for (;;) {
    auto frame = co_await p2p::read_frame(in, p2p::kMaxFrame);
    if (!frame || !*frame) break;
    into->frames.push_back(std::move(**frame));
  }
  into->ended = true;
}

struct Outcome {
  std::string reply;
  std::size_t unacknowledged = 0;
  bool config_then_idr = false;
  bool more_after_ack = false;
  bool keyframe_on_request = false;
  std::pair<int, int> dragged_to{-1, -1};
};

bool is_idr(const p2p::Bytes& m) { return m.size() > 2 && m[0] == 0x02 && m[1] == 1; }

Task<Outcome> watch_and_control(fakes::TestPhone& phone) {
  Outcome o;
  auto stream = co_await phone.connection()->open_bi();
  if (!stream) co_return o;
  p2p::PeerSink out(stream->first);
  auto received = std::make_shared<Received>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 read_all(std::make_shared<peer::quic::RecvStream>(std::move(stream->second)), received), asio::detached);
  auto send = [&](std::string text) -> Task<bool> {
    co_return bool(co_await p2p::write_frame(out, p2p::Bytes(text.begin(), text.end())));
  };
  auto video = [&] { return received->frames.empty() ? 0 : received->frames.size() - 1; };

  co_await send(R"({"kind":"screen","display":1,"max_width":1280,"fps":30})");
  if (!co_await eventually([&] { return !received->frames.empty() || received->ended; })) co_return o;
  if (received->frames.empty()) co_return o;
  o.reply.assign(received->frames[0].begin(), received->frames[0].end());

  // Never acknowledged: the screen keeps changing, six messages come and no more.
  unsigned shade = 0;
  auto change = [&] { platform::testing::paint({{{400, 300, 100, 100}, 0x100000u * (++shade % 15 + 1)}}); };
  for (int i = 0; video() < 6 && i < 400; ++i) {
    change();
    co_await pause(std::chrono::milliseconds(50));
  }
  for (int i = 0; i < 10; ++i) {
    change();
    co_await pause(std::chrono::milliseconds(60));
  }
  co_await pause(std::chrono::milliseconds(300));
  o.unacknowledged = video();
  o.config_then_idr = video() >= 2 && received->frames[1][0] == 0x01 && is_idr(received->frames[2]);

  co_await send(R"({"t":"ack","n":1000})");
  change();
  o.more_after_ack = co_await eventually([&] { return video() > o.unacknowledged; });

  // Quiet and all acknowledged, then asked: the next message is an IDR frame.
  std::size_t settled = 0;
  for (int i = 0; i < 40 && video() != settled; ++i) {
    settled = video();
    co_await send(R"({"t":"ack","n":)" + std::to_string(settled) + "}");
    co_await pause(std::chrono::milliseconds(400));
  }
  const std::size_t before = received->frames.size();
  co_await send(R"({"t":"keyframe"})");
  co_await eventually([&] { return received->frames.size() > before; });
  o.keyframe_on_request = received->frames.size() > before && is_idr(received->frames[before]);

  co_await send(R"({"t":"click","x":0.1,"y":0.1,"count":1})");
  co_await send(R"({"t":"scroll","x":0.1,"y":0.1,"dx":0,"dy":0.05})");
  co_await send(R"({"t":"key","key":"enter"})");
  co_await send(R"({"t":"text","text":"ok"})");
  co_await send(R"({"t":"drag","x":0.05,"y":0.05,"phase":"down"})");
  co_await send(R"({"t":"drag","x":0.2,"y":0.25,"phase":"move"})");
  co_await send(R"({"t":"drag","x":0.2,"y":0.25,"phase":"up"})");
  co_await eventually([] { return platform::testing::pointer() == std::pair(128, 120); });
  o.dragged_to = platform::testing::pointer();
  (void)co_await stream->first.finish();
  co_return o;
}

TEST(ScreenStreamToPhone, APairedPhoneWatchesAndControlsTheServicesDisplay) {
  YW_PHONES_NEED_ROOT();
  PhoneNamespace ns;
  ASSERT_TRUE(ns.ok()) << "cannot set up the phone's network namespace";
  Xvfb server(640, 480);
  ASSERT_TRUE(server.up()) << Xvfb::kMissing;
  platform::testing::paint({{{0, 0, 640, 480}, 0x336699}});
  RecordingWindow window;  // 200×200 at the corner, with the focus
  ASSERT_TRUE(window.up());

  ServiceFolder folder;
  const fs::path& data = folder.data;
  fs::create_directories(data / "home");
  ASSERT_EQ(set_password(data, "a long password\n").status, 0);
  Daemon daemon(data);  // on the test's display
  ASSERT_EQ(http_get(folder.port, "/api/health", 30s).status, 200);

  auto linked = pair_with_service(ns, folder.port, log_in(folder.port, "a long password"), "full", "android");
  ASSERT_TRUE(linked) << read_file(data / "daemon.log");
  const Outcome o = linked->run(watch_and_control(linked->phone()), std::chrono::seconds(120));
  linked.reset();
  EXPECT_EQ(o.reply, R"({"kind":"screen","width":640,"height":480,"displays":1})");
  EXPECT_EQ(o.unacknowledged, 6u);
  EXPECT_TRUE(o.config_then_idr);
  EXPECT_TRUE(o.more_after_ack);
  EXPECT_TRUE(o.keyframe_on_request);
  // 0.2 of the last column 639 and 0.25 of the last row 479, rounded.
  EXPECT_EQ(o.dragged_to, std::pair(128, 120));
  std::string seen;
  for (const SeenInput& s : window.wait_for(12)) {
    if (s.kind == SeenInput::kButtonDown) seen += "b" + std::to_string(s.button) + " ";
    if (s.kind == SeenInput::kButtonUp) seen += "B" + std::to_string(s.button) + " ";
    if (s.kind == SeenInput::kKeyDown) seen += (s.text.empty() || s.text == "\r" ? "k" + std::to_string(s.key) : s.text) + " ";
  }
  EXPECT_EQ(seen, "b1 B1 b4 B4 k" + std::to_string(XK_Return) + " o k b1 B1 ");
  EXPECT_NE(read_file(data / "daemon.log").find("live screen started"), std::string::npos) << read_file(data / "daemon.log");
}

}  // namespace
}  // namespace yw::e2e

// The path a client is shown for a sharing link, from the connection's list of paths, and the
// link's keep-alive while that list changes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <functional>

#include "core/log.hpp"
#include "core/test_child.hpp"
#include "daemon/sharing/manager.hpp"

namespace yw::daemon::sharing {
namespace {

using protocol::LinkPath;

peer::PathInfo ip(std::uint32_t id) { return peer::PathInfo{.id = id, .addr = peer::transports::IpPath{}, .stats = {}}; }
peer::PathInfo relay(std::uint32_t id) {
  return peer::PathInfo{.id = id,
                        .addr = peer::transports::RelayPath{*peer::RelayUrl::parse("https://relay.test"), peer::SecretKey::generate().public_key()},
                        .stats = {}};
}

TEST(SharingLinkPath, TheSelectedPathOrTheOnlyOne) {
  struct Case {
    const char* what;
    std::vector<peer::PathInfo> paths;
    std::optional<std::uint32_t> selected;
    std::optional<LinkPath> shown;
  };
  const Case cases[] = {
      {"no path", {}, std::nullopt, std::nullopt},
      {"only a relay path, none selected", {relay(1)}, std::nullopt, LinkPath::kRelay},
      {"only a direct path, none selected", {ip(1)}, std::nullopt, LinkPath::kDirect},
      {"two paths, none selected", {relay(1), ip(2)}, std::nullopt, std::nullopt},
      {"the direct one of two selected", {relay(1), ip(2)}, 2, LinkPath::kDirect},
      {"the relay one of two selected", {relay(1), ip(2)}, 1, LinkPath::kRelay},
      {"a selected path that is gone, one left", {ip(2)}, 1, LinkPath::kDirect},
      {"a selected path that is gone, two left", {relay(2), ip(3)}, 1, std::nullopt},
      {"a path of another transport", {peer::PathInfo{.id = 1, .addr = peer::transports::CustomPath{}, .stats = {}}}, std::nullopt,
       std::nullopt},
      {"a path of another transport selected beside a direct one",
       {ip(1), peer::PathInfo{.id = 2, .addr = peer::transports::CustomPath{}, .stats = {}}}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer::PathWatcher::Snapshot snapshot{.paths = c.paths, .selected = c.selected};
    EXPECT_EQ(path_kind(snapshot), c.shown);
  }
}

// The connection's one path replaced by another, as the peer socket shows a move.
void move_to(peer::PathData& paths, const peer::PathInfo& path) {
  paths.remove_path(path.id);
  paths.insert_path(path);
  paths.set_selected(path.addr);
}

// Moves the path between direct and relay `moves` times, `every` apart, then closes the link.
Task<void> keep_moving(peer::PathData& paths, bool& closed, int moves, std::chrono::milliseconds every) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const peer::PathInfo direct = ip(0), relayed = relay(0);
  for (int i = 0; i <= moves; ++i) {
    timer.expires_after(every);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (i < moves) move_to(paths, i % 2 == 0 ? relayed : direct);
  }
  closed = true;
  paths.close();
}

// A path that changes more often than the beat must not hold the keep-alive back: the idle
// limit would end the link.
TEST(SharingLinkKeepAlive, BeatsOnItsOwnClockWhileThePathKeepsMoving) {
  using namespace std::chrono_literals;
  constexpr auto kBeat = 300ms;
  constexpr int kMoves = 15;  // one every third of a beat: five beats' worth
  yw::testing::TempDir dir;
  ::setenv("YW_LOG", "warn,yarro_wells::share::link=info", 1);
  ASSERT_TRUE(log::init_file(dir.path() / "link.log", 1 << 20, 1));
  boost::asio::io_context io;
  auto [data, watcher] = peer::PathData::create();
  data.insert_path(ip(0));
  data.set_selected(ip(0).addr);
  bool closed = false;
  int beats = 0;
  TendedLink link{.paths = watcher, .closed = [&closed] { return closed; }, .send_beat = [&beats] { ++beats; }};
  const auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io, tend_link(std::move(link), LinkPath::kDirect, kBeat), boost::asio::detached);
  boost::asio::co_spawn(io, keep_moving(data, closed, kMoves, kBeat / 3), boost::asio::detached);
  io.run_for(60s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(io.stopped()) << "the keep-alive outlived its link";
  log::init_discard();
  ::unsetenv("YW_LOG");

  // Each wait ends at the next beat or at a change, so at least one beat goes out in every
  // beat and a change; and never two within one beat.
  EXPECT_GE(beats, 2) << "the path's changes held the keep-alive back";
  EXPECT_LE(beats, took / kBeat + 1) << "a change sent a beat of its own";

  std::vector<std::string> lines;
  std::ifstream text(dir.path() / "link.log");
  for (std::string line; std::getline(text, line);)
    if (auto at = line.find("shared session link path: "); at != std::string::npos) lines.push_back(line.substr(at));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kMoves)) << "one line per move";
  EXPECT_EQ(lines.front(), "shared session link path: relay");
  EXPECT_EQ(lines[1], "shared session link path: direct");
}

// Each change of the path shown reaches the session, a loss of every path too, and a change
// among paths of one kind is no move.
TEST(SharingLinkPath, EveryMoveIsReportedOnceAndInOrder) {
  using namespace std::chrono_literals;
  struct Step {
    const char* what;
    std::function<void(peer::PathData&)> change;
    std::vector<std::optional<LinkPath>> reported;  // all reported so far
  };
  const peer::PathInfo direct = ip(1), relayed = relay(2), other_direct = ip(3);
  const std::vector<Step> steps = {
      {"the relay path selected", [&](peer::PathData& d) { d.insert_path(relayed); d.set_selected(relayed.addr); },
       {LinkPath::kRelay}},
      {"the direct path selected", [&](peer::PathData& d) { d.set_selected(direct.addr); },
       {LinkPath::kRelay, LinkPath::kDirect}},
      {"another direct path selected", [&](peer::PathData& d) { d.insert_path(other_direct); d.set_selected(other_direct.addr); },
       {LinkPath::kRelay, LinkPath::kDirect}},
      {"every path gone", [&](peer::PathData& d) { for (auto id : {1u, 2u, 3u}) d.remove_path(id); },
       {LinkPath::kRelay, LinkPath::kDirect, std::nullopt}},
      {"a direct path again", [&](peer::PathData& d) { d.insert_path(direct); d.set_selected(direct.addr); },
       {LinkPath::kRelay, LinkPath::kDirect, std::nullopt, LinkPath::kDirect}},
  };
  boost::asio::io_context io;
  auto [data, watcher] = peer::PathData::create();
  data.insert_path(direct);
  data.set_selected(direct.addr);
  bool closed = false;
  std::vector<std::optional<LinkPath>> reported;
  TendedLink link{.paths = watcher,
                  .closed = [&closed] { return closed; },
                  .send_beat = [] {},
                  .moved = [&reported](std::optional<LinkPath> now) { reported.push_back(now); }};
  boost::asio::co_spawn(io, tend_link(std::move(link), LinkPath::kDirect, 60s), boost::asio::detached);
  io.run_for(50ms);
  EXPECT_TRUE(reported.empty()) << "where the link starts is no move";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(data);
    // A report too many shows in the next step's list.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reported.size() < step.reported.size() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
    EXPECT_EQ(reported, step.reported);
  }
  closed = true;
  data.close();
  io.run_for(1s);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace yw::daemon::sharing

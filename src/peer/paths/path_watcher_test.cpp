/*
 * Drives the writer of a connection's path record and checks what its watcher sees: the current
 * snapshot, the change epoch and a broadcast stream of events. The tests create a linked pair,
 * write through one half and read through the other. Subscriptions come before the writes whose
 * events are counted, because `drain` takes only what is already queued.
 */
#include "peer/paths/path_watcher.hpp"

#include <gtest/gtest.h>

#include "core/test_log.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

// The IP is fixed, so the port alone tells two test paths apart.
transports::Addr ip_path(std::uint16_t port) { return transports::IpPath{{*netmon::IpAddr::parse("192.0.2.1"), port}, std::nullopt}; }

// Stops at an empty queue or at the closed marker, and skips messages of other kinds. `ended` is
// only ever set to true, so the caller must start it at false.
std::vector<PathWatchEvent> drain(Broadcast<PathWatchEvent>::Receiver& r, bool* ended = nullptr) {
  std::vector<PathWatchEvent> out;
  while (auto got = r.try_receive()) {
    if (auto* e = std::get_if<PathWatchEvent>(&*got)) out.push_back(*e);
    if (ended && std::holds_alternative<ChannelClosed>(*got)) *ended = true;
    if (std::holds_alternative<ChannelClosed>(*got)) break;
  }
  return out;
}

TEST(PathWatcherTest, InsertSelectAndRemoveTellTheReaders) {
  auto [data, watcher] = PathData::create();
  auto events = watcher.subscribe();
  data.insert_path(PathInfo{0, ip_path(1), {}});
  data.insert_path(PathInfo{0, ip_path(2), {}});  // same id: replaced in place
  ASSERT_EQ(watcher.current().paths.size(), 1u);
  EXPECT_EQ(watcher.current().paths[0].addr, ip_path(2));
  data.insert_path(PathInfo{1, ip_path(3), [] { return std::optional<PathStats>(PathStats{std::chrono::milliseconds(4)}); }});

  data.set_selected(ip_path(3));
  // Taken after the first selection, so an unchanged epoch shows that the repeat was not
  // published.
  auto seen = watcher.changes().epoch();
  data.set_selected(ip_path(3));  // already selected: nothing
  EXPECT_EQ(watcher.changes().epoch(), seen);
  EXPECT_EQ(watcher.current().selected, 1u);
  EXPECT_EQ(watcher.current().selected_path()->rtt(), std::chrono::milliseconds(4));

  data.remove_path(7);  // not there: nothing
  EXPECT_EQ(watcher.changes().epoch(), seen);
  data.remove_path(1);  // the selected one
  EXPECT_FALSE(watcher.current().selected.has_value());

  auto got = drain(events);
  using K = PathWatchEvent::Kind;
  // Three inserts, one selection and one removal. The repeated selection, the removal of id 7 and
  // the loss of the selection add no event of their own.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].kind, K::kOpened);
  EXPECT_EQ(got[1].kind, K::kOpened);
  EXPECT_EQ(got[2].kind, K::kOpened);
  EXPECT_EQ(got[3].kind, K::kSelected);
  EXPECT_EQ(got[4].kind, K::kClosed);
  ASSERT_TRUE(got[4].stats.has_value());
  EXPECT_EQ(got[4].stats->rtt, std::chrono::milliseconds(4));

  // A selection of an address the connection has no path for clears it, silently.
  data.set_selected(ip_path(2));
  // Port 9 was never inserted, while port 2 belongs to path 0, so there is a real selection to
  // clear.
  data.set_selected(ip_path(9));
  EXPECT_FALSE(watcher.current().selected.has_value());
}

TEST(PathWatcherTest, AClosingConnectionEndsTheStreamAndKeepsItsLastPaths) {
  yw::testing::CapturedLog capture("yw_peer=trace");
  auto [data, watcher] = PathData::create();
  for (std::uint32_t id = 0; id < 5; ++id) data.insert_path(PathInfo{id, ip_path(static_cast<std::uint16_t>(id + 1)), {}});
  EXPECT_EQ(watcher.current().paths.size(), 5u);  // past the inline four
  auto events = watcher.subscribe();
  // Ids 0 to 3 have stats and id 4 has none: four events for five paths, and a log line for the
  // fifth.
  data.connection_closed({{0, PathStats{}}, {1, PathStats{}}, {2, PathStats{}}, {3, PathStats{}}});
  bool ended = false;
  auto got = drain(events, &ended);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_TRUE(ended);
  EXPECT_NE(capture.text().find("Connection close event is missing path stats for path 4"), std::string::npos);
  auto snap = watcher.current();
  EXPECT_TRUE(snap.closed);
  EXPECT_EQ(snap.paths.size(), 5u);
  // Subscribing after the writer let go ends at once.
  auto late = watcher.subscribe();
  auto first = late.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(*first));
}

TEST(PathWatcherTest, DroppingTheWriterMarksTheRecordClosed) {
  PathWatcher watcher;
  {
    // The writer dies at the inner brace without `connection_closed`; the watcher copied out of
    // the scope must still read the paths.
    auto [data, w] = PathData::create();
    watcher = w;
    data.insert_path(PathInfo{0, ip_path(1), {}});
  }
  EXPECT_TRUE(watcher.current().closed);
  EXPECT_EQ(watcher.current().paths.size(), 1u);
}

}  // namespace
}  // namespace yw::peer

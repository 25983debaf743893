// path_watcher.hpp: one connection's list of network paths, written by the remote's actor
// (PathData) and read by the connection's users (PathWatcher): a snapshot of the open paths
// and the selected one, a wake-up on every change, and a stream of path events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/broadcast.hpp"
#include "core/watchable.hpp"
#include "peer/paths/mapped_addrs.hpp"

namespace yw::peer {

// What a path carries when it ends.
struct PathStats {
  std::chrono::nanoseconds rtt{0};
  std::uint64_t bytes_sent = 0, bytes_received = 0, lost = 0;
  bool operator==(const PathStats&) const = default;
};

// The live statistics of a path, read through the connection while it exists.
using PathStatsSource = std::function<std::optional<PathStats>()>;

struct PathInfo {
  std::uint32_t id = 0;
  transports::Addr addr;
  PathStatsSource stats;  // none once the connection is gone

  bool is_relay() const { return std::holds_alternative<transports::RelayPath>(addr); }
  bool is_ip() const { return std::holds_alternative<transports::IpPath>(addr); }
  // The current round-trip time, when the connection still exists.
  std::optional<std::chrono::nanoseconds> rtt() const;
};

struct PathWatchEvent {
  enum class Kind : std::uint8_t { kOpened = 0, kClosed = 1, kSelected = 2 };
  Kind kind = Kind::kOpened;
  std::uint32_t path_id = 0;
  transports::Addr addr;
  std::optional<PathStats> stats;  // kClosed: the final statistics
};

namespace detail {
struct PathRecord {
  mutable std::mutex lock;
  boost::container::small_vector<PathInfo, 4> paths;
  std::optional<std::uint32_t> selected;
  bool closed = false;
  Watchable<std::uint64_t> changes{0};
  void wake() { changes.modify([](std::uint64_t& n) { ++n; }); }
};
}  // namespace detail

class PathWatcher final {
 public:
  struct Snapshot {
    std::vector<PathInfo> paths;
    std::optional<std::uint32_t> selected;
    bool closed = false;
    // The selected path, or the only one.
    const PathInfo* selected_path() const;
  };

  PathWatcher() = default;
  Snapshot current() const;
  // Events sent from now on; ends at once when the connection's record has let go.
  Broadcast<PathWatchEvent>::Receiver subscribe() const;
  // Advances on every change; wait on it with core's `changed`.
  Watchable<std::uint64_t> changes() const;
  explicit operator bool() const { return static_cast<bool>(record_); }

 private:
  friend class PathData;
  PathWatcher(std::shared_ptr<detail::PathRecord> record, std::weak_ptr<Broadcast<PathWatchEvent>> events)
      : record_(std::move(record)), events_(std::move(events)) {}
  std::shared_ptr<detail::PathRecord> record_;
  std::weak_ptr<Broadcast<PathWatchEvent>> events_;
};

// The writing half, kept by the remote's actor. Dropping it marks the record closed and ends
// the event streams.
class PathData final {
 public:
  static std::pair<PathData, PathWatcher> create();
  PathData(PathData&&) noexcept = default;
  PathData& operator=(PathData&&) noexcept;
  ~PathData();

  void insert_path(PathInfo path);
  void set_selected(const transports::Addr& addr);
  void remove_path(std::uint32_t id);
  // The connection ended with these final statistics per path id.
  void connection_closed(const std::vector<std::pair<std::uint32_t, PathStats>>& stats);
  void close();

 private:
  PathData() = default;
  std::shared_ptr<detail::PathRecord> record_;
  std::shared_ptr<Broadcast<PathWatchEvent>> events_;
};

}  // namespace yw::peer

/*
 * Keeps a connection's path list in a record shared by one writer, PathData, and its PathWatcher
 * readers. The list is edited under the record's lock and read as a copy, so a reader works on its
 * snapshot without holding the lock. Changes are told in two ways, by a counter that is raised and
 * by events on a broadcast channel. The writer owns the channel and watchers refer to it weakly,
 * so the record stays readable after the channel has gone.
 */
#include "peer/paths/path_watcher.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace yw::peer {
namespace {
constexpr std::string_view kWatcherTarget = "yw_peer::socket::remote_map::remote_state::path_watcher";
constexpr std::size_t kEventRoom = 8;
}  // namespace

std::optional<std::chrono::nanoseconds> PathInfo::rtt() const {
  if (!stats) return std::nullopt;
  auto s = stats();
  if (!s) return std::nullopt;
  return s->rtt;
}

const PathInfo* PathWatcher::Snapshot::selected_path() const {
  // If `selected` names an id that is not in the list, the single-path rule below decides: one
  // path is returned, two or more give null. The pointer leads into this snapshot and must not
  // outlive it.
  if (selected)
    for (auto& p : paths)
      if (p.id == *selected) return &p;
  if (paths.size() == 1) return &paths.front();
  return nullptr;
}

PathWatcher::Snapshot PathWatcher::current() const {
  Snapshot out;
  if (!record_) return out;
  std::lock_guard hold(record_->lock);
  // The copies include each path's statistics source, so rtt() on a snapshot asks for the value at
  // the time of that call, not of the snapshot.
  out.paths.assign(record_->paths.begin(), record_->paths.end());
  out.selected = record_->selected;
  out.closed = record_->closed;
  return out;
}

Broadcast<PathWatchEvent>::Receiver PathWatcher::subscribe() const {
  if (auto events = events_.lock()) return events->subscribe();
  // The sender is gone: a channel whose only sender goes right away ends at once.
  Broadcast<PathWatchEvent> gone(1);
  return gone.subscribe();
}

Watchable<std::uint64_t> PathWatcher::changes() const { return record_ ? record_->changes : Watchable<std::uint64_t>(0); }

std::pair<PathData, PathWatcher> PathData::create() {
  PathData data;
  data.record_ = std::make_shared<detail::PathRecord>();
  data.events_ = std::make_shared<Broadcast<PathWatchEvent>>(kEventRoom);
  PathWatcher watcher(data.record_, data.events_);
  return {std::move(data), std::move(watcher)};
}

PathData& PathData::operator=(PathData&& other) noexcept {
  if (this != &other) {
    // The old record is marked closed before it is replaced, since its watchers still share it and
    // would otherwise wait on a record with no writer.
    close();
    record_ = std::move(other.record_);
    events_ = std::move(other.events_);
  }
  return *this;
}

PathData::~PathData() { close(); }

void PathData::insert_path(PathInfo path) {
  // Built before `path` is moved into the list. A path whose id is already present is replaced in
  // place and still announced as opened.
  PathWatchEvent event{PathWatchEvent::Kind::kOpened, path.id, path.addr, std::nullopt};
  {
    std::lock_guard hold(record_->lock);
    auto it = std::find_if(record_->paths.begin(), record_->paths.end(), [&](const PathInfo& p) { return p.id == path.id; });
    if (it != record_->paths.end()) *it = std::move(path);
    else record_->paths.push_back(std::move(path));
  }
  record_->wake();
  events_->send(std::move(event));
}

void PathData::set_selected(const transports::Addr& addr) {
  std::optional<PathWatchEvent> event;
  {
    std::lock_guard hold(record_->lock);
    auto it = std::find_if(record_->paths.begin(), record_->paths.end(), [&](const PathInfo& p) { return p.addr == addr; });
    if (it == record_->paths.end()) {
      record_->selected.reset();
      return;
    }
    // Selecting the selected path again is no change, so it causes neither an event nor a wake-up.
    if (record_->selected == it->id) return;
    record_->selected = it->id;
    event = PathWatchEvent{PathWatchEvent::Kind::kSelected, it->id, it->addr, std::nullopt};
  }
  events_->send(std::move(*event));
  record_->wake();
}

void PathData::remove_path(std::uint32_t id) {
  std::optional<PathInfo> removed;
  {
    std::lock_guard hold(record_->lock);
    if (record_->selected == id) record_->selected.reset();
    auto it = std::find_if(record_->paths.begin(), record_->paths.end(), [&](const PathInfo& p) { return p.id == id; });
    if (it == record_->paths.end()) return;
    // Moved out before the erase, so that the address and the statistics source are still there
    // once the lock is released.
    removed = std::move(*it);
    record_->paths.erase(it);
  }
  // Statistics are read outside the lock.
  std::optional<PathStats> stats = removed->stats ? removed->stats() : std::nullopt;
  record_->wake();
  events_->send(PathWatchEvent{PathWatchEvent::Kind::kClosed, id, removed->addr, stats});
}

void PathData::connection_closed(const std::vector<std::pair<std::uint32_t, PathStats>>& stats) {
  if (!record_) return;
  {
    std::lock_guard hold(record_->lock);
    if (record_->closed) return;
    for (auto& p : record_->paths) {
      auto it = std::find_if(stats.begin(), stats.end(), [&](const auto& s) { return s.first == p.id; });
      if (it == stats.end()) {
        log::warn(kWatcherTarget, "Connection close event is missing path stats for path " + std::to_string(p.id));
        continue;
      }
      events_->send(PathWatchEvent{PathWatchEvent::Kind::kClosed, p.id, p.addr, it->second});
    }
    record_->closed = true;
  }
  record_->wake();
  // From here this object is empty: a repeated call, and the destructor's close(), stop at their
  // null check. insert_path, set_selected and remove_path have no such check and must not be
  // called afterwards. Watchers keep the record alive and can still read its last paths.
  record_.reset();
  events_.reset();
}

void PathData::close() {
  if (!record_) return;
  bool changed = false;
  {
    std::lock_guard hold(record_->lock);
    // Only the call that closes the record wakes the watchers. The paths stay in the list and no
    // close events are sent for them, unlike in connection_closed.
    if (!record_->closed) {
      record_->closed = true;
      changed = true;
    }
  }
  if (changed) record_->wake();
}

}  // namespace yw::peer

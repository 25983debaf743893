/*
 * Starts, ends and expires the away period of a device and sums up what its agents and routines
 * did meanwhile. Starting and ending run under away_lock_, which is taken before cache_lock_ where
 * both are needed. A summary of an open period is built from the store and kept in a cache for
 * each device; a write marker tells whether the store has changed, and settle times tell when the
 * clock alone can move a task. Ending a period stores its summary with the row, and later calls
 * return that one. Changes are then announced through the hooks.
 */
#include "daemon/away/periods.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <span>

#include "core/log.hpp"
#include "daemon/away/summary.hpp"
#include "daemon/notify/zones.hpp"
#include "json/record.hpp"
#include "store/write_marker.hpp"

namespace yw::daemon::away {

namespace {

constexpr std::string_view kTarget = "yarro_wells::notify";
constexpr std::uint32_t kPage = 2000;
// Routine runs read for a summary; all of them when the window reaches further back.
constexpr std::uint32_t kRecentRuns = 500;

using protocol::AwayState;
using protocol::AwayStatus;
using protocol::AwaySummary;
using protocol::AwayTask;
using protocol::TimelineItem;

// The row of an ended period stays in the store, so finding a row is not enough.
bool is_open(const store::AwaySessionRow& row) { return !row.ended_at; }

// A period without `until` has no end of its own; one whose `until` equals now is already past.
bool past_end(const AwayState& state, std::int64_t now) { return state.until && *state.until <= now; }

AwaySummary empty_summary() {
  AwaySummary out;
  out.sentence.clear();
  return out;
}

}  // namespace

// One agent as last summarised for a period.
struct AgentEntry {
  // The head as of the last read. It is compared whole with the store's head to see whether the
  // agent has to be read again.
  store::AgentHead head;
  protocol::AgentSummary agent;
  // The tail of its timeline that can still matter (pos order); older tasks were closed,
  // quiet and settled before the window, so they add nothing.
  std::vector<TimelineItem> items;
  std::uint64_t kept_from_pos = 0;  // items below this pos were left out
  bool include_open = false;
  // While this is below settle_at, the result can still change without a write, by the passing of
  // time.
  std::int64_t computed_at = 0;
  std::int64_t settle_at = 0;  // from then on, time alone changes nothing
  AwaySummary result;          // its tasks only
};

// What was read and worked out for each device, guarded by cache_lock_.
struct Periods::Cache {
  struct Device {
    // Tells which period the entries belong to; they are cut and sorted for its window and are
    // useless for another.
    std::int64_t started_at = 0;
    std::unordered_map<std::string, AgentEntry> agents{};
    // What the store held when `heads` and `runs` were read; none until a summary completed.
    std::optional<std::pair<std::int64_t, std::int64_t>> marker{};
    std::vector<store::AgentHead> heads{};
    std::vector<protocol::JobRun> runs{};
    // A routine that no longer exists is kept as an empty value, so it is not looked up for each
    // of its runs.
    std::map<std::string, std::optional<protocol::Job>, std::less<>> jobs{};
    // The agents' tasks as last merged, good until `next_settle` while nothing is written.
    AwaySummary merged{};
    std::int64_t next_settle = 0;
  };
  std::unordered_map<std::string, Device> devices;
};

namespace {

// Drops the leading tasks that can no longer matter. It stops at the first one that is open or not
// settled, so what remains is an unbroken tail: with closed tasks at items 0 to 2 and 3 to 4, and
// only the first one old enough, the drop is 3.
void keep_recent(AgentEntry& entry, std::int64_t window_start) {
  const auto spans = summary::split(entry.items);
  std::size_t drop = 0;
  for (const auto& span : spans) {
    if (!span.closed) break;
    bool settled = true;
    for (std::size_t i = span.begin; i < span.end && settled; ++i) {
      const TimelineItem& it = entry.items[i];
      const auto* request = std::get_if<protocol::PermissionItem>(&it.kind);
      // A change within one task gap before the window still counts as recent. A permission
      // request without an answer holds its task back however old it is.
      if (it.updated_at >= window_start - summary::kTaskGapMs || (request && !request->resolution)) settled = false;
    }
    if (!settled) break;
    drop = span.end;
  }
  if (drop == 0) return;
  entry.kept_from_pos = entry.items[drop].pos;
  entry.items.erase(entry.items.begin(), entry.items.begin() + static_cast<std::ptrdiff_t>(drop));
}

Result<void> read_all(const store::Store& store, AgentEntry& entry, std::int64_t window_start) {
  auto items = store.all_timeline_items(entry.head.agent_id);
  if (!items) return std::unexpected(std::move(items.error()));
  entry.items = std::move(*items);
  // keep_recent sets this only when it drops something, so a value from an earlier read must not
  // remain.
  entry.kept_from_pos = 0;
  keep_recent(entry, window_start);
  return {};
}

// Brings the kept items up to the head; false when a change reaches behind what was kept.
Result<bool> read_changes(const store::Store& store, AgentEntry& entry, std::uint64_t since) {
  std::uint64_t cursor = since;
  for (;;) {
    auto page = store.timeline_after(entry.head.agent_id, cursor, kPage);
    if (!page) return std::unexpected(std::move(page.error()));
    for (TimelineItem& item : page->items) {
      // The item belongs to a task that was dropped, which would have to be judged anew. The
      // caller then reads the whole timeline, which also replaces the changes merged so far.
      if (item.pos < entry.kept_from_pos) return false;
      // The items are in pos order. With 10, 12 and 15 kept, a changed item at 12 replaces the old
      // one and a new one at 13 goes in before 15.
      auto at = std::lower_bound(entry.items.begin(), entry.items.end(), item.pos,
                                 [](const TimelineItem& i, std::uint64_t pos) { return i.pos < pos; });
      if (at != entry.items.end() && at->pos == item.pos) *at = std::move(item);
      else entry.items.insert(at, std::move(item));
    }
    // A cursor that does not advance ends the loop too, since the same page would otherwise be
    // read for ever.
    if (!page->more || page->cursor <= cursor) break;
    cursor = page->cursor;
  }
  return true;
}

// Sorts the kept items into tasks as of `now`. One task gap after the latest change the clock has
// no more effect, and that moment becomes settle_at.
void classify(AgentEntry& entry, std::int64_t window_start, std::int64_t now) {
  entry.result = AwaySummary{};
  summary::split_tasks(entry.result, entry.agent, entry.items, window_start, now, entry.include_open);
  std::int64_t latest = entry.agent.updated_at;
  for (const TimelineItem& it : entry.items) latest = std::max({latest, it.created_at, it.updated_at});
  entry.computed_at = now;
  entry.settle_at = latest + summary::kTaskGapMs;
}

}  // namespace

Periods::Periods(store::Store store, PeriodHooks hooks)
    : store_(std::move(store)), hooks_(std::move(hooks)), cache_(std::make_unique<Cache>()) {}

// Defined here because destroying the unique_ptr needs the complete Cache, which is known only in
// this source.
Periods::~Periods() = default;

// A failed read looks the same as no period. A period past its end keeps its mode until it is
// ended.
std::optional<protocol::AwayMode> Periods::mode_of(const std::string& device) const {
  auto row = store_.get_away_session(device);
  if (!row || !*row || !is_open(**row)) return std::nullopt;
  return (*row)->state.mode;
}

Result<AwaySummary> Periods::summarize(const std::string& device, std::int64_t at) {
  auto row = store_.get_away_session(device);
  if (!row) return std::unexpected(std::move(row.error()));
  return summarize_row(device, *row, at);
}

// Three levels of work are possible. With nothing written and no settle time reached, the merged
// lists are reused. With only time passed, the agents whose settle time has come are sorted again.
// After a write, changed heads show which agents to read, and mostly just their new timeline
// items.
Result<AwaySummary> Periods::summarize_row(const std::string& device, const std::optional<store::AwaySessionRow>& row,
                                           std::int64_t at) {
  if (!row) return empty_summary();
  // The period has ended and its summary is final.
  if (row->summary) return *row->summary;
  const store::AwaySessionRow& session = *row;
  const std::int64_t window_start = session.state.started_at;

  AwaySummary out;
  out.session = session.state;
  out.auto_allowed = {.edits = session.edits, .tests = session.tests};

  // Read before what it guards: a write in between only makes the next call read again.
  auto marker = store::write_marker(store_);
  if (!marker) return std::unexpected(std::move(marker.error()));
  const std::set<std::string_view> active(session.active.begin(), session.active.end());

  // Held to the end, store reads included, because references into the cache are used throughout.
  std::lock_guard lock(cache_lock_);
  Cache::Device& cached = cache_->devices[device];
  if (cached.started_at != window_start) {
    cached = Cache::Device{};
    cached.started_at = window_start;
  }
  // Nothing written since the last summary: the heads and runs read then still hold, and only
  // the passing time can move a task.
  const bool unchanged = cached.marker == *marker;
  if (!unchanged) {
    // Cleared before the reads and set again only at the end, so a failure on the way makes the
    // next call read everything it needs again.
    cached.marker.reset();
    auto heads = store_.agent_heads();
    if (!heads) return std::unexpected(std::move(heads.error()));
    cached.heads = std::move(*heads);
    std::set<std::string_view> listed;
    for (const auto& head : cached.heads) listed.insert(head.agent_id);
    // Agents that are no longer listed would otherwise keep their tasks in the cache.
    std::erase_if(cached.agents, [&](const auto& entry) { return !listed.contains(entry.first); });
  }
  // With next_settle at 5000, a call at 4999 can reuse the lists and one at 5000 cannot.
  const bool reuse = unchanged && at < cached.next_settle;
  if (reuse) {
    // No agent's tasks can have moved: the lists of the last summary stand.
    out.waiting = cached.merged.waiting;
    out.done = cached.merged.done;
    out.stopped = cached.merged.stopped;
  }
  std::int64_t next_settle = std::numeric_limits<std::int64_t>::max();
  // On reuse the loop gets an empty span and is skipped.
  for (const store::AgentHead& head : reuse ? std::span<const store::AgentHead>() : std::span(cached.heads)) {
    auto found = cached.agents.find(head.agent_id);
    const bool fresh = found == cached.agents.end();
    if (fresh) found = cached.agents.emplace(head.agent_id, AgentEntry{}).first;
    AgentEntry& entry = found->second;
    if (fresh || !(entry.head == head)) {
      auto agent = store_.get_agent(head.agent_id);
      if (!agent || !*agent) {
        cached.agents.erase(found);
        if (!agent) return std::unexpected(std::move(agent.error()));
        continue;  // deleted meanwhile
      }
      entry.agent = std::move((*agent)->agent);
      // Has to be taken before the head is replaced in the next line; it marks how far the kept
      // items reach.
      const std::uint64_t since = fresh ? 0 : entry.head.timeline_seq;
      entry.head = head;
      entry.include_open = active.contains(entry.head.agent_id);
      bool whole = fresh;
      // The head can differ while the timeline does not. The items then stand and only the sorting
      // is repeated, with the agent's new data.
      if (!fresh && entry.head.timeline_seq != since) {
        auto changed = read_changes(store_, entry, since);
        if (!changed) {
          // The entry already has the new head but not its items. Left in the cache, it would pass
          // for current next time.
          cached.agents.erase(found);
          return std::unexpected(std::move(changed.error()));
        }
        whole = !*changed;
      }
      if (whole)
        if (auto read = read_all(store_, entry, window_start); !read) {
          cached.agents.erase(found);
          return std::unexpected(std::move(read.error()));
        }
      classify(entry, window_start, at);
    } else if (entry.computed_at < entry.settle_at && at >= entry.settle_at) {
      // The head is the same, but the task gap has run out since the last sorting. After this,
      // computed_at is no longer below settle_at, so it happens once.
      classify(entry, window_start, at);
    }
    // Settled agents set no limit. When all are settled the value stays at the maximum, and the
    // lists hold until the next write.
    if (entry.computed_at < entry.settle_at) next_settle = std::min(next_settle, entry.settle_at);
    for (const AwayTask& task : entry.result.waiting) out.waiting.push_back(task);
    for (const AwayTask& task : entry.result.done) out.done.push_back(task);
    for (const AwayTask& task : entry.result.stopped) out.stopped.push_back(task);
  }
  // Saved before the routine runs are added, so the merged lists hold agents' tasks only and the
  // runs are not added twice on reuse.
  if (!reuse) {
    cached.next_settle = next_settle;
    cached.merged.waiting = out.waiting;
    cached.merged.done = out.done;
    cached.merged.stopped = out.stopped;
  }

  // Routine runs that finished inside the window.
  if (!unchanged) {
    auto runs = store_.list_job_runs(std::nullopt, kRecentRuns);
    if (!runs) return std::unexpected(std::move(runs.error()));
    // A full list whose oldest run still began inside the window may have cut off others. With a
    // window from 1000, an oldest start of 1200 reads them all, while 900 is far enough back.
    if (runs->size() == kRecentRuns && runs->back().started_at >= window_start) {
      runs = store_.list_job_runs(std::nullopt, std::numeric_limits<std::uint32_t>::max());
      if (!runs) return std::unexpected(std::move(runs.error()));
    }
    cached.runs = std::move(*runs);
    // The write that changed the marker may have changed a routine too.
    cached.jobs.clear();
  }
  auto& jobs = cached.jobs;
  for (const protocol::JobRun& run : cached.runs) {
    if (!summary::finished_within(run, window_start, at)) continue;  // before its routine is read
    auto job = jobs.find(run.job_id);
    if (job == jobs.end()) {
      auto read = store_.get_job(run.job_id);
      if (!read) return std::unexpected(std::move(read.error()));
      job = jobs.emplace(run.job_id, std::move(*read)).first;
    }
    // The routine is gone, so its run is left out.
    if (!job->second) continue;
    std::uint32_t files = 0;
    if (run.agent_id)
      if (auto agent = cached.agents.find(*run.agent_id); agent != cached.agents.end())
        files = summary::files_changed(agent->second.items);
    auto task = summary::run_task(run, *job->second, window_start, at, files);
    if (!task) continue;
    (run.status == protocol::RunStatus::kSucceeded ? out.done : out.stopped).push_back(std::move(*task));
  }
  // The marker read at the start is stored, not a newer one, so a write made during the summary is
  // noticed by the next call.
  cached.marker = *marker;
  summary::finish(out);
  return out;
}

Result<AwayStatus> Periods::load_state(const std::string& device) {
  auto row = store_.get_away_session(device);
  if (!row) return std::unexpected(std::move(row.error()));
  return status_of(device, *row);
}

// The counts come from the last period even after it has ended; `state` is filled only while it is
// open.
Result<AwayStatus> Periods::status_of(const std::string& device, const std::optional<store::AwaySessionRow>& row) {
  auto summary = summarize_row(device, row, store_.now());
  if (!summary) return std::unexpected(std::move(summary.error()));
  AwayStatus status;
  if (row && is_open(*row)) status.state = row->state;
  status.auto_allowed = summary->auto_allowed;
  status.waiting = static_cast<std::uint32_t>(summary->waiting.size());
  status.done = static_cast<std::uint32_t>(summary->done.size());
  status.stopped = static_cast<std::uint32_t>(summary->stopped.size());
  return status;
}

// Asking again for what is already open changes nothing and gives the current status. Anything
// else replaces the open period with a new one.
Result<AwayStatus> Periods::start(const std::string& device, const protocol::SetAway& request) {
  std::lock_guard lock(away_lock_);
  auto row = store_.get_away_session(device);
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t now = store_.now();
  if (*row && is_open(**row) && !past_end((*row)->state, now)) {
    const AwayState& open = (*row)->state;
    // A request without `until` matches whatever end is set, so repeating a meeting request does
    // not push its end further out.
    if (open.mode == request.mode && open.safe_steps == request.safe_steps && open.source == request.source &&
        (!request.until || request.until == open.until))
      return status_of(device, *row);
  }
  auto prefs = store_.get_notify_prefs(device);
  if (!prefs) return std::unexpected(std::move(prefs.error()));
  // An end given in the request comes first. Otherwise a meeting lasts kMeetingMs, sleep goes to
  // the next eight o'clock in the device's time zone, and other modes stay open until they are
  // ended.
  std::optional<std::int64_t> until;
  if (request.until) {
    if (*request.until <= now) return fail("until must be in the future");
    until = request.until;
  } else if (request.mode == protocol::AwayMode::kMeeting) {
    until = now + kMeetingMs;
  } else if (request.mode == protocol::AwayMode::kSleep) {
    auto eight = zones::next_local_eight(prefs->timezone, now);
    if (!eight) return std::unexpected(std::move(eight.error()));
    until = *eight;
  }
  const AwayState state{
      .mode = request.mode, .started_at = now, .until = until, .safe_steps = request.safe_steps, .source = request.source};
  // The old period is ended only after the request has passed its checks, so a refused request
  // leaves it running. away_lock_ is already held, hence the unlocked form.
  if (auto ended = end_unlocked(device); !ended) return std::unexpected(std::move(ended.error()));
  if (auto started = store_.start_away_session(device, state); !started)
    return std::unexpected(std::move(started.error()));
  if (auto announced = announce_change(device); !announced) return std::unexpected(std::move(announced.error()));
  return load_state(device);
}

Result<void> Periods::end(const std::string& device) {
  std::lock_guard lock(away_lock_);
  return end_unlocked(device);
}

// The caller must hold away_lock_. Having no open period is a success, so ending twice does no
// harm.
Result<void> Periods::end_unlocked(const std::string& device) {
  auto row = store_.get_away_session(device);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || !is_open(**row)) return {};
  const std::int64_t now = store_.now();
  auto summary = summarize_row(device, *row, now);
  if (!summary) return std::unexpected(std::move(summary.error()));
  const AwayState& state = (*row)->state;
  // A period that ran out ends at its set time and not when this was noticed: with `until` 5000
  // and now 5600, it ends at 5000.
  summary->ended_at = past_end(state, now) ? *state.until : now;
  auto changed = store_.end_away_session(device, state.started_at, *summary);
  if (!changed) return std::unexpected(std::move(changed.error()));
  {
    // The cached work is of no more use, as the stored summary answers from now on.
    std::lock_guard lock(cache_lock_);
    cache_->devices.erase(device);
  }
  if (*changed) return announce_change(device);
  return {};
}

// A device that fails is logged and the others still get their turn; its period stays open and is
// tried again at the next call.
void Periods::expire_due() {
  auto devices = store_.list_devices();
  if (!devices) return;
  for (const store::DeviceRow& device : *devices) {
    auto row = store_.get_away_session(device.id);
    if (!row || !*row || !is_open(**row) || !past_end((*row)->state, store_.now())) continue;
    std::lock_guard lock(away_lock_);
    if (auto ended = end_unlocked(device.id); !ended)
      log::warn(kTarget, "cannot expire away session: " + ended.error().full(), {{"device", device.id}});
  }
}

// Called with away_lock_ held, so the hooks run under it. Each hook may be unset. The status is
// loaded after the refresh and before it is published.
Result<void> Periods::announce_change(const std::string& device) {
  if (hooks_.refresh) hooks_.refresh();
  auto status = load_state(device);
  if (!status) return std::unexpected(std::move(status.error()));
  if (hooks_.publish) hooks_.publish(device, *status);
  if (hooks_.live) hooks_.live(device);
  return {};
}

namespace {

// (device, state) of every paired phone's open period, newest paired first.
Result<std::vector<std::pair<std::string, AwayState>>> open_periods(const store::Store& store) {
  auto devices = store.list_devices();
  if (!devices) return std::unexpected(std::move(devices.error()));
  std::vector<std::pair<std::string, AwayState>> out;
  for (const store::DeviceRow& device : *devices) {
    auto row = store.get_away_session(device.id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row && is_open(**row)) out.emplace_back(device.id, std::move((*row)->state));
  }
  return out;
}

}  // namespace

// Gives a list only when every open period allows safe steps and none is past its end. One device
// without them empties the answer for all, and having no open period gives the same empty answer.
Result<std::optional<std::vector<std::pair<std::string, std::int64_t>>>> safe_step_periods(const store::Store& store) {
  using List = std::vector<std::pair<std::string, std::int64_t>>;
  auto open = open_periods(store);
  if (!open) return std::unexpected(std::move(open.error()));
  const std::int64_t now = store.now();
  List out;
  for (const auto& [device, state] : *open) {
    if (!state.safe_steps || past_end(state, now)) return std::optional<List>();
    out.emplace_back(device, state.started_at);
  }
  if (out.empty()) return std::optional<List>();
  return std::optional<List>(std::move(out));
}

// Counts a period that is past its end but not yet ended, unlike safe_step_periods.
Result<bool> any_open(const store::Store& store) {
  auto open = open_periods(store);
  if (!open) return std::unexpected(std::move(open.error()));
  return !open->empty();
}

}  // namespace yw::daemon::away

/*
 * Delivers notifications to phones, with the changing state kept on one strand so that callers
 * don't wait for the gateway. Work enters through post; deliver_to_phones builds one notification
 * per language in use, deliver drops the phones that refuse it, completes and seals it, and
 * enqueue puts a job on the phone's bounded queue. One drain task per phone sends the jobs in
 * order and writes results back to the store and caches. start launches the event task and timers,
 * stop ends them and empties the queues, and close also waits for the tasks.
 */
#include "daemon/push/notifier.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "core/run_on.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/notify/names.hpp"
#include "daemon/notify/texts.hpp"
#include "daemon/push/host_notices.hpp"
#include "daemon/push/notifier_state.hpp"
#include "daemon/push/service.hpp"

namespace yw::daemon::push {

namespace asio = boost::asio;
using namespace detail;
using protocol::Language;

namespace {

// Gives a score from 0 to 1, with requests that wait for an answer at the top and the digest at
// the bottom. A kind not named here gets 0.3, so a new kind needs its own line to rank higher.
double relevance_of(std::string_view kind) {
  if (one_of(kind, {"permission", "question", "plan", "device_paired"})) return 1.0;
  if (one_of(kind, {"rate_limit", "agent_error"})) return 0.8;
  if (kind == "turn_done") return 0.6;
  if (one_of(kind, {"host_online", "host_offline"})) return 0.5;
  if (kind == "digest") return 0.1;
  return 0.3;
}

std::string_view level_text(InterruptionLevel level) {
  switch (level) {
    case InterruptionLevel::kPassive: return "passive";
    case InterruptionLevel::kActive: return "active";
    case InterruptionLevel::kTimeSensitive: return "time_sensitive";
  }
  return "active";
}

}  // namespace

std::shared_ptr<Notifier> Notifier::create(NotifierOptions options) {
  // The constructor is private, which rules out make_shared, and shared_from_this in the tasks
  // needs a shared_ptr as owner.
  return std::shared_ptr<Notifier>(new Notifier(std::move(options)));
}

// Members are built in the order the class declares them: options_ first, so the strand takes its
// executor from the stored options and not from the moved-from parameter, then the strand that
// both task groups run on.
Notifier::Notifier(NotifierOptions options)
    : options_(std::move(options)),
      strand_(asio::make_strand(options_.executor)),
      watching_(strand_, "notifier watching"),
      sending_(strand_, "notifier sending"),
      state_(std::make_unique<State>()) {}

// Has to be defined where State is a complete type, because unique_ptr<State> deletes it here.
Notifier::~Notifier() {
  watching_.abort();
  sending_.abort();
}

bool Notifier::push_on() const { return options_.push && options_.push->sender(); }

Notification Notifier::empty_notification() const {
  Notification n;
  n.v = 1;
  n.computer_id = options_.computer_id;
  return n;
}

std::string Notifier::provider_label(const protocol::ProviderId& provider) const {
  const std::string id(provider.text());
  if (auto found = options_.provider_names.find(id); found != options_.provider_names.end()) return found->second;
  switch (provider.which()) {
    case protocol::ProviderId::Which::kClaude: return "Claude Code";
    case protocol::ProviderId::Which::kCodex: return "Codex";
    case protocol::ProviderId::Which::kAcp: return id;
  }
  return id;
}

// Keeps the notifier alive until the work has run. The counter goes up in a strand step ahead of
// the work and comes down as the work begins, so settle() sees work that hasn't started yet. After
// a stop the work is dropped but still counted down.
void Notifier::post(std::function<void(Notifier&)> work) {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self] { ++self->state_->posted; });
  asio::post(strand_, [self, work = std::move(work)] {
    --self->state_->posted;
    if (!self->state_->stopped) work(*self);
  });
}

void Notifier::send_to_phones(DeliveryOptions options, NotificationBuilder build, std::optional<std::string> device,
                              std::optional<std::string> except) {
  post([options = std::move(options), build = std::move(build), device = std::move(device),
        except = std::move(except)](Notifier& self) mutable { self.deliver_to_phones(options, build, device, except); });
}

void Notifier::start() {
  auto self = shared_from_this();
  // Subscribing before the agents are listed covers a change between the two: it is in the list or
  // comes as an event. On a second start this subscription is dropped unused.
  auto subscription = std::make_shared<Hub::Subscription>(options_.hub.subscribe());
  asio::post(strand_, [self, subscription] {
    if (self->state_->started) return;
    self->state_->started = true;
    if (auto agents = self->options_.store.list_agents(false))
      for (auto& agent : *agents) {
        agent.queued.clear();  // never read here, and a queued message may be megabytes
        self->state_->agents.emplace(agent.id, std::move(agent));
      }
    self->watching_.spawn(self->event_loop(std::move(*subscription)));
    // The timer hooks can hold a plain pointer because repeat() keeps its own shared_ptr for as
    // long as it runs them.
    Notifier* notifier = self.get();
    auto& state = *self->state_;
    state.minute_timer = std::make_unique<asio::steady_timer>(self->strand_);
    auto minute = [notifier] {
      if (notifier->options_.on_minute) notifier->options_.on_minute(*notifier);
    };
    self->watching_.spawn(self->repeat(*state.minute_timer, std::chrono::seconds(60), minute));
    if (self->push_on()) {
      state.disk_timer = std::make_unique<asio::steady_timer>(self->strand_);
      auto disks = [notifier] { notifier->check_disks(); };
      self->watching_.spawn(self->repeat(*state.disk_timer, self->options_.disk_period, disks));
    }
  });
}

void Notifier::stop() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->state_->stopped = true;
    self->watching_.abort();
    // The entries stay in the map with empty job lists, so a drain waiting on a send finds its
    // queue again and clears its draining flag. sending_ is left alone, so a push on its way may
    // finish.
    for (auto& [device, queue] : self->state_->queues) queue.jobs.clear();
    if (self->state_->minute_timer) self->state_->minute_timer->cancel();
    if (self->state_->disk_timer) self->state_->disk_timer->cancel();
  });
}

Task<void> Notifier::close() {
  stop();
  co_await watching_.stop();
  co_await sending_.stop();
}

std::optional<std::string> Notifier::disk_warned_on(const std::string& key) const {
  auto found = state_->disk_warnings.find(key);
  if (found == state_->disk_warnings.end()) return std::nullopt;
  return found->second;
}

void Notifier::targets_changed() {
  state_->targets.reset();
  state_->switches.clear();
}

Task<void> Notifier::settle() {
  auto self = shared_from_this();
  // The check runs on the strand, so it can't fall between the start of posted work and the jobs
  // that work enqueues. The lambda is a coroutine whose capture lives in the lambda object, so it
  // must stay a named local for the whole loop.
  auto idle = [self]() -> Task<bool> {
    if (self->state_->posted) co_return false;
    for (const auto& [device, queue] : self->state_->queues)
      if (queue.draining || !queue.jobs.empty()) co_return false;
    co_return true;
  };
  asio::steady_timer timer(strand_);
  for (;;) {
    if (co_await run_on(strand_, idle())) co_return;
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// ---- Cached reads ----

Result<std::vector<store::PushTarget>> Notifier::cached_targets() {
  const auto now = Clock::now();
  // With the default of 1000 ms a read is reused at 999 ms and repeated at 1000. A failed read
  // returns its error and leaves the old list and time in place, so the next call reads again.
  if (!state_->targets || now - state_->targets_at >= options_.targets_ttl) {
    auto read = options_.store.push_targets();
    if (!read) return std::unexpected(std::move(read.error()));
    // One order for every delivery: the store gives none.
    std::ranges::sort(*read, {}, &store::PushTarget::device_id);
    state_->targets = std::move(*read);
    state_->targets_at = now;
    // The switches have no time of their own; dropping them here ties their age to that of the
    // targets.
    state_->switches.clear();
  }
  return *state_->targets;
}

std::optional<protocol::AgentSummary> Notifier::agent(const std::string& id) {
  if (auto found = state_->agents.find(id); found != state_->agents.end()) return found->second;
  auto stored = options_.store.get_agent(id);
  if (!stored || !*stored) return std::nullopt;
  protocol::AgentSummary& agent = (*stored)->agent;
  agent.queued.clear();
  state_->agents.insert_or_assign(id, agent);
  return agent;
}

std::optional<protocol::AwayMode> Notifier::away_mode_of(const std::string& device) const {
  return options_.away_mode ? options_.away_mode(device) : std::nullopt;
}

bool Notifier::live_enabled_for(const std::string& device) { return switches_of(device).enabled; }
bool Notifier::live_computer_for(const std::string& device) { return switches_of(device).computer; }

// Reads both settings once and keeps them until the cache is cleared. A missing setting, a failed
// read or other text leaves the default. The reference points into the cache, so take the value
// before calling cached_targets() or targets_changed().
const LiveSwitches& Notifier::switches_of(const std::string& device) {
  if (auto found = state_->switches.find(device); found != state_->switches.end()) return found->second;
  LiveSwitches s;
  if (auto v = options_.store.get_setting("live.enabled:" + device); v && *v && **v == "false") s.enabled = false;
  if (auto v = options_.store.get_setting("live.computer:" + device); v && *v && **v == "true") s.computer = true;
  return state_->switches.insert_or_assign(device, s).first->second;
}

// A missing name isn't cached, so the next call asks the store again.
std::optional<std::string> Notifier::known_name(const std::string& agent_id) {
  if (auto found = state_->names.find(agent_id); found != state_->names.end()) return found->second;
  auto locked = options_.store.lock_short_name(agent_id);
  if (!locked || !*locked) return std::nullopt;
  state_->names.insert_or_assign(agent_id, **locked);
  return **locked;
}

// Offers the candidate to the store, then returns the name the store has locked, which may be
// another one. If none can be read, the candidate serves this once and isn't cached.
std::string Notifier::locked_name(const protocol::AgentSummary& agent, const std::string& candidate) {
  if (auto found = state_->names.find(agent.id); found != state_->names.end()) return found->second;
  (void)options_.store.ensure_short_name(agent.id, candidate, notify::names::repository_name(agent.cwd), false);
  return known_name(agent.id).value_or(candidate);
}

// ---- Delivery ----

void Notifier::deliver_to_phones(const DeliveryOptions& options, const NotificationBuilder& build,
                                 const std::optional<std::string>& device, const std::optional<std::string>& except) {
  if (!push_on()) return;
  auto targets = cached_targets();
  if (!targets) {
    log::warn(kTarget, "cannot read push targets: " + targets.error().full());
    return;
  }
  // build makes one text per language, and an empty group doesn't call it. device narrows the set
  // to one phone and except leaves one out; a phone named by both gets nothing.
  std::vector<store::PushTarget> turkish, english;
  for (const auto& t : *targets) {
    if ((device && t.device_id != *device) || (except && t.device_id == *except)) continue;
    (t.language.english() ? english : turkish).push_back(t);
  }
  for (auto* group : {&turkish, &english}) {
    if (group->empty()) continue;
    Notification n = build(group == &turkish ? Language(Language::Which::kTurkish) : Language(Language::Which::kEnglish));
    // Phones whose registration lacks command_len get a copy without that field. With three
    // phones, one of them lacking it, deliver runs once for that one and once for the other two.
    if (!n.command_len) {
      deliver(std::move(n), options, std::move(*group));
      continue;
    }
    std::vector<store::PushTarget> without, with;
    for (auto& t : *group) (t.command_len ? with : without).push_back(std::move(t));
    if (!without.empty()) {
      Notification copy = n;
      copy.command_len.reset();
      deliver(std::move(copy), options, std::move(without));
    }
    if (!with.empty()) deliver(std::move(n), options, std::move(with));
  }
}

// Completes a notification from the agent's summary and the store. The agent's locked name becomes
// the title unless a job is named, and clipping comes last, so summary_arg copies a title already
// cut to length.
void Notifier::fill_content(Notification& n, InterruptionLevel level) {
  n.level = std::string(level_text(level));
  n.relevance = relevance_of(n.kind);
  if (n.request_id) n.notification_id = "req:" + *n.request_id;
  if (n.agent_id) {
    if (auto found = agent(*n.agent_id)) {
      const protocol::AgentSummary& a = *found;
      n.provider = std::string(a.provider.text());
      n.provider_label = provider_label(a.provider);
      if (!n.job_id) {
        n.title = locked_name(a, live::derived_name(a));
      }
      if (!n.detail && n.kind != "resolved") {
        std::optional<std::string> reply;
        if (auto text = options_.store.last_assistant_text(a.id); text) reply = std::move(*text);
        n.detail = notify::texts::agent_detail(a, reply ? std::optional<std::string_view>(*reply) : std::nullopt);
        if (n.request_id) {
          // Looks for the command in one page of up to 200 timeline items. Request id and digest
          // must both match, so the command shown belongs to the very request the notification
          // names; without a match the detail stays as built above.
          if (auto page = options_.store.timeline_before(a.id, std::nullopt, 200)) {
            for (const auto& item : page->items) {
              const auto* p = std::get_if<protocol::PermissionItem>(&item.kind);
              if (!p || p->request_id != *n.request_id || p->digest != n.request_digest) continue;
              if (const auto* shell = shell_of(*p)) {
                n.detail->command = notify::format::clip_chars(shell->command, 400);
                if (shell->cwd) n.detail->cwd = notify::format::clip_chars(*shell->cwd, 160);
              }
            }
          }
        }
      }
    }
  }
  n.title = notify::format::clip_chars(n.title, n.agent_id && !n.job_id ? 24 : 60);
  n.summary_arg = n.kind == "device_paired" ? notify::format::clip_chars(options_.computer_name, 60) : n.title;
  if (n.subtitle && n.kind != "away_summary") n.subtitle = notify::format::clip_chars(*n.subtitle, 28);
  n.body = notify::format::clip_chars(n.body, n.kind == "job_output" ? 140 : 110);
}

void Notifier::deliver(Notification n, DeliveryOptions options, std::vector<store::PushTarget> targets) {
  // Routine kinds override the sender's sound, level and priority. This comes first because the
  // level goes into the sealed content and picks the fallback text below.
  if (routine_kind(n.kind)) {
    options.sound = false;
    options.level = InterruptionLevel::kPassive;
    options.priority = 5;
  }
  std::vector<std::pair<store::PushTarget, std::optional<protocol::AwayMode>>> kept;
  for (auto& t : targets) {
    // The mode is kept beside the phone, so the filter here and the sound choice below work from
    // the same answer.
    auto mode = away_mode_of(t.device_id);
    if (device_accepts(n.kind, options.category, options.collapse_key, t.prefs, mode))
      kept.emplace_back(std::move(t), mode);
  }
  if (kept.empty()) return;
  // From the store, not the hub's picture: an answer given a moment ago is already counted.
  if (auto agents = options_.store.list_agents(false)) {
    std::uint32_t waiting = 0, running = 0;
    for (const auto& a : *agents) {
      if (a.attention) ++waiting;
      if (active_status(a.status)) ++running;
    }
    n.badge = waiting;
    n.digest = protocol::ContentDigest{.waiting = waiting, .running = running};
  }
  fill_content(n, options.level);
  // A ttl of 0 stays 0 instead of becoming the current second; 300 gives the Unix time now + 300.
  const std::optional<std::uint64_t> expiration = options.ttl_s == 0 ? 0 : unix_s() + options.ttl_s;
  const std::string fallback =
      options.level == InterruptionLevel::kTimeSensitive ? "YW_FALLBACK_ATTENTION" : std::string(kFallbackKey);
  for (auto& [target, mode] : kept) {
    auto sealed = options_.push->seal_for(target, n, options.collapse_key);
    if (!sealed) continue;
    std::optional<std::string> sound;
    if (options.sound && away_policy(mode, n.kind) != AwayPolicy::kDeliverSilently) sound = "default";
    GatewayPush unsealed{.handle = target.handle,
                         .push_type = PushType::kAlert,
                         .priority = options.priority,
                         .expiration = expiration,
                         .interruption_level = options.level,
                         .category = std::nullopt,
                         .sound = std::move(sound),
                         .fallback_key = fallback,
                         .live = std::nullopt};
    Job job;
    // A retry seals the push anew: the resealer keeps it without its seal.
    job.reseal = options_.push->resealer(target, n, options.collapse_key, unsealed);
    // Comes after the resealer is made, since unsealed is moved from here.
    job.push = PushService::with_seal(std::move(unsealed), std::move(*sealed));
    if (one_of(n.kind, {"permission", "question", "plan"})) {
      if (auto urgent = urgent_request(target, n)) {
        job.urgent = std::move(urgent->first);
        job.urgent_key = std::move(urgent->second);
      }
    }
    // These marks travel with the job and are written by send_job once the push was sent. A
    // warning that is dropped or fails leaves no mark, so disk_warned_on() doesn't count it.
    if (options.category == NotifyCategory::kDisk) job.disk_mark = std::pair(options.collapse_key, clock::local_today());
    if (options.category == NotifyCategory::kUpdate) job.update_version = options.collapse_key;
    job.device = target.device_id;
    job.kind = n.kind;
    job.agent_id = n.agent_id;
    job.request_id = n.request_id;
    enqueue(std::move(job));
  }
}

void Notifier::enqueue(Job job) {
  PhoneQueue& queue = state_->queues[job.device];
  // A limit of 0 counts as 1, which guarantees a job at the front to log and drop. With a limit of
  // 256, the 257th waiting push drops the first.
  if (queue.jobs.size() >= std::max<std::size_t>(options_.queue_limit, 1)) {
    log::warn(kTarget, "push queue full; dropped the oldest notification",
              {{"device", job.device}, {"kind", queue.jobs.front().kind}});
    queue.jobs.pop_front();
  }
  queue.jobs.push_back(std::move(job));
  // One drain per phone keeps its pushes in order, and the flag is set before the spawn so that a
  // second job doesn't start another. job has been moved into the queue, so the device name is
  // read from there.
  if (queue.draining) return;
  queue.draining = true;
  sending_.spawn(drain(queue.jobs.back().device));
}

Task<void> Notifier::drain(std::string device) {
  auto self = shared_from_this();
  for (;;) {
    // Looked up anew each round, because the strand runs other work during a send. Nothing
    // suspends between finding the list empty and clearing the flag, so a job enqueued later
    // starts a new drain.
    auto found = state_->queues.find(device);
    if (found == state_->queues.end()) co_return;
    if (found->second.jobs.empty() || state_->stopped) {
      found->second.draining = false;
      co_return;
    }
    Job job = std::move(found->second.jobs.front());
    found->second.jobs.pop_front();
    // An exception ends this job but not the loop; leaving with draining still set would keep
    // enqueue from starting a task for this phone again.
    try {
      if (job.live) co_await send_live_job(std::move(job));
      else co_await send_job(std::move(job));
    } catch (const std::exception& e) {
      log::warn(kTarget, std::string("push failed: ") + e.what(), {{"device", device}});
    }
  }
}

Task<void> Notifier::send_job(Job job) {
  const PushSender& sender = *options_.push->sender();
  // A request goes first as a live activity. If that is sent, the job ends and the phone isn't
  // told twice; a failure falls through to the alert, and another outcome also deletes the stored
  // activity.
  if (job.urgent && job.agent_id && job.request_id) {
    const auto at = Clock::now();
    auto urgent = co_await sender.send(*job.urgent);
    if (!urgent) {
      log::warn(kTarget, "urgent activity failed; sending request notification: " + urgent.error().full(),
                {{"device", job.device}});
    } else if (*urgent == protocol::PushOutcome::kSent) {
      note_sent(job.urgent_key, job.device, job.urgent->live ? job.urgent->live->token : std::string(), at);
      co_return;
    } else {
      (void)options_.store.delete_live_activity(job.device, job.urgent_key);
    }
    // The alert only while the request still waits.
    if (!pending_.contains(*job.request_id)) co_return;
  }
  auto sent = co_await sender.send(job.push, job.reseal);
  if (!sent) {
    log::warn(kTarget, "push failed: " + sent.error().full(), {{"device", job.device}, {"kind", job.kind}});
    co_return;
  }
  if (*sent == protocol::PushOutcome::kUnregistered) {
    log::info(kTarget, "phone's push token is gone; it will register again", {{"device", job.device}});
    (void)options_.store.clear_push_handle(job.device);
    // Without this, the cached list would go on offering the cleared handle until its time ran
    // out.
    targets_changed();
    co_return;
  }
  if (job.disk_mark) state_->disk_warnings.insert_or_assign(job.disk_mark->first, job.disk_mark->second);
  if (job.update_version) (void)options_.store.set_setting(notify::update_told_key(job.device), *job.update_version);
  log::debug(kTarget, "push sent", {{"device", job.device}, {"kind", job.kind}});
}

Task<void> Notifier::send_live_job(Job job) {
  const PushSender& sender = *options_.push->sender();
  const std::string event = job.push.live ? job.push.live->event : std::string();
  const auto at = Clock::now();
  auto sent = co_await sender.send(job.push);
  if (!sent) {
    log::warn(kLiveTarget, "live activity push failed: " + sent.error().full(), {{"device", job.device}, {"event", event}});
    co_return;
  }
  if (*sent == protocol::PushOutcome::kUnregistered) {
    log::info(kLiveTarget, "live activity token is gone", {{"device", job.device}, {"event", event}});
    // A job with a key gives up that one activity's record; without a key the clearing is for the
    // whole device.
    if (job.live_key) (void)options_.store.delete_live_activity(job.device, *job.live_key);
    else (void)options_.store.clear_live_for_device(job.device);
    co_return;
  }
  if (job.live_key && job.push.live) note_sent(*job.live_key, job.device, job.push.live->token, at);
  log::debug(kLiveTarget, "live activity push sent", {{"device", job.device}, {"event", event}});
}


// ---- Timers ----

Task<void> Notifier::repeat(asio::steady_timer& timer, std::chrono::milliseconds period, std::function<void()> tick) {
  auto self = shared_from_this();
  for (;;) {
    // A wait cut short by the stop sets ec instead of throwing, and this check then ends the loop,
    // since stop() sets the flag before it cancels. The period starts after tick returns: a 60 s
    // period and a 2 s tick give 62 s from start to start.
    if (state_->stopped) co_return;
    tick();
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Notifier::check_disks() {
  if (!options_.low_disk) return;
  std::ifstream in("/proc/self/mounts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string today = clock::local_today();
  for (const std::string& mount : real_disk_mounts(text.str())) {
    struct statvfs info{};
    if (::statvfs(mount.c_str(), &info) != 0) continue;
    // Block counts are in f_frsize units and widened to 64 bits before multiplying. f_bavail
    // leaves out blocks reserved for root, so those count as used: 100 GB with 8 GB available is
    // (100 - 8) / 100 = 0.92 and is reported.
    const std::uint64_t total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    const auto used = used_fraction(total, available);
    if (used && *used > 0.9)
      options_.low_disk(*this, DiskUse{.mount_point = mount, .used = *used, .available = available, .today = today});
  }
}


}  // namespace yw::daemon::push

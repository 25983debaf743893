#include "daemon/push/notifier.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/notify/names.hpp"
#include "daemon/notify/texts.hpp"
#include "daemon/push/live.hpp"
#include "daemon/push/service.hpp"
#include "protocol/event.hpp"

namespace yw::daemon::push {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocol::Language;

namespace {

constexpr std::string_view kTarget = "yarro_wells::notify";
constexpr std::string_view kLiveTarget = "yarro_wells::notify::live";
constexpr auto kErrorThrottle = std::chrono::seconds(600);
constexpr std::size_t kHeldLimit = 1024;

std::uint64_t unix_s() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

bool routine_kind(std::string_view kind) { return one_of(kind, {"job_output", "job_failed", "job_missed", "job_skipped"}); }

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

bool active_status(protocol::AgentStatus status) {
  using S = protocol::AgentStatus;
  return status == S::kStarting || status == S::kRunning || status == S::kNeedsInput;
}

const protocol::tool::Shell* shell_of(const protocol::PermissionItem& item) {
  return item.detail ? std::get_if<protocol::tool::Shell>(&*item.detail) : nullptr;
}

}  // namespace

AwayPolicy away_policy(std::optional<protocol::AwayMode> mode, std::string_view kind) {
  using M = protocol::AwayMode;
  if (one_of(kind, {"test", "resolved", "away_summary", "device_paired"})) return AwayPolicy::kDeliver;
  if (!mode) return routine_kind(kind) ? AwayPolicy::kDeliverSilently : AwayPolicy::kDeliver;
  switch (*mode) {
    case M::kShortBreak:
      if (routine_kind(kind)) return AwayPolicy::kDeliverSilently;
      if (one_of(kind, {"rate_limit", "digest"})) return AwayPolicy::kHold;
      if (kind == "turn_done") return AwayPolicy::kOnlyTask;
      return AwayPolicy::kDeliver;
    case M::kMeeting:
      if (routine_kind(kind) || one_of(kind, {"plan", "question", "permission"})) return AwayPolicy::kDeliverSilently;
      return AwayPolicy::kHold;
    case M::kSleep: return AwayPolicy::kHold;
  }
  return AwayPolicy::kDeliver;
}

// Every other kind obeys the phone's switch for the category it is sent under: a phone that
// turns "permission" off gets no permission requests. A routine's outcome reaches every phone,
// quietly: a missed run caught up is told even though its category starts off.
bool device_accepts(std::string_view kind, NotifyCategory category, std::string_view collapse_key,
                    const protocol::NotifyPrefs& prefs, std::optional<protocol::AwayMode> mode) {
  if (!routine_kind(kind) && !category_enabled(prefs, category)) return false;
  switch (away_policy(mode, kind)) {
    case AwayPolicy::kHold: return false;
    case AwayPolicy::kOnlyTask: return collapse_key.size() >= 5 && collapse_key.starts_with("task:");
    case AwayPolicy::kDeliver:
    case AwayPolicy::kDeliverSilently: return true;
  }
  return true;
}

std::optional<std::string> rate_limit_reset(std::string_view text) {
  auto number = [](std::string_view word, std::int64_t& out) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || (word.front() == '-' && word.size() == 1)) return false;
    const char* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data(), end, out);
    return ec == std::errc() && p == end;
  };
  if (auto at = text.find("reset_at="); at != std::string_view::npos) {
    const auto words = notify::format::words(text.substr(at + 9));
    if (words.empty()) return std::nullopt;
    std::string_view word = words.front();
    // "+-5" is no integer: a sign, then digits.
    if (word.starts_with('+') && word.size() > 1 && word[1] == '-') return std::nullopt;
    std::int64_t ms = 0;
    if (!number(word, ms)) return std::nullopt;
    return clock::local_hhmm(ms);
  }
  auto two_digits = [](std::string_view part, unsigned limit) {
    if (part.size() != 2) return false;
    std::string_view digits = part.starts_with('+') ? part.substr(1) : part;
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    unsigned value = 0;
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    return value <= limit;
  };
  for (const std::string& raw : notify::format::words(text)) {
    std::string_view word = raw;
    auto keep = [](char c) { return (c >= '0' && c <= '9') || c == ':'; };
    while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
    while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
    const auto colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    if (two_digits(word.substr(0, colon), 23) && two_digits(word.substr(colon + 1), 59)) return std::string(word);
  }
  return std::nullopt;
}

std::string answered_today_next(std::optional<std::string_view> stored, std::string_view today) {
  std::uint64_t count = 0;
  if (stored) {
    const auto space = stored->find(' ');
    if (space != std::string_view::npos && stored->substr(0, space) == today) {
      std::string_view number = stored->substr(space + 1);
      if (number.starts_with('+')) number.remove_prefix(1);
      std::uint32_t value = 0;
      const char* end = number.data() + number.size();
      if (!number.empty() && number.front() != '-' && number.front() != '+') {
        auto [p, ec] = std::from_chars(number.data(), end, value);
        if (ec == std::errc() && p == end) count = value;
      }
    }
  }
  return std::string(today) + " " + std::to_string(count + 1);
}

std::vector<std::string> real_disk_mounts(std::string_view mounts) {
  static const std::set<std::string, std::less<>> kPseudo = {
      "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "cgroup", "cgroup2", "securityfs", "pstore", "bpf",
      "debugfs", "tracefs", "configfs", "fusectl", "mqueue", "hugetlbfs", "autofs", "binfmt_misc", "rpc_pipefs",
      "nsfs", "overlay", "squashfs", "ramfs", "efivarfs", "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal", "nfsd",
      "devfs", "iso9660", "udf"};
  std::vector<std::string> out;
  std::istringstream lines{std::string(mounts)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string source, point, type;
    if (!(fields >> source >> point >> type)) continue;
    // /proc/self/mounts writes a space in a path as \040.
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        const std::string octal = point.substr(i + 1, 3);
        if (octal.size() == 3 && std::ranges::all_of(octal, [](char c) { return c >= '0' && c <= '7'; })) {
          decoded += static_cast<char>(std::stoi(octal, nullptr, 8));
          i += 3;
          continue;
        }
      }
      decoded += point[i];
    }
    if (kPseudo.contains(type)) continue;
    // Real disks are block devices; "/" is always watched.
    if (decoded != "/" && !source.starts_with("/dev/")) continue;
    if (decoded != "/" && (decoded.starts_with("/proc") || decoded.starts_with("/sys") || decoded.starts_with("/run") ||
                           decoded.starts_with("/dev") || decoded.starts_with("/snap/") || decoded == "/boot/efi"))
      continue;
    if (std::ranges::find(out, decoded) == out.end()) out.push_back(std::move(decoded));
  }
  if (std::ranges::find(out, std::string("/")) == out.end()) out.insert(out.begin(), "/");
  return out;
}

std::optional<double> used_fraction(std::uint64_t total, std::uint64_t available) {
  if (total == 0) return std::nullopt;
  const std::uint64_t used = available > total ? 0 : total - available;
  return static_cast<double>(used) / static_cast<double>(total);
}

// ---- State ----

namespace detail {

struct Job {
  GatewayPush push{};
  std::optional<GatewayPush> urgent{};
  std::string urgent_key{};
  std::optional<std::string> agent_id{};
  std::optional<std::string> request_id{};
  std::string device{};
  std::string kind{};
  std::optional<std::pair<std::string, std::string>> disk_mark{};
  std::optional<std::string> update_version{};
  // A live-activity push; `live_key` names its activity (none for a start push).
  bool live = false;
  std::optional<std::string> live_key{};
};

struct PhoneQueue {
  std::deque<Job> jobs;
  bool draining = false;
};

struct HeldRequest {
  std::string agent_id;
  protocol::PermissionItem item;
  std::uint64_t order = 0;
};

struct LiveSwitches {
  bool enabled = true;
  bool computer = false;
};

struct LiveEntry {
  std::optional<double> started_at{};
  std::optional<live::Content> last_sent{};
  std::optional<Clock::time_point> last_update_at{};
  std::set<std::string> start_sent{};
  std::map<std::string, std::pair<std::string, Clock::time_point>> confirmed{};
  std::map<std::string, Clock::time_point> shown{};
  bool refresh_pending = false;
  bool turn_continues = false;
  std::optional<Clock::time_point> turn_ended_at{};
  std::optional<protocol::TurnOutcome> turn_outcome{};
};

double now_unix_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

live::Ending ending_of(std::optional<protocol::TurnOutcome> outcome) {
  if (!outcome) return live::Ending::kNone;
  switch (*outcome) {
    case protocol::TurnOutcome::kCompleted: return live::Ending::kCompleted;
    case protocol::TurnOutcome::kFailed: return live::Ending::kFailed;
    case protocol::TurnOutcome::kInterrupted: return live::Ending::kStopped;
  }
  return live::Ending::kNone;
}

bool hex_token(std::string_view token) {
  return token.size() >= 32 && token.size() <= 400 && std::ranges::all_of(token, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::size_t kServiceAnsweredLimit = 4096;

}  // namespace detail

using namespace detail;

struct Notifier::State {
  bool started = false;
  bool stopped = false;
  std::size_t posted = 0;  // posted work not yet run (on the strand)
  std::unordered_map<std::string, PhoneQueue> queues;
  std::map<std::string, std::string> disk_warnings;
  std::unordered_map<std::string, protocol::AgentSummary> agents;
  std::optional<std::vector<store::PushTarget>> targets;
  Clock::time_point targets_at{};
  std::unordered_map<std::string, LiveSwitches> switches;
  std::map<std::string, HeldRequest> held;
  std::uint64_t held_order = 0;
  // Requests the service answered by itself; later copies of their items stay quiet.
  std::set<std::string> service_answered;
  std::deque<std::string> service_answered_order;
  std::unordered_map<std::string, Clock::time_point> error_throttle;
  // Agents whose last agent-error notification was a failed turn, and when.
  std::unordered_map<std::string, Clock::time_point> failed_turn_told;
  std::optional<live::LastTurn> last_turn;
  std::unordered_map<std::string, std::string> names;  // locked short names by agent id
  std::unordered_map<std::string, LiveEntry> live;
  std::optional<std::string> live_focus;
  std::unique_ptr<asio::steady_timer> minute_timer, disk_timer;
  // Ends the event task's wait on the hub at the stop.
  asio::cancellation_signal stop_events;
};

std::shared_ptr<Notifier> Notifier::create(NotifierOptions options) {
  return std::shared_ptr<Notifier>(new Notifier(std::move(options)));
}

Notifier::Notifier(NotifierOptions options)
    : options_(std::move(options)), strand_(asio::make_strand(options_.executor)), state_(std::make_unique<State>()) {}

Notifier::~Notifier() = default;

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

void Notifier::post(std::function<void(Notifier&)> work) {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self] { ++self->state_->posted; });
  asio::post(strand_, [self, work = std::move(work)] {
    --self->state_->posted;
    if (!self->state_->stopped) work(*self);
  });
}

void Notifier::send_to_phones(DeliveryOptions options, NotificationBuilder build, std::optional<std::string> device) {
  post([options = std::move(options), build = std::move(build), device = std::move(device)](Notifier& self) mutable {
    self.deliver_to_phones(options, build, device);
  });
}

void Notifier::start() {
  auto self = shared_from_this();
  auto subscription = std::make_shared<Hub::Subscription>(options_.hub.subscribe());
  asio::post(strand_, [self, subscription] {
    if (self->state_->started) return;
    self->state_->started = true;
    if (auto agents = self->options_.store.list_agents(false))
      for (auto& agent : *agents) self->state_->agents.emplace(agent.id, std::move(agent));
    asio::co_spawn(self->strand_, self->event_loop(std::move(*subscription)),
                   asio::bind_cancellation_slot(self->state_->stop_events.slot(), asio::detached));
    asio::co_spawn(self->strand_, self->minute_loop(), asio::detached);
    if (self->push_on()) asio::co_spawn(self->strand_, self->disk_loop(), asio::detached);
  });
}

void Notifier::stop() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->state_->stopped = true;
    self->state_->stop_events.emit(asio::cancellation_type::terminal);
    for (auto& [device, queue] : self->state_->queues) queue.jobs.clear();
    if (self->state_->minute_timer) self->state_->minute_timer->cancel();
    if (self->state_->disk_timer) self->state_->disk_timer->cancel();
  });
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
  auto idle = [self]() -> Task<bool> {
    if (self->state_->posted) co_return false;
    for (const auto& [device, queue] : self->state_->queues)
      if (queue.draining || !queue.jobs.empty()) co_return false;
    co_return true;
  };
  asio::steady_timer timer(strand_);
  for (;;) {
    if (co_await asio::co_spawn(strand_, idle(), asio::use_awaitable)) co_return;
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// ---- Cached reads ----

Result<std::vector<store::PushTarget>> Notifier::cached_targets() {
  const auto now = Clock::now();
  if (!state_->targets || now - state_->targets_at >= options_.targets_ttl) {
    auto read = options_.store.push_targets();
    if (!read) return std::unexpected(std::move(read.error()));
    // One order for every delivery: the store gives none.
    std::ranges::sort(*read, {}, &store::PushTarget::device_id);
    state_->targets = std::move(*read);
    state_->targets_at = now;
    state_->switches.clear();
  }
  return *state_->targets;
}

std::optional<protocol::AgentSummary> Notifier::agent(const std::string& id) {
  if (auto found = state_->agents.find(id); found != state_->agents.end()) return found->second;
  auto stored = options_.store.get_agent(id);
  if (!stored || !*stored) return std::nullopt;
  state_->agents.insert_or_assign(id, (*stored)->agent);
  return (*stored)->agent;
}

std::optional<protocol::AwayMode> Notifier::away_mode_of(const std::string& device) const {
  return options_.away_mode ? options_.away_mode(device) : std::nullopt;
}

bool Notifier::live_enabled_for(const std::string& device) { return switches_of(device).enabled; }
bool Notifier::live_computer_for(const std::string& device) { return switches_of(device).computer; }

const LiveSwitches& Notifier::switches_of(const std::string& device) {
  if (auto found = state_->switches.find(device); found != state_->switches.end()) return found->second;
  LiveSwitches s;
  if (auto v = options_.store.get_setting("live.enabled:" + device); v && *v && **v == "false") s.enabled = false;
  if (auto v = options_.store.get_setting("live.computer:" + device); v && *v && **v == "true") s.computer = true;
  return state_->switches.insert_or_assign(device, s).first->second;
}

std::string Notifier::locked_name(const protocol::AgentSummary& agent, const std::string& candidate) {
  if (auto found = state_->names.find(agent.id); found != state_->names.end()) return found->second;
  (void)options_.store.ensure_short_name(agent.id, candidate, notify::names::repository_name(agent.cwd), false);
  auto locked = options_.store.lock_short_name(agent.id);
  if (!locked || !*locked) return candidate;
  state_->names.insert_or_assign(agent.id, **locked);
  return **locked;
}

// ---- Delivery ----

void Notifier::deliver_to_phones(const DeliveryOptions& options, const NotificationBuilder& build,
                                 const std::optional<std::string>& device) {
  if (!push_on()) return;
  auto targets = cached_targets();
  if (!targets) {
    log::warn(kTarget, "cannot read push targets: " + targets.error().full());
    return;
  }
  std::vector<store::PushTarget> turkish, english;
  for (const auto& t : *targets) {
    if (device && t.device_id != *device) continue;
    (t.language.english() ? english : turkish).push_back(t);
  }
  for (auto* group : {&turkish, &english}) {
    if (group->empty()) continue;
    Notification n = build(group == &turkish ? Language(Language::Which::kTurkish) : Language(Language::Which::kEnglish));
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
        const std::string candidate = notify::names::short_name(
            "", notify::names::repository_name(a.cwd), clock::local_hhmm(a.created_at));
        n.title = locked_name(a, candidate);
      }
      if (!n.detail && n.kind != "resolved") {
        std::optional<std::string> reply;
        if (auto text = options_.store.last_assistant_text(a.id); text) reply = std::move(*text);
        n.detail = notify::texts::agent_detail(a, reply ? std::optional<std::string_view>(*reply) : std::nullopt);
        if (n.request_id) {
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
  if (routine_kind(n.kind)) {
    options.sound = false;
    options.level = InterruptionLevel::kPassive;
    options.priority = 5;
  }
  std::vector<std::pair<store::PushTarget, std::optional<protocol::AwayMode>>> kept;
  for (auto& t : targets) {
    auto mode = away_mode_of(t.device_id);
    if (device_accepts(n.kind, options.category, options.collapse_key, t.prefs, mode))
      kept.emplace_back(std::move(t), mode);
  }
  if (kept.empty()) return;
  std::uint32_t waiting = 0, running = 0;
  for (const auto& [id, a] : state_->agents) {
    if (a.archived_at) continue;
    if (a.attention) ++waiting;
    if (active_status(a.status)) ++running;
  }
  n.badge = waiting;
  n.digest = protocol::ContentDigest{.waiting = waiting, .running = running};
  fill_content(n, options.level);
  const std::optional<std::uint64_t> expiration = options.ttl_s == 0 ? 0 : unix_s() + options.ttl_s;
  const std::string fallback =
      options.level == InterruptionLevel::kTimeSensitive ? "YW_FALLBACK_ATTENTION" : std::string(kFallbackKey);
  for (auto& [target, mode] : kept) {
    auto sealed = options_.push->seal_for(target, n, options.collapse_key);
    if (!sealed) continue;
    std::optional<std::string> sound;
    if (options.sound && away_policy(mode, n.kind) != AwayPolicy::kDeliverSilently) sound = "default";
    Job job;
    job.push = GatewayPush{.handle = target.handle,
                           .push_type = PushType::kAlert,
                           .priority = options.priority,
                           .expiration = expiration,
                           .collapse_id = std::move(sealed->collapse_id),
                           .interruption_level = options.level,
                           .category = std::nullopt,
                           .sound = std::move(sound),
                           .fallback_key = fallback,
                           .key_id = std::move(sealed->key_id),
                           .ciphertext_b64 = std::move(sealed->ciphertext_b64),
                           .seal_v2 = std::move(sealed->seal_v2),
                           .live = std::nullopt};
    if (one_of(n.kind, {"permission", "question", "plan"})) {
      if (auto urgent = urgent_request(target, n)) {
        job.urgent = std::move(urgent->first);
        job.urgent_key = std::move(urgent->second);
      }
    }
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
  if (queue.jobs.size() >= std::max<std::size_t>(options_.queue_limit, 1)) {
    log::warn(kTarget, "push queue full; dropped the oldest notification",
              {{"device", job.device}, {"kind", queue.jobs.front().kind}});
    queue.jobs.pop_front();
  }
  queue.jobs.push_back(std::move(job));
  if (queue.draining) return;
  queue.draining = true;
  asio::co_spawn(strand_, drain(queue.jobs.back().device), asio::detached);
}

Task<void> Notifier::drain(std::string device) {
  auto self = shared_from_this();
  for (;;) {
    auto found = state_->queues.find(device);
    if (found == state_->queues.end()) co_return;
    if (found->second.jobs.empty() || state_->stopped) {
      found->second.draining = false;
      co_return;
    }
    Job job = std::move(found->second.jobs.front());
    found->second.jobs.pop_front();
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
  auto sent = co_await sender.send(job.push);
  if (!sent) {
    log::warn(kTarget, "push failed: " + sent.error().full(), {{"device", job.device}, {"kind", job.kind}});
    co_return;
  }
  if (*sent == protocol::PushOutcome::kUnregistered) {
    log::info(kTarget, "phone's push token is gone; it will register again", {{"device", job.device}});
    (void)options_.store.clear_push_handle(job.device);
    targets_changed();
    co_return;
  }
  if (job.disk_mark) state_->disk_warnings.insert_or_assign(job.disk_mark->first, job.disk_mark->second);
  if (job.update_version) (void)options_.store.set_setting("update_told:" + job.device, *job.update_version);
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
    if (job.live_key) (void)options_.store.delete_live_activity(job.device, *job.live_key);
    else (void)options_.store.clear_live_for_device(job.device);
    co_return;
  }
  if (job.live_key && job.push.live) note_sent(*job.live_key, job.device, job.push.live->token, at);
  log::debug(kLiveTarget, "live activity push sent", {{"device", job.device}, {"event", event}});
}

// ---- Events ----

Task<void> Notifier::event_loop(Hub::Subscription subscription) {
  auto self = shared_from_this();
  for (;;) {
    std::optional<HubReceived> next;
    try {
      next = co_await subscription.receive();
    } catch (const boost::system::system_error&) {
      co_return;  // the stop
    }
    HubReceived& received = *next;
    if (state_->stopped) co_return;
    if (auto* item = std::get_if<HubItem>(&received)) {
      try {
        on_event(*item->event);
      } catch (const std::exception& e) {
        log::warn(kTarget, std::string("notifier event failed: ") + e.what());
      }
    } else if (auto* lag = std::get_if<Lagged>(&received)) {
      log::warn(kTarget, "notifier missed " + std::to_string(lag->missed) + " events");
    } else {
      co_return;
    }
  }
}

void Notifier::on_event(const protocol::Event& event) {
  using E = protocol::Event;
  if (const auto* upsert = std::get_if<E::AgentUpsert>(&event.body)) {
    const protocol::AgentSummary& a = upsert->agent;
    if (a.short_name)
      if (auto found = state_->names.find(a.id); found != state_->names.end()) found->second = *a.short_name;
    state_->agents.insert_or_assign(a.id, a);
    if (a.status == protocol::AgentStatus::kNeedsInput) release_held(a.id);
    if (push_on()) {
      refresh_agent(a);
      refresh_computer();
    }
  } else if (const auto* removed = std::get_if<E::AgentRemoved>(&event.body)) {
    state_->agents.erase(removed->agent_id);
    state_->names.erase(removed->agent_id);
    std::erase_if(state_->held, [&](const auto& h) { return h.second.agent_id == removed->agent_id; });
  } else if (const auto* timeline = std::get_if<E::Timeline>(&event.body)) {
    for (const auto& item : timeline->items) map_event(timeline->agent_id, item);
  }
  if (options_.on_event) options_.on_event(*this, event);
}

void Notifier::map_event(const std::string& agent_id, const protocol::TimelineItem& item) {
  if (const auto* p = std::get_if<protocol::PermissionItem>(&item.kind)) {
    if (p->resolution) on_resolution(agent_id, *p);
    else on_waiting(agent_id, *p);
  } else if (const auto* turn = std::get_if<protocol::TurnSummary>(&item.kind)) {
    on_turn_ended(agent_id, *turn);
  } else if (const auto* error = std::get_if<protocol::item::Error>(&item.kind)) {
    if (error->message.starts_with("Provider process exited")) on_provider_exit(agent_id);
  } else if (const auto* notice = std::get_if<protocol::item::Notice>(&item.kind)) {
    if (notice->code && *notice->code == "rate_limited") on_rate_limit(agent_id, notice->text);
  }
}

// A waiting request is told only once the agent shows that it waits for its owner: the
// service may still answer it by itself (a trusted command, a safe step while away), and then
// the phone hears nothing.
void Notifier::on_waiting(const std::string& agent_id, const protocol::PermissionItem& item) {
  if (pending_.contains(item.request_id) || state_->service_answered.contains(item.request_id)) return;
  if (auto held = state_->held.find(item.request_id); held != state_->held.end()) {
    held->second.item = item;
    return;
  }
  if (state_->held.size() >= kHeldLimit) {
    auto oldest = std::ranges::min_element(state_->held, {}, [](const auto& h) { return h.second.order; });
    state_->held.erase(oldest);
  }
  state_->held.emplace(item.request_id, HeldRequest{.agent_id = agent_id, .item = item, .order = ++state_->held_order});
}

void Notifier::release_held(const std::string& agent_id) {
  std::vector<HeldRequest> ready;
  for (auto it = state_->held.begin(); it != state_->held.end();) {
    if (it->second.agent_id == agent_id) {
      ready.push_back(std::move(it->second));
      it = state_->held.erase(it);
    } else {
      ++it;
    }
  }
  std::ranges::sort(ready, {}, &HeldRequest::order);
  for (const auto& h : ready) notify_waiting(h.agent_id, h.item);
}

Notification Notifier::attention_texts(Language language, const std::string& agent_id, const std::string& title,
                                       const protocol::PermissionItem& item) const {
  using K = protocol::PermissionKind;
  const bool en = language.english();
  Notification n = empty_notification();
  n.title = title;
  n.thread = "chat:" + agent_id;
  n.agent_id = agent_id;
  n.request_id = item.request_id;
  n.request_digest = item.digest;
  const auto* shell = shell_of(item);
  if (shell) n.command_len = static_cast<std::uint32_t>(text::count_scalars(text::to_valid_utf8(shell->command)));
  switch (item.kind) {
    case K::kTool:
      n.kind = "permission";
      n.subtitle = en ? "Permission requested" : "İzin istiyor";
      if (item.human) {
        const std::string line =
            notify::texts::translate_kind_title(language, item.human->kind ? std::optional<std::string_view>(*item.human->kind)
                                                                           : std::nullopt,
                                                item.human->sentence);
        n.body = notify::format::clip_chars(
            line + ": " + notify::format::shorten_command(shell ? shell->command : item.title, 48), 110);
      } else {
        n.body = notify::texts::permission_request(language, item.detail, item.tool_name).body;
      }
      n.category = "YW_PERMISSION";
      break;
    case K::kPlan: {
      n.kind = "plan";
      n.subtitle = en ? "Waiting for plan approval" : "Plan onayı bekliyor";
      const auto* plan = item.detail ? std::get_if<protocol::tool::Plan>(&*item.detail) : nullptr;
      n.body = notify::texts::plan_steps(language, plan ? plan->text : item.title);
      n.category = "YW_PLAN";
      break;
    }
    case K::kQuestion: {
      n.kind = "question";
      n.subtitle = en ? "Waiting for a choice" : "Seçim bekliyor";
      std::vector<std::string> labels;
      if (item.questions.size() == 1 && !item.questions[0].multi_select && item.questions[0].options.size() <= 3) {
        for (const auto& o : item.questions[0].options) labels.push_back(o.label);
        if (!labels.empty()) n.question = notify::format::clip_chars(item.questions[0].question, 1000);
        n.options = labels;
      }
      n.body = notify::texts::question_body(language, item.questions.empty() ? item.title : item.questions[0].question,
                                            labels);
      n.category = "YW_QUESTION";
      break;
    }
  }
  return n;
}

void Notifier::notify_waiting(const std::string& agent_id, const protocol::PermissionItem& item) {
  if (pending_.contains(item.request_id)) return;
  auto a = agent(agent_id);
  if (!a) return;
  const std::string title = a->short_name ? *a->short_name
                                          : notify::names::short_name("", notify::names::repository_name(a->cwd),
                                                                      clock::local_hhmm(a->created_at));
  Notification turkish = attention_texts(Language(Language::Which::kTurkish), agent_id, title, item);
  Notification english = attention_texts(Language(Language::Which::kEnglish), agent_id, title, item);
  const bool question = item.kind == protocol::PermissionKind::kQuestion;
  pending_.insert_or_assign(item.request_id, PendingRequest{.turkish = turkish,
                                                            .english = english,
                                                            .agent_id = agent_id,
                                                            .filed_at = Clock::now(),
                                                            .reminded = false,
                                                            .category = question ? NotifyCategory::kQuestion
                                                                                 : NotifyCategory::kPermission});
  deliver_to_phones(DeliveryOptions{.collapse_key = "req:" + item.request_id,
                                    .ttl_s = 2100,
                                    .sound = true,
                                    .level = InterruptionLevel::kTimeSensitive,
                                    .category = question ? NotifyCategory::kQuestion : NotifyCategory::kPermission,
                                    .priority = 10},
                    [&](Language language) { return language.english() ? english : turkish; }, std::nullopt);
}

void Notifier::on_resolution(const std::string& agent_id, const protocol::PermissionItem& item) {
  const std::string& by = item.resolution->by;
  if (state_->held.erase(item.request_id) || state_->service_answered.contains(item.request_id)) {
    // Never told: the service answered it (or it ended) before the agent waited on the owner.
    if (!state_->service_answered.contains(item.request_id)) {
      state_->service_answered.insert(item.request_id);
      state_->service_answered_order.push_back(item.request_id);
      if (state_->service_answered_order.size() > kServiceAnsweredLimit) {
        state_->service_answered.erase(state_->service_answered_order.front());
        state_->service_answered_order.pop_front();
      }
    }
    return;
  }
  std::optional<PendingRequest> removed;
  if (auto found = pending_.find(item.request_id); found != pending_.end()) {
    removed = std::move(found->second);
    pending_.erase(found);
  }
  if (by == "user") {
    const std::string today = clock::local_today();
    std::optional<std::string> stored;
    if (auto read = options_.store.get_setting("notify.answered_today"); read && *read) stored = **read;
    (void)options_.store.set_setting("notify.answered_today",
                                     answered_today_next(stored ? std::optional<std::string_view>(*stored) : std::nullopt,
                                                         today));
  }
  const bool question = item.kind == protocol::PermissionKind::kQuestion;
  const auto& decision = item.resolution->decision;
  auto body = [&](bool en) -> std::string {
    if (by != "user") return en ? "Expired" : "Süresi doldu";
    if (std::holds_alternative<protocol::decision::Allow>(decision))
      return en ? "Allowed · agent resumed" : "İzin verildi · ajan devam ediyor";
    if (std::holds_alternative<protocol::decision::Deny>(decision)) return en ? "Denied" : "Reddedildi";
    return en ? "Answered" : "Yanıtlandı";
  };
  deliver_to_phones(
      DeliveryOptions{.collapse_key = "req:" + item.request_id,
                      .ttl_s = 2100,
                      .sound = false,
                      .level = InterruptionLevel::kPassive,
                      .category = question ? NotifyCategory::kQuestion : NotifyCategory::kPermission,
                      .priority = 10},
      [&](Language language) {
        Notification n = empty_notification();
        n.kind = "resolved";
        const Notification* first = removed ? (language.english() ? &removed->english : &removed->turkish) : nullptr;
        n.title = first ? first->title : std::string();
        n.subtitle = first && first->subtitle ? *first->subtitle : std::string();
        n.body = body(language.english());
        n.thread = "chat:" + agent_id;
        n.agent_id = agent_id;
        n.request_id = item.request_id;
        return n;
      },
      std::nullopt);
}

bool Notifier::throttle_error(const std::string& agent_id, bool exit) {
  const auto now = Clock::now();
  // A program that dies fails its turn first; its exit, just after, says why. Both share one
  // collapse id, so the phone shows the exit in place of the failed turn.
  if (exit) {
    auto told = state_->failed_turn_told.find(agent_id);
    const bool explains = told != state_->failed_turn_told.end() && now - told->second < std::chrono::seconds(10);
    if (told != state_->failed_turn_told.end()) state_->failed_turn_told.erase(told);
    if (explains) {
      state_->error_throttle.insert_or_assign(agent_id, now);
      return true;
    }
  }
  if (auto found = state_->error_throttle.find(agent_id);
      found != state_->error_throttle.end() && now - found->second < kErrorThrottle)
    return false;
  state_->error_throttle.insert_or_assign(agent_id, now);
  if (exit) state_->failed_turn_told.erase(agent_id);
  else state_->failed_turn_told.insert_or_assign(agent_id, now);
  return true;
}

void Notifier::on_turn_ended(const std::string& agent_id, const protocol::TurnSummary& turn) {
  auto a = agent(agent_id);
  const bool routine = a && a->job_id;
  LiveEntry& entry = state_->live[agent_id];
  entry.turn_ended_at = Clock::now();
  entry.turn_continues = turn.continues;
  entry.turn_outcome = turn.outcome;
  if (!routine && !turn.continues)
    state_->last_turn = live::LastTurn{
        .agent_id = agent_id, .duration_ms = turn.duration_ms, .files = turn.files.size(), .outcome = turn.outcome};
  if (!a || routine || turn.continues) return;
  const std::string thread = "chat:" + agent_id;
  if (turn.outcome == protocol::TurnOutcome::kCompleted) {
    std::optional<std::string> reply;
    if (auto text = options_.store.last_assistant_text(agent_id); text) reply = std::move(*text);
    const std::optional<std::string_view> reply_view = reply ? std::optional<std::string_view>(*reply) : std::nullopt;
    protocol::ContentDetail detail = notify::texts::agent_detail(*a, reply_view);
    auto [figures, files] = notify::texts::turn_detail(turn);
    figures.cwd = detail.cwd;
    figures.last_action = detail.last_action;
    deliver_to_phones(DeliveryOptions{.collapse_key = thread + ":done",
                                      .ttl_s = 3600,
                                      .sound = false,
                                      .level = InterruptionLevel::kActive,
                                      .category = NotifyCategory::kTurnDone,
                                      .priority = 10},
                      [&](Language language) {
                        Notification n = empty_notification();
                        n.kind = "turn_done";
                        n.subtitle = notify::texts::done_title(language, turn.duration_ms);
                        n.body = notify::texts::turn_finished(language, reply_view, files);
                        n.detail = figures;
                        n.category = "YW_DONE";
                        n.thread = thread;
                        n.agent_id = agent_id;
                        return n;
                      },
                      std::nullopt);
  } else if (turn.outcome == protocol::TurnOutcome::kFailed) {
    if (!throttle_error(agent_id, false)) return;
    send_agent_error(agent_id, [&](Language language) {
      return notify::texts::turn_failed(language,
                                        turn.error ? std::optional<std::string_view>(*turn.error) : std::nullopt);
    });
  }
}

void Notifier::send_agent_error(const std::string& agent_id, const std::function<std::string(Language)>& body) {
  const std::string thread = "chat:" + agent_id;
  deliver_to_phones(DeliveryOptions{.collapse_key = thread + ":error",
                                    .ttl_s = 21600,
                                    .sound = false,
                                    .level = InterruptionLevel::kActive,
                                    .category = NotifyCategory::kAgentError,
                                    .priority = 10},
                    [&](Language language) {
                      Notification n = empty_notification();
                      n.kind = "agent_error";
                      n.subtitle = language.english() ? "Stopped with an error" : "Durdu · hata";
                      n.body = body(language);
                      n.category = "YW_ERROR";
                      n.thread = thread;
                      n.agent_id = agent_id;
                      return n;
                    },
                    std::nullopt);
}

void Notifier::on_provider_exit(const std::string& agent_id) {
  auto a = agent(agent_id);
  if (!a || a->job_id) return;
  std::string label;
  switch (a->provider.which()) {
    case protocol::ProviderId::Which::kClaude: label = "Claude"; break;
    case protocol::ProviderId::Which::kCodex: label = "Codex"; break;
    case protocol::ProviderId::Which::kAcp: label = std::string(a->provider.text()); break;
  }
  if (!throttle_error(agent_id, true)) return;
  send_agent_error(agent_id, [&](Language language) { return notify::texts::provider_exit(language, label); });
}

void Notifier::on_rate_limit(const std::string& agent_id, const std::string& text) {
  auto a = agent(agent_id);
  if (!a || a->attention) return;
  const std::string label = provider_label(a->provider);
  const auto reset = rate_limit_reset(text);
  const std::string thread = "chat:" + agent_id;
  deliver_to_phones(DeliveryOptions{.collapse_key = thread + ":rate",
                                    .ttl_s = 0,
                                    .sound = false,
                                    .level = InterruptionLevel::kActive,
                                    .category = NotifyCategory::kRateLimit,
                                    .priority = 10},
                    [&](Language language) {
                      Notification n = empty_notification();
                      n.kind = "rate_limit";
                      n.subtitle = language.english() ? "Rate limit reached" : "Hız sınırında";
                      n.body = notify::texts::usage_limit(
                          language, label, reset ? std::optional<std::string_view>(*reset) : std::nullopt);
                      n.thread = thread;
                      n.agent_id = agent_id;
                      return n;
                    },
                    std::nullopt);
}

// ---- Timers ----

Task<void> Notifier::minute_loop() {
  auto self = shared_from_this();
  state_->minute_timer = std::make_unique<asio::steady_timer>(strand_);
  for (;;) {
    if (state_->stopped) co_return;
    if (options_.on_minute) options_.on_minute(*this);
    state_->minute_timer->expires_after(std::chrono::seconds(60));
    boost::system::error_code ec;
    co_await state_->minute_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<void> Notifier::disk_loop() {
  auto self = shared_from_this();
  state_->disk_timer = std::make_unique<asio::steady_timer>(strand_);
  for (;;) {
    if (state_->stopped) co_return;
    check_disks();
    state_->disk_timer->expires_after(options_.disk_period);
    boost::system::error_code ec;
    co_await state_->disk_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
    const std::uint64_t total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    const auto used = used_fraction(total, available);
    if (used && *used > 0.9)
      options_.low_disk(*this, DiskUse{.mount_point = mount, .used = *used, .available = available, .today = today});
  }
}

// ---- Live activities ----

bool Notifier::has_fresh_activity(const std::string& key, const std::string& device) {
  auto found = state_->live.find(key);
  if (found == state_->live.end()) return false;
  const LiveEntry& entry = found->second;
  const auto now = Clock::now();
  const bool young = entry.started_at && now_unix_s() - *entry.started_at < 28'800;
  if (!young) return false;
  if (key == live::kComputerKey) {
    auto shown = entry.shown.find(device);
    if (shown == entry.shown.end() || now - shown->second >= std::chrono::seconds(1800)) return false;
  }
  auto confirmed = entry.confirmed.find(device);
  if (confirmed == entry.confirmed.end() || now - confirmed->second.second >= std::chrono::seconds(600)) return false;
  auto rows = options_.store.live_activities_for_agent(key);
  if (!rows) return false;
  return std::ranges::any_of(*rows, [&](const store::LiveActivity& row) {
    return row.device_id == device && row.token == confirmed->second.first;
  });
}

void Notifier::note_sent(const std::string& key, const std::string& device, const std::string& token,
                         Clock::time_point at) {
  if (auto found = state_->live.find(key); found != state_->live.end())
    found->second.confirmed.insert_or_assign(device, std::pair(token, at));
}

void Notifier::away_fields(json::Value& state, live::Sealed& sealed, const store::PushTarget& phone) {
  const auto mode = away_mode_of(phone.device_id);
  if (!mode) return;
  const bool en = phone.language.english();
  sealed.away_mode = static_cast<std::uint8_t>(*mode);
  std::string_view label;
  switch (*mode) {
    case protocol::AwayMode::kShortBreak: label = en ? "Short break" : "Kısa ara"; break;
    case protocol::AwayMode::kMeeting: label = en ? "Meeting" : "Toplantı"; break;
    case protocol::AwayMode::kSleep: label = en ? "Sleep" : "Uyku"; break;
  }
  sealed.away_label = std::string(en ? "Away · " : "Ben yokken · ") + std::string(label);
  if (*mode == protocol::AwayMode::kSleep && state.if_object() && state.if_object()->contains("request"))
    sealed.waiting_line = en ? "A decision is waiting until morning" : "Bir kararın bekliyor · sabah sorulacak";
}

json::Value Notifier::agent_payload(const store::PushTarget& phone, const live::Content& content,
                                    const std::string& agent_id) {
  live::Content copy = content;
  if (auto found = state_->names.find(agent_id); found != state_->names.end()) {
    copy.sealed.title = live::clip_text(found->second, 24);
  } else if (auto locked = options_.store.lock_short_name(agent_id); locked && *locked) {
    state_->names.insert_or_assign(agent_id, **locked);
    copy.sealed.title = live::clip_text(**locked, 24);
  }
  copy.sealed.agent = agent_id;
  away_fields(copy.state, copy.sealed, phone);
  return live::sealed_payload(copy.state, std::move(copy.sealed), phone);
}

json::Value Notifier::computer_payload(const store::PushTarget& phone, const live::Content& content) {
  live::Content copy = content;
  const std::string* phase = copy.state.find_string("phase");
  if (phase && (*phase == "stopped" || *phase == "failed" || *phase == "done") && state_->last_turn) {
    const Language language = phone.language;
    copy.sealed.summary =
        notify::texts::duration_and_files(language, state_->last_turn->duration_ms, state_->last_turn->files);
  }
  away_fields(copy.state, copy.sealed, phone);
  return live::sealed_payload(copy.state, std::move(copy.sealed), phone);
}

GatewayPush Notifier::live_gateway_push(const store::PushTarget& phone, LiveActivityPush push, std::uint8_t priority) {
  const bool end = push.event == "end";
  if (auto mode = away_mode_of(phone.device_id)) {
    if (*mode == protocol::AwayMode::kSleep) {
      push.alert = false;
      push.sound = false;
      priority = 5;
    } else if (push.event == "start") {
      push.alert = false;
    }
    if (*mode == protocol::AwayMode::kMeeting) push.sound = false;
  }
  GatewayPush out;
  out.handle = phone.handle;
  out.push_type = PushType::kLiveActivity;
  out.priority = priority;
  out.expiration = unix_s() + (end ? 3600 : 120);
  out.live = std::move(push);
  return out;
}

void Notifier::send_live(const store::PushTarget& phone, LiveActivityPush push, std::uint8_t priority,
                         std::optional<std::string> key) {
  if (!push_on()) return;
  Job job;
  job.push = live_gateway_push(phone, std::move(push), priority);
  job.device = phone.device_id;
  job.kind = "live_activity";
  job.live = true;
  job.live_key = std::move(key);
  enqueue(std::move(job));
}

void Notifier::refresh_agent(const protocol::AgentSummary& agent) {
  const bool active = active_status(agent.status);
  LiveEntry& entry = state_->live[agent.id];
  if (!active) {
    if (!entry.started_at || entry.turn_continues) return;
    update_agent(agent, true, true, true);
    return;
  }
  entry.turn_continues = false;
  if (!entry.started_at) {
    entry.started_at = now_unix_s();
    entry.start_sent.clear();
    entry.confirmed.clear();
    entry.turn_outcome.reset();
  }
  if (agent.status == protocol::AgentStatus::kNeedsInput) return;
  update_agent(agent, false, false, true);
}

void Notifier::update_agent(const protocol::AgentSummary& agent, bool ending, bool urgent, bool may_start) {
  auto found = state_->live.find(agent.id);
  if (found == state_->live.end()) return;
  live::Content content = live::agent_content_state(agent, found->second.started_at, options_.computer_name, ending,
                                                    ending_of(found->second.turn_outcome));
  push_activity(agent.id, false, agent.job_id.has_value(), std::move(content), ending, urgent, may_start);
}

std::optional<live::Content> Notifier::computer_content(bool ending, std::optional<std::string> focus) {
  std::vector<protocol::AgentSummary> kept;
  for (const auto& [id, a] : state_->agents)
    if (!a.archived_at && active_status(a.status) && !a.job_id) kept.push_back(a);
  // One order for the same agents, whatever the map's.
  std::ranges::sort(kept, {}, &protocol::AgentSummary::created_at);
  auto computer = state_->live.find(std::string(live::kComputerKey));
  const double started =
      computer != state_->live.end() && computer->second.started_at ? *computer->second.started_at : now_unix_s();
  const std::optional<std::string> chosen = focus ? focus : state_->live_focus;
  std::optional<protocol::AgentSummary> about;
  if (state_->last_turn) about = agent(state_->last_turn->agent_id);
  std::unordered_map<std::string, std::string> names;
  std::unordered_map<std::string, double> times;
  auto name_of = [&](const protocol::AgentSummary& a) {
    if (auto n = state_->names.find(a.id); n != state_->names.end()) {
      names.insert_or_assign(a.id, n->second);
    } else if (auto locked = options_.store.lock_short_name(a.id); locked && *locked) {
      state_->names.insert_or_assign(a.id, **locked);
      names.insert_or_assign(a.id, **locked);
    }
  };
  for (const auto& a : kept) {
    name_of(a);
    if (auto e = state_->live.find(a.id); e != state_->live.end() && e->second.started_at)
      times.insert_or_assign(a.id, *e->second.started_at);
  }
  if (about) name_of(*about);
  live::ComputerInputs in{.agents = &kept,
                          .names = &names,
                          .computer_name = options_.computer_name,
                          .started = started,
                          .ended = ending,
                          .event_agent = state_->last_turn ? std::optional(state_->last_turn->agent_id) : std::nullopt,
                          .outcome = state_->last_turn ? ending_of(state_->last_turn->outcome) : live::Ending::kNone,
                          .about = about ? &*about : nullptr,
                          .focus = chosen,
                          .start_times = &times};
  return live::content_state(in);
}

void Notifier::refresh_computer() {
  if (!push_on()) return;
  auto targets = cached_targets();
  if (!targets) return;
  if (!std::ranges::any_of(*targets, [&](const auto& t) { return live_computer_for(t.device_id); })) return;
  bool any_active = false;
  for (const auto& [id, a] : state_->agents)
    if (!a.archived_at && active_status(a.status) && !a.job_id) any_active = true;
  const auto now = Clock::now();
  bool recent_continuing = false;
  for (const auto& [id, a] : state_->agents) {
    if (active_status(a.status) || a.job_id) continue;
    auto e = state_->live.find(id);
    if (e != state_->live.end() && e->second.turn_continues && e->second.started_at && e->second.turn_ended_at &&
        now - *e->second.turn_ended_at < std::chrono::seconds(120))
      recent_continuing = true;
  }
  LiveEntry& entry = state_->live[std::string(live::kComputerKey)];
  bool ending = false;
  if (any_active) {
    if (!entry.started_at || now_unix_s() - *entry.started_at >= 28'800) {
      entry.started_at = now_unix_s();
      entry.start_sent.clear();
      entry.confirmed.clear();
      entry.turn_outcome.reset();
      state_->live_focus.reset();
    }
  } else {
    if (recent_continuing || !entry.started_at) {
      if (entry.started_at && !entry.refresh_pending) {
        entry.refresh_pending = true;
        spawn_refresh(std::string(live::kComputerKey), true, std::chrono::seconds(125));
      }
      return;
    }
    ending = true;
  }
  auto content = computer_content(ending, std::nullopt);
  if (!content) return;
  push_activity(std::string(live::kComputerKey), true, false, std::move(*content), ending, false, true);
}

void Notifier::spawn_refresh(std::string key, bool computer, std::chrono::milliseconds delay) {
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<Notifier> self, std::string key, bool computer,
                std::chrono::milliseconds delay) -> Task<void> {
    asio::steady_timer timer(self->strand_);
    timer.expires_after(delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->state_->stopped) co_return;
    if (auto found = self->state_->live.find(key); found != self->state_->live.end())
      found->second.refresh_pending = false;
    if (computer) {
      self->refresh_computer();
    } else if (auto a = self->agent(key)) {
      self->refresh_agent(*a);
    }
  };
  asio::co_spawn(strand_, run(self, std::move(key), computer, delay), asio::detached);
}

void Notifier::push_activity(const std::string& key, bool computer, bool routine, live::Content content, bool ending,
                             bool urgent, bool may_start) {
  auto found = state_->live.find(key);
  if (found == state_->live.end()) return;
  LiveEntry& entry = found->second;
  if (!ending && entry.last_sent && *entry.last_sent == content) return;
  const auto now = Clock::now();
  if (!ending && !urgent && entry.last_update_at && now - *entry.last_update_at < std::chrono::seconds(5)) {
    if (!entry.refresh_pending) {
      entry.refresh_pending = true;
      spawn_refresh(key, computer,
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(5) -
                                                                          (now - *entry.last_update_at)));
    }
    return;
  }
  entry.last_sent = content;
  entry.last_update_at = now;
  auto targets = cached_targets();
  if (!targets) {
    log::warn(kTarget, "cannot read push targets: " + targets.error().full());
    return;
  }
  std::map<std::string, store::PushTarget> kept;
  for (const auto& t : *targets) {
    if (auto c = t.prefs.categories.find("live_activity"); c != t.prefs.categories.end() && !c->second) continue;
    if (!live_enabled_for(t.device_id)) continue;
    if (computer && !live_computer_for(t.device_id)) continue;
    kept.insert_or_assign(t.device_id, t);
  }
  const std::uint64_t now_s = unix_s();
  const std::uint8_t priority = ending || urgent ? 10 : 5;
  auto payload = [&](const store::PushTarget& phone) {
    return computer ? computer_payload(phone, content) : agent_payload(phone, content, key);
  };
  std::set<std::string> remembered;
  if (auto rows = options_.store.live_activities_for_agent(key)) {
    for (const auto& row : *rows) {
      remembered.insert(row.device_id);
      auto phone = kept.find(row.device_id);
      if (phone == kept.end()) continue;
      LiveActivityPush push;
      push.event = ending ? "end" : "update";
      push.token = row.token;
      push.timestamp = now_s;
      push.content_state = payload(phone->second);
      if (ending) push.dismissal_date = now_s + 900;
      else push.stale_date = now_s + 600;
      if (computer) push.alert = false;
      send_live(phone->second, std::move(push), priority, key);
    }
  }
  if (ending) {
    entry.started_at.reset();
    entry.start_sent.clear();
    entry.last_sent.reset();
    if (computer) state_->live_focus.reset();
    for (const auto& device : remembered) (void)options_.store.delete_live_activity(device, key);
    return;
  }
  if (!may_start || (routine && !computer)) return;
  auto starts = options_.store.live_starts();
  if (!starts) return;
  std::vector<std::pair<std::string, store::LiveStart>> ordered(starts->begin(), starts->end());
  std::ranges::sort(ordered, {}, &std::pair<std::string, store::LiveStart>::first);
  for (const auto& [device, start] : ordered) {
    if (remembered.contains(device)) continue;
    if (!computer && (start.activities >= 2 || live_computer_for(device))) continue;
    auto phone = kept.find(device);
    if (phone == kept.end()) continue;
    if (!entry.start_sent.insert(device).second) continue;
    LiveActivityPush push;
    push.event = "start";
    push.token = start.token;
    push.timestamp = now_s;
    push.content_state = payload(phone->second);
    push.attributes = json::Value(json::Object{{"agentId", json::Value(key)}, {"computerId", json::Value(options_.computer_id)}});
    push.stale_date = now_s + 600;
    send_live(phone->second, std::move(push), 10, std::nullopt);
  }
}

std::optional<std::pair<GatewayPush, std::string>> Notifier::urgent_request(const store::PushTarget& phone,
                                                                             const Notification& n) {
  if (auto c = phone.prefs.categories.find("live_activity"); c != phone.prefs.categories.end() && !c->second)
    return std::nullopt;
  if (!live_enabled_for(phone.device_id) || !n.agent_id || !n.request_id) return std::nullopt;
  auto a = agent(*n.agent_id);
  const bool conditions = a && (!a->attention || a->attention->request_id == *n.request_id);
  if (!conditions) return std::nullopt;
  const std::string computer_key(live::kComputerKey);
  std::optional<std::string> key;
  if (live_computer_for(phone.device_id) && has_fresh_activity(computer_key, phone.device_id) && !n.job_id) {
    auto content = computer_content(false, std::nullopt);
    const std::string* request = content ? content->state.find_string("request") : nullptr;
    if (content && (!request || *request == *n.request_id)) key = computer_key;
  }
  if (!key && has_fresh_activity(*n.agent_id, phone.device_id)) key = *n.agent_id;
  if (!key) return std::nullopt;
  live::Content content;
  if (*key == computer_key) {
    state_->live_focus = *n.agent_id;
    auto entry = state_->live.find(computer_key);
    if (entry == state_->live.end()) return std::nullopt;
    entry->second.last_sent.reset();
    auto built = computer_content(false, *n.agent_id);
    if (!built) return std::nullopt;
    content = std::move(*built);
  } else {
    auto entry = state_->live.find(*key);
    if (entry == state_->live.end()) return std::nullopt;
    entry->second.last_sent.reset();
    content = live::agent_content_state(*a, entry->second.started_at, options_.computer_name, false,
                                        ending_of(entry->second.turn_outcome));
  }
  if (auto* object = content.state.if_object()) {
    object->insert_or_assign("request", json::Value(*n.request_id));
    object->insert_or_assign("phase", json::Value(n.kind));
    if (*key == computer_key) {
      object->insert_or_assign("agent", json::Value(*n.agent_id));
      const auto waiting = object->find("waitingCount") ? object->find("waitingCount")->if_u64() : std::nullopt;
      if (waiting && *waiting == 0) {
        object->insert_or_assign("waitingCount", json::Value(1));
        const auto running = object->find("runningCount") ? object->find("runningCount")->if_u64() : std::nullopt;
        object->insert_or_assign("runningCount", json::Value(running && *running > 0 ? *running - 1 : 0));
      }
    }
  }
  const std::string command = n.detail && n.detail->command ? *n.detail->command : std::string();
  live::update_attention_entry(content.sealed, a->attention, n.request_id, n.request_digest,
                               a->attention ? a->attention->title : command,
                               n.command_len ? std::optional<std::uint64_t>(*n.command_len) : std::nullopt);
  auto rows = options_.store.live_activities_for_agent(*key);
  if (!rows) return std::nullopt;
  auto row = std::ranges::find(*rows, phone.device_id, &store::LiveActivity::device_id);
  if (row == rows->end()) return std::nullopt;
  LiveActivityPush push;
  push.event = "update";
  push.token = row->token;
  push.timestamp = unix_s();
  push.stale_date = push.timestamp + 600;
  push.content_state = *key == computer_key ? computer_payload(phone, content) : agent_payload(phone, content, *key);
  return std::pair(live_gateway_push(phone, std::move(push), 10), *key);
}

void Notifier::refocus_computer(std::optional<std::string> agent_id) {
  auto found = state_->live.find(std::string(live::kComputerKey));
  if (found == state_->live.end() || !found->second.started_at) return;
  found->second.last_sent.reset();
  if (agent_id) state_->live_focus = std::move(agent_id);
  refresh_computer();
}

Task<Result<void>> Notifier::live_register(std::string device_id, LivePrefs prefs) {
  auto self = shared_from_this();
  auto work = [](std::shared_ptr<Notifier> self, std::string device, LivePrefs prefs) -> Task<Result<void>> {
    const store::Store& store = self->options_.store;
    self->state_->switches.erase(device);
    if (prefs.computer)
      if (auto set = store.set_setting("live.computer:" + device, *prefs.computer ? "true" : "false"); !set)
        co_return set;
    if (prefs.active_agents) {
      const auto now = Clock::now();
      for (const auto& key : *prefs.active_agents)
        if (auto found = self->state_->live.find(key); found != self->state_->live.end())
          found->second.shown.insert_or_assign(device, now);
    }
    std::optional<std::span<const std::string>> shown;
    if (prefs.active_agents) shown = std::span<const std::string>(*prefs.active_agents);
    auto enabled = store.set_live_enabled(device, prefs.enabled, shown);
    self->state_->switches.erase(device);
    if (!enabled) co_return enabled;
    if (!self->live_enabled_for(device)) co_return Result<void>{};
    if (prefs.start_token) {
      if (!hex_token(*prefs.start_token)) co_return fail("start token must be hex");
      if (auto stored = store.upsert_live_start(device, lower(*prefs.start_token)); !stored) co_return stored;
    }
    if (prefs.activity) {
      const auto& [agent_id, token] = *prefs.activity;
      if (!hex_token(token)) co_return fail("activity token must be hex");
      const std::string lowered = lower(token);
      if (auto stored = store.upsert_live_activity(device, agent_id, lowered); !stored) co_return stored;
      if (auto found = self->state_->live.find(agent_id); found != self->state_->live.end()) {
        found->second.last_sent.reset();
        found->second.confirmed.insert_or_assign(device, std::pair(lowered, Clock::now()));
        found->second.shown.insert_or_assign(device, Clock::now());
      }
    }
    co_return Result<void>{};
  };
  co_return co_await asio::co_spawn(strand_, work(self, std::move(device_id), std::move(prefs)), asio::use_awaitable);
}

Task<Result<void>> Notifier::live_end(std::string device_id, std::string agent_id) {
  co_return options_.store.delete_live_activity(device_id, agent_id);
}

}  // namespace yw::daemon::push

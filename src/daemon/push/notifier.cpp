#include "daemon/push/notifier.hpp"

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

[[maybe_unused]] std::uint64_t unix_s() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

bool routine_kind(std::string_view kind) { return one_of(kind, {"job_output", "job_failed", "job_missed", "job_skipped"}); }

[[maybe_unused]] double relevance_of(std::string_view kind) {
  if (one_of(kind, {"permission", "question", "plan", "device_paired"})) return 1.0;
  if (one_of(kind, {"rate_limit", "agent_error"})) return 0.8;
  if (kind == "turn_done") return 0.6;
  if (one_of(kind, {"host_online", "host_offline"})) return 0.5;
  if (kind == "digest") return 0.1;
  return 0.3;
}

[[maybe_unused]] std::string_view level_text(InterruptionLevel level) {
  switch (level) {
    case InterruptionLevel::kPassive: return "passive";
    case InterruptionLevel::kActive: return "active";
    case InterruptionLevel::kTimeSensitive: return "time_sensitive";
  }
  return "active";
}

[[maybe_unused]] bool active_status(protocol::AgentStatus status) {
  using S = protocol::AgentStatus;
  return status == S::kStarting || status == S::kRunning || status == S::kNeedsInput;
}

[[maybe_unused]] const protocol::tool::Shell* shell_of(const protocol::PermissionItem& item) {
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

// Every kind obeys the phone's switch for the category it is sent under: a phone that turns
// "permission" off gets no permission requests.
bool device_accepts(std::string_view kind, NotifyCategory category, std::string_view collapse_key,
                    const protocol::NotifyPrefs& prefs, std::optional<protocol::AwayMode> mode) {
  if (!category_enabled(prefs, category)) return false;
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
      if (point[i] == '\\' && i + 3 < point.size() + 0 && i + 3 <= point.size() - 1 + 1) {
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
  // A live-activity push: `live_key` names the activity (none for a start push).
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

struct Notifier::State {
  bool started = false;
  bool stopped = false;
  std::unordered_map<std::string, PhoneQueue> queues;
  std::map<std::string, std::string> disk_warnings;
  std::unordered_map<std::string, protocol::AgentSummary> agents;
  bool agents_loaded = false;
  std::optional<std::vector<store::PushTarget>> targets;
  Clock::time_point targets_at{};
  std::unordered_map<std::string, LiveSwitches> switches;
  std::map<std::string, HeldRequest> held;
  std::uint64_t held_order = 0;
  std::unordered_map<std::string, Clock::time_point> error_throttle;
  std::unordered_map<std::string, std::string> names;  // locked short names by agent id
  std::unique_ptr<asio::steady_timer> minute_timer, disk_timer;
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
  asio::post(strand_, [self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void Notifier::start() { state_->started = true; }
void Notifier::stop() { state_->stopped = true; }

void Notifier::send_to_phones(DeliveryOptions, NotificationBuilder, std::optional<std::string>) {}

std::optional<std::string> Notifier::disk_warned_on(const std::string& key) const {
  auto found = state_->disk_warnings.find(key);
  if (found == state_->disk_warnings.end()) return std::nullopt;
  return found->second;
}

void Notifier::refocus_computer(std::optional<std::string>) {}
void Notifier::targets_changed() { state_->targets.reset(); }

Task<Result<void>> Notifier::live_register(std::string, LivePrefs) { co_return Result<void>{}; }
Task<Result<void>> Notifier::live_end(std::string device_id, std::string agent_id) {
  co_return options_.store.delete_live_activity(device_id, agent_id);
}
Task<void> Notifier::settle() { co_return; }

}  // namespace yw::daemon::push

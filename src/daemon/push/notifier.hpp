// notifier.hpp: the notifier, the one owner of what the service tells phones. It is an actor:
// its state lives on its own strand and every caller posts work to it, so an agent, a timer or
// a request handler never waits on a phone or the gateway. It reads the hub's events, turns
// agent events into notifications, keeps the live activities in line, and delivers: each
// notification is checked against the phone's switches and away mode, completed, sealed for
// the phone and queued on that phone's bounded send queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/task_group.hpp"
#include "daemon/hub.hpp"
#include "daemon/push/gateway.hpp"
#include "daemon/push/prefs.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/enums.hpp"
#include "protocol/language.hpp"
#include "protocol/sealed_content.hpp"
#include "protocol/timeline_item.hpp"
#include "store/store.hpp"

namespace yw::daemon::push {

class PushService;

namespace live {
struct Content;
struct Sealed;
}  // namespace live

namespace detail {
struct Job;
struct LiveSwitches;
}  // namespace detail

// One notification before delivery completes and seals it. A sender sets kind, title, body,
// thread, computer_id (Notifier::empty_notification does) and what its kind needs; delivery
// fills counter, badge, digest, notification_id, level, relevance, summary_arg, provider and
// provider_label.
using Notification = protocol::SealedContent;

struct DeliveryOptions {
  // Sealed into the collapse id; "task:..." passes a short break; the disk mark and the
  // announced version are taken from it.
  std::string collapse_key{};
  std::uint32_t ttl_s = 0;  // 0: never expires
  bool sound = false;
  InterruptionLevel level = InterruptionLevel::kActive;
  NotifyCategory category = NotifyCategory::kAlways;
  std::uint8_t priority = 10;  // 10 immediate, 5 power-saving
};

// Makes the notification for one language; called once per language that has phones.
using NotificationBuilder = std::function<Notification(protocol::Language)>;

// What delivery does with one kind for a phone in one away mode.
enum class AwayPolicy { kDeliver, kDeliverSilently, kHold, kOnlyTask };
AwayPolicy away_policy(std::optional<protocol::AwayMode> mode, std::string_view kind);

// Whether a phone in `mode` with `prefs` gets a notification of `kind`, sent under
// `category` with `collapse_key`.
bool device_accepts(std::string_view kind, NotifyCategory category, std::string_view collapse_key,
                    const protocol::NotifyPrefs& prefs, std::optional<protocol::AwayMode> mode);

// The reset time of a rate-limit notice ("19:05"), none when it names none.
std::optional<std::string> rate_limit_reset(std::string_view text);
// The next value of the answered-today counter ("2025-03-14 8").
std::string answered_today_next(std::optional<std::string_view> stored, std::string_view today);
// The mount points of /proc/self/mounts that are disks a person would call one; "/" first.
std::vector<std::string> real_disk_mounts(std::string_view mounts);
// (total - available) / total, none for a disk of size 0.
std::optional<double> used_fraction(std::uint64_t total, std::uint64_t available);

// A waiting request the notifier told phones about.
struct PendingRequest {
  Notification turkish;
  Notification english;
  std::string agent_id;
  std::chrono::steady_clock::time_point filed_at;
  bool reminded = false;
  NotifyCategory category = NotifyCategory::kPermission;
};

// One disk the watcher found more than 90 % full.
struct DiskUse {
  std::string mount_point;
  double used = 0;  // fraction, above 0.9
  std::uint64_t available = 0;
  std::string today;  // "%Y-%m-%d", local
};

struct NotifierOptions {
  store::Store store;
  Hub hub;
  std::shared_ptr<PushService> push;  // its sender is none when push is off
  std::string computer_id;
  std::string computer_name;
  // Display names of providers by id text ("claude", "codex", an ACP id).
  std::unordered_map<std::string, std::string> provider_names{};
  boost::asio::any_io_executor executor;
  // The phone's away mode now; none when it is not away. No hook: no phone is ever away.
  std::function<std::optional<protocol::AwayMode>(std::string_view device_id)> away_mode{};
  // Called on the notifier's strand for every disk above 90 %; decides whether to warn.
  std::function<void(class Notifier&, const DiskUse&)> low_disk{};
  // Called on the notifier's strand for every hub event, after the notifier's own handling.
  std::function<void(class Notifier&, const protocol::Event&)> on_event{};
  // Called on the notifier's strand every minute, the first time at start.
  std::function<void(class Notifier&)> on_minute{};
  // Pushes waiting per phone; past this the oldest is dropped. Room for a burst of turn ends
  // from a hundred agents at once, each with its live-activity update.
  std::size_t queue_limit = 256;
  std::chrono::milliseconds disk_period{600'000};
  // How long a read of the push targets and live switches is reused.
  std::chrono::milliseconds targets_ttl{1'000};
};

class Notifier final : public std::enable_shared_from_this<Notifier> {
 public:
  static std::shared_ptr<Notifier> create(NotifierOptions options);
  ~Notifier();

  // Subscribes to the hub and starts the tasks (the event task, the minute timer and, with a
  // sender, the disk watch). Once.
  void start();
  // Stops reading events and timers; queued pushes are dropped. The sends in flight end.
  void stop();
  // The stop, then, with the store still open: cuts short the sends still on their way and
  // the deferred refreshes, and waits for every task's end.
  Task<void> close();

  bool push_on() const;
  const std::string& computer_id() const { return options_.computer_id; }
  const std::string& computer_name() const { return options_.computer_name; }
  const store::Store& store() const { return options_.store; }

  // A notification with version 1, the computer id and nothing else.
  Notification empty_notification() const;
  // The provider's display name: the configured one, else "Claude Code", "Codex" or the id.
  std::string provider_label(const protocol::ProviderId& provider) const;

  // Posts: builds one notification per language and delivers it to every phone that can
  // receive pushes, or to `device` only, never to `except`. Nothing when push is off.
  void send_to_phones(DeliveryOptions options, NotificationBuilder build, std::optional<std::string> device = {},
                      std::optional<std::string> except = {});
  // The shared finishing step of every notification (level, relevance, ids, names, clipping).
  // One that names an agent reads the notifier's state: call it on the strand then.
  void finish_content(Notification& n, InterruptionLevel level) { fill_content(n, level); }
  // Posts `work` onto the notifier's strand, where its state may be touched.
  void post(std::function<void(Notifier&)> work);

  // ---- On the strand only (inside post, the hooks, the notifier's own work) ----
  std::map<std::string, PendingRequest>& pending_requests() { return pending_; }
  // The local date of the last low-disk warning sent under `key`.
  std::optional<std::string> disk_warned_on(const std::string& key) const;
  // Forget the computer-wide activity's last content, point it at `agent_id` when given, and
  // refresh it.
  void refocus_computer(std::optional<std::string> agent_id);
  // Marks cached push targets and live switches stale (a phone registered or changed them).
  void targets_changed();

  // ---- Live activities, for the phone's methods (posted; results through the callback) ----
  struct LivePrefs {
    std::optional<bool> enabled{};
    std::optional<std::vector<std::string>> active_agents{};
    std::optional<bool> computer{};
    std::optional<std::string> start_token{};
    std::optional<std::pair<std::string, std::string>> activity{};  // agent id, token
  };
  Task<Result<void>> live_register(std::string device_id, LivePrefs prefs);
  Task<Result<void>> live_end(std::string device_id, std::string agent_id);

  // For tests and the benchmark: waits until every posted work and queued push has ended.
  Task<void> settle();

  struct State;

 private:
  explicit Notifier(NotifierOptions options);
  using TimePoint = std::chrono::steady_clock::time_point;

  Result<std::vector<store::PushTarget>> cached_targets();
  std::optional<protocol::AgentSummary> agent(const std::string& id);
  std::optional<protocol::AwayMode> away_mode_of(const std::string& device) const;
  const detail::LiveSwitches& switches_of(const std::string& device);
  bool live_enabled_for(const std::string& device);
  bool live_computer_for(const std::string& device);
  // The agent's locked short name, kept once read; none while it has none.
  std::optional<std::string> known_name(const std::string& agent_id);
  std::string locked_name(const protocol::AgentSummary& agent, const std::string& candidate);

  void deliver_to_phones(const DeliveryOptions& options, const NotificationBuilder& build,
                         const std::optional<std::string>& device, const std::optional<std::string>& except = {});
  void deliver(Notification n, DeliveryOptions options, std::vector<store::PushTarget> targets);
  void fill_content(Notification& n, InterruptionLevel level);
  void enqueue(detail::Job job);
  Task<void> drain(std::string device);
  Task<void> send_job(detail::Job job);
  Task<void> send_live_job(detail::Job job);

  Task<void> event_loop(Hub::Subscription subscription);
  // Runs `tick` at once, then every `period` on `timer`, until the stop (which cancels the timer).
  Task<void> repeat(boost::asio::steady_timer& timer, std::chrono::milliseconds period, std::function<void()> tick);
  void check_disks();
  void on_event(const protocol::Event& event);
  void map_event(const std::string& agent_id, const protocol::TimelineItem& item);
  void on_waiting(const std::string& agent_id, const protocol::PermissionItem& item);
  void release_held(const std::string& agent_id);
  void notify_waiting(const std::string& agent_id, const protocol::PermissionItem& item);
  Notification attention_texts(protocol::Language language, const std::string& agent_id, const std::string& title,
                               const protocol::PermissionItem& item) const;
  void on_resolution(const std::string& agent_id, const protocol::PermissionItem& item);
  void on_turn_ended(const std::string& agent_id, const protocol::TurnSummary& turn);
  void on_provider_exit(const std::string& agent_id);
  void on_rate_limit(const std::string& agent_id, const std::string& text);
  bool throttle_error(const std::string& agent_id);
  void send_agent_error(const std::string& agent_id, const std::function<std::string(protocol::Language)>& body);

  bool has_fresh_activity(const std::string& key, const std::string& device);
  void note_sent(const std::string& key, const std::string& device, const std::string& token, TimePoint at);
  void away_fields(json::Value& state, live::Sealed& sealed, const store::PushTarget& phone);
  json::Value agent_payload(const store::PushTarget& phone, const live::Content& content, const std::string& agent_id);
  json::Value computer_payload(const store::PushTarget& phone, const live::Content& content);
  GatewayPush live_gateway_push(const store::PushTarget& phone, LiveActivityPush push, std::uint8_t priority);
  void send_live(const store::PushTarget& phone, LiveActivityPush push, std::uint8_t priority,
                 std::optional<std::string> key);
  void refresh_agent(const protocol::AgentSummary& agent);
  void update_agent(const protocol::AgentSummary& agent, bool ending, bool urgent, bool may_start);
  std::optional<live::Content> computer_content(bool ending, std::optional<std::string> focus);
  void refresh_computer();
  void spawn_refresh(std::string key, bool computer, std::chrono::milliseconds delay);
  void push_activity(const std::string& key, bool computer, bool routine, live::Content content, bool ending,
                     bool urgent, bool may_start);
  std::optional<std::pair<GatewayPush, std::string>> urgent_request(const store::PushTarget& phone,
                                                                    const Notification& n);

  NotifierOptions options_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // The event task and the timers, which the stop ends; the sends and deferred refreshes,
  // which the close ends.
  TaskGroup watching_;
  TaskGroup sending_;
  std::map<std::string, PendingRequest> pending_;
  std::unique_ptr<State> state_;
};

}  // namespace yw::daemon::push

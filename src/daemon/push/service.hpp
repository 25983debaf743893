// service.hpp: the push side of the notifier: the sender (none when push is off), the sealer
// that turns one notification into one phone's sealed push, the gateway heartbeat that keeps a
// pre-sealed "went offline" push armed while work is going on, and the removal of a revoked
// phone from the gateway.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/task_group.hpp"
#include "daemon/push/gateway.hpp"
#include "protocol/sealed_content.hpp"
#include "store/store.hpp"

namespace yw::daemon::push {

inline constexpr std::string_view kFallbackKey = "YW_FALLBACK";

// One notification sealed for one phone: what a push or an offline push carries of it.
struct Sealed {
  std::string key_id;
  std::string ciphertext_b64;
  std::optional<SealV2> seal_v2;
  std::string collapse_id;
};

struct ActivityCounts {
  std::optional<std::uint64_t> running_agents;  // none: the store could not say
  std::optional<std::uint64_t> routines_due;    // enabled, next run within the coming hour
};

struct PushServiceOptions {
  store::Store store;
  std::shared_ptr<const PushSender> sender{};  // none: push is off
  std::string computer_id;                     // the peer identity, 64 hex digits
  std::string computer_name;
  boost::asio::any_io_executor executor;
  std::chrono::milliseconds interval{30'000};
  std::chrono::milliseconds wake_spacing{3'000};
  // Sends "Back online" when the gateway reports that it fired the offline push.
  std::function<void()> back_online{};
};

class Notifier;

class PushService final : public std::enable_shared_from_this<PushService> {
 public:
  static std::shared_ptr<PushService> create(PushServiceOptions options);
  // Without the stop before it, its tasks are cut short unawaited.
  ~PushService();

  const std::shared_ptr<const PushSender>& sender() const { return options_.sender; }
  const store::Store& store() const { return options_.store; }
  // The notifier that delivers through this service, once start-up made it; none in tests
  // without one.
  void attach(std::weak_ptr<Notifier> notifier) { notifier_ = std::move(notifier); }
  std::shared_ptr<Notifier> notifier() const { return notifier_.lock(); }

  // Seals `content` for `target`: second form with the phone's next counter when it takes
  // it, else first form. None, logged where it matters, when the phone cannot be sealed for.
  std::optional<Sealed> seal_for(const store::PushTarget& target, protocol::SealedContent content,
                                 std::string_view collapse_key);
  // `push` with `sealed` in it: its key id, ciphertext, second-form inputs and collapse id.
  static GatewayPush with_seal(GatewayPush push, Sealed sealed);
  // What a try of `push` again carries: `content` sealed afresh for `target`, a new counter
  // and nonce; none once the service is gone or the phone cannot be sealed for.
  PushSender::Reseal resealer(store::PushTarget target, protocol::SealedContent content, std::string collapse_key,
                              GatewayPush push);
  // The pre-sealed host-offline pushes of every phone that can be sealed for.
  std::vector<OfflinePush> offline_payload(const std::vector<store::PushTarget>& targets,
                                           std::uint64_t running_agents);
  ActivityCounts activity_counts() const;

  // Asks the heartbeat for a new cycle soon; wake-ups before it runs count once.
  void wake();
  // Starts the heartbeat loop (nothing when push is off); it ends at the stop.
  void spawn_heartbeat();
  // Removes a revoked phone's registration here and at the gateway, unless stopped first.
  void spawn_unregister(std::string device_id);
  // Cancels the heartbeat and the removals under way and waits for their end; none starts
  // after it.
  Task<void> stop();

  // The bodies of the two tasks, for callers and tests that await them.
  Task<void> heartbeat_loop();
  Task<void> unregister_revoked(std::string device_id);

 private:
  explicit PushService(PushServiceOptions options);
  Task<void> cycle();

  struct TargetKey {
    std::string handle, content_key;
    bool english = true, collapse_hmac = false, seal_v2 = false;
    friend bool operator==(const TargetKey&, const TargetKey&) = default;
  };
  struct BeatKey {
    bool watch = false;
    std::uint64_t agents = 0, routines = 0;
    std::vector<TargetKey> targets;
    friend bool operator==(const BeatKey&, const BeatKey&) = default;
  };

  PushServiceOptions options_;
  std::weak_ptr<Notifier> notifier_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // The heartbeat and the removals, on the strand.
  TaskGroup tasks_;
  // Owned by the heartbeat loop, on the strand.
  boost::asio::steady_timer timer_;
  bool wake_pending_ = false;
  bool first_cycle_ = true;
  bool armed_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_cycle_{};
  std::optional<BeatKey> previous_key_{};
};

}  // namespace yw::daemon::push

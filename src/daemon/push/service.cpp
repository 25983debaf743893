/*
 * Seals notifications for single phones and keeps the gateway's stock of pre-sealed offline pushes
 * up to date. The heartbeat loop runs cycle() on a regular tick or after wake(); a cycle reads
 * phones and activity from the store, then sends a beat, ends the heartbeat or does nothing. Both
 * halves meet in seal_for: an ordinary second-form seal uses up a counter and wakes the loop,
 * which seals the offline pushes again with higher ones. The loop's flags and timer are touched on
 * the strand, so wake() posts there instead of setting them directly.
 */
#include "daemon/push/service.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/notify/texts.hpp"
#include "protocol/b64.hpp"

namespace yw::daemon::push {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kServiceTarget = "yarro_wells::notify";
// seal_for does not call wake() for this kind. If it did, each cycle that seals an offline push
// for a second-form phone would ask for the next cycle, and the heartbeat would never come to
// rest.
constexpr std::string_view kHostOffline = "host_offline";
constexpr std::int64_t kRoutineHorizonMs = 3'600'000;

std::int64_t unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

std::shared_ptr<PushService> PushService::create(PushServiceOptions options) {
  return std::shared_ptr<PushService>(new PushService(std::move(options)));
}

PushService::PushService(PushServiceOptions options)
    : options_(std::move(options)), strand_(asio::make_strand(options_.executor)), tasks_(strand_, "push service"), timer_(strand_) {}

PushService::~PushService() { tasks_.abort(); }

std::optional<Sealed> PushService::seal_for(const store::PushTarget& target, protocol::SealedContent content,
                                            std::string_view collapse_key) {
  auto key = protocol::b64::decode_array32("content_key", target.content_key);
  if (!key) return std::nullopt;
  std::optional<SealV2> clear;
  if (target.seal_v2) {
    // The counter is asked for by device, handle and content key together. A successful call can
    // still give none, and then nothing is sealed. If encoding fails later the counter is already
    // used, so gaps can occur.
    auto counter = options_.store.next_push_counter(target.device_id, target.handle, target.content_key);
    if (!counter) {
      log::warn(kServiceTarget, "cannot allocate notification counter: " + counter.error().full());
      return std::nullopt;
    }
    if (!*counter) return std::nullopt;
    content.v = 2;
    content.counter = static_cast<std::uint64_t>(**counter);
    // Copied before content is moved into fit_content. The same counter thus stands both in the
    // encrypted JSON and in the clear inputs that travel beside it.
    clear = SealV2{.kind = content.kind, .computer_id = content.computer_id, .counter = *content.counter};
    // The pre-sealed offline push must carry a counter above this one.
    if (content.kind != kHostOffline) wake();
  } else {
    content.v = 1;
    content.counter.reset();
  }
  auto json = notify::fit_content(std::move(content));
  if (!json) {
    log::warn(kServiceTarget, "cannot encode notification: " + json.error().full());
    return std::nullopt;
  }
  Sealed sealed;
  sealed.key_id = key_id(*key);
  if (clear) {
    sealed.ciphertext_b64 = encoding::base64_encode(seal_v2(*key, *clear, *json));
    sealed.collapse_id = collapse_id_v2(*key, collapse_key);
  } else {
    sealed.ciphertext_b64 = encoding::base64_encode(seal_v1(*key, *json));
    sealed.collapse_id = collapse_id_v1(*key, collapse_key, target.collapse_hmac);
  }
  sealed.seal_v2 = std::move(clear);
  return sealed;
}

GatewayPush PushService::with_seal(GatewayPush push, Sealed sealed) {
  push.collapse_id = std::move(sealed.collapse_id);
  push.key_id = std::move(sealed.key_id);
  push.ciphertext_b64 = std::move(sealed.ciphertext_b64);
  push.seal_v2 = std::move(sealed.seal_v2);
  return push;
}

PushSender::Reseal PushService::resealer(store::PushTarget target, protocol::SealedContent content,
                                         std::string collapse_key, GatewayPush push) {
  // Holds the service weakly, so a waiting retry does not keep it alive. push is copied at each
  // call, which lets the closure be used for more than one retry.
  return [weak = weak_from_this(), target = std::move(target), content = std::move(content),
          collapse_key = std::move(collapse_key), push = std::move(push)]() -> std::optional<GatewayPush> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    auto sealed = self->seal_for(target, content, collapse_key);
    if (!sealed) return std::nullopt;
    return with_seal(push, std::move(*sealed));
  };
}

std::vector<OfflinePush> PushService::offline_payload(const std::vector<store::PushTarget>& targets,
                                                      std::uint64_t running_agents) {
  const std::string thread = "pc:" + options_.computer_id;
  const std::string collapse_key = thread + ":conn";
  std::vector<OfflinePush> out;
  for (const auto& target : targets) {
    protocol::SealedContent content;
    content.kind = std::string(kHostOffline);
    content.title = notify::format::clip_chars(options_.computer_name, 60);
    content.subtitle = target.language.english() ? "Offline" : "Çevrimdışı";
    content.body = notify::format::clip_chars(notify::texts::offline_agents(target.language, running_agents), 110);
    content.thread = thread;
    content.category = "YW_HOST_OFFLINE";
    content.computer_id = options_.computer_id;
    content.level = "active";
    content.relevance = 0.5;
    content.summary_arg = content.title;
    auto sealed = seal_for(target, std::move(content), collapse_key);
    if (!sealed) continue;
    out.push_back(OfflinePush{.handle = target.handle,
                              .key_id = std::move(sealed->key_id),
                              .ciphertext_b64 = std::move(sealed->ciphertext_b64),
                              .seal_v2 = std::move(sealed->seal_v2),
                              .fallback_key = std::string(kFallbackKey),
                              .collapse_id = std::move(sealed->collapse_id)});
  }
  return out;
}

ActivityCounts PushService::activity_counts() const {
  ActivityCounts counts;
  if (auto agents = options_.store.list_agents(false)) {
    counts.running_agents = static_cast<std::uint64_t>(std::ranges::count_if(*agents, [](const auto& a) {
      using S = protocol::AgentStatus;
      return a.status == S::kStarting || a.status == S::kRunning || a.status == S::kNeedsInput;
    }));
  }
  const std::int64_t now = unix_ms();
  if (auto jobs = options_.store.list_jobs()) {
    counts.routines_due = static_cast<std::uint64_t>(std::ranges::count_if(*jobs, [now](const auto& job) {
      // Both ends count: with now at 1,000,000 a run at 4,600,000 is due, one at 4,600,001 is not,
      // and neither is one at 999,999.
      return job.spec.enabled && job.next_run_at && *job.next_run_at >= now && *job.next_run_at <= now + kRoutineHorizonMs;
    }));
  }
  return counts;
}

void PushService::wake() {
  asio::post(strand_, [self = shared_from_this()] {
    // The flag is set before the cancel so that the woken loop finds it. The cancel alone would be
    // lost while the loop is inside cycle() and no wait is pending.
    self->wake_pending_ = true;
    self->timer_.cancel();
  });
}

void PushService::spawn_heartbeat() {
  if (!options_.sender) return;
  tasks_.spawn(heartbeat_loop());
}

void PushService::spawn_unregister(std::string device_id) {
  tasks_.spawn(unregister_revoked(std::move(device_id)));
}

Task<void> PushService::stop() { co_await tasks_.stop(); }

Task<void> PushService::heartbeat_loop() {
  if (!options_.sender) co_return;
  auto self = shared_from_this();
  // The first cycle runs at once, and ticks are counted from here: with a 30 s interval they fall
  // due at 0, 30 and 60 s, whatever wake-ups come between.
  auto next_tick = Clock::now();
  for (;;) {
    boost::system::error_code ec;
    // A tick or a wake-up, whichever comes first.
    while (!wake_pending_ && Clock::now() < next_tick) {
      timer_.expires_at(next_tick);
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (wake_pending_) {
      // Wake-ups that arrive while the spacing runs out fold into this cycle.
      if (last_cycle_) {
        // With 3 s spacing and the last cycle begun at 10 s, a wake-up at 11 s runs at 13 s and
        // one at 12 s joins it; a wake-up at 20 s runs at once. Each wake-up cancels the timer, so
        // the loop arms it again for the same moment.
        const auto not_before = *last_cycle_ + options_.wake_spacing;
        while (Clock::now() < not_before) {
          timer_.expires_at(not_before);
          co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      // Cleared after the spacing but before cycle(), so a wake-up that arrives during the cycle
      // leads to another one.
      wake_pending_ = false;
    } else {
      // Missed ticks fire at once, one per cycle.
      next_tick += options_.interval;
    }
    co_await cycle();
  }
}

Task<void> PushService::cycle() {
  last_cycle_ = Clock::now();
  const PushSender& sender = *options_.sender;
  std::vector<store::PushTarget> targets;
  if (auto read = options_.store.push_targets()) targets = std::move(*read);
  const ActivityCounts counts = activity_counts();
  const std::uint64_t agents = counts.running_agents.value_or(0), routines = counts.routines_due.value_or(0);
  const bool watch = (agents != 0 || routines != 0) && !targets.empty();

  // The first cycle beats even when idle, if there are phones: the answer can report an offline
  // push that fired earlier. Such a beat is ended again below.
  if (watch || (first_cycle_ && !targets.empty())) {
    first_cycle_ = false;
    // Must hold whatever the offline pushes are built from that can change between beats. A new
    // input to offline_payload that is missing here would leave the gateway with an outdated list.
    BeatKey key{.watch = watch, .agents = agents, .routines = routines, .targets = {}};
    bool any_v2 = false;
    for (const auto& t : targets) {
      key.targets.push_back(TargetKey{.handle = t.handle,
                                      .content_key = t.content_key,
                                      .english = t.language.english(),
                                      .collapse_hmac = t.collapse_hmac,
                                      .seal_v2 = t.seal_v2});
      // One second-form phone is enough to have the whole list sealed again on each beat, since
      // its counter must stay above those of alerts sent meanwhile.
      any_v2 = any_v2 || t.seal_v2;
    }
    GatewayHeartbeat beat;
    // Unchanged since the last accepted beat: the gateway keeps the list it has.
    if (!(previous_key_ && *previous_key_ == key && !any_v2)) beat.offline = offline_payload(targets, agents);
    auto sent = co_await sender.heartbeat(beat);
    if (!sent) {
      // After a failed beat it is unknown which list the gateway holds, so the next beat must
      // carry a full one.
      previous_key_.reset();
      log::debug(kServiceTarget, "push heartbeat failed: " + sent.error().full());
      co_return;
    }
    previous_key_ = std::move(key);
    armed_ = true;
    if (*sent && (*sent)->fired_at && options_.back_online) options_.back_online();
    if (!watch) {
      (void)co_await sender.end_heartbeat();
      armed_ = false;
      previous_key_.reset();
    }
    co_return;
  }

  // The work is over or no phone is left. The gateway has to be told, or it would take the missing
  // beats for a lost computer and fire the offline push.
  if (armed_) {
    if (auto ended = co_await sender.end_heartbeat(); !ended)
      log::debug(kServiceTarget, "push heartbeat disarm failed: " + ended.error().full());
    armed_ = false;
    previous_key_.reset();
  }
  first_cycle_ = false;
}

Task<void> PushService::unregister_revoked(std::string device_id) {
  auto self = shared_from_this();
  (void)options_.store.clear_live_for_device(device_id);
  // The registration leaves the store before the gateway is asked, so the phone is forgotten here
  // even when push is off or the request fails. A handle the gateway does not know counts as
  // removed.
  auto taken = options_.store.take_push_registration(device_id);
  if (!taken || !*taken) co_return;
  if (!options_.sender || !(*taken)->handle) co_return;
  auto removed = co_await options_.sender->unregister(*(*taken)->handle);
  if (!removed && !is_unknown_handle(removed.error()))
    log::warn(kServiceTarget, "cannot unregister a revoked phone from the push gateway: " + removed.error().full());
}

}  // namespace yw::daemon::push

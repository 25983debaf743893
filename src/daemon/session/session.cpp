#include "daemon/session/session.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "daemon/hub.hpp"
#include "daemon/push/service.hpp"
#include "daemon/session/queues.hpp"
#include "daemon/state.hpp"
#include "protocol/event.hpp"
#include "protocol/server_frame.hpp"
#include "protocol/server_info.hpp"
#include "store/store.hpp"

namespace yw::daemon::session {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kSessionTarget = "yarro_wells::session";
constexpr auto kSessionTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kFeatures[] = {
    "away",          "jobs",         "permissions",    "text_delta_offsets", "p2p",       "notify",
    "trust",         "screen",       "queue",          "screen_stream",      "limits",    "clipboard",
    "images",        "acp",          "interests",      "background",         "task_output", "journal",
    "release_notes", "update",       "update_manifest_v2", "provider_switch", "steer",    "respond_digest",
    "command_len",   "local_ticket", "device_approval", "pairing_confirm"};
static_assert(std::size(kFeatures) == 28);
constexpr std::string_view kPushFeatures[] = {"push", "live_activity", "live_computer", "live_sealed", "seal_v2"};

// The most hub items one pull takes before the writer looks at its queue again.
constexpr std::size_t kHubBatch = 64;

struct TextArrived {
  std::optional<Inbound> text;  // none: the reader ended
};
struct TaskDone {
  std::uint64_t id = 0;
  bool queued = false;
};
struct HubEnded {};  // a lag, the hub's end, or an event that could not be queued
struct PumpEnded {};
struct Cancelled {};  // whoever awaits the session cancelled it (a router shutting down)
using SessionEvent = std::variant<TextArrived, TaskDone, HubEnded, PumpEnded, Cancelled>;
using Slots = asio::experimental::concurrent_channel<void(error_code)>;

// Every source feeds one mailbox, so nothing that arrived is lost to a race between waits.
// Posting never fails: the slots bound what the feeds put in, and a miscount could only
// grow the list, never drop a finished task and leak its request slot. A cancelled wait is
// an event too, for a waiter that does not throw when cancelled.
class Mailbox final {
 public:
  explicit Mailbox(asio::any_io_executor executor) : wake_(std::move(executor), 1) {}
  void post(SessionEvent event) {
    {
      std::lock_guard hold(lock_);
      events_.push_back(std::move(event));
    }
    (void)wake_.try_send(error_code{});  // a wake already pending covers this one
  }
  Task<SessionEvent> next() {
    for (;;) {
      {
        std::lock_guard hold(lock_);
        if (!events_.empty()) {
          SessionEvent event = std::move(events_.front());
          events_.pop_front();
          co_return event;
        }
      }
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return Cancelled{};
      (void)co_await wake_.async_receive(kSessionTuple);
    }
  }

 private:
  std::mutex lock_;
  std::deque<SessionEvent> events_;
  Slots wake_;
};

Task<void> pump_texts(Incoming& incoming, Slots& slots, Mailbox& events) {
  for (;;) {
    auto [ec] = co_await slots.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::optional<Inbound> text = co_await incoming.receive();
    const bool ended = !text;
    events.post(TextArrived{std::move(text)});
    if (ended) co_return;
  }
}

bool is_builtin(const protocol::ProviderId& id) { return id.which() != protocol::ProviderId::Which::kAcp; }

// The feature filter of the event kinds; timeline traffic is filtered by subscription before.
bool wanted(const Peer& peer, const ClientFeatures& features, const protocol::Event& event) {
  using E = protocol::Event;
  return std::visit(
      [&](const auto& e) -> bool {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, E::AwayChanged>)
          return features.on(ClientFeatures::kAway) && (!peer.is_phone() || e.device_id == peer.device_id);
        else if constexpr (std::is_same_v<K, E::AgentUpsert>)
          return is_builtin(e.agent.provider) || features.on(ClientFeatures::kAcp);
        else if constexpr (std::is_same_v<K, E::JobUpsert>) {
          const auto* agent = std::get_if<protocol::AgentAction>(&e.job.spec.action);
          return !agent || is_builtin(agent->spec.provider) || features.on(ClientFeatures::kAcp);
        } else if constexpr (std::is_same_v<K, E::PairingChanged>)
          return features.on(ClientFeatures::kPairingConfirm);
        else if constexpr (std::is_same_v<K, E::UpdateChanged>)
          return features.on(ClientFeatures::kUpdate);
        else if constexpr (std::is_same_v<K, E::ShareChanged>)
          return features.on(ClientFeatures::kShared);
        else
          return true;
      },
      event.body);
}

std::string frame_text_of(const protocol::Event& event) {
  auto text = protocol::event_frame_text(event);
  if (!text) {
    log::error(kSessionTarget, "frame serialization failed: " + text.error().full());
    return {};
  }
  return std::move(*text);
}

// The text this client gets for a hub item: the shared one unless the event is adapted.
std::shared_ptr<const std::string> text_for(HubItem&& item, const ClientFeatures& features) {
  if (features.adapts(*item.event)) {
    std::string text = frame_text_of(features.adapt_event(*item.event));
    return text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text));
  }
  EventFrameText& shared = *item.frame;
  const std::string* text = shared.text.load(std::memory_order_acquire);
  if (!text) {
    auto written = std::make_unique<const std::string>(frame_text_of(*item.event));
    if (shared.text.compare_exchange_strong(text, written.get(), std::memory_order_acq_rel)) text = written.release();
  }
  if (text->empty()) return nullptr;
  return std::shared_ptr<const std::string>(std::move(item.event), text);  // the item's block holds it
}

// The hub's items for one session, taken on its writer's wake (see OutgoingFeed): each pull
// takes what the hub holds, up to a batch, and queues the frames of the ones this client
// wants. A lag, the hub's end or a frame that cannot be queued ends the session, through its
// mailbox.
class HubFeed final : public BroadcastWaiter, public OutgoingFeed {
 public:
  HubFeed(Hub::Subscription hub, OutgoingQueue& outgoing, Mailbox& events, const Peer& peer,
          const RequestContext& context)
      : hub_(std::move(hub)), outgoing_(outgoing), events_(events), peer_(peer), context_(context) {}

  void ready() override { outgoing_.wake_feed(); }
  void pull(bool writer) override {
    if (over_) return;
    hub_.receive_some(taken_, kHubBatch);
    const bool all = taken_.size() < kHubBatch;
    looked_up_.reset();
    for (HubReceived& received : taken_) {
      if (!on_item(received)) {
        over_ = true;
        break;
      }
    }
    taken_.clear();
    // While the writer is away with a write it looks again once it is back: the queue is woken
    // meanwhile only for a pull's worth, not for every item, and no more than a quarter of its
    // room, judged by the largest frame this pull took.
    if (!frames_.empty()) {
      largest_ = 0;
      for (const auto& frame : frames_) largest_ = std::max(largest_, frame.text->size());
    }
    const bool away = !writer || !frames_.empty();
    const std::size_t wait_for = away ? std::min(kHubBatch, outgoing_.quarter_room(largest_)) : 1;
    // The pull's frames are queued together, in one lock of the queue.
    if (!outgoing_.try_send_all(frames_)) over_ = true;
    if (over_) events_.post(HubEnded{});
    else if (!all || !hub_.notify_when_ready(*this, wait_for))
      outgoing_.wake_feed();  // more may wait: after the writer's look at its queue
  }
  // The hub may be calling the feed: once this returns it no longer is, nor will.
  void stop() { (void)hub_.cancel_notify(); }

 private:
  // True when the session goes on.
  bool on_item(HubReceived& received) {
    if (const auto* lag = std::get_if<Lagged>(&received)) {
      log::info(kSessionTarget, fmt::format("session lagged by {} events; closing so the client resyncs", lag->missed));
      return false;
    }
    if (std::holds_alternative<ChannelClosed>(received)) return false;
    HubItem& item = std::get<HubItem>(received);
    if (item.agent_id && !subscribed(*item.agent_id)) return true;
    if (!wanted(peer_, *context_.features, *item.event)) return true;
    // An agent's record carries its whole state, its queue too: a newer one, long or short,
    // makes the one still waiting stale (a 30 MB message's record stays no longer than the
    // agent's next one), and comes after the items that led to it.
    std::string key;
    if (const auto* upsert = std::get_if<protocol::Event::AgentUpsert>(&item.event->body))
      key = "agent:" + upsert->agent.id;
    auto text = text_for(std::move(item), *context_.features);
    if (!text) return false;
    frames_.push_back({std::move(text), std::move(key)});
    return true;
  }
  // The items of one pull were all taken at once: one lookup an agent serves the pull's run of
  // its items, as if they had been looked up together.
  bool subscribed(std::string_view agent_id) {
    if (!looked_up_ || looked_up_->first != agent_id)
      looked_up_.emplace(agent_id, context_.subscriptions->contains(agent_id));
    return looked_up_->second;
  }

  Hub::Subscription hub_;
  std::vector<HubReceived> taken_;  // one pull's, kept for its room
  std::vector<OutgoingQueue::Frame> frames_;
  // Within one pull; the id is the item's own, held in `taken_` until the pull ends.
  std::optional<std::pair<std::string_view, bool>> looked_up_;
  OutgoingQueue& outgoing_;
  Mailbox& events_;
  const Peer& peer_;
  const RequestContext& context_;
  bool over_ = false;
  std::size_t largest_ = 0;  // the largest frame of the last pull that took any
};

}  // namespace

protocol::ServerInfo server_info(const AppState& app) {
  protocol::ServerInfo info;
  info.protocol = 1;
  info.version = std::string(kProgramVersion);
  info.hostname = app.host_name;
  info.home_dir = text::to_valid_utf8(paths::home_dir().string());
  info.started_at = app.started_at;
  info.features.assign(std::begin(kFeatures), std::end(kFeatures));
  if (app.share) info.features.emplace_back("shared_watch");
  const push::PushSender* sender = app.push ? app.push->sender().get() : nullptr;
  if (sender) info.features.insert(info.features.end(), std::begin(kPushFeatures), std::end(kPushFeatures));
  info.owner_name = app.owner_name;
  // The only place a phone learns the key its push registration is signed over.
  if (sender) info.push_sender_key = sender->key_text();
  info.default_mode = app.daemon->config.default_mode;
  return info;
}

Task<void> run_session(Peer peer, std::shared_ptr<AppState> app, std::shared_ptr<const Road> road,
                       Incoming& incoming, std::shared_ptr<OutgoingQueue> outgoing, SessionLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto context = std::make_shared<RequestContext>();
  context->app = app;
  context->peer = peer;
  context->features = std::make_shared<ClientFeatures>(peer.is_panel());
  context->subscriptions = std::make_shared<TimelineSubscriptions>();
  context->replies = road->replies;
  context->reply_wait = road->reply_wait;
  if (peer.is_phone()) {
    auto language = app->daemon->store.device_language(peer.device_id);
    if (language && language->english()) context->features->set(ClientFeatures::kEnglish, true);
  }

  protocol::Event hello(protocol::Event::Hello{server_info(*app)});
  if (!send_frame(*outgoing, protocol::ServerFrame(protocol::ServerFrame::Event{std::move(hello)}))) co_return;

  // A cancelled session must still wait for its feeding and request tasks, which use this
  // frame: cancelling ends the loop below instead of unwinding past them.
  const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  // A text is taken only with a free request slot, so at most `request_tasks` run uncollected.
  auto events = std::make_shared<Mailbox>(executor);
  HubFeed hub(app->daemon->hub.subscribe(), *outgoing, *events, peer, *context);
  outgoing->attach(hub);
  outgoing->wake_feed();  // the first pull waits for the hub's first item
  Slots text_slots(executor, limits.request_tasks);
  for (std::size_t i = 0; i < limits.request_tasks; ++i) (void)text_slots.try_send(error_code{});
  asio::cancellation_signal stop_text;
  auto pumped = [events](std::exception_ptr) { events->post(PumpEnded{}); };
  asio::co_spawn(executor, pump_texts(incoming, text_slots, *events), asio::bind_cancellation_slot(stop_text.slot(), pumped));
  int pumps = 1;

  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> running;
  std::uint64_t next_task = 0;
  auto start_request = [&](Inbound text) {
    const std::uint64_t id = next_task++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    running.emplace(id, signal);
    auto task = handle_request(road, context, outgoing, std::move(text.text), std::move(text.hold));
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [events, id](std::exception_ptr failure, bool queued) {
                     events->post(TaskDone{id, queued && !failure});
                   }));
  };
  for (bool going = true; going;) {
    SessionEvent event = co_await events->next();
    if (auto* arrived = std::get_if<TextArrived>(&event)) {
      if (!arrived->text) going = false;
      else start_request(std::move(*arrived->text));
    } else if (auto* done = std::get_if<TaskDone>(&event)) {
      // A slot goes back once for each one taken, so the slots' room always has place for it.
      running.erase(done->id);
      (void)text_slots.try_send(error_code{});
      going = done->queued;
    } else if (std::holds_alternative<PumpEnded>(event)) {
      --pumps;
    } else {
      going = false;
    }
  }
  // No pull runs once the feed is detached, and then the hub stops calling it.
  outgoing->detach();
  hub.stop();
  // Nothing may cut the wait below short; the caller's cancellation filter and its throwing are
  // restored after it (its cancelled state is not: nothing awaits after a session).
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());

  // A request still running gets no reply: cancel it and wait until it has ended; so does the
  // feeding task.
  text_slots.close();
  stop_text.emit(asio::cancellation_type::terminal);
  for (auto& [id, signal] : running) signal->emit(asio::cancellation_type::terminal);
  while (!running.empty() || pumps > 0) {
    SessionEvent event = co_await events->next();
    if (auto* done = std::get_if<TaskDone>(&event)) running.erase(done->id);
    else if (std::holds_alternative<PumpEnded>(event)) --pumps;
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
}

ServiceSessions::ServiceSessions(std::shared_ptr<AppState> app, std::shared_ptr<const Road> road)
    : app_(std::move(app)), road_(std::move(road)) {}

Task<void> ServiceSessions::run(Peer peer, Incoming& incoming, std::shared_ptr<OutgoingQueue> outgoing,
                                SessionLimits limits) const {
  return run_session(std::move(peer), app_, road_, incoming, std::move(outgoing), limits);
}

}  // namespace yw::daemon::session

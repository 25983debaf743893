/*
 * Keeps connections to relay servers, one coroutine on its own strand for each relay URL, under
 * one coordinating coroutine. Commands and outgoing datagrams enter through bounded queues; the
 * coordinator picks or opens a connection and passes them on, while received datagrams go from the
 * connections straight into one shared queue. A connection dials, runs, and redials with a growing
 * delay until it is stopped, idle or cut off from its queues. Loops ask their sources in a fixed
 * order and sleep on a shared wake-up when none is ready. Queues, timers, helper tasks and the
 * stop token all raise that wake-up, so state is touched on its own strand.
 */
#include "peer/relay/actor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <random>
#include <set>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "core/on_strand.hpp"
#include "core/select.hpp"
#include "core/task_group.hpp"
#include "netmon/interfaces.hpp"

namespace yw::peer::relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The log target is a fixed string, independent of the namespace, so log filters must use this
// spelling.
constexpr std::string_view kRelayActorTarget = "socket::transports::relay::actor";
// The most datagram items taken into one write. The connection returns to its other sources after
// each batch, so a full queue cannot keep pings and commands waiting for long.
constexpr std::size_t kSendBatch = 20;
// Relay peers can name any id: who was heard from is remembered for this many at most.
constexpr std::size_t kMaxEndpointsPresent = 4096;

// Thrown at a suspension point of a task that was aborted.
struct Aborted : std::exception {
  const char* what() const noexcept override { return "aborted"; }
};

// Suspends until the wake-up is raised. Waking says only that something may have changed, so
// callers test their condition again afterwards.
Task<void> sleep_on(const Wake& wake) {
  co_await async_wake([&wake](std::function<void()> w) { return wake.arm(std::move(w)); },
                      [&wake](std::uint64_t t) { return wake.disarm(t); }, asio::use_awaitable);
}

// Whole seconds are shortened: 2000 gives "2s", 1500 gives "1500ms" and 0 gives "0s".
std::string ms_debug(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Asks a connection whether it has heard from an endpoint. The answer returns through the reply
// queue; a query dropped unanswered closes that queue, which the asker treats as no.
struct HasRoute {
  EndpointId endpoint_id;
  Queue<bool>::Sender reply;
};
struct SetHome {
  bool home;
};
struct CheckConnection {
  std::vector<netmon::IpAddr> local_ips;
};
using ActiveRelayCommand = std::variant<SetHome, CheckConnection>;

// A room-wait on a queue's sender.
template <class T>
Task<void> wait_room(const typename Queue<T>::Sender& sender) {
  co_await async_wake([&sender](std::function<void()> w) { return sender.arm_room(std::move(w)); },
                      [&sender](std::uint64_t t) { return sender.disarm_room(t); }, asio::use_awaitable);
}

// Sends, waiting for room; false when the queue closed.
template <class T>
Task<bool> send_waiting(const typename Queue<T>::Sender& sender, T item) {
  // The item is passed by name rather than moved, because a full queue leaves it here to be
  // offered again. Having been woken for room is no promise of room, hence the loop.
  for (;;) {
    switch (sender.try_send(item)) {
      case SendStatus::kSent: co_return true;
      case SendStatus::kClosed: co_return false;
      case SendStatus::kFull: co_await wait_room<T>(sender);
    }
  }
}

// One timer that raises a wake-up. Setting it replaces the earlier time, and setting it to none
// just cancels.
struct Alarm {
  explicit Alarm(asio::any_io_executor ex, Wake w) : timer(std::move(ex)), wake(std::move(w)) {}
  asio::steady_timer timer;
  Wake wake;
  void set(std::optional<Clock::time_point> at) {
    timer.cancel();
    if (!at) return;
    timer.expires_at(*at);
    // The handler owns a copy of the wake-up, so it does not reach into the Alarm, which may be
    // gone when it runs. A cancelled wait arrives with an error and raises nothing.
    timer.async_wait([w = wake](const boost::system::error_code& ec) mutable {
      if (!ec) w.notify();
    });
  }
};

// Empty times are skipped, so {none, 5 s, 3 s} gives 3 s. With no time set the result is empty,
// and an alarm given it stays off.
std::optional<Clock::time_point> earliest(std::initializer_list<std::optional<Clock::time_point>> times) {
  std::optional<Clock::time_point> out;
  for (const auto& t : times)
    if (t && (!out || *t < *out)) out = t;
  return out;
}

}  // namespace

// Doubles the first delay n - 1 times and cuts the result at the cap. With a first delay of 10 ms
// and a cap of 50 ms, n = 1, 2, 3, 4 give 10, 20, 40 and 50 ms. The loop stops once the cap is
// reached, so a large n neither loops long nor overflows.
std::chrono::milliseconds backoff_delay(const RelayTimings& timings, unsigned n) {
  double d = static_cast<double>(timings.backoff_first.count());
  for (unsigned i = 1; i < n && d < static_cast<double>(timings.backoff_cap.count()); ++i) d = static_cast<float>(d * 2.0f);
  return std::min(std::chrono::milliseconds(static_cast<std::int64_t>(d)), timings.backoff_cap);
}

// ---- one relay connection -----------------------------------------------------------------

namespace {

// The coordinator's end of one connection: the three senders whose receivers the Active owns.
// Route queries have a queue of their own so that they need not wait behind commands or datagrams.
struct Handle {
  Queue<HasRoute>::Sender prio;
  Queue<ActiveRelayCommand>::Sender inbox;
  Queue<RelaySendItem>::Sender datagrams;
};

// The one-item meeting point between read_frames and the loop. The reader fills item and waits on
// go; the loop empties item and raises go. Setting stopped lets the reader leave even with an item
// still there.
struct Reader {
  std::optional<ReadItem> item;
  Wake go;
  bool stopped = false;
};

// Shared with the write task, which may still be running when the loop stops waiting for it. The
// result has meaning only once done is set.
struct WriteSlot {
  bool done = false;
  std::expected<void, RelaySendError> result;
};

using Dialed = std::expected<std::unique_ptr<RelayClient>, ConnectError>;

struct DialSlot {
  std::optional<Dialed> result;
};

// The tasks beside one phase's loop (the dial; the frame reader and the writes). The phase
// stops and awaits them where it ends; an abort that unwinds through it cancels them.
struct PhaseTasks {
  explicit PhaseTasks(asio::any_io_executor strand) : group(std::move(strand), "relay phase") {}
  PhaseTasks(const PhaseTasks&) = delete;
  PhaseTasks& operator=(const PhaseTasks&) = delete;
  // Covers the way out by exception, where nothing can be awaited. On the normal way the phase has
  // already awaited stop().
  ~PhaseTasks() { group.abort(); }
  TaskGroup group;
};

// Each hands its result to the loop and raises its wake-up.
Task<void> dial(std::shared_ptr<DialSlot> slot, RelayUrl url, ClientOptions options, Wake wake) {
  slot->result = co_await RelayClient::connect(std::move(url), std::move(options));
  wake.notify();
}

// One item at a time: the next is read once the loop has taken this one.
Task<void> read_frames(std::shared_ptr<Reader> reader, std::shared_ptr<RelayClient> client, Wake wake) {
  // Reading ahead no further than one item passes a slow loop's pressure back to the relay. The
  // end of the stream and a read error are handed over like any item, and the task ends right
  // after, since nothing can follow them.
  for (;;) {
    auto item = co_await client->read();
    bool last = !item.item || !*item.item;
    reader->item = std::move(item);
    wake.notify();
    if (last) co_return;
    while (reader->item && !reader->stopped) co_await sleep_on(reader->go);
    if (reader->stopped) co_return;
  }
}

Task<void> write_frames(std::shared_ptr<WriteSlot> slot, std::shared_ptr<RelayClient> client, std::vector<ClientToRelayMsg> messages,
                        Wake wake) {
  slot->result = co_await client->write(std::move(messages));
  slot->done = true;
  wake.notify();
}

// What is known about one established connection. It is created anew for each attempt, so
// endpoints heard from, ping state and a pending pong do not carry over to the next connection.
struct LinkState {
  PingTracker ping;
  std::set<EndpointId> present;
  // Insertion order of the ids in present, used to evict the oldest. It can also hold ids that
  // have since left present; remember() skips those.
  std::deque<EndpointId> present_order;
  std::optional<EndpointId> last_src;
  std::optional<PingData> pong_pending;
  // Set by the first pong. It tells run_attempt() whether a failure came from a working
  // connection, which is redialled at once, or from one that never answered, which is redialled
  // after a delay.
  bool established = false;
  bool ratelimited = false;
};

enum class Step { kContinue, kEnd };
using RunResult = std::optional<ActiveRelayRunError>;  // none: ended without error

// One relay URL's connection, across all its dials. Its coroutine owns the receivers of the three
// queues and changes its state on strand_; other strands reach it through those queues, the
// wake-up, the stop token and the aborted flag.
class Active final : public std::enable_shared_from_this<Active> {
 public:
  Active(RelayUrl url, const RelayActorConfig& config, Queue<RelayRecvDatagram>::Sender recv, CancelToken stop,
         Queue<HasRoute>::Receiver prio, Queue<ActiveRelayCommand>::Receiver inbox, Queue<RelaySendItem>::Receiver datagrams,
         asio::any_io_executor strand)
      : url_(std::move(url)), client_(config.client), timings_(config.timings), metrics_(config.metrics),
        status_(config.home_relay_status), recv_(std::move(recv)), stop_(std::move(stop)), prio_(std::move(prio)),
        inbox_(std::move(inbox)), datagrams_(std::move(datagrams)), strand_(std::move(strand)), alarm_(strand_, wake_) {
    // The idle time counts from creation, before the first dial. The callbacks below hold copies
    // of the wake-up and not the object, so they do not keep it alive.
    inactive_at_ = Clock::now() + timings_.inactive;
    prio_.on_change([w = wake_]() mutable { w.notify(); });
    inbox_.on_change([w = wake_]() mutable { w.notify(); });
    datagrams_.on_change([w = wake_]() mutable { w.notify(); });
    cancel_ticket_ = stop_.on_cancel([w = wake_]() mutable { w.notify(); });
  }
  // The token may outlive this object, so its callback is taken back here.
  ~Active() { stop_.forget(cancel_ticket_); }

  // Set from the coordinator's strand, hence atomic. It must be set before the wake-up is raised,
  // since sleep() tests it on waking.
  std::atomic<bool> aborted{false};
  Wake wake_;

  Task<void> run() {
    // Holds the object until the coroutine ends, including an end by exception.
    auto self = shared_from_this();
    // However run() ends, its queues close with it. Closed queues are what make later sends report
    // kClosed, and a closed inbox is how reap_closed() recognises an entry to remove.
    struct Closer {
      Active* a;
      ~Closer() {
        a->alarm_.timer.cancel();
        a->prio_.close();
        a->inbox_.close();
        a->datagrams_.close();
      }
    } closer{this};
    std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    unsigned failures = 0;
    for (;;) {
      auto error = co_await run_attempt();
      if (!error) break;
      log::debug(kRelayActorTarget, error->alternate());
      RelayStatus failed{url_, RelayConnectionState::kDisconnected, error->alternate(), auth_denied_reason(*error)};
      update_status(std::move(failed));
      // A connection that had answered a ping and then failed is dialled again without delay, and
      // the failure count starts over. Other failures count up and lengthen the delay.
      if (error->kind() == ActiveRelayError::Kind::kEstablished) {
        failures = 0;
        continue;
      }
      auto d = backoff_delay(timings_, ++failures);
      // The random part adds between nothing and the full delay, so a 100 ms delay with a jitter
      // of 0.5 waits 150 ms. It spreads out clients that lost the same relay at the same moment.
      auto wait = std::chrono::duration_cast<Clock::duration>(d + std::chrono::duration<double, std::milli>(d.count() * jitter(rng)));
      log::debug(kRelayActorTarget, fmt::format("retry in {}", ms_debug(std::chrono::duration_cast<std::chrono::milliseconds>(wait))));
      if (!co_await wait_to_retry(Clock::now() + wait)) break;
    }
    log::debug(kRelayActorTarget, "exiting");
  }

  const RelayUrl& url() const { return url_; }

 private:
  // The suspension point of every phase loop, and so the place where an abort is noticed. The
  // exception unwinds the phase, whose destructors stop its helpers, and then run().
  Task<void> sleep() {
    co_await sleep_on(wake_);
    if (aborted) throw Aborted();
  }

  // A phase's loop over its sources, asked in their declared order: the first ready one's work
  // runs, and with none ready the loop sleeps until `wake_at()` or a wake-up. It ends when the
  // work says so.
  template <SelectSources Source, class Ready, class Work, class WakeAt>
  Task<void> select_loop(Ready ready, Work work, WakeAt wake_at) {
    // After any work the sources are asked again from the first, so a stop or a route query
    // overtakes work further down the list. The wake-up time is computed afresh before each sleep,
    // because the work may have moved a deadline.
    for (;;) {
      if (auto source = select_biased<Source>(ready)) {
        if (co_await work(*source) == Step::kEnd) co_return;
        continue;
      }
      alarm_.set(wake_at());
      co_await sleep();
    }
  }

  // With no deadline set, nothing is overdue.
  static bool ping_overdue(const LinkState& link) {
    auto d = link.ping.deadline();
    return d && Clock::now() >= *d;
  }

  // Between attempts: true once `until` has come, false when the actor must end.
  Task<bool> wait_to_retry(Clock::time_point until) {
    enum class Source { kShutdown, kPriority, kRetry, kCount };
    bool retry = false;
    // Commands and datagrams are not sources here, so they stay queued until the next dial. Their
    // arrival still raises the wake-up, which merely makes the loop ask again and go back to
    // sleep.
    co_await select_loop<Source>(
        [&](Source s) {
          if (s == Source::kShutdown) return stop_.is_cancelled();
          if (s == Source::kPriority) return prio_.ready();
          return Clock::now() >= until;
        },
        [&](Source s) -> Task<Step> {
          switch (s) {
            case Source::kShutdown: log::debug(kRelayActorTarget, "Shutdown."); break;
            case Source::kPriority: co_return prio_step();
            case Source::kRetry: retry = true; break;
            case Source::kCount: break;
          }
          co_return Step::kEnd;
        },
        [&] { return std::optional(until); });
    co_return retry;
  }

  // Follows the error's causes down from the failed connect to the handshake, and gives the
  // server's own text only where it denied authentication. Any other kind of failure along the way
  // gives none.
  static std::optional<std::string> auth_denied_reason(const ActiveRelayError& e) {
    auto* connect = dynamic_cast<const ConnectError*>(e.source());
    if (!connect || connect->kind() != ConnectError::Kind::kHandshake) return std::nullopt;
    auto* handshake = dynamic_cast<const HandshakeError*>(connect->source());
    if (!handshake || handshake->kind() != HandshakeError::Kind::kServerDeniedAuth) return std::nullopt;
    return handshake->detail();
  }

  // The status belongs to the home relay alone. A connection to another relay finds a different
  // URL there and leaves it untouched, so it cannot overwrite the home's state.
  void update_status(RelayStatus next) {
    auto current = status_.get();
    if (!current || current->url != url_) return;
    status_.set(std::move(next));
  }
  void update_status(RelayConnectionState state) { update_status(RelayStatus{url_, state, {}, std::nullopt}); }

  void set_home(bool home) {
    if (home == home_) return;
    home_ = home;
    log::debug("_events::relay::home_changed", "", {{"url", url_.str()}, {"home_relay", home ? "true" : "false"}});
  }

  std::optional<Clock::time_point> inactive_deadline() const {
    // The home relay's connection is kept however long it is idle, so it contributes no deadline.
    if (home_) return std::nullopt;
    return inactive_at_;
  }
  bool inactive() const { return !home_ && Clock::now() >= inactive_at_; }
  void reset_inactive() { inactive_at_ = Clock::now() + timings_.inactive; }

  // The priority inbox in every state: a closed one ends the actor.
  Step prio_step(const LinkState* link = nullptr) {
    assert(running_on(strand_));
    bool closed = false;
    // Answers everything queued in one go. Without a link, while dialling or waiting to retry, no
    // endpoint is known and the answer is no. try_send does not wait, so an asker that has left
    // cannot hold up the connection.
    while (auto query = prio_.try_recv(&closed)) {
      bool known = link && link->present.contains(query->endpoint_id);
      query->reply.try_send(known);
    }
    if (closed) {
      log::warn(kRelayActorTarget, "Priority inbox closed, shutdown.");
      return Step::kEnd;
    }
    return Step::kContinue;
  }

  // One dial and, if it succeeds, one connection. None means the actor should end; an error means
  // run() should report it and try again.
  Task<std::optional<ActiveRelayError>> run_attempt() {
    update_status(RelayConnectionState::kConnecting);
    auto dialed = co_await run_dialing();
    if (!dialed) co_return std::nullopt;
    if (!*dialed) {
      metrics_->relay_conns_failed.inc();
      co_return ActiveRelayError(ActiveRelayError::Kind::kDial, {}, cause(std::move(dialed->error())));
    }
    update_status(RelayConnectionState::kConnected);
    metrics_->relay_conns_success.inc();
    LinkState link;
    auto ended = co_await run_connected(std::shared_ptr<RelayClient>(std::move(**dialed)), link);
    metrics_->relay_conns_closed.inc();
    if (!ended) co_return std::nullopt;
    // The kind rests on whether a pong arrived, not on how far the handshake got, and run()
    // chooses the retry delay by it.
    auto kind = link.established ? ActiveRelayError::Kind::kEstablished : ActiveRelayError::Kind::kHandshake;
    co_return ActiveRelayError(kind, {}, cause(std::move(*ended)));
  }

  Task<std::optional<Dialed>> run_dialing() {
    log::trace(kRelayActorTarget, "Actor loop: connecting to relay.");
    // The slot is shared with the dial task, and the outcome is moved out of it below. Three
    // results leave this phase: a client, a connect error, or none when the actor must end.
    auto slot = std::make_shared<DialSlot>();
    // A dial the phase no longer waits for (a stop, the time limit) is cancelled with it.
    PhaseTasks tasks(strand_);
    tasks.group.spawn(dial(slot, url_, client_, wake_));
    auto dial_deadline = Clock::now() + client_.connect_limit;
    auto next_flush = Clock::now() + timings_.undeliverable_flush;
    enum class Source { kShutdown, kPriority, kDialed, kDialTimeout, kCommand, kFlush, kInactive, kCount };
    std::optional<Dialed> out;
    co_await select_loop<Source>(
        [&](Source s) {
          switch (s) {
            case Source::kShutdown: return stop_.is_cancelled();
            case Source::kPriority: return prio_.ready();
            // Asked before the time limit, so a dial that has finished by the time the loop looks
            // counts even if the limit has just passed.
            case Source::kDialed: return slot->result.has_value();
            case Source::kDialTimeout: return Clock::now() >= dial_deadline;
            case Source::kCommand: return inbox_.ready();
            case Source::kFlush: return Clock::now() >= next_flush;
            case Source::kInactive: return inactive();
            case Source::kCount: break;
          }
          return false;
        },
        [&](Source s) -> Task<Step> {
          switch (s) {
            case Source::kShutdown: log::debug(kRelayActorTarget, "Shutdown."); break;
            case Source::kPriority: co_return prio_step();
            case Source::kDialed: out = std::move(*slot->result); break;
            case Source::kDialTimeout: {
              DialError timeout(DialError::Kind::kTimeout);
              out = Dialed(std::unexpected(ConnectError(ConnectError::Kind::kDial, {}, cause(std::move(timeout)))));
              break;
            }
            case Source::kCommand: {
              bool closed = false;
              if (auto command = inbox_.try_recv(&closed)) {
                // SetHome is applied while dialling, since it decides whether idleness may end the
                // actor. A CheckConnection is consumed without effect: there is no connection
                // whose address could be checked.
                if (auto* h = std::get_if<SetHome>(&*command)) set_home(h->home);
                co_return Step::kContinue;
              }
              if (!closed) co_return Step::kContinue;
              log::debug(kRelayActorTarget, "Inbox closed, shutdown.");
              break;
            }
            case Source::kFlush: {
              // Datagrams still waiting after this interval are dropped, so a relay that stays
              // unreachable does not deliver old ones much later. The queue is emptied without
              // regard to how long each item has waited.
              next_flush = Clock::now() + timings_.undeliverable_flush;
              reset_inactive();
              std::size_t dropped = 0;
              while (datagrams_.try_recv()) ++dropped;
              if (dropped) log::debug(kRelayActorTarget, "Dropping datagrams to send.", {{"UNDELIVERABLE_DATAGRAM_TIMEOUT", ms_debug(timings_.undeliverable_flush)}});
              co_return Step::kContinue;
            }
            case Source::kInactive:
              log::debug(kRelayActorTarget, "Inactive, exiting.", {{"RELAY_INACTIVE_CLEANUP_TIME", ms_debug(timings_.inactive)}});
              break;
            case Source::kCount: break;
          }
          co_return Step::kEnd;
        },
        [&] { return earliest({dial_deadline, next_flush, inactive_deadline()}); });
    // Awaited before returning, so that the dial task is finished with its slot and client by
    // then.
    co_await tasks.group.stop();
    co_return out;
  }

  // One received item; an error or the end ends the phase.
  std::optional<RunResult> take_frame(Reader& reader, LinkState& link) {
    // The item is moved out and the slot emptied before go is raised; the reader tests item on
    // waking and would sleep again if it were still there. The outer optional says whether the
    // phase ends, the inner one carries the error.
    auto item = std::move(*reader.item);
    reader.item.reset();
    reader.go.notify();
    if (!item.item) return RunResult(ActiveRelayRunError(ActiveRelayRunError::Kind::kStreamClosedServer));
    if (!*item.item)
      return RunResult(ActiveRelayRunError(ActiveRelayRunError::Kind::kClientStreamRead, {}, cause(std::move(item.item->error()))));
    handle_relay_msg(std::move(**item.item), link);
    return std::nullopt;
  }

  void remember(LinkState& link, const EndpointId& src) {
    // An id already present keeps its place, so eviction goes by when an endpoint was first
    // remembered and not by when it last sent.
    if (link.present.contains(src)) return;
    if (link.present.size() >= kMaxEndpointsPresent) {
      // Ids that left through EndpointGone are still in the order queue, so popping one may erase
      // nothing. The loop goes on until an erase frees a place.
      while (!link.present_order.empty()) {
        auto oldest = link.present_order.front();
        link.present_order.pop_front();
        if (link.present.erase(oldest)) break;
      }
    }
    link.present.insert(src);
    link.present_order.push_back(src);
    // Ids gone from present are swept out once the queue holds more than 8192 entries, twice the
    // limit of 4096. Sweeping rarely keeps the cost per new endpoint low.
    if (link.present_order.size() > 2 * kMaxEndpointsPresent) {
      std::erase_if(link.present_order, [&](const EndpointId& id) { return !link.present.contains(id); });
    }
  }

  void handle_relay_msg(RelayToClientMsg msg, LinkState& link) {
    assert(running_on(strand_));
    if (auto* d = std::get_if<RecvDatagrams>(&msg)) {
      log::trace(kRelayActorTarget, "received msg", {{"len", std::to_string(d->datagrams.contents.size())}});
      // Datagrams tend to come in runs from one sender; comparing with the last source spares the
      // set lookup for each of them.
      if (!link.last_src || *link.last_src != d->src) {
        link.last_src = d->src;
        remember(link, d->src);
      }
      RelayRecvDatagram item{url_, d->src, std::move(d->datagrams)};
      // Offered without waiting: a consumer that falls behind loses datagrams rather than stalling
      // this connection's pings and writes.
      switch (recv_.try_send(item)) {
        case SendStatus::kSent: break;
        case SendStatus::kFull: log::warn(kRelayActorTarget, "Dropping received relay packet: the relay receive queue is full"); break;
        case SendStatus::kClosed: log::warn(kRelayActorTarget, "Dropping received relay packet: the relay receive queue is closed"); break;
      }
    } else if (auto* g = std::get_if<EndpointGone>(&msg)) {
      link.present.erase(g->id);
      // A peer that comes back must be remembered again with its first datagram.
      if (link.last_src == g->id) link.last_src.reset();
    } else if (auto* s = std::get_if<HealthStatus>(&msg)) {
      if (s->code == 0) {
        log::info(kRelayActorTarget, "Relay server reports: " + s->text());
      } else if (s->code == 2) {
        log::warn(kRelayActorTarget, s->text());
        // The relay may repeat this report; the metric counts it once per connection.
        if (!link.ratelimited) {
          link.ratelimited = true;
          metrics_->relay_conns_ratelimited.inc();
        }
      } else {
        log::warn(kRelayActorTarget, "Relay server reports problem: " + s->text());
      }
    } else if (auto* h = std::get_if<Health>(&msg)) {
      log::warn(kRelayActorTarget, "Relay server reports problem: " + h->problem);
    } else if (auto* p = std::get_if<Ping>(&msg)) {
      // Only noted here, because this may run while a write is under way. run_connected() sends
      // the pong as its first source when it next looks, and a newer ping replaces an unanswered
      // one.
      link.pong_pending = p->data;
    } else if (auto* p = std::get_if<Pong>(&msg)) {
      link.established = true;
      link.ping.pong_received(p->data, Clock::now());
    } else if (auto* r = std::get_if<Restarting>(&msg)) {
      log::trace(kRelayActorTarget, fmt::format("Ignoring Restarting {{ reconnect_in: {}, try_for: {} }}", ms_debug(r->reconnect_in), ms_debug(r->try_for)));
    }
  }

  // Drives one write while reading frames. None: the write is done, or the actor must end.
  Task<RunResult> run_sending(const std::shared_ptr<RelayClient>& client, std::vector<ClientToRelayMsg> messages, LinkState& link,
                              Reader& reader, bool& write_pending, TaskGroup& tasks) {
    auto slot = std::make_shared<WriteSlot>();
    // Set before the task starts and cleared only when the write's result was seen. If it is still
    // set at the end, the caller must not try an orderly close, since a write may be in progress.
    write_pending = true;
    tasks.spawn(write_frames(slot, client, std::move(messages), wake_));
    // The limit covers the whole batch of messages, not each one. It is asked before kWritten, so
    // a write seen finished only after the limit still counts as timed out.
    auto deadline = Clock::now() + timings_.send_timeout;
    enum class Source { kShutdown, kSendTimeout, kPriority, kWritten, kPingTimeout, kFrame, kInactive, kCount };
    RunResult out;
    co_await select_loop<Source>(
        [&](Source s) {
          switch (s) {
            case Source::kShutdown: return stop_.is_cancelled();
            case Source::kSendTimeout: return Clock::now() >= deadline;
            case Source::kPriority: return prio_.ready();
            case Source::kWritten: return slot->done;
            case Source::kPingTimeout: return ping_overdue(link);
            // Frames are taken during a write too, so received datagrams keep flowing and a pong
            // can arrive before the ping deadline while a large batch goes out.
            case Source::kFrame: return reader.item.has_value();
            case Source::kInactive: return inactive();
            case Source::kCount: break;
          }
          return false;
        },
        [&](Source s) -> Task<Step> {
          switch (s) {
            // Leaves out empty: a stop is no error. The caller's loop meets the still-cancelled
            // token itself and ends there.
            case Source::kShutdown: break;
            case Source::kSendTimeout: out = ActiveRelayRunError(ActiveRelayRunError::Kind::kSendTimeout); break;
            case Source::kPriority: co_return prio_step(&link);
            case Source::kWritten:
              write_pending = false;
              if (!slot->result)
                out = ActiveRelayRunError(ActiveRelayRunError::Kind::kClientStreamWrite, {}, cause(std::move(slot->result.error())));
              break;
            case Source::kPingTimeout: out = ActiveRelayRunError(ActiveRelayRunError::Kind::kPingTimeout); break;
            case Source::kFrame:
              if (auto end = take_frame(reader, link)) {
                out = *end;
                break;
              }
              co_return Step::kContinue;
            case Source::kInactive:
              log::debug(kRelayActorTarget, fmt::format("Inactive for {}, exiting (sending).", ms_debug(timings_.inactive)));
              break;
            case Source::kCount: break;
          }
          co_return Step::kEnd;
        },
        [&] { return earliest({deadline, link.ping.deadline(), inactive_deadline()}); });
    co_return out;
  }

  // A connection whose local address is gone from the computer's is dead.
  static RunResult check_local_ip(const RelayClient& client, const std::vector<netmon::IpAddr>& ips) {
    auto local = client.local_ip();
    if (!local) return ActiveRelayRunError(ActiveRelayRunError::Kind::kLocalAddrMissing);
    // The new address list is the one carried by the command. A connection bound to an address no
    // longer in it fails here at once, without waiting for a ping to time out.
    if (std::find(ips.begin(), ips.end(), *local) == ips.end()) return ActiveRelayRunError(ActiveRelayRunError::Kind::kLocalIpInvalid);
    return std::nullopt;
  }

  // The batch's datagrams as frames, counted; the batch is left empty.
  std::vector<ClientToRelayMsg> frames_for(std::vector<RelaySendItem>& batch) {
    std::vector<ClientToRelayMsg> messages;
    for (auto& item : batch) {
      metrics_->send_relay.add(item.datagrams.contents.size());
      // One item may become several frames. The metric above counts the payload bytes before the
      // split, so framing does not change it.
      for (auto& part : split_for_frames(item.datagrams)) messages.push_back(SendDatagrams{item.remote_endpoint, std::move(part)});
    }
    batch.clear();
    return messages;
  }

  Task<RunResult> run_connected(std::shared_ptr<RelayClient> client, LinkState& link) {
    log::trace(kRelayActorTarget, "Actor loop: connected to relay");
    log::debug("_events::relay::connected", "", {{"url", url_.str()}, {"home_relay", home_ ? "true" : "false"}});
    // Shared with the reader task, like the client, because both can be in use there when this
    // coroutine unwinds.
    auto reader = std::make_shared<Reader>();
    PhaseTasks tasks(strand_);
    tasks.group.spawn(read_frames(reader, client, wake_));
    // However the phase ends (an abort unwinds through here too), the reader and the
    // connection go with it, before the phase's tasks are cancelled.
    struct Teardown {
      std::shared_ptr<Reader> reader;
      std::shared_ptr<RelayClient> client;
      void operator()() const {
        reader->stopped = true;
        reader->go.notify();
        client->abort();
      }
      // Declared after tasks, so it is destroyed first: the reader is told to stop and the
      // connection aborted before the group is. It also runs explicitly on the normal way out, and
      // running twice does no harm to the flag or the wake-up.
      ~Teardown() { (*this)(); }
    } teardown{reader, client};
    bool write_pending = false;
    std::vector<RelaySendItem> batch;
    batch.reserve(kSendBatch);
    // Due immediately, so the first thing sent is usually a ping. Its pong marks the link as
    // established.
    auto next_ping = Clock::now();
    RunResult result;
    // Set when the actor ends by its own choice, not by a failure. Only then is the relay given an
    // orderly close.
    bool clean = false;
    // A write, reading frames meanwhile; the end when it failed or the actor must end.
    auto send = [&](std::vector<ClientToRelayMsg> messages) -> Task<Step> {
      result = co_await run_sending(client, std::move(messages), link, *reader, write_pending, tasks.group);
      co_return result ? Step::kEnd : Step::kContinue;
    };
    // The order is the priority. Pongs come first, and datagrams to send come before received
    // frames; these are not starved, because run_sending() reads them during each write.
    enum class Source { kPong, kShutdown, kPriority, kPingTimeout, kPing, kCommand, kDatagrams, kFrame, kInactive, kCount };
    co_await select_loop<Source>(
        [&](Source s) {
          switch (s) {
            case Source::kPong: return link.pong_pending.has_value();
            case Source::kShutdown: return stop_.is_cancelled();
            case Source::kPriority: return prio_.ready();
            case Source::kPingTimeout: return ping_overdue(link);
            case Source::kPing: return Clock::now() >= next_ping;
            case Source::kCommand: return inbox_.ready();
            case Source::kDatagrams: return datagrams_.ready();
            case Source::kFrame: return reader->item.has_value();
            case Source::kInactive: return inactive();
            case Source::kCount: break;
          }
          return false;
        },
        [&](Source s) -> Task<Step> {
          switch (s) {
            case Source::kPong: {
              // The exchange clears the pending pong before the write starts. A ping arriving
              // during that write can then set it again without being lost.
              std::vector<ClientToRelayMsg> pong{Pong{*std::exchange(link.pong_pending, std::nullopt)}};
              co_return co_await send(std::move(pong));
            }
            case Source::kShutdown:
              log::debug(kRelayActorTarget, "Shutdown.");
              clean = true;
              break;
            case Source::kPriority:
              if (prio_step(&link) == Step::kContinue) co_return Step::kContinue;
              clean = true;
              break;
            case Source::kPingTimeout:
              log::debug(kRelayActorTarget, "Ping timeout.");
              result = ActiveRelayRunError(ActiveRelayRunError::Kind::kPingTimeout);
              break;
            case Source::kPing: {
              // Moved on before the write, which may take a while, so the interval runs from when
              // this ping was due to be sent.
              next_ping = Clock::now() + timings_.ping_interval;
              std::vector<ClientToRelayMsg> ping{Ping{link.ping.new_ping(Clock::now())}};
              co_return co_await send(std::move(ping));
            }
            case Source::kCommand: {
              bool closed = false;
              auto command = inbox_.try_recv(&closed);
              if (!command && !closed) co_return Step::kContinue;
              if (!command) {
                log::warn(kRelayActorTarget, "Inbox closed, shutdown.");
                clean = true;
                break;
              }
              if (auto* h = std::get_if<SetHome>(&*command)) {
                set_home(h->home);
                // The coordinator sets the status to connecting when the home changes. A relay
                // that is already connected will not pass through run_attempt() again, so it must
                // report its state here.
                if (h->home) update_status(RelayConnectionState::kConnected);
                co_return Step::kContinue;
              }
              if ((result = check_local_ip(*client, std::get<CheckConnection>(*command).local_ips))) break;
              // A local address that still exists does not prove the path works, for instance
              // after a network change. The ping tests it, and its deadline ends the connection if
              // no pong comes.
              std::vector<ClientToRelayMsg> ping{Ping{link.ping.new_ping(Clock::now())}};
              co_return co_await send(std::move(ping));
            }
            case Source::kDatagrams: {
              bool closed = false;
              if (datagrams_.recv_many(batch, kSendBatch, closed) > 0) {
                // Outgoing datagrams are what count as activity in this phase. Pings and received
                // frames do not extend the idle time.
                reset_inactive();
                co_return co_await send(frames_for(batch));
              }
              if (!closed) co_return Step::kContinue;
              log::warn(kRelayActorTarget, "Datagram inbox closed, shutdown");
              clean = true;
              break;
            }
            case Source::kFrame:
              if (auto end = take_frame(*reader, link)) {
                result = *end;
                break;
              }
              // Any received frame shows that the relay is alive, so the next periodic ping is put
              // off by a full interval. Frames taken inside run_sending() do not do this.
              next_ping = Clock::now() + timings_.ping_interval;
              co_return Step::kContinue;
            case Source::kInactive:
              log::debug(kRelayActorTarget, fmt::format("Inactive for {}, exiting (running).", ms_debug(timings_.inactive)));
              clean = true;
              break;
            case Source::kCount: break;
          }
          co_return Step::kEnd;
        },
        [&] { return earliest({next_ping, link.ping.deadline(), inactive_deadline()}); });
    // An orderly close writes to the connection, so it is skipped after an error or with a write
    // unfinished. A failed close is merely logged, since the connection is torn down next anyway.
    if (clean && !result && !write_pending) {
      auto closed = co_await client->close();
      if (!closed) log::debug(kRelayActorTarget, "Failed to close client sink gracefully: " + closed.error().alternate());
    }
    teardown();
    co_await tasks.group.stop();
    co_return result;
  }

  RelayUrl url_;
  ClientOptions client_;
  RelayTimings timings_;
  std::shared_ptr<PathLayerMetrics> metrics_;
  Watchable<std::optional<RelayStatus>> status_;
  Queue<RelayRecvDatagram>::Sender recv_;
  CancelToken stop_;
  std::uint64_t cancel_ticket_ = 0;
  Queue<HasRoute>::Receiver prio_;
  Queue<ActiveRelayCommand>::Receiver inbox_;
  Queue<RelaySendItem>::Receiver datagrams_;
  asio::any_io_executor strand_;
  // Built from strand_ and wake_, so both must stay declared before it: members are initialised in
  // order of declaration.
  Alarm alarm_;
  bool home_ = false;
  Clock::time_point inactive_at_;
};

}  // namespace

// ---- the relay actor ------------------------------------------------------------------------

struct RelayActorHandle::Shared {
  std::mutex lock;
  std::vector<std::string> active;  // under `lock`, for active_relays()
  bool stopped = false;
  std::vector<std::function<void()>> stop_waiters;
};

namespace {

// What is needed to abort a connection's task: its strand, the signal bound to it, and the object
// with its flag and wake-up.
struct TaskEntry {
  asio::any_io_executor strand;
  std::shared_ptr<asio::cancellation_signal> signal;
  std::shared_ptr<Active> active;
};

// How a connection's task ended; error is null when run() returned normally.
struct Outcome {
  std::uint64_t id;
  std::exception_ptr error;
};

// The coordinator. Its maps and pending_ are changed only from run()'s coroutine, which is why
// loops over active_ may wait in the middle without their iterators going stale.
class Relay final : public std::enable_shared_from_this<Relay> {
 public:
  Relay(asio::any_io_executor executor, RelayActorConfig config, CancelToken cancel, Queue<RelayRecvDatagram>::Sender recv,
        Queue<RelayActorCommand>::Receiver inbox, Queue<RelaySendItem>::Receiver send, std::shared_ptr<RelayActorHandle::Shared> shared)
      : executor_(std::move(executor)), config_(std::move(config)), cancel_(std::move(cancel)), recv_(std::move(recv)),
        inbox_(std::move(inbox)), send_(std::move(send)), shared_(std::move(shared)), alarm_(executor_, wake_) {
    inbox_.on_change([w = wake_]() mutable { w.notify(); });
    send_.on_change([w = wake_]() mutable { w.notify(); });
    cancel_ticket_ = cancel_.on_cancel([w = wake_]() mutable { w.notify(); });
  }
  ~Relay() { cancel_.forget(cancel_ticket_); }

  Task<void> run() {
    auto self = shared_from_this();
    for (;;) {
      // In this order: a stop before anything else, a connection's end before new work.
      auto source = select_biased<Source>([this](Source s) { return ready(s); });
      auto after = After::kSleep;
      if (source) after = co_await handle(*source);
      if (after == After::kEnd) break;
      if (after == After::kSleep) co_await sleep_on(wake_);
    }
    co_await stop_relay_tasks();
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard hold(shared_->lock);
      shared_->stopped = true;
      // The list is moved out under the lock and called outside it, so a waiter that uses the
      // handle does not block on the same lock. Once stopped is set, no waiter is added.
      waiters = std::move(shared_->stop_waiters);
    }
    for (auto& w : waiters) w();
  }

 private:
  // A datagram item with the sender that refused it. Keeping the sender ties the retry to that
  // connection, even if active_ changes meanwhile.
  struct Pending {
    RelaySendItem item;
    Queue<RelaySendItem>::Sender sender;
  };

  // The relay actor's sources.
  enum class Source {
    kShutdown,
    kTaskEnded,  // a connection's task ended
    kCommand,    // the inbox
    kDatagram,   // datagrams to send, or the ones waiting for room in a connection's queue
    kCount
  };
  // What the loop does after a pass.
  enum class After { kNext, kSleep, kEnd };

  // Completions of connection tasks arrive from other strands, so the outcome list is read under
  // its lock. The other sources are asked directly.
  bool ready(Source source) {
    assert(running_on(executor_));
    switch (source) {
      case Source::kShutdown: return cancel_.is_cancelled();
      case Source::kTaskEnded: {
        std::lock_guard hold(outcomes_->lock);
        return !outcomes_->list.empty();
      }
      case Source::kCommand: return inbox_.ready();
      case Source::kDatagram: return pending_ || send_.ready();
      case Source::kCount: break;
    }
    return false;
  }

  Task<After> handle(Source source) {
    switch (source) {
      case Source::kShutdown: log::debug(kRelayActorTarget, "shutting down"); co_return After::kEnd;
      case Source::kTaskEnded:
        if (auto outcome = take_outcome()) {
          log_task_end(*outcome);
          reap_closed();
        }
        co_return After::kNext;
      case Source::kCommand:
        co_return co_await take_one(inbox_, "Inbox dropped, shutting down.",
                                    [this](RelayActorCommand c) { return handle_command(std::move(c)); });
      case Source::kDatagram:
        // While an item is pending nothing more is taken from send_. This preserves the order of
        // datagrams and lets the pressure build up in the bounded queue in front.
        if (pending_) co_return retry_pending();
        co_return co_await take_one(send_, "Datagram send channel dropped, shutting down.",
                                    [this](RelaySendItem item) { return send_datagrams(std::move(item)); });
      case Source::kCount: break;
    }
    co_return After::kSleep;
  }

  // One item from `queue` to `use`; the end once the queue is empty and its senders gone.
  template <class Receiver, class Use>
  Task<After> take_one(Receiver& queue, std::string_view gone, Use use) {
    bool closed = false;
    if (auto item = queue.try_recv(&closed)) {
      co_await use(std::move(*item));
    } else if (closed) {
      log::debug(kRelayActorTarget, gone);
      co_return After::kEnd;
    }
    co_return After::kNext;
  }

  // The datagrams a full connection queue refused: sent once it has room, dropped when it closed.
  After retry_pending() {
    switch (pending_->sender.try_send(pending_->item)) {
      case SendStatus::kSent: pending_.reset(); return After::kNext;
      case SendStatus::kClosed:
        log::warn(kRelayActorTarget, "Dropped datagram(s): ActiveRelayActor closed.", {{"url", pending_->item.url.str()}});
        pending_.reset();
        return After::kNext;
      case SendStatus::kFull: break;
    }
    // A ticket of 0 means no waiter was left behind, so the loop tries again straight away.
    // Otherwise it sleeps until the queue has room or another source raises the wake-up.
    return pending_->sender.arm_room([w = wake_]() mutable { w.notify(); }) == 0 ? After::kNext : After::kSleep;
  }


  std::optional<Outcome> take_outcome() {
    std::lock_guard hold(outcomes_->lock);
    if (outcomes_->list.empty()) return std::nullopt;
    auto out = std::move(outcomes_->list.front());
    outcomes_->list.pop_front();
    return out;
  }

  void log_task_end(const Outcome& outcome) {
    // During shutdown tasks_ has already been emptied into a local map, and this erase then finds
    // nothing.
    tasks_.erase(outcome.id);
    if (!outcome.error) return;
    try {
      // Rethrown to sort the cause by type. Aborted and system_error both derive from
      // std::exception, so their handlers must stand before the general one.
      std::rethrow_exception(outcome.error);
    } catch (const Aborted&) {
      log::error(kRelayActorTarget, fmt::format("ActiveRelayActor cancelled: JoinError::Cancelled(Id({}))", outcome.id));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted)
        log::error(kRelayActorTarget, fmt::format("ActiveRelayActor cancelled: JoinError::Cancelled(Id({}))", outcome.id));
      else
        log::error(kRelayActorTarget, fmt::format("ActiveRelayActor task panicked: JoinError::Panic(Id({}), \"{}\", ...)", outcome.id, e.what()));
    } catch (const std::exception& e) {
      log::error(kRelayActorTarget, fmt::format("ActiveRelayActor task panicked: JoinError::Panic(Id({}), \"{}\", ...)", outcome.id, e.what()));
    } catch (...) {
      log::error(kRelayActorTarget, fmt::format("ActiveRelayActor task panicked: JoinError::Panic(Id({}), ...)", outcome.id));
    }
  }

  void publish() {
    std::vector<std::string> urls;
    // The list is built before the lock is taken, which leaves just a move under it.
    for (const auto& [url, h] : active_) urls.push_back(url.str());
    std::lock_guard hold(shared_->lock);
    shared_->active = std::move(urls);
  }

  void log_active_relays() {
    std::string line = fmt::format("{} active relay conns", active_.size());
    if (!active_.empty()) {
      line += ":";
      for (const auto& [url, h] : active_) line += " relay-" + url.str();
    }
    log::debug(kRelayActorTarget, line);
  }

  // Finds or creates the connection for a URL. The returned Handle is a copy of the senders, so it
  // stays usable if the entry is removed.
  Handle connection_for(const RelayUrl& url) {
    if (auto found = active_.find(url); found != active_.end()) return found->second;
    log::debug(kRelayActorTarget, "Adding relay connection", {{"url", url.str()}});
    auto [dtx, drx] = Queue<RelaySendItem>::make(64);
    auto [ptx, prx] = Queue<HasRoute>::make(32);
    auto [ctx, crx] = Queue<ActiveRelayCommand>::make(64);
    // Its own strand lets connections run in parallel on a multi-threaded executor, while each
    // one's loop and helper tasks stay serialised.
    auto strand = asio::make_strand(executor_);
    auto active = std::make_shared<Active>(url, config_, recv_, cancel_.child(), std::move(prx), std::move(crx), std::move(drx), strand);
    auto id = next_task_++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Entered before the task starts, so its outcome always finds the entry. The entry also owns
    // the signal whose slot is bound below.
    tasks_[id] = TaskEntry{strand, signal, active};
    auto outcomes = outcomes_;
    // The lambda's copy keeps the Active alive through its run. The completion holds the outcome
    // list by shared pointer, so a connection left behind at shutdown can still report after the
    // coordinator is gone.
    asio::co_spawn(strand, [active]() -> Task<void> { co_await active->run(); }, asio::bind_cancellation_slot(signal->slot(), [outcomes, id](std::exception_ptr error) {
      outcomes->push(Outcome{id, std::move(error)});
    }));
    Handle handle{std::move(ptx), std::move(ctx), std::move(dtx)};
    // A new connection does not know that it is the home relay and would end when idle. The queue
    // was just made, so there is room for the command.
    if (auto home = config_.my_relay.get(); home && *home == url) {
      ActiveRelayCommand set{SetHome{true}};
      if (handle.inbox.try_send(set) != SendStatus::kSent)
        log::error(kRelayActorTarget, "Home relay not set, send to new actor failed: the actor's inbox is not open.");
    }
    active_.emplace(url, handle);
    publish();
    log_active_relays();
    return handle;
  }

  void reap_closed() {
    std::erase_if(active_, [](const auto& entry) { return entry.second.inbox.is_closed(); });
    // The home relay must always have a connection, so one that ended is started again here. When
    // it still exists connection_for() returns early, hence the separate publish() for the entries
    // removed.
    if (auto home = config_.my_relay.get()) connection_for(*home);
    publish();
    log_active_relays();
  }

  Task<void> check_connections() {
    std::vector<netmon::IpAddr> ips;
    // A configured source replaces the query of the system's interfaces. Either way the list is
    // gathered once and each connection gets its own copy.
    if (config_.local_ips) {
      ips = co_await config_.local_ips();
    } else {
      auto state = co_await netmon::interfaces::State::build(executor_);
      for (const auto& [name, iface] : state.interfaces)
        for (const auto& net : iface.addrs) std::visit([&](const auto& a) { ips.push_back(a.net.addr); }, net);
    }
    for (const auto& [url, handle] : active_) {
      ActiveRelayCommand check{CheckConnection{ips}};
      co_await send_waiting<ActiveRelayCommand>(handle.inbox, std::move(check));
    }
  }

  Task<void> handle_command(RelayActorCommand command) {
    assert(running_on(executor_));
    if (std::holds_alternative<Rebound>(command)) {
      co_await check_connections();
      log_active_relays();
    } else if (std::holds_alternative<LinkChanged>(command)) {
      co_await check_connections();
    } else {
      auto next = std::get<NetReport>(command).preferred_relay;
      auto old = config_.my_relay.get();
      // Reports come repeatedly with the same relay; an unchanged one must not reset the status to
      // connecting.
      if (old == next) co_return;
      if (!next) {
        config_.my_relay.set(std::nullopt);
        co_return;
      }
      config_.metrics->relay_home_change.inc();
      log::info(kRelayActorTarget, fmt::format("home is now relay {}, was {}", next->str(), old ? "Some(" + old->str() + ")" : "None"));
      // my_relay is set before connection_for() runs, which reads it to tell a new connection that
      // it is home. The status must also name the new relay before SetHome goes out, because a
      // connection's report is ignored while the status shows another URL.
      config_.my_relay.set(next);
      config_.home_relay_status.set(RelayStatus{*next, RelayConnectionState::kConnecting, {}, std::nullopt});
      // Concurrent in spirit: each waits only for room in its own inbox.
      for (const auto& [url, handle] : active_) {
        ActiveRelayCommand set{SetHome{url == *next}};
        co_await send_waiting<ActiveRelayCommand>(handle.inbox, std::move(set));
      }
      // Covers a relay without a connection so far. An existing one got its SetHome in the loop
      // above.
      connection_for(*next);
    }
  }

  // The first connection that has heard from `remote`, or none.
  Task<std::optional<RelayUrl>> route_check(const EndpointId& remote) {
    if (active_.empty()) co_return std::nullopt;
    Wake answers;
    std::vector<std::pair<RelayUrl, Queue<bool>::Receiver>> asked;
    for (const auto& [url, handle] : active_) {
      auto [tx, rx] = Queue<bool>::make(1);
      // All reply queues raise the same wake-up, so one sleep waits for whichever connection
      // answers first.
      rx.on_change([answers]() mutable { answers.notify(); });
      HasRoute query{remote, std::move(tx)};
      auto queued = co_await send_waiting<HasRoute>(handle.prio, std::move(query));
      if (queued) asked.emplace_back(url, std::move(rx));
    }
    while (!asked.empty()) {
      for (auto it = asked.begin(); it != asked.end();) {
        bool closed = false;
        // A yes ends the search without waiting for slower connections. A no, or a reply queue
        // closed by a connection that ended, removes that connection from the list, so the loop
        // finishes once each one asked has answered or gone.
        if (auto answer = it->second.try_recv(&closed)) {
          if (*answer) co_return it->first;
          it = asked.erase(it);
        } else if (closed) {
          it = asked.erase(it);
        } else {
          ++it;
        }
      }
      if (asked.empty()) break;
      co_await sleep_on(answers);
    }
    co_return std::nullopt;
  }

  Task<void> send_datagrams(RelaySendItem item) {
    std::optional<RelayUrl> url;
    // The named relay is preferred if it has a connection. Otherwise a connection that has already
    // heard from the endpoint saves opening a new one, and only if none has is the named relay
    // dialled.
    if (active_.contains(item.url)) url = item.url;
    else url = co_await route_check(item.remote_endpoint);
    auto handle = connection_for(url.value_or(item.url));
    switch (handle.datagrams.try_send(item)) {
      case SendStatus::kSent: break;
      case SendStatus::kClosed: log::warn(kRelayActorTarget, "Dropped datagram(s): ActiveRelayActor closed.", {{"url", item.url.str()}}); break;
      // The item was not taken by the full queue, so it can be moved into pending_.
      // retry_pending() offers it again to the same sender.
      case SendStatus::kFull: pending_ = Pending{std::move(item), handle.datagrams}; break;
    }
  }

  // The cancelled token is each connection's orderly stop: it ends at its next wait, logging
  // "Shutdown.". Only those still running at the deadline are aborted, and left behind.
  Task<void> stop_relay_tasks() {
    cancel_.cancel();
    // Moved out so that log_task_end() cannot alter the map being waited on. The loop ends when it
    // is empty.
    auto tasks = std::exchange(tasks_, {});
    auto deadline = Clock::now() + config_.timings.shutdown_limit;
    enum class Stopping { kTaskEnded, kDeadline, kCount };
    while (!tasks.empty()) {
      auto source = select_biased<Stopping>([&](Stopping s) {
        // Ended tasks are asked about before the deadline, so a task that made it in time is not
        // reported as stuck.
        return s == Stopping::kTaskEnded ? ready(Source::kTaskEnded) : Clock::now() >= deadline;
      });
      if (!source) {
        alarm_.set(deadline);
        co_await sleep_on(wake_);
      } else if (*source == Stopping::kTaskEnded) {
        // ready() has just seen a non-empty list, and only this coroutine takes from it, so there
        // is an outcome here.
        auto outcome = take_outcome();
        tasks.erase(outcome->id);
        log_task_end(*outcome);
      } else {
        log::warn(kRelayActorTarget, "Failed to shut down all ActiveRelayActors");
        for (auto& [id, entry] : tasks) {
          // The flag comes first, then the wake-up: sleep() tests it on waking. The signal reaches
          // a task waiting elsewhere, in a connection call for example.
          entry.active->aborted = true;
          // A cancellation signal is not thread-safe and must be emitted on the strand of the task
          // it cancels. The lambda holds its own copy, since the map is destroyed when this
          // coroutine returns.
          asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
          entry.active->wake_.notify();
        }
        co_return;
      }
    }
    log_active_relays();
  }

  // Task ends, pushed by each task's completion on its own strand.
  struct Outcomes {
    std::mutex lock;
    std::deque<Outcome> list;
    Wake wake;
    void push(Outcome o) {
      {
        std::lock_guard hold(lock);
        list.push_back(std::move(o));
      }
      // Raised after the lock is released, so the woken coordinator does not run straight into it.
      wake.notify();
    }
  };

  asio::any_io_executor executor_;
  RelayActorConfig config_;
  CancelToken cancel_;
  std::uint64_t cancel_ticket_ = 0;
  Queue<RelayRecvDatagram>::Sender recv_;
  Queue<RelayActorCommand>::Receiver inbox_;
  Queue<RelaySendItem>::Receiver send_;
  std::shared_ptr<RelayActorHandle::Shared> shared_;
  Wake wake_;
  Alarm alarm_;
  std::map<RelayUrl, Handle> active_;
  std::map<std::uint64_t, TaskEntry> tasks_;
  std::uint64_t next_task_ = 1;
  std::optional<Pending> pending_;
  std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();

 public:
  // Must be called before the first connection starts. Until then the list has a wake-up of its
  // own that the coordinator does not sleep on, and a task's end would go unnoticed.
  void init_outcomes() { outcomes_->wake = wake_; }
};

}  // namespace

RelayActorHandle RelayActorHandle::start(asio::any_io_executor executor, RelayActorConfig config, CancelToken cancel) {
  auto [send_tx, send_rx] = Queue<RelaySendItem>::make(kRelaySendChannel);
  auto [recv_tx, recv_rx] = Queue<RelayRecvDatagram>::make(kRelayRecvQueue);
  auto [cmd_tx, cmd_rx] = Queue<RelayActorCommand>::make(kRelayCommandChannel);
  RelayActorHandle handle;
  // The handle takes its copies before config is moved into the coordinator below.
  handle.my_relay = config.my_relay;
  handle.home_relay_status = config.home_relay_status;
  handle.metrics = config.metrics;
  handle.shared = std::make_shared<Shared>();
  auto strand = asio::make_strand(executor);
  auto relay = std::make_shared<Relay>(strand, std::move(config), std::move(cancel), std::move(recv_tx), std::move(cmd_rx),
                                       std::move(send_rx), handle.shared);
  relay->init_outcomes();
  // The completion matters when run() ends by exception and never reaches its own notification:
  // those waiting in stopped() are still released. After a normal end it repeats the step with no
  // waiters left.
  asio::co_spawn(strand, [relay]() -> Task<void> { co_await relay->run(); }, [shared = handle.shared](std::exception_ptr error) {
    if (error) log::error(kRelayActorTarget, "relay actor failed");
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard hold(shared->lock);
      shared->stopped = true;
      waiters = std::move(shared->stop_waiters);
    }
    for (auto& w : waiters) w();
  });
  handle.send = std::move(send_tx);
  handle.recv = std::move(recv_rx);
  handle.commands = std::move(cmd_tx);
  return handle;
}

// Does not wait, so it can be called outside a coroutine. A command that finds the queue full or
// closed is logged and lost.
void RelayActorHandle::send_command(RelayActorCommand command) const {
  switch (commands.try_send(command)) {
    case SendStatus::kSent: break;
    case SendStatus::kClosed: log::warn("socket::transports::relay", "unable to send to relay actor, already closed"); break;
    case SendStatus::kFull: log::warn("socket::transports::relay", "dropping message for relay actor, channel is full"); break;
  }
}

Task<void> RelayActorHandle::stopped() const {
  Shared& s = *shared;  // the caller holds the handle while it waits
  // Testing stopped and adding the waiter happen under one lock, so a stop cannot slip in between
  // and leave the waiter uncalled. Returning 0 means there is nothing to wait for.
  auto arm = [&s](std::function<void()> w) -> std::uint64_t {
    std::lock_guard hold(s.lock);
    if (s.stopped) return 0;
    s.stop_waiters.push_back(std::move(w));
    return 1;
  };
  // A waiter cannot be taken out of the list again; it stays until the stop calls it.
  auto disarm = [](std::uint64_t) { return false; };
  co_await async_wake(arm, disarm, asio::use_awaitable);
}

Task<std::optional<RelayRecvDatagram>> RelayActorHandle::next() {
  for (;;) {
    bool closed = false;
    if (auto item = recv.try_recv(&closed)) co_return item;
    if (closed) co_return std::nullopt;
    Wake wake;
    recv.on_change([wake]() mutable { wake.notify(); });
    // An item may arrive after the failed try_recv and before on_change took effect, and would
    // raise nothing. Looking once more after registering closes that gap.
    if (recv.ready()) continue;
    co_await sleep_on(wake);
  }
}

// Returns a copy made under the lock. It reflects the last publish() and may lag behind the
// connections themselves.
std::vector<std::string> RelayActorHandle::active_relays() const {
  std::lock_guard hold(shared->lock);
  return shared->active;
}

}  // namespace yw::peer::relay

/*
 * Accepts an endpoint's incoming connections and passes each to the handler registered for its
 * ALPN name. One accept loop on its own strand owns the state; connection tasks run on separate
 * strands and post their end back, and a bumped counter wakes the loop. An orderly stop shuts the
 * handlers down first, then cancels the connection tokens, closes the endpoint and aborts what
 * still runs. When the last router handle goes, the loop is aborted without that sequence. Failed
 * connections are logged through a shared limiter, so a flood ends up as a count.
 */
#include "peer/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "core/async_wake.hpp"
#include "core/cancel_token.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/watchable.hpp"
#include "peer/internal/testing.hpp"
#include "peer/tls/tls.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
constexpr std::string_view kRouterTarget = "yw_peer::protocol";


// Shared as a pointer to const once the router is spawned, so connection tasks on different
// strands can read it without a lock.
struct HandlerMap {
  std::vector<std::string> alpns;
  std::unordered_map<std::string, std::shared_ptr<AlpnHandler>> handlers;
};

// The failures of single connections, written whole up to a few per interval and counted
// beyond: a remote sender that fails handshakes by the thousand would otherwise turn the
// whole log over and take its history with it. The count goes out as one line when the
// interval has passed (at the next failure or attempt, by the router's timer when none
// comes, or at the router's end).
class ConnectionWarnings {
 public:
  // With 1000 failures in one interval, 10 are written whole and one closing line counts the other
  // 990.
  static constexpr std::size_t kWholePerInterval = 10;
  explicit ConnectionWarnings(std::chrono::milliseconds interval) : interval_(interval) {}

  // True when a line that starts with `kind` is to be written whole; else it is counted.
  bool admit(const std::string& kind) {
    std::lock_guard hold(lock_);
    // Comes before the test of `written_`, so the first failure after an interval has passed
    // reports the old count and is itself written whole.
    flush_locked(std::chrono::steady_clock::now(), false);
    if (written_ < kWholePerInterval) {
      ++written_;
      return true;
    }
    ++counted_[kind];
    return false;
  }
  // When the current interval ends.
  std::chrono::steady_clock::time_point due() {
    std::lock_guard hold(lock_);
    return started_ + interval_;
  }
  // Writes the count of an interval that has passed; `all`: whatever is counted so far.
  void flush(bool all) {
    std::lock_guard hold(lock_);
    flush_locked(std::chrono::steady_clock::now(), all);
  }

 private:
  // The caller holds `lock_`, which isn't recursive. The interval starts anew even when nothing
  // was counted; only the summary line depends on the count.
  void flush_locked(std::chrono::steady_clock::time_point now, bool all) {
    if (!all && now - started_ < interval_) return;
    if (!counted_.empty()) {
      std::uint64_t total = 0;
      std::string kinds;
      for (auto& [kind, n] : counted_) {
        total += n;
        std::string_view name = kind;
        // Kinds that are followed by a detail end in ": ", which would look wrong before the
        // count: "accepting failed: " becomes "accepting failed (3)".
        if (name.ends_with(": ")) name.remove_suffix(2);
        kinds += (kinds.empty() ? "" : "; ") + std::string(name) + " (" + std::to_string(n) + ")";
      }
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
      log::warn(kRouterTarget, "Ignored " + std::to_string(total) + " more failed incoming connections in " +
                                   std::to_string(seconds) + " s",
                {{"count", std::to_string(total)}, {"kinds", kinds}});
      counted_.clear();
    }
    // Counts from now, not from the old end, so a long quiet time doesn't leave a row of overdue
    // intervals behind.
    started_ = now;
    written_ = 0;
  }
  // Needed because connection tasks call admit() from their own strands while the accept strand
  // flushes.
  std::mutex lock_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::size_t written_ = 0;
  std::map<std::string, std::uint64_t> counted_;
};

// The "router.accept" span's fields, carried on every line of one connection task.
struct Span {
  // `alpn` and `remote` stay empty until the handshake has revealed them, so early failures are
  // logged without them.
  std::string me, remote, alpn;
  std::shared_ptr<ConnectionWarnings> warnings;
  // `kind` is the key under which suppressed lines are counted, so text that varies by connection
  // belongs in `detail`; otherwise the table would grow with each failure.
  void warn(const std::string& kind, const std::string& detail = {}) const {
    if (warnings->admit(kind))
      log::warn(kRouterTarget, kind + detail, {{"span", "router.accept"}, {"me", me}, {"remote", remote}, {"alpn", alpn}});
  }
};

// Rethrowing is how the text inside an exception_ptr is reached; `e` must not be null.
std::string panic_text(std::uint64_t id, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  return "task " + std::to_string(id) + " panicked: " + what;
}

// `e` must not be null here either. Exceptions other than system_error count as not aborted.
bool is_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Errors returned along the way are logged and end this connection alone. An exception is
// different: it leaves the task and is treated as a panic, which stops the router.
Task<void> handle_connection(std::shared_ptr<const HandlerMap> map, Span span, Incoming incoming) {
  auto connecting = incoming.accept();
  if (!connecting) {
    span.warn("Ignoring connection: accepting failed: ", connecting.error().alternate());
    co_return;
  }
  IncomingHandshake handshake(std::move(*connecting));
  auto alpn = co_await handshake.alpn();
  if (!alpn) {
    span.warn("Ignoring connection: invalid handshake: ", alpn.error().alternate());
    co_return;
  }
  // The log gets a valid UTF-8 form, while the lookup below uses the bytes as they were
  // negotiated.
  span.alpn = text::to_valid_utf8(*alpn);
  auto found = map->handlers.find(*alpn);
  if (found == map->handlers.end()) {
    span.warn("Ignoring connection: unsupported ALPN protocol");
    co_return;
  }
  // Holds the handler by a pointer of its own across the awaits below.
  std::shared_ptr<AlpnHandler> handler = found->second;
  auto connection = co_await handler->finish_handshake(std::move(handshake));
  if (!connection) {
    span.warn("Accepting incoming connection ended with error: ", connection.error().to_string());
    co_return;
  }
  span.remote = connection->remote_id().fmt_short();
  auto handled = co_await handler->handle(std::move(*connection));
  if (!handled) span.warn("Handling incoming connection ended with error: ", handled.error().to_string());
}

// True when the task's token was cancelled before the handling ended. A failure of the
// handling ends the task at once (the `||` operator would wait for the token instead).
Task<bool> connection_task(std::shared_ptr<const HandlerMap> map, Span span, CancelToken token, Incoming incoming) {
  // A token cancelled before the task first runs ends it without touching the attempt.
  if (token.is_cancelled()) co_return true;
  auto executor = co_await asio::this_coro::executor;
  // The first side to finish cancels the other, and the group completes when both have ended, so
  // no half of it runs on after this task.
  auto [order, token_failure, handling_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, cancelled_or_taken_back(token), asio::deferred),
          asio::co_spawn(executor, handle_connection(std::move(map), std::move(span), std::move(incoming)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The group delivers the two results but no error for a cancellation of the task itself, so that
  // is read from the state. Throwing operation_aborted lets task_ended() tell an abort from a
  // normal end.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  // `order[0]` is the index of the side that finished first; 0 is the token wait.
  if (order[0] == 0 && !token_failure) co_return true;
  if (handling_failure) std::rethrow_exception(handling_failure);
  co_return false;
}

}  // namespace

// Three failures are told apart: the connection broke during the handshake, there is no TLS
// session, or the session has no ALPN name.
Task<std::expected<std::string, AlpnError>> IncomingHandshake::alpn() const {
  // Our QUIC layer reports the handshake's data only once the handshake is complete, so this
  // waits for that rather than for the client's hello alone.
  quic::QuicConnection quic = internal::quic_of(connecting_);
  auto done = co_await quic.handshake();
  if (!done)
    co_return std::unexpected(AlpnError(AlpnError::Kind::kConnectionError,
                                        cause(ExternalError("ConnectionError", done.error().to_string()))));
  const tls::QuicSession* session = quic.tls();
  if (session == nullptr) co_return std::unexpected(AlpnError(AlpnError::Kind::kUnknownHandshake));
  auto name = session->alpn();
  if (!name) co_return std::unexpected(AlpnError(AlpnError::Kind::kUnavailable));
  co_return *name;
}

Task<std::expected<Connection, ConnectingError>> IncomingHandshake::finish() { co_return co_await connecting_.finish(); }

// The default just completes the connection; a handler can override it to act on the handshake
// before that.
Task<std::expected<Connection, AcceptError>> AlpnHandler::finish_handshake(IncomingHandshake handshake) {
  auto connection = co_await handshake.finish();
  if (!connection) co_return std::unexpected(AcceptError(AcceptError::Kind::kConnecting, cause(std::move(connection.error()))));
  co_return std::move(*connection);
}

Task<void> AlpnHandler::shutdown() { co_return; }

// `alpn` is copied into the list first, because the map insert moves it. Registering a name again
// replaces its handler.
RouterBuilder& RouterBuilder::register_alpn(std::string alpn, std::shared_ptr<AlpnHandler> handler) {
  alpns_.push_back(alpn);
  handlers_.insert_or_assign(std::move(alpn), std::move(handler));
  return *this;
}

RouterBuilder& RouterBuilder::failure_summary_interval(std::chrono::milliseconds interval) {
  failure_summary_interval_ = interval;
  return *this;
}

RouterBuilder& RouterBuilder::incoming_filter(IncomingFilter filter) {
  incoming_filter_ = std::move(filter);
  return *this;
}

namespace {

using Strand = asio::strand<asio::any_io_executor>;

struct RunningTask {
  Strand strand;
  // Shared so that an emit already posted to the task's strand still has its signal after the
  // task's entry has been erased.
  std::shared_ptr<asio::cancellation_signal> abort;
  // Set by abort_all(). An operation_aborted that arrives without it came from the handling itself
  // and counts as a panic.
  bool aborted = false;
};

enum class Ending { kFinished, kTokenCancelled, kAborted, kPanicked };

struct TaskEnd {
  Ending ending;
  std::string description;
};

// Everything the accept task owns. Touched only on `strand`; connection tasks run on strands
// of their own and report their end here.
struct AcceptState : std::enable_shared_from_this<AcceptState> {
  AcceptState(asio::any_io_executor e, Endpoint ep) : executor(e), strand(asio::make_strand(e)), endpoint(std::move(ep)) {}

  asio::any_io_executor executor;
  Strand strand;
  Endpoint endpoint;
  std::shared_ptr<const HandlerMap> map;
  IncomingFilter filter;
  // Cancelled by Router::shutdown() to end the loop; the connection tasks don't listen to it.
  CancelToken stop;
  // Parent of the token each connection task gets, cancelled only once the handlers have shut
  // down.
  CancelToken connections;
  // An entry leaves in task_ended() alone, so an empty map means that the started tasks have
  // reported their end.
  std::map<std::uint64_t, RunningTask> running;
  std::uint64_t next_id = 1;
  std::deque<TaskEnd> ended;
  Watchable<std::uint64_t> changes{0};  // bumped whenever a task ends
  // Set when run() has ended, with or without an error; Router::shutdown() waits on it and ~Shared
  // checks it.
  Watchable<bool> finished{false};
  asio::cancellation_signal abort_signal;
  bool draining = false;  // the loop has been left: only panics are logged
  bool dropped = false;   // the last handle went: nothing more is logged
  // Attempts the endpoint gave, not yet handled; `take_incoming` fills it.
  std::deque<Incoming> arrived;
  bool endpoint_closed = false;
  // One signal for each of the two helper coroutines, since a cancellation slot holds a single
  // handler.
  asio::cancellation_signal take_signal, flush_signal;
  std::shared_ptr<ConnectionWarnings> warnings;

  void bump() { changes.modify([](std::uint64_t& n) { ++n; }); }

  // Runs on the accept strand. The `aborted` flag is read before the entry is erased, as it
  // decides between an abort and a panic.
  void task_ended(std::uint64_t id, std::exception_ptr e, bool token_cancelled) {
    auto found = running.find(id);
    bool aborted = found != running.end() && found->second.aborted;
    if (found != running.end()) running.erase(found);
    TaskEnd end{Ending::kFinished, {}};
    if (e && aborted && is_aborted(e)) {
      end = {Ending::kAborted, "task " + std::to_string(id) + " was cancelled"};
    } else if (e) {
      end = {Ending::kPanicked, panic_text(id, e)};
    } else if (token_cancelled) {
      end.ending = Ending::kTokenCancelled;
    }
    // `dropped` is tested first because it silences even panics. While draining the loop no longer
    // reads `ended`, so a panic is logged right here.
    if (dropped) {
    } else if (draining) {
      if (end.ending == Ending::kPanicked) log::error(kRouterTarget, "Task panicked: " + end.description);
    } else {
      ended.push_back(std::move(end));
    }
    // Needed in the drained case too: shut_down() waits for these bumps to see `running` become
    // empty.
    bump();
  }

  void start_task(Incoming incoming) {
    // Ids start at 1; the accept task itself is reported as task 0.
    std::uint64_t id = next_id++;
    Span span{endpoint.id().fmt_short(), {}, {}, warnings};
    RunningTask& task = running.emplace(id, RunningTask{asio::make_strand(executor), std::make_shared<asio::cancellation_signal>()}).first->second;
    auto self = shared_from_this();
    auto report = [self, id](std::exception_ptr e, bool token_cancelled) {
      // The report arrives on the task's strand, while `running` may be touched on the accept
      // strand only. `self` keeps the state alive until then.
      asio::post(self->strand, [self, id, e, token_cancelled] { self->task_ended(id, e, token_cancelled); });
    };
    asio::co_spawn(task.strand, connection_task(map, std::move(span), connections.child(), std::move(incoming)),
                   asio::bind_cancellation_slot(task.abort->slot(), std::move(report)));
  }

  void abort_all() {
    for (auto& [id, task] : running) {
      task.aborted = true;
      // A cancellation signal isn't thread-safe, so it is emitted on the strand its task runs on.
      asio::post(task.strand, [signal = task.abort] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

  void handle(Incoming incoming) {
    // Writes an overdue count before this attempt can add failures of its own.
    warnings->flush(false);
    // Without a filter each attempt is accepted. The filter runs on the accept strand, so a slow
    // one holds up the loop.
    IncomingDecision decision = filter ? filter(incoming) : IncomingDecision::kAccept;
    switch (decision) {
      case IncomingDecision::kAccept:
        start_task(std::move(incoming));
        break;
      case IncomingDecision::kRetry: {
        if (incoming.remote_address_validated())
          log::debug(kRouterTarget, "filter returned Retry for an already validated connection");
        auto retried = incoming.retry();
        // A retry that fails hands the attempt back through its error, and it is then refused
        // rather than left open.
        if (!retried) retried.error().refuse();
        break;
      }
      case IncomingDecision::kRefuse:
        incoming.refuse();
        break;
      case IncomingDecision::kIgnore:
        incoming.ignore();
        break;
    }
  }

  // Takes the endpoint's attempts apart from the loop: an accept that has taken one is never
  // cancelled because another of the loop's waits won.
  Task<void> take_incoming() {
    for (;;) {
      auto incoming = co_await endpoint.accept();
      if (!incoming) {
        // Set before the bump, so the loop finds it when it wakes. Attempts that arrived earlier
        // are still handled, because serve() looks at the queue first.
        endpoint_closed = true;
        bump();
        co_return;
      }
      arrived.push_back(std::move(*incoming));
      bump();
    }
  }

  // A flood's last interval is written when it ends, not at the next attempt.
  Task<void> flush_warnings() {
    asio::steady_timer timer(strand);
    for (;;) {
      // due() is asked anew each round, since a failure or an attempt may have restarted the
      // interval while the timer slept.
      timer.expires_at(warnings->due());
      co_await timer.async_wait(asio::use_awaitable);
      warnings->flush(false);
    }
  }

  void start_taking() {
    auto self = shared_from_this();
    // Holds the state alive while the two member coroutines run, and swallows the exception with
    // which their cancellation ends them.
    auto done = [self](std::exception_ptr) {};
    asio::co_spawn(strand, take_incoming(), asio::bind_cancellation_slot(take_signal.slot(), done));
    asio::co_spawn(strand, flush_warnings(), asio::bind_cancellation_slot(flush_signal.slot(), std::move(done)));
  }
  void stop_taking() {
    take_signal.emit(asio::cancellation_type::terminal);
    flush_signal.emit(asio::cancellation_type::terminal);
  }

  // The loop; returns when the router is to stop.
  Task<void> serve() {
    for (;;) {
      if (stop.is_cancelled()) co_return;
      if (!ended.empty()) {
        TaskEnd end = std::move(ended.front());
        ended.pop_front();
        switch (end.ending) {
          case Ending::kPanicked:
            log::error(kRouterTarget, "Task panicked: " + end.description);
            // Returning here leads run() into shut_down(), so one panicked connection task closes
            // the whole router in order.
            co_return;
          case Ending::kAborted:
            log::trace(kRouterTarget, "Task cancelled: " + end.description);
            break;
          case Ending::kFinished:
            log::trace(kRouterTarget, "Task finished");
            break;
          case Ending::kTokenCancelled:
            log::trace(kRouterTarget, "Task cancelled");
            break;
        }
        continue;
      }
      if (!arrived.empty()) {
        Incoming incoming = std::move(arrived.front());
        arrived.pop_front();
        handle(std::move(incoming));
        continue;
      }
      if (endpoint_closed) co_return;
      // No suspension lies between the checks above and this read, so nothing on the strand can
      // slip in unseen. A bump after it makes changed() return and the loop look again.
      std::uint64_t seen = changes.epoch();
      co_await (cancelled(stop) || changed(changes, seen));
    }
  }

  Task<void> shut_down() {
    // Set first: from here on nobody takes entries from `ended`, and task_ended() has to log
    // panics itself.
    draining = true;
    // A stop wins over waiting attempts: they are dropped unanswered.
    stop_taking();
    arrived.clear();
    TaskTracker shutdowns;
    for (auto& [name, handler] : map->handlers) {
      auto held = shutdowns.track();
      // The token goes back when the handler's shutdown completes, even with an exception, so a
      // handler that throws doesn't block the wait below.
      auto keep = std::make_shared<TaskTracker::Token>(std::move(held));
      auto done_handler = [keep](std::exception_ptr) mutable { keep.reset(); };
      asio::co_spawn(strand, handler->shutdown(), std::move(done_handler));
    }
    shutdowns.close();
    co_await done(shutdowns);
    // Comes after the handlers' shutdown, so they can still take leave of their connections while
    // the connection tasks run.
    connections.cancel();
    Endpoint ep = endpoint;
    co_await ep.close();
    log::debug(kRouterTarget, "Shutting down remaining tasks");
    // For tasks that ended neither with their token nor with the closed endpoint; without it the
    // wait below could last as long as a handler likes.
    abort_all();
    while (!running.empty()) {
      std::uint64_t seen = changes.epoch();
      if (running.empty()) break;
      co_await changed(changes, seen);
    }
    // Last, so that failures of the tasks just drained are in the count.
    warnings->flush(true);
  }

  // An abort throws out of whichever await is pending, in serve() or in shut_down(). If the last
  // handle went, the error is swallowed here and the tasks are aborted without waiting for them;
  // other errors go on to spawn()'s completion handler.
  Task<void> run() {
    try {
      start_taking();
      co_await serve();
      co_await shut_down();
    } catch (...) {
      stop_taking();
      if (!dropped) throw;
      abort_all();  // the last handle went: no shutdown sequence
    }
  }
};

}  // namespace

// Copies of a Router share this object, so its destructor marks the end of the last handle. The
// accept loop holds the state but not this object; otherwise the destructor could not run while
// the loop does.
struct Router::Shared {
  std::shared_ptr<AcceptState> state;
  ~Shared() {
    // The posted lambda may run after this object is gone, so it holds the state itself.
    auto s = state;
    asio::post(s->strand, [s] {
      if (s->finished.get()) return;
      // Set before the emit, because run() reads it as soon as the cancellation unwinds the loop.
      s->dropped = true;
      s->abort_signal.emit(asio::cancellation_type::terminal);
    });
  }
};

Router Router::spawn(const asio::any_io_executor& executor, RouterBuilder builder) {
  // Copied, because the builder's own list is moved into the handler map below.
  std::vector<std::string> alpns = builder.alpns_;
  auto map = std::make_shared<HandlerMap>(HandlerMap{std::move(builder.alpns_), std::move(builder.handlers_)});
  // Done before the accept loop starts, so the endpoint has the names by the first accept.
  builder.endpoint_.set_alpns(std::move(alpns));
  auto state = std::make_shared<AcceptState>(executor, builder.endpoint_);
  state->map = std::move(map);
  state->filter = std::move(builder.incoming_filter_);
  state->warnings = std::make_shared<ConnectionWarnings>(builder.failure_summary_interval_);
  auto on_end = [state](std::exception_ptr e) {
    // Set even after a failure; otherwise callers waiting in shutdown() would hang.
    state->finished.set(true);
    if (e && !state->dropped) log::error(kRouterTarget, "router accept task failed: " + panic_text(0, e));
  };
  asio::co_spawn(state->strand, state->run(), asio::bind_cancellation_slot(state->abort_signal.slot(), std::move(on_end)));
  auto shared = std::make_shared<Shared>();
  shared->state = std::move(state);
  return Router(std::move(shared));
}

const Endpoint& Router::endpoint() const { return shared_->state->endpoint; }

// Cancels the token and then waits for the loop's end; a repeated call waits on the same flag. The
// local pointer keeps the state alive if the handle goes during the wait.
Task<void> Router::shutdown() const {
  auto state = shared_->state;
  state->stop.cancel();
  co_await until(state->finished);
}

bool Router::is_shutdown() const { return shared_->state->finished.get(); }

}  // namespace yw::peer

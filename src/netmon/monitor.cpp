/*
 * Listens to the kernel's address and route notifications on two netlink sockets and keeps a
 * published interface state current. The readers and the callers of network_change record changes
 * in Shared and advance `kick`; a single actor coroutine, run, takes them, debounces them and
 * rebuilds the state. The mutex guards the queued data, while the actor, the readers and the
 * descriptors' closing share one strand. Waiters read an epoch before they check the queues, so a
 * change arriving in between still wakes them.
 */
#include "netmon/monitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/async_wake.hpp"
#include "core/log.hpp"

namespace yw::netmon {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kActorTarget = "netmon::actor";
constexpr std::string_view kNotifyTarget = "netmon::netlink";
// Bounds notifications and commands separately: beyond it a notification is dropped, while a
// network_change caller waits.
constexpr std::size_t kCapacity = 16;

std::chrono::nanoseconds boot_now() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

// The limit is strict and does not follow MonitorOptions::tick: exactly 22.5 s is no jump, one
// nanosecond more is.
bool is_time_jump(std::chrono::nanoseconds elapsed) { return elapsed > 22s + 500ms; }

std::string MonitorError::display() const {
  return std::holds_alternative<ChannelClosed>(kind) ? "channel closed" : "actor error";
}

std::string MonitorError::report() const {
  if (const Actor* a = std::get_if<Actor>(&kind)) return display() + ": " + a->source;
  return display();
}

// Held by the Monitor and by each coroutine it starts, so it outlives the Monitor until the last
// of them ends.
struct Monitor::Shared {
  Shared(asio::any_io_executor io, asio::any_io_executor blocking, MonitorOptions opts, interfaces::State first)
      : strand(asio::make_strand(io)), blocking(std::move(blocking)), options(std::move(opts)), state(std::move(first)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::any_io_executor blocking;
  MonitorOptions options;
  Watchable<interfaces::State> state;

  // Guards changes, commands and stopped. It is released before any co_await and before the epochs
  // are advanced.
  std::mutex lock;
  std::size_t changes = 0;  // the change channel: only its count matters
  std::deque<int> commands;
  bool stopped = false;
  // Advances whenever something is queued or the monitor stops: the actor waits on it.
  Watchable<std::uint64_t> kick{0};
  // Advances whenever the actor has taken commands: senders waiting for room wait on it.
  Watchable<std::uint64_t> room{0};

  std::optional<asio::posix::stream_descriptor> unicast;  // address notifications
  std::optional<asio::posix::stream_descriptor> routes;   // route notifications

  std::chrono::nanoseconds clock() const { return options.boot_clock ? options.boot_clock() : boot_now(); }
  // Waiters go by the epoch; the counter's own value is not read here.
  void bump(Watchable<std::uint64_t>& w) { w.modify([](std::uint64_t& n) { ++n; }); }

  // The notification's callback: never waits; a full channel drops the notification.
  void notified(std::string_view what) {
    {
      std::lock_guard guard(lock);
      if (stopped) {
        log::warn(kNotifyTarget, fmt::format("unable to send: {} notification: Closed(..)", what));
        return;
      }
      // Dropping loses no check: the actor only tests whether the count is above zero, and here
      // sixteen are already pending.
      if (changes >= kCapacity) {
        log::warn(kNotifyTarget, fmt::format("unable to send: {} notification: Full(..)", what));
        return;
      }
      ++changes;
    }
    // Comes after the count is raised, so an actor woken by it finds the change.
    bump(kick);
  }
};

namespace {

// Opens a non-blocking route socket joined to the multicast groups in the bit mask `groups`. On
// success the caller owns the descriptor.
std::expected<int, std::string> subscribe(unsigned groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    close(fd);
    return std::unexpected(why);
  }
  return fd;
}

// Reads notifications until the descriptor is closed; each message is one signal.
asio::awaitable<void> read_notifications(std::shared_ptr<Monitor::Shared> shared,
                                         asio::posix::stream_descriptor& descriptor, std::string_view what) {
  // `descriptor` refers into *shared, which this coroutine's own shared_ptr keeps alive across
  // each wait.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto [ec, n] = co_await descriptor.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Closing the descriptor cancels the pending read with operation_aborted; this is how the
    // reader ends.
    if (ec == asio::error::operation_aborted || !descriptor.is_open()) co_return;
    if (ec) {
      // An overrun (ENOBUFS) lost notifications: treat it as one more change.
      if (ec.value() == ENOBUFS) shared->notified(what);
      continue;
    }
    // One read may hold several messages. NLMSG_NEXT moves to the next header and lowers `length`,
    // so three route messages in one read count as three changes; the control types DONE and ERROR
    // do not count.
    int length = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, static_cast<unsigned>(length));
         h = NLMSG_NEXT(h, length))
      if (h->nlmsg_type != NLMSG_DONE && h->nlmsg_type != NLMSG_ERROR) shared->notified(what);
  }
}

// Rebuilds the state through the blocking executor and publishes it if it differs. After a time
// jump it publishes even when the interfaces are the same, since watchers must learn of the
// wake-up from last_unsuspend.
asio::awaitable<void> handle_potential_change(std::shared_ptr<Monitor::Shared> shared, bool time_jumped) {
  log::trace(kActorTarget, "potential change");
  interfaces::State fresh = co_await interfaces::State::build(shared->blocking);
  interfaces::State current = shared->state.get();
  if (time_jumped) {
    fresh.last_unsuspend = shared->clock();
  } else if (fresh == current) {
    log::debug(kActorTarget, "no changes detected");
    co_return;
  }
  shared->state.set(std::move(fresh));
}

// Each pass takes what is queued, checks the clock if a tick is due, rebuilds if the debounce has
// run out, and otherwise sleeps until the next deadline or kick.
asio::awaitable<void> run(std::shared_ptr<Monitor::Shared> shared) {
  using Clock = std::chrono::steady_clock;
  const MonitorOptions& o = shared->options;
  std::chrono::nanoseconds wall_time = shared->clock();
  Clock::time_point next_tick = Clock::now();  // the first tick is due at once
  std::optional<Clock::time_point> debounce;
  bool change_pending = false, time_jumped = false;
  asio::steady_timer timer(shared->strand);
  for (;;) {
    // Must be read before the queues: a change queued after they are emptied then moves the epoch
    // past `seen`, and the wait below returns at once.
    std::uint64_t seen = shared->kick.epoch();
    bool changes = false, commands = false;
    {
      std::lock_guard guard(shared->lock);
      if (shared->stopped) break;
      changes = shared->changes > 0;
      // Everything queued is taken together, so sixteen notifications lead to one check.
      shared->changes = 0;
      commands = !shared->commands.empty();
      shared->commands.clear();
    }
    Clock::time_point now = Clock::now();
    if (changes) {
      log::trace(kActorTarget, "network activity detected");
      change_pending = true;
      // Each new activity restarts the wait: with 250 ms, changes at 0 and 200 ms are checked at
      // 450 ms, not at 250.
      debounce = now + o.debounce;
    }
    if (commands) {
      log::trace(kActorTarget, "external network activity detected");
      change_pending = true;
      debounce = now + o.debounce;
      // The queue is already empty here, so the senders woken by this find room.
      shared->bump(shared->room);
    }
    if (now >= next_tick) {
      log::trace(kActorTarget, "tick: wall_time_interval");
      std::chrono::nanoseconds reading = shared->clock();
      std::chrono::nanoseconds elapsed = reading - wall_time;
      // The baseline moves on at every tick, so one long sleep is reported as a jump once.
      wall_time = reading;
      if (elapsed > 0ns && is_time_jump(elapsed)) {
        time_jumped = true;
        debounce = now + o.debounce;
      }
      next_tick += o.tick;  // missed ticks come in a burst
    }
    if ((change_pending || time_jumped) && debounce && now >= *debounce) {
      co_await handle_potential_change(shared, time_jumped);
      // Only these local flags are cleared. Changes that arrived during the rebuild are still
      // counted in Shared, and the next pass takes them.
      change_pending = time_jumped = false;
      debounce.reset();
      continue;
    }
    Clock::time_point deadline = next_tick;
    if ((change_pending || time_jumped) && debounce) deadline = std::min(deadline, *debounce);
    // A deadline that has already passed goes straight round again without arming the timer.
    if (deadline <= Clock::now()) continue;
    timer.expires_at(deadline);
    // Both waits only wait: whichever loses takes nothing, so nothing is lost.
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || changed(shared->kick, seen));
  }
  log::debug(kActorTarget, "shutting down, actor receiver gone");
}

}  // namespace

Task<std::expected<Monitor, MonitorError>> Monitor::create(asio::any_io_executor io, asio::any_io_executor blocking,
                                                          MonitorOptions options) {
  interfaces::State first = co_await interfaces::State::build(blocking);
  // The first state is in place before the actor starts, so interface_state has a value from the
  // beginning.
  auto shared = std::make_shared<Shared>(io, blocking, std::move(options), std::move(first));
  log::trace(kNotifyTarget, "registering unicast callback");
  auto unicast = subscribe(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
  if (!unicast) co_return std::unexpected(MonitorError{MonitorError::Actor{"netlink: " + unicast.error()}, {}});
  // The stream descriptor takes over the file descriptor and closes it when reset or destroyed.
  shared->unicast.emplace(shared->strand, *unicast);
  log::trace(kNotifyTarget, "registering route change callback");
  auto routes = subscribe(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (!routes) {
    log::trace(kNotifyTarget, "unregistering unicast callback");
    // No coroutine has been started yet, so closing the first socket is all the cleanup this
    // failure needs.
    shared->unicast.reset();
    co_return std::unexpected(MonitorError{MonitorError::Actor{"netlink: " + routes.error()}, {}});
  }
  shared->routes.emplace(shared->strand, *routes);
  // Owned by the Monitor: its destructor closes the two descriptors, which ends the readers,
  // and marks the actor stopped; each holds only `shared`.
  asio::co_spawn(shared->strand, read_notifications(shared, *shared->unicast, "unicast change"), asio::detached);
  asio::co_spawn(shared->strand, read_notifications(shared, *shared->routes, "route change"), asio::detached);
  asio::co_spawn(shared->strand, run(shared), asio::detached);
  co_return Monitor(std::move(shared));
}

Monitor::Monitor(Monitor&&) noexcept = default;
Monitor& Monitor::operator=(Monitor&&) noexcept = default;

Monitor::~Monitor() {
  // Null after a move: the Monitor that took over `shared_` does the stopping.
  if (!shared_) return;
  {
    std::lock_guard guard(shared_->lock);
    shared_->stopped = true;
  }
  // `stopped` is already set, so those woken see it: the actor leaves its loop, and waiting
  // network_change callers return ChannelClosed. The destructor does not wait for either.
  shared_->bump(shared_->kick);
  shared_->bump(shared_->room);
  // The descriptors belong to the strand: close them there.
  asio::post(shared_->strand, [shared = shared_] {
    log::trace(kNotifyTarget, "unregistering unicast callback");
    if (shared->unicast) shared->unicast->close();
    log::trace(kNotifyTarget, "unregistering route callback");
    if (shared->routes) shared->routes->close();
  });
}

void Monitor::inject_notification(std::string_view what) { shared_->notified(what); }

interfaces::State Monitor::interface_state() const { return shared_->state.get(); }

// The reference points into Shared, so it must not be used after the last owner of Shared is gone.
const Watchable<interfaces::State>& Monitor::watch() const { return shared_->state; }

// Success means the request is queued, not that the check has run. Once the body has copied
// `shared_`, the Monitor may go away during the wait.
Task<std::expected<void, MonitorError>> Monitor::network_change() {
  std::shared_ptr<Shared> shared = shared_;
  for (;;) {
    // Read before the size check, as in run: room made between the check and the wait is then not
    // missed.
    std::uint64_t seen = shared->room.epoch();
    {
      std::lock_guard guard(shared->lock);
      if (shared->stopped) co_return std::unexpected(MonitorError{MonitorError::ChannelClosed{}, {}});
      if (shared->commands.size() < kCapacity) {
        // The value is never read; only the presence of an entry matters.
        shared->commands.push_back(0);
        break;
      }
    }
    // Waking is no promise of room, since other senders wake too and may fill the queue first; the
    // loop therefore checks again.
    co_await changed(shared->room, seen);
  }
  shared->bump(shared->kick);
  co_return std::expected<void, MonitorError>{};
}

}  // namespace yw::netmon

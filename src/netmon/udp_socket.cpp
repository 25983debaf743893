/*
 * Implements a UDP socket whose handle sits in `state_`, Connected or Closed, under the
 * reader-writer lock `lock_`. Receives and sends loop over passes: repair if marked broken, take a
 * shared hold without waiting, make a non-blocking system call, and if that would block, start a
 * readiness wait, drop the hold and await it. Rebinding and closing take the lock exclusively, so
 * a handle is not replaced while a pass has its hold. On success they then advance `generation_`,
 * which resumes coroutines that found the lock taken. An error that marks the socket broken is
 * acted on in a later pass, once the hold is gone.
 */
#include "netmon/udp_socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "core/run_on.hpp"
#include "netmon/internal/udp_layer.hpp"

namespace yw::netmon {

// Sorts an errno value into the few kinds the loops branch on and keeps the raw code for cases the
// kinds do not separate. ENETRESET, for one, comes out as kOther and is recognised by its code.
IoError IoError::from_errno(int code) {
  Kind kind = Kind::kOther;
  switch (code) {
    case EAGAIN: kind = Kind::kWouldBlock; break;
    case ENOTCONN: kind = Kind::kNotConnected; break;
    case EPIPE:
    case ESHUTDOWN: kind = Kind::kBrokenPipe; break;
    case ECONNRESET:
    case ECONNREFUSED: kind = Kind::kConnectionReset; break;
    default: break;
  }
  return {kind, code, std::strerror(code)};
}

}  // namespace yw::netmon

namespace yw::netmon::udp {

namespace asio = boost::asio;

namespace internal {

// `fd` is the number that `descriptor` owns, kept for direct system calls. It means nothing once
// `descriptor` is closed or released, so it is used under a shared hold of the socket's `lock_`.
struct Handle {
  Handle(const asio::any_io_executor& io, int fd, UdpLayer layer) : descriptor(io, fd), fd(fd), layer(std::move(layer)) {}
  ~Handle() {
    boost::system::error_code ec;
    descriptor.close(ec);
  }
  asio::posix::stream_descriptor descriptor;
  int fd;
  UdpLayer layer;
  // Readiness waits are started from several threads; the descriptor object itself is not
  // safe for that, so its initiations are serialised.
  std::mutex initiate;
};

// A readiness wait started under the state lock and awaited after it is released.
struct OneShot {
  std::mutex lock;
  bool done = false;
  boost::system::error_code ec;
  std::function<void()> wake;

  // Takes the callback out under the lock but calls it after letting go: a callback that came back
  // into arm() or disarm() would otherwise deadlock on the mutex.
  void complete(boost::system::error_code result) {
    std::function<void()> w;
    {
      std::lock_guard guard(lock);
      done = true;
      ec = result;
      w = std::move(wake);
      wake = nullptr;
    }
    if (w) w();
  }
  // Returns 0 and keeps nothing when the wait has already completed, else stores the callback and
  // returns 1. Checking `done` under the lock that complete() takes leaves no gap for a completion
  // to slip through unseen.
  std::uint64_t arm(std::function<void()> w) {
    std::lock_guard guard(lock);
    if (done) return 0;
    wake = std::move(w);
    return 1;
  }
  // False means there is nothing to withdraw: complete() has taken the callback and may be calling
  // it, or none was stored.
  bool disarm() {
    std::lock_guard guard(lock);
    if (!wake) return false;
    wake = nullptr;
    return true;
  }
};
}  // namespace internal

namespace {

constexpr std::string_view kTarget = "netmon::udp";


void request_buffer(int fd, int option, std::string_view name) {
  int wanted = kSocketBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted) != 0) {
    log::debug(kTarget, fmt::format("failed to set {} to {}: {}", name, wanted, std::strerror(errno)));
  }
  // A request the system caps (net.core.rmem_max) still succeeds: that is no failure to log.
}

std::expected<SocketAddr, IoError> socket_name(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0)
    return std::unexpected(IoError::from_errno(errno));
  auto address = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), len);
  if (!address) return std::unexpected(IoError::other("unknown address family"));
  return *address;
}

// Keeps what the segment and fragment queries answer while no handle is open, and the address the
// next rebind asks for.
Closed closed_from(const Connected& connected) {
  return Closed{connected.addr, connected.handle->layer.max_transmit_segments(),
                internal::UdpLayer::kReceiveSegments, connected.handle->layer.may_fragment()};
}

// Closes the descriptor itself, whoever else still holds the handle.
void close_now(internal::Handle& handle) {
  // Shares this mutex with start_wait(), so a close does not overlap the start of a wait. Pending
  // waits are cancelled and complete with operation_aborted.
  std::lock_guard guard(handle.initiate);
  boost::system::error_code ec;
  handle.descriptor.close(ec);
}

// The receive paths skip a reset (a port-unreachable answer to an earlier send) and read on.
bool skipped_on_receive(const IoError& e) { return e.kind == IoError::Kind::kConnectionReset || e.code == ENETRESET; }

}  // namespace

std::expected<Connected, IoError> udp_socket_bind(const asio::any_io_executor& io, const SocketAddr& address) {
  bool v6 = !address.ip.is_v4();
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // The error passed in was built from errno before this runs, so close() cannot overwrite the
  // code being reported.
  auto fail = [fd](IoError error) {
    close(fd);
    return std::unexpected(std::move(error));
  };
  request_buffer(fd, SO_RCVBUF, "recv_buffer_size");
  request_buffer(fd, SO_SNDBUF, "send_buffer_size");
  // Has to come before bind(), as Linux refuses to change IPV6_V6ONLY on a bound socket.
  if (v6) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail(IoError::from_errno(errno));
  }
  sockaddr_storage storage;
  unsigned len = address.to_sockaddr(storage);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) return fail(IoError::from_errno(errno));
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(IoError::from_errno(errno));
  auto layer = internal::UdpLayer::create(fd, v6);
  if (!layer) return fail(layer.error());
  auto local = socket_name(fd);
  if (!local) return fail(local.error());
  // Port 0 accepts whatever the kernel chose; a fixed port, as in a rebind, has to be matched.
  if (address.port != 0 && local->port != address.port)
    return fail(IoError::other(fmt::format("wrong port bound: {}: wanted: {} got {}", address.family_name(),
                                           address.port, local->port)));
  // From here the handle owns the descriptor and closes it.
  auto handle = std::make_shared<internal::Handle>(io, fd, std::move(*layer));
  // Stores the address the kernel reported, so a request for port 0 is remembered as the real port
  // and a later rebind asks for that one.
  return Connected{std::move(handle), *local};
}

struct UdpSocket::Io {
  asio::any_io_executor io;
  asio::any_io_executor blocking;
};

UdpSocket::UdpSocket(asio::any_io_executor io, asio::any_io_executor blocking, Connected state)
    : io_(std::make_unique<Io>(Io{std::move(io), std::move(blocking)})), state_(std::move(state)) {}

std::expected<std::shared_ptr<UdpSocket>, IoError> UdpSocket::bind(const asio::any_io_executor& io,
                                                                   const asio::any_io_executor& blocking,
                                                                   const SocketAddr& address) {
  auto state = udp_socket_bind(io, address);
  if (!state) return std::unexpected(state.error());
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<UdpSocket>(new UdpSocket(io, blocking, std::move(*state)));
}

UdpSocket::~UdpSocket() {
  // Nobody can wait any more: the handle is closed here, without waking anyone.
  std::unique_lock hold(lock_);
  if (auto* connected = std::get_if<Connected>(&state_)) close_now(*connected->handle);
}

// Expects `lock_` held exclusively. The state passes through Closed on the way, so a failed bind
// leaves the socket Closed with its address, ready for another attempt. `is_broken_` and
// `generation_` are left to the callers.
std::expected<void, IoError> UdpSocket::rebind_locked() {
  SocketAddr addr = std::visit([](const auto& s) { return s.addr; }, state_);
  log::debug(kTarget, "rebinding " + addr.to_string());
  if (auto* connected = std::get_if<Connected>(&state_)) {
    Closed closed = closed_from(*connected);
    // The old handle is closed on this thread, before the new bind; waits on it end.
    close_now(*connected->handle);
    state_ = closed;
  }
  // The old descriptor has to be closed by now: it would still occupy the port, and this bind
  // would fail with EADDRINUSE.
  auto fresh = udp_socket_bind(io_->io, addr);
  if (!fresh) {
    log::debug(kTarget, "rebind failed, will retry on next attempt: " + fresh.error().message);
    return std::unexpected(fresh.error());
  }
  state_ = std::move(*fresh);
  return {};
}

std::expected<void, IoError> UdpSocket::rebind() {
  {
    std::unique_lock hold(lock_);
    if (auto r = rebind_locked(); !r) return r;
    is_broken_.store(false);
  }
  // Comes after the lock is released, so that the coroutines woken here are not turned away by
  // this writer.
  wake_all();
  return {};
}

std::expected<void, IoError> UdpSocket::rebind_on_new_port() {
  {
    std::unique_lock hold(lock_);
    // Both states carry `addr`, so this works open or closed. Port 0 skips the wanted-port check
    // in udp_socket_bind(), and the port the system picks replaces the 0 once the bind succeeds.
    std::visit([](auto& st) { st.addr.port = 0; }, state_);
    if (auto r = rebind_locked(); !r) return r;
    is_broken_.store(false);
  }
  wake_all();
  return {};
}

// The usual case costs one atomic load and no lock. The caller must not have a shared hold,
// against which the exclusive lock below would deadlock.
std::expected<void, IoError> UdpSocket::maybe_rebind() {
  if (!is_broken_.load()) return {};
  {
    std::unique_lock hold(lock_);
    // Another task may have rebound while this one waited for the lock.
    if (!is_broken_.load()) return {};
    if (auto r = rebind_locked(); !r) return r;
    is_broken_.store(false);
  }
  wake_all();
  return {};
}

// Does not block: a thread waiting here would stall the other coroutines it runs while a writer
// closes and binds.
std::optional<std::shared_lock<std::shared_mutex>> UdpSocket::try_state_read() {
  std::shared_lock hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) return std::nullopt;
  return hold;
}

Task<void> UdpSocket::state_changed(std::uint64_t seen) { co_await changed(generation_, seen); }

// Needs `lock_` held by the caller. The returned pointer keeps the Handle object alive past the
// hold, though not its descriptor, which a rebind or close may shut.
std::expected<std::shared_ptr<internal::Handle>, IoError> UdpSocket::require_connected() const {
  if (const auto* connected = std::get_if<Connected>(&state_)) return connected->handle;
  log::warn(kTarget, "socket closed");
  return std::unexpected(IoError::socket_closed());
}

// Waits for read or write readiness of the current handle. The wait is started under the
// caller's shared hold (so no rebind closes the handle meanwhile) and awaited after it; a rebind
// or close that replaces the handle ends the wait, and the caller polls again.
static std::shared_ptr<internal::OneShot> start_wait(internal::Handle& handle, bool write) {
  auto shot = std::make_shared<internal::OneShot>();
  std::lock_guard guard(handle.initiate);
  // The handler owns a share of `shot`, so a completion that comes after the waiting coroutine is
  // gone still writes to live memory.
  handle.descriptor.async_wait(write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
                               [shot](boost::system::error_code ec) { shot->complete(ec); });
  return shot;
}

// One pass of an I/O path: the handle's generation as seen, then a shared hold with the current
// handle. No hold while a writer changes the handle: wait for the generation, then pass again.
struct UdpSocket::Pass {
  std::uint64_t seen = 0;
  std::optional<std::shared_lock<std::shared_mutex>> hold;
  std::shared_ptr<internal::Handle> handle;
};

// Has three outcomes, which callers test in this order: an error, a pass without hold or handle
// because the lock was taken, or a pass with both.
std::expected<UdpSocket::Pass, IoError> UdpSocket::begin_pass(bool repair) {
  if (repair)
    if (auto r = maybe_rebind(); !r) return std::unexpected(r.error());
  Pass pass;
  // Read before trying the lock. Read afterwards, a writer finishing between the two steps would
  // already have advanced it, and the caller would wait for a change that had happened.
  pass.seen = generation_.epoch();
  pass.hold = try_state_read();
  if (!pass.hold) return pass;
  auto handle = require_connected();
  if (!handle) return std::unexpected(handle.error());
  pass.handle = std::move(*handle);
  return pass;
}

// Starts the readiness wait under the pass's hold, then lets the hold go.
std::shared_ptr<internal::OneShot> UdpSocket::wait_then_release(Pass& pass, bool write) {
  // Registered while the hold still keeps writers out, so a rebind that follows finds the wait
  // pending and ends it. Letting go first could start a wait on a closed descriptor.
  auto shot = start_wait(*pass.handle, write);
  pass.hold.reset();
  return shot;
}

static Task<void> finish_wait(std::shared_ptr<internal::OneShot> shot) {
  // The callbacks borrow the wait this frame keeps alive (g++ 12 mishandles owning copies in
  // temporaries of a co_await expression).
  internal::OneShot* wait = shot.get();
  co_await async_wake([wait](std::function<void()> wake) { return wait->arm(std::move(wake)); },
                      [wait](std::uint64_t) { return wait->disarm(); }, asio::use_awaitable);
}

Task<std::expected<std::size_t, IoError>> UdpSocket::recv(std::span<std::span<std::uint8_t>> buffers,
                                                          std::span<RecvMeta> metas) {
  // `pass` is destroyed at the end of each turn, and its hold with it. That lets one turn mark the
  // socket broken under the shared hold and the next rebind under the exclusive lock.
  for (;;) {
    auto pass = begin_pass(true);
    if (!pass) co_return std::unexpected(pass.error());
    if (!pass->hold) {
      co_await state_changed(pass->seen);
      continue;
    }
    const std::shared_ptr<internal::Handle>& handle = pass->handle;
    std::expected<std::size_t, IoError> got;
    // exchange(0) takes the injected code and clears it in one step, so it fails a single receive
    // and then runs through the same handling as a real error.
    if (int injected = injected_recv_.exchange(0)) got = std::unexpected(IoError::from_errno(injected));
    else got = handle->layer.recv(handle->fd, buffers, metas);
    if (got) {
      if (log::enabled(log::Level::kTrace, kTarget))
        for (std::size_t i = 0; i < *got; ++i) {
          const RecvMeta& m = metas[i];
          log::trace(kTarget, "UDP recv",
                     {{"src", m.addr.to_string()},
                      {"len", std::to_string(m.len)},
                      {"count", std::to_string(m.stride == 0 ? 0 : m.len / m.stride)},
                      {"dst", m.dst_ip ? m.dst_ip->to_string() : std::string()}});
        }
      co_return *got;
    }
    const IoError& e = got.error();
    if (e.kind == IoError::Kind::kWouldBlock) {
      auto shot = wait_then_release(*pass, false);
      // How the wait ended is not examined: readable, rebound or closed, the next pass finds out.
      co_await finish_wait(shot);
      continue;
    }
    if (e.kind == IoError::Kind::kNotConnected) {
      is_broken_.store(true);
      continue;
    }
    if (skipped_on_receive(e)) continue;
    co_return std::unexpected(e);
  }
}

// Uses a plain recv() in place of the UDP layer, so there is no metadata, and a datagram longer
// than `buffer` is cut to fit. A result of 0 is an empty datagram or a shut-down socket.
Task<std::expected<std::size_t, IoError>> UdpSocket::recv_one(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto pass = begin_pass(true);
    if (!pass) co_return std::unexpected(pass.error());
    if (!pass->hold) {
      co_await state_changed(pass->seen);
      continue;
    }
    const std::shared_ptr<internal::Handle>& handle = pass->handle;
    int code = injected_recv_.exchange(0);
    ssize_t n = -1;
    if (code == 0) {
      n = ::recv(handle->fd, buffer.data(), std::min<std::size_t>(buffer.size(), INT_MAX), MSG_DONTWAIT);
      if (n < 0) code = errno;
    }
    if (n >= 0) co_return static_cast<std::size_t>(n);
    // Tested on the raw code, ahead of from_errno(), which would make it kBrokenPipe and have it
    // returned as an error.
    if (code == ESHUTDOWN) co_return 0;
    if (code == EINTR) continue;
    IoError e = IoError::from_errno(code);
    if (e.kind == IoError::Kind::kWouldBlock) {
      auto shot = wait_then_release(*pass, false);
      co_await finish_wait(shot);
      continue;
    }
    if (e.kind == IoError::Kind::kNotConnected) {
      is_broken_.store(true);
      continue;
    }
    if (skipped_on_receive(e)) continue;
    co_return std::unexpected(e);
  }
}

Task<std::expected<void, IoError>> UdpSocket::writable() {
  for (;;) {
    auto pass = begin_pass(true);
    if (!pass) co_return std::unexpected(pass.error());
    if (!pass->hold) {
      co_await state_changed(pass->seen);
      continue;
    }
    const std::shared_ptr<internal::Handle>& handle = pass->handle;
    // Timeout 0 makes this a look at the current state that does not block the thread. A result of
    // 0, or EINTR, leads on to the asynchronous wait.
    pollfd p{handle->fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno != EINTR) co_return std::unexpected(IoError::from_errno(errno));
    // A socket whose write side is closed counts as writable: the send reports it.
    if (ready > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP))) co_return std::expected<void, IoError>{};
    auto shot = wait_then_release(*pass, true);
    co_await finish_wait(shot);
    // operation_aborted is how a wait ends when a rebind or close shuts the descriptor; the loop
    // then looks at the state anew.
    if (shot->ec && shot->ec != asio::error::operation_aborted) {
      IoError e = IoError::from_errno(shot->ec.value());
      if (e.kind == IoError::Kind::kBrokenPipe) {
        is_broken_.store(true);
        continue;
      }
      co_return std::unexpected(e);
    }
  }
}

// A failed repair or a closed socket is still returned as an error. Only failures of the layer's
// send turn into success, and they do not mark the socket broken.
Task<std::expected<void, IoError>> UdpSocket::send(const Transmit& transmit) {
  // True for the first turn of each call only: a turn that found the lock taken or the buffer full
  // is followed by one that awaits writable().
  bool assume_writable = true;
  for (;;) {
    if (auto r = maybe_rebind(); !r) co_return std::unexpected(r.error());
    // The writability wait, with no hold: it may rebind, which takes the lock. A socket that
    // accepted the last send is taken as writable, so the common case costs no extra call.
    if (!assume_writable) {
      if (auto w = co_await writable(); !w) co_return std::unexpected(w.error());
    }
    assume_writable = false;
    auto pass = begin_pass(false);
    if (!pass) co_return std::unexpected(pass.error());
    if (!pass->hold) {
      co_await state_changed(pass->seen);
      continue;
    }
    const std::shared_ptr<internal::Handle>& handle = pass->handle;
    std::expected<void, IoError> sent;
    if (int injected = injected_send_.exchange(0)) sent = std::unexpected(IoError::from_errno(injected));
    else sent = handle->layer.send(handle->fd, transmit);
    if (sent) co_return sent;
    if (sent.error().kind == IoError::Kind::kWouldBlock) {
      auto shot = wait_then_release(*pass, true);
      co_await finish_wait(shot);
      continue;
    }
    // Dropped, as a lost datagram would be: QUIC recovers it.
    handle->layer.log_send_error(sent.error());
    co_return std::expected<void, IoError>{};
  }
}

// Sends without an address, so it relies on an earlier connect(). That peer belongs to the handle
// it was set on and is not carried over by a rebind.
Task<std::expected<std::size_t, IoError>> UdpSocket::send_one(std::span<const std::uint8_t> datagram) {
  for (;;) {
    auto pass = begin_pass(true);
    if (!pass) co_return std::unexpected(pass.error());
    if (!pass->hold) {
      co_await state_changed(pass->seen);
      continue;
    }
    const std::shared_ptr<internal::Handle>& handle = pass->handle;
    int code = injected_send_.exchange(0);
    ssize_t n = -1;
    if (code == 0) {
      // MSG_NOSIGNAL has a broken pipe come back as EPIPE, handled below, and not as a signal.
      n = ::send(handle->fd, datagram.data(), std::min<std::size_t>(datagram.size(), INT_MAX),
                 MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) code = errno;
    }
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (code == EINTR) continue;
    IoError e = IoError::from_errno(code);
    if (e.kind == IoError::Kind::kWouldBlock) {
      auto shot = wait_then_release(*pass, true);
      co_await finish_wait(shot);
      continue;
    }
    if (e.kind == IoError::Kind::kBrokenPipe) {
      is_broken_.store(true);
      continue;
    }
    co_return std::unexpected(e);
  }
}

std::expected<void, IoError> UdpSocket::connect(const SocketAddr& remote) {
  log::trace(kTarget, "connecting", {{"addr", remote.to_string()}});
  // A shared hold is enough: `state_` does not change, and writers are kept from closing the
  // descriptor during the call.
  std::shared_lock hold(lock_);
  auto handle = require_connected();
  if (!handle) return std::unexpected(handle.error());
  sockaddr_storage storage;
  unsigned len = remote.to_sockaddr(storage);
  if (::connect((*handle)->fd, reinterpret_cast<sockaddr*>(&storage), len) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Asks the kernel and not the stored address, since connect() on a wildcard-bound socket can give
// it a specific local IP.
std::expected<SocketAddr, IoError> UdpSocket::local_addr() {
  std::shared_lock hold(lock_);
  auto handle = require_connected();
  if (!handle) return std::unexpected(handle.error());
  return socket_name((*handle)->fd);
}

std::size_t UdpSocket::max_transmit_segments() {
  std::shared_lock hold(lock_);
  if (const auto* c = std::get_if<Connected>(&state_)) return c->handle->layer.max_transmit_segments();
  return std::get<Closed>(state_).last_max_gso_segments;
}

void UdpSocket::inject_offload_error(int code) {
  std::shared_lock hold(lock_);
  if (const auto* c = std::get_if<Connected>(&state_)) c->handle->layer.inject_offload_error(code);
}

std::size_t UdpSocket::max_receive_segments() {
  std::shared_lock hold(lock_);
  if (std::holds_alternative<Connected>(state_)) return internal::UdpLayer::kReceiveSegments;
  return std::get<Closed>(state_).last_gro_segments;
}

bool UdpSocket::may_fragment() {
  std::shared_lock hold(lock_);
  if (const auto* c = std::get_if<Connected>(&state_)) return c->handle->layer.may_fragment();
  return std::get<Closed>(state_).last_may_fragment;
}

// Switches the state first and closes later, so new passes find the socket Closed while the
// descriptor is still open. A second call finds nothing to take and returns after the wake.
Task<void> UdpSocket::close() {
  std::shared_ptr<internal::Handle> taken;
  {
    std::unique_lock hold(lock_);
    if (auto* connected = std::get_if<Connected>(&state_)) {
      taken = connected->handle;
      state_ = closed_from(*connected);
    }
  }
  wake_all();
  if (!taken) co_return;
  // Deregistered here; the close itself runs on the blocking pool, and is awaited.
  int fd;
  {
    std::lock_guard guard(taken->initiate);
    // release() cancels pending waits and gives up ownership, so the Handle's destructor does not
    // close the number a second time.
    fd = taken->descriptor.release();
  }
  // `errno` belongs to the thread that made the call, so it travels back as the result. The lambda
  // is a named local because the coroutine reads `fd` from it and must not outlive it.
  auto close_it = [fd]() -> asio::awaitable<int> { co_return ::close(fd) == 0 ? 0 : errno; };
  int result = co_await run_on(io_->blocking, close_it());
  if (result != 0) log::warn(kTarget, std::string("failed to close socket: ") + std::strerror(result));
}

}  // namespace yw::netmon::udp

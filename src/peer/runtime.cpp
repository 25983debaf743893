/*
 * Runs background tasks for a peer and provides the timers and UDP sockets that go with them.
 * Spawned tasks are tracked in tasks_, which refuses new ones once closed and is either stopped
 * and awaited or aborted; a task that throws is logged and affects no other. Timers and adopted
 * sockets are built on the same executor but are not tracked, so they belong to whoever receives
 * them.
 */
#include "peer/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "core/async_wake.hpp"
#include "core/log.hpp"

namespace yw::peer {
namespace {

constexpr std::string_view kRuntimeTarget = "yw_peer::runtime";

// Rethrowing is the way to look inside an exception_ptr, which must not be null. Anything not
// derived from std::exception falls through to the fixed text.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

Runtime::Runtime(PublicKey id, boost::asio::any_io_executor executor)
    : id_(id), executor_(std::make_unique<boost::asio::any_io_executor>(executor)), tasks_(std::move(executor), "peer runtime") {}

// Without the shutdown before it, its tasks are cut short unawaited.
Runtime::~Runtime() { tasks_.abort(); }

// Returns the task's number, or nullopt if it was not started. Closing can also happen after the
// first check, so the result of tasks_.spawn decides; a number already drawn is then skipped, and
// numbers can have gaps.
std::optional<std::uint64_t> Runtime::spawn(Task<void> future, std::string_view name) {
  if (tasks_.is_closed()) {
    log::debug(kRuntimeTarget, "runtime closed, dropping spawned task", {{"me", id_.fmt_short()}});
    return std::nullopt;
  }
  std::uint64_t task_id = task_counter_.fetch_add(1);
  // A task's own failure ends only that task; nobody waits for its result, so it is told here.
  auto failed = [me = id_.fmt_short(), name = std::string(name), task_id](std::exception_ptr failure) {
    // The handler owns its copies of the name and id, because the task may fail long after the
    // buffer behind the string_view is gone.
    log::error(kRuntimeTarget, "task failed: " + failure_text(failure),
               {{"me", me}, {"task", name}, {"task_id", std::to_string(task_id)}});
  };
  if (!tasks_.spawn(std::move(future), std::move(failed))) return std::nullopt;
  return task_id;
}

Task<void> Runtime::shutdown() { co_await tasks_.stop(); }

void Runtime::abort() { tasks_.abort(); }

struct RuntimeTimer::Impl {
  boost::asio::steady_timer timer;
};

RuntimeTimer::RuntimeTimer(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point deadline)
    : impl_(std::make_unique<Impl>(Impl{boost::asio::steady_timer(std::move(executor), deadline)})), deadline_(deadline) {}

RuntimeTimer::~RuntimeTimer() = default;

// Returns when the deadline is reached or the waiting coroutine is cancelled. For example, with a
// deadline at 5 s moved to 9 s at second 3, the pending wait ends with an error, now is before
// deadline_, and the loop waits again until 9 s.
Task<void> RuntimeTimer::wait() {
  for (;;) {
    auto [ec] = co_await impl_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A reset cancels the pending wait; the loop then waits for the new deadline.
    if (!ec || std::chrono::steady_clock::now() >= deadline_) co_return;
    // A reset and a cancelled coroutine end the wait with the same error; only this state tells
    // them apart. Without the check, cancellation would be taken for a reset.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

// Both copies of the deadline must change together, since wait compares the clock with deadline_.
// Call it where it cannot run at the same time as wait: an asio timer does not allow concurrent
// use.
void RuntimeTimer::reset(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  impl_->timer.expires_at(deadline);
}

std::unique_ptr<RuntimeTimer> Runtime::timer_at(std::chrono::steady_clock::time_point deadline) const {
  return std::make_unique<RuntimeTimer>(*executor_, deadline);
}

struct AdoptedUdpSocket::Impl {
  boost::asio::ip::udp::socket socket;
};

AdoptedUdpSocket::AdoptedUdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AdoptedUdpSocket::~AdoptedUdpSocket() = default;

namespace {
// The length depends on the address family, and resize tells the endpoint how much of its storage
// is in use.
boost::asio::ip::udp::endpoint to_endpoint(const netmon::SocketAddr& addr) {
  sockaddr_storage storage{};
  unsigned len = addr.to_sockaddr(storage);
  boost::asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, len);
  endpoint.resize(len);
  return endpoint;
}
// An address that cannot be converted becomes a default SocketAddr instead of an error.
netmon::SocketAddr from_endpoint(const boost::asio::ip::udp::endpoint& endpoint) {
  auto addr = netmon::SocketAddr::from_sockaddr(endpoint.data(), static_cast<unsigned>(endpoint.size()));
  return addr.value_or(netmon::SocketAddr{});
}
netmon::IoError io_error(const boost::system::error_code& ec) {
  auto error = netmon::IoError::from_errno(ec.value());
  error.message = ec.message();
  return error;
}
}  // namespace

// The datagram is not copied here, so its bytes must stay valid until the await has ended.
Task<std::expected<std::size_t, netmon::IoError>> AdoptedUdpSocket::send_to(std::span<const std::uint8_t> datagram,
                                                                            const netmon::SocketAddr& destination) {
  auto [ec, n] = co_await impl_->socket.async_send_to(boost::asio::buffer(datagram.data(), datagram.size()),
                                                      to_endpoint(destination),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

// Receives one datagram per call. One longer than the buffer is cut to fit and the rest is lost.
Task<std::expected<std::pair<std::size_t, netmon::SocketAddr>, netmon::IoError>> AdoptedUdpSocket::recv_from(
    std::span<std::uint8_t> buffer) {
  boost::asio::ip::udp::endpoint from;
  auto [ec, n] = co_await impl_->socket.async_receive_from(boost::asio::buffer(buffer.data(), buffer.size()), from,
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::pair{n, from_endpoint(from)};
}

std::expected<netmon::SocketAddr, netmon::IoError> AdoptedUdpSocket::local_addr() const {
  boost::system::error_code ec;
  auto endpoint = impl_->socket.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  return from_endpoint(endpoint);
}

// Takes over fd whatever the outcome: on success the returned socket owns it, on failure it has
// been closed. The caller must not close it again.
std::expected<std::unique_ptr<AdoptedUdpSocket>, netmon::IoError> Runtime::adopt_udp_socket(int fd) const {
  // The error is built from errno as the argument, before close can overwrite errno.
  auto fail = [fd](netmon::IoError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0) return fail(netmon::IoError::from_errno(errno));
  if (type != SOCK_DGRAM) return fail(netmon::IoError::other("not a UDP socket"));
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
    return fail(netmon::IoError::from_errno(errno));
  // The type check alone is not enough, as Unix domain sockets can be datagram sockets too.
  if (bound.ss_family != AF_INET && bound.ss_family != AF_INET6)
    return fail(netmon::IoError::other("not an IP socket"));
  auto protocol = bound.ss_family == AF_INET ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6();
  auto impl = std::make_unique<AdoptedUdpSocket::Impl>(AdoptedUdpSocket::Impl{boost::asio::ip::udp::socket(*executor_)});
  boost::system::error_code ec;
  // Ownership changes here: until assign succeeds, fail has to close the descriptor, and
  // afterwards the asio socket does.
  impl->socket.assign(protocol, fd, ec);
  if (ec) return fail(io_error(ec));
  impl->socket.non_blocking(true, ec);
  if (ec) {
    // The socket owns the descriptor now: closing it closes the descriptor.
    impl->socket.close();
    return std::unexpected(io_error(ec));
  }
  return std::make_unique<AdoptedUdpSocket>(std::move(impl));
}

// The doubled braces print as single ones. task_counter is the next number to be given out, while
// tasks is how many are running now.
std::string Runtime::debug() const {
  return fmt::format(
      "Runtime {{ id: {}, tasks: TaskTracker {{ closed: {}, tasks: {} }}, cancel: CancelToken {{ is_cancelled: {} }}, "
      "task_counter: {} }}",
      id_.to_string(), tasks_.is_closed(), tasks_.running(), tasks_.stopping().is_cancelled(), task_counter_.load());
}

}  // namespace yw::peer

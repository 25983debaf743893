/*
 * Resolves TXT records and IP addresses with c-ares inside Asio coroutines. Each lookup opens a
 * channel of its own, starts one query, and lets drive() feed socket events and time-outs to
 * c-ares until the callback has filled the shared AresCall; TXT replies are then parsed by
 * DnsReader. The staggered functions start several attempts of the same lookup at growing delays,
 * take the first success and stop the rest. Failures travel as values, and only when no attempt
 * succeeds does the caller get the collected errors.
 */
#include "peer/dns_resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "core/async_wake.hpp"
#include "core/task_group.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

ExternalError resolve_error(std::string message) { return ExternalError("ResolveError", std::move(message)); }

void library_init() {
  // c-ares wants its global set-up done before any channel exists, and lookups may start on
  // several threads, so the flag lets one of them do it while the others wait.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One query's c-ares channel, driven through one epoll descriptor that holds its sockets.
struct AresCall {
  ares_channel channel = nullptr;
  int epoll_fd = -1;
  // Set by the query's callback, which c-ares may run before the call that starts the query has
  // returned. Both lookups therefore test it before they drive the channel.
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::uint8_t> answer;
  std::vector<netmon::IpAddr> addrs;

  // Destroying a channel runs the callbacks of pending queries, and they write into this object.
  // That works because a destructor's body runs before the members are destroyed.
  ~AresCall() {
    // The channel goes first: its destruction still reports sockets to the epoll set.
    if (channel) ares_destroy(channel);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  static void sock_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* call = static_cast<AresCall*>(data);
    // Neither direction wanted means c-ares is done with the socket, so it leaves the set before
    // its number can be reused.
    if (!readable && !writable) {
      ::epoll_ctl(call->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      return;
    }
    epoll_event event{};
    event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    event.data.fd = fd;
    // A change of interest is tried first; ENOENT says the socket is not in the set yet, and then
    // it is added.
    if (::epoll_ctl(call->epoll_fd, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
      ::epoll_ctl(call->epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }
};

std::expected<std::unique_ptr<AresCall>, ExternalError> open_call(const DnsResolverOptions& options) {
  library_init();
  // On the heap because c-ares keeps the raw pointer for its callbacks: the object's address must
  // not change when the result is returned.
  auto call = std::make_unique<AresCall>();
  call->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (call->epoll_fd < 0) return std::unexpected(resolve_error(std::string("epoll: ") + std::strerror(errno)));
  ares_options opts{};
  int mask = ARES_OPT_SOCK_STATE_CB;
  opts.sock_state_cb = &AresCall::sock_state;
  opts.sock_state_cb_data = call.get();
  // c-ares reads an option only if its mask bit is set, so a zero time-out or try count leaves the
  // library's own default in force.
  if (options.query_timeout.count() > 0) {
    opts.timeout = static_cast<int>(options.query_timeout.count());
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (options.tries > 0) {
    opts.tries = options.tries;
    mask |= ARES_OPT_TRIES;
  }
  int rc = ares_init_options(&call->channel, &opts, mask);
  if (rc != ARES_SUCCESS) {
    // Nothing was opened, so the pointer is cleared to keep the destructor from destroying a
    // channel that does not exist.
    call->channel = nullptr;
    return std::unexpected(resolve_error(ares_strerror(rc)));
  }
  // Listed servers replace those the channel took from the system's configuration; an empty list
  // keeps the system's.
  if (!options.servers.empty()) {
    std::string csv;
    for (const auto& server : options.servers) {
      if (!csv.empty()) csv += ",";
      csv += server.to_string();
    }
    rc = ares_set_servers_ports_csv(call->channel, csv.c_str());
    if (rc != ARES_SUCCESS) return std::unexpected(resolve_error(ares_strerror(rc)));
  }
  return call;
}

// Runs the channel until its query called back. A cancelled wait ends the drive; the caller's
// frame then destroys the channel, which completes the query with ARES_EDESTRUCTION.
Task<bool> drive(AresCall& call) {
  auto executor = co_await asio::this_coro::executor;
  // The stream descriptor closes what it holds, and so does AresCall; the duplicate gives each its
  // own descriptor to close.
  asio::posix::stream_descriptor ready(executor, ::dup(call.epoll_fd));
  while (!call.done) {
    epoll_event events[8];
    // A zero time-out makes this a poll, so the event loop's thread does not block here.
    int n = ::epoll_wait(call.epoll_fd, events, 8, 0);
    if (n <= 0) {
      // The wake-up of the set's descriptor is an edge: one that came before this wait was
      // queued could be missed on a loop with several threads, so the wait is also capped.
      timeval tv{};
      timeval* next = ares_timeout(call.channel, nullptr, &tv);
      auto wait = std::chrono::milliseconds(100);
      // The added millisecond rounds up: 40 ms and 600 us wait 41 ms, and 200 us wait 1 ms instead
      // of 0, which would spin until the deadline. A time-out of 2 s is cut to the 100 ms cap.
      if (next) wait = std::min(wait, std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1));
      asio::steady_timer timer(executor, wait);
      auto woke = co_await (ready.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // The variant holds only the winner's result, so the cancelled loser is not mistaken for a
      // cancelled lookup. An aborted winner means that the wait as a whole was cancelled.
      boost::system::error_code ec = std::visit([](auto& t) { return std::get<0>(t); }, woke);
      if (ec == asio::error::operation_aborted) co_return false;
      n = ::epoll_wait(call.epoll_fd, events, 8, 0);
    }
    if (n <= 0) {
      // With no socket ready, c-ares still has to look at its clock: this call lets it resend a
      // query or give it up. Without it a lost reply would never end the loop.
      ares_process_fd(call.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    // Sockets beyond the eight fetched stay ready in the set and come with the next poll.
    for (int i = 0; i < n && !call.done; ++i) {
      int fd = events[i].data.fd;
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and finds
      // the failure itself.
      bool readable = events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP);
      bool writable = events[i].events & EPOLLOUT;
      ares_process_fd(call.channel, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
    }
  }
  co_return true;
}

// A minimal reader of the answer section: owner names (with compression) and TXT strings.
class DnsReader {
 public:
  explicit DnsReader(const std::vector<std::uint8_t>& msg) : msg_(msg) {}

  std::expected<std::vector<TxtRecord>, std::string> txt_answers() {
    // A DNS header is 12 bytes long, with the question count at offset 4 and the answer count at
    // offset 6. The check also covers an answer that stayed empty.
    if (msg_.size() < 12) return std::unexpected("short DNS message");
    std::size_t qd = u16(4), an = u16(6);
    pos_ = 12;
    for (std::size_t i = 0; i < qd; ++i) {
      if (!name(pos_)) return std::unexpected("malformed question");
      // Type and class, two bytes each, follow the question's name.
      pos_ += 4;
    }
    std::vector<TxtRecord> records;
    for (std::size_t i = 0; i < an; ++i) {
      auto owner = name(pos_);
      // The fixed part after the owner takes 10 bytes: type 2, class 2, TTL 4 and data length 2,
      // hence the length at offset 8.
      if (!owner || pos_ + 10 > msg_.size()) return std::unexpected("malformed answer");
      std::uint16_t type = u16(pos_);
      std::size_t rdlen = u16(pos_ + 8);
      pos_ += 10;
      if (pos_ + rdlen > msg_.size()) return std::unexpected("malformed answer");
      // Other types, such as a CNAME on the way to the TXT record, are stepped over by their
      // length.
      if (type == 16) {
        TxtRecord record{*owner, {}};
        std::size_t p = pos_, end = pos_ + rdlen;
        while (p < end) {
          // TXT data is a row of strings, each led by its length byte: 3 a b c 2 d e fills 7 bytes
          // and gives "abc" and "de". A length running past this record's data is refused even if
          // the message goes on.
          std::size_t len = msg_[p++];
          if (p + len > end) return std::unexpected("malformed TXT record");
          record.strings.emplace_back(reinterpret_cast<const char*>(msg_.data() + p), len);
          p += len;
        }
        records.push_back(std::move(record));
      }
      pos_ += rdlen;
    }
    return records;
  }

 private:
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(msg_[at] << 8 | msg_[at + 1]); }

  // Reads a name at `at`, moving `at` past it (not past a compression target).
  std::optional<std::string> name(std::size_t& at) const {
    std::string out;
    std::size_t p = at;
    bool jumped = false;
    // Labels and jumps share the limit of 64 rounds, so compression pointers that form a loop end
    // in failure.
    for (int hops = 0; hops < 64; ++hops) {
      if (p >= msg_.size()) return std::nullopt;
      std::uint8_t len = msg_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= msg_.size()) return std::nullopt;
        // In the caller's record the name ends after the first pointer's two bytes, wherever that
        // pointer leads, so later jumps leave at alone.
        if (!jumped) at = p + 2;
        jumped = true;
        // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
        // byte after the header.
        p = static_cast<std::size_t>((len & 0x3F) << 8 | msg_[p + 1]);
        continue;
      }
      if (len & 0xC0) return std::nullopt;
      if (len == 0) {
        if (!jumped) at = p + 1;
        // Names keep their final dot: 1 a 2 b c 0 reads as "a.bc.", and a lone 0 is the root, ".".
        return out.empty() ? std::string(".") : out;
      }
      if (p + 1 + len > msg_.size()) return std::nullopt;
      out.append(reinterpret_cast<const char*>(msg_.data() + p + 1), len);
      out += '.';
      p += 1 + len;
    }
    return std::nullopt;
  }

  // Only a reference, so the message must outlive the reader.
  const std::vector<std::uint8_t>& msg_;
  std::size_t pos_ = 0;
};

template <class T>
struct StaggerState {
  explicit StaggerState(const asio::any_io_executor& ex) : results(ex, std::size(kStaggerDelays)) {}
  using Outcome = std::expected<T, ExternalError>;
  // Has room for one outcome per attempt, so try_send finds a place even when nobody is receiving
  // yet.
  asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)> results;
};

template <class T>
Task<void> stagger_attempt(std::shared_ptr<StaggerState<T>> state, std::chrono::milliseconds delay,
                           DnsAttempt<T> attempt, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  if (delay.count() > 0) {
    asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::expected<T, ExternalError> outcome = std::unexpected(resolve_error("no answer"));
  // The limit starts after the delay and applies to this attempt alone; zero means no limit.
  if (limit.count() > 0) {
    asio::steady_timer timer(executor, limit);
    // Whichever finishes first cancels the other. A failed lookup also wins the race, because its
    // error comes back as a value, and is reported as it is.
    auto raced = co_await (attempt() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) {
      outcome = std::move(std::get<0>(raced));
    } else {
      outcome = std::unexpected(resolve_error(fmt::format("lookup timed out after {} ms", limit.count())));
    }
  } else {
    outcome = co_await attempt();
  }
  state->results.try_send(boost::system::error_code{}, std::move(outcome));
}

template <class T>
Task<std::expected<T, StaggeredError>> staggered(DnsAttempt<T> attempt, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<StaggerState<T>>(executor);
  // Whatever ends this lookup (success, failure or the caller dropping it) cancels the rest;
  // unless the caller dropped it, it also waits for them.
  TaskGroup attempts(executor, "dns attempts");
  // Covers the exits that never reach stop() below, such as the destruction of this coroutine's
  // frame. Declared after the group, it is destroyed first, while the group still exists.
  struct Cancel {
    TaskGroup& attempts;
    ~Cancel() { attempts.abort(); }
  } cancel{attempts};
  for (auto delay : kStaggerDelays) attempts.spawn(stagger_attempt<T>(state, delay, attempt, limit));
  std::optional<T> found;
  std::vector<ExternalError> errors;
  // Each failure adds one error, so the loop ends once every attempt has failed. Errors stand in
  // order of arrival, not of start, and are dropped if a later attempt succeeds.
  while (errors.size() < std::size(kStaggerDelays)) {
    auto [ec, outcome] = co_await state->results.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (outcome) {
      found = std::move(*outcome);
      break;
    }
    errors.push_back(std::move(outcome.error()));
  }
  co_await attempts.stop();
  if (found) co_return std::move(*found);
  co_return std::unexpected(StaggeredError(std::move(errors)));
}

// Names under "invalid" never exist: no server is asked about them.
bool is_invalid_domain(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  // The leading dot keeps whole labels apart: "x.invalid." matches once its final dot is cut,
  // "notinvalid" does not.
  return name == "invalid" || name.ends_with(".invalid");
}

}  // namespace

DnsResolver::DnsResolver(DnsResolverOptions options) : options_(std::move(options)) {}

Task<std::expected<std::vector<TxtRecord>, ExternalError>> DnsResolver::lookup_txt(std::string name) const {
  if (is_invalid_domain(name)) co_return std::unexpected(resolve_error(ares_strerror(ARES_ENOTFOUND)));
  auto opened = open_call(options_);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<AresCall> call = std::move(*opened);
  auto on_answer = [](void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* c = static_cast<AresCall*>(arg);
    c->done = true;
    c->status = status;
    // The buffer belongs to c-ares and is valid only during the callback, so its bytes are copied.
    if (status == ARES_SUCCESS && abuf) c->answer.assign(abuf, abuf + alen);
  };
  ares_query(call->channel, name.c_str(), 1 /* IN */, 16 /* TXT */, on_answer, call.get());
  // When the drive is cancelled, returning destroys the call, and the callback still runs once
  // during that destruction.
  if (!call->done && !co_await drive(*call)) co_return std::unexpected(resolve_error("lookup dropped"));
  if (call->status != ARES_SUCCESS) co_return std::unexpected(resolve_error(ares_strerror(call->status)));
  auto records = DnsReader(call->answer).txt_answers();
  if (!records) co_return std::unexpected(resolve_error(records.error()));
  // A well-formed reply without a TXT record counts as a failure, so success means at least one
  // record.
  if (records->empty()) co_return std::unexpected(resolve_error(ares_strerror(ARES_ENODATA)));
  co_return std::move(*records);
}

Task<std::expected<std::vector<netmon::IpAddr>, ExternalError>> DnsResolver::lookup_ip(std::string host) const {
  if (is_invalid_domain(host)) co_return std::unexpected(resolve_error(ares_strerror(ARES_ENOTFOUND)));
  auto opened = open_call(options_);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<AresCall> call = std::move(*opened);
  auto on_addrinfo = [](void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* c = static_cast<AresCall*>(arg);
    c->done = true;
    c->status = status;
    // A failed lookup brings no list; its status has been stored above.
    if (!result) return;
    for (auto* node = result->nodes; node; node = node->ai_next) {
      auto addr = netmon::SocketAddr::from_sockaddr(node->ai_addr, static_cast<unsigned>(node->ai_addrlen));
      if (addr) c->addrs.push_back(addr->ip);
    }
    ares_freeaddrinfo(result);
  };
  ares_addrinfo_hints hints{};
  // Asks for IPv4 and IPv6 together, and leaves the addresses unsorted by c-ares.
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(call->channel, host.c_str(), nullptr, &hints, on_addrinfo, call.get());
  if (!call->done && !co_await drive(*call)) co_return std::unexpected(resolve_error("lookup dropped"));
  if (call->status != ARES_SUCCESS) co_return std::unexpected(resolve_error(ares_strerror(call->status)));
  if (call->addrs.empty()) co_return std::unexpected(resolve_error(ares_strerror(ARES_ENODATA)));
  co_return std::move(call->addrs);
}

std::string DnsResolver::debug() const {
  std::string servers;
  for (const auto& server : options_.servers) {
    if (!servers.empty()) servers += ", ";
    servers += server.to_string();
  }
  return fmt::format("DnsResolver {{ servers: [{}] }}", options_.servers.empty() ? "system" : servers);
}

Task<std::expected<std::vector<TxtRecord>, StaggeredError>> staggered_txt(DnsAttempt<std::vector<TxtRecord>> attempt,
                                                                          std::chrono::milliseconds limit) {
  co_return co_await staggered<std::vector<TxtRecord>>(std::move(attempt), limit);
}

Task<std::expected<std::vector<netmon::IpAddr>, StaggeredError>> staggered_ip(
    DnsAttempt<std::vector<netmon::IpAddr>> attempt, std::chrono::milliseconds limit) {
  co_return co_await staggered<std::vector<netmon::IpAddr>>(std::move(attempt), limit);
}

Task<std::expected<std::vector<netmon::IpAddr>, StaggeredError>> lookup_host_staggered(
    std::shared_ptr<const DnsResolver> resolver, std::string host) {
  // The closure shares ownership of the resolver, and each attempt's frame holds a copy of the
  // closure, so the resolver outlives the lookups running on it.
  DnsAttempt<std::vector<netmon::IpAddr>> attempt = [resolver, host]() { return resolver->lookup_ip(host); };
  // Three seconds are allowed per attempt, so the whole lookup can take that long after the last
  // delay.
  co_return co_await staggered_ip(std::move(attempt), std::chrono::seconds(3));
}

HostLookup staggered_host_lookup(std::shared_ptr<const DnsResolver> resolver) {
  return [resolver](std::string host) -> Task<Result<std::vector<std::string>>> {
    // The resolver is read from the closure when the task first runs, so the returned HostLookup
    // must live until then.
    auto found = co_await lookup_host_staggered(resolver, std::move(host));
    if (!found) co_return fail(found.error().to_string());
    std::vector<std::string> out;
    for (const auto& ip : *found) out.push_back(ip.to_string());
    co_return out;
  };
}

}  // namespace yw::peer

/*
 * Runs the Claude Code and Codex programs as child processes to learn their usage limits, and
 * keeps the last pair of records for reuse. Each probe fills one record, and a missing program, a
 * timeout or a failed read ends up as text in its error field. ProbeChild holds the child and its
 * pipes, with deadlines passed in by the probe so that successive waits share one time budget.
 * UsageLimitsCache::get holds a lock across the check, the probe and the store, so these steps do
 * not interleave between callers.
 */
#include "agent/usage_limits.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "agent/internal/async_mutex.hpp"
#include "agent/providers.hpp"
#include "agent/usage_text.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "store/store.hpp"

namespace yw::agent::limits {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::ProviderId;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string codex_requests() {
  // Each message is one line of JSON, and all three are sent together without waiting for the
  // first reply. The middle one has no id because it is a notification and gets no answer. The
  // version is pasted in unescaped, so it must hold no quote or backslash.
  return R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"yarro-wells","version":")" +
         std::string(kProgramVersion) +
         "\"}}}\n"
         R"({"method":"initialized"})"
         "\n"
         R"({"id":2,"method":"account/rateLimits/read"})"
         "\n";
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The system's own reason, without our "failed to start" wording around it.
std::string innermost(const Error& error) {
  const Error* inner = &error;
  while (inner->cause() != nullptr) inner = inner->cause();
  // An error without a cause is its own innermost one and gives its own message.
  return inner->message();
}

// Our environment with the provider's entries set on top: these probes remove nothing.
platform::Environment probe_env(const Providers& providers, const ProviderId& id) {
  platform::Environment env = platform::user_environment();
  // insert_or_assign replaces a variable the user already has; a plain insert would keep the
  // user's value.
  for (auto& [name, value] : providers.process_env(id)) env.insert_or_assign(name, std::move(value));
  return env;
}

// A probe child: reads with a deadline and is killed with its tree when the probe ends.
class ProbeChild final {
 public:
  explicit ProbeChild(platform::ChildProcess child)
      : child_(std::move(child)), in_(child_.take_stdin()), out_(child_.take_stdout()) {}
  ~ProbeChild() {
    // This covers the early returns of the probes, which leave a child running. One that has
    // already exited is not killed, and the wait after a kill is bounded so that the destructor
    // cannot hang on it.
    if (!child_.try_wait()) {
      platform::kill_tree(child_.pid());
      child_.wait_for(std::chrono::seconds(3));
    }
  }

  enum class Read { kData, kEnd, kTimedOut, kFailed };

  // Appends what is there to `buffer` once output is readable, waiting until `deadline`.
  Read read_some(std::string& buffer, SteadyClock::time_point deadline) {
    for (;;) {
      // The time left is worked out again on each pass, so interrupted or empty polls do not
      // extend the deadline. The cast drops fractions, so less than one whole millisecond left
      // counts as timed out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Read::kTimedOut;
      pollfd fd{.fd = out_.get(), .events = POLLIN, .revents = 0};
      // The extra millisecond makes up for the dropped fraction: with 99.6 ms left the poll waits
      // up to 100, not 99, and so does not wake just before the deadline.
      int ready = ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail_with(errno);
      if (ready == 0) continue;
      char chunk[8192];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      // Readiness can be gone by the time of the read, so EAGAIN goes back to poll instead of
      // failing the probe.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return fail_with(errno);
      if (n == 0) return Read::kEnd;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return Read::kData;
    }
  }

  // Writes all of `text` to the child's input; an interrupted write is retried.
  std::optional<std::string> write_all(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(in_.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error_text(errno);
      // A pipe may take only part of the text, so the loop goes on with the rest.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  bool wait_until(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // A deadline already past becomes a wait of zero, which still notices a child that has exited.
    return child_.wait_for(std::max(left, std::chrono::milliseconds(0))).has_value();
  }

  void stop() {
    platform::kill_tree(child_.pid());
    child_.wait_for(std::chrono::seconds(3));
  }

  // Set only by a read that returned kFailed; empty before that.
  const std::string& failure() const { return failure_; }

 private:
  Read fail_with(int error) {
    failure_ = system_error_text(error);
    return Read::kFailed;
  }

  // Must stay declared before the two descriptors: members are initialised in this order, and both
  // are taken out of child_.
  platform::ChildProcess child_;
  platform::UniqueFd in_;
  platform::UniqueFd out_;
  std::string failure_;
};

std::string_view first_line(std::string_view text) {
  // Without a line feed, find gives npos and substr keeps the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The record's error when a Codex exchange goes wrong; nothing once an answer was read.
std::optional<std::string> codex_exchange(ProbeChild& child, SteadyClock::time_point deadline,
                                          UsageLimits& record) {
  if (auto failed = child.write_all(codex_requests())) return failed;
  // Holds output not yet made into a line. A read may end in the middle of a message, and the part
  // left here is completed by the next one.
  std::string pending;
  for (;;) {
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto message = json::parse(line);
      if (!message || !message->is_object()) continue;
      const json::Value* id = message->find("id");
      // Replies to other requests and notifications are passed over; only id 2, the rate limit
      // request, ends the exchange. The number is accepted in either its unsigned or its signed
      // form.
      if (id == nullptr || (id->if_u64() != 2u && id->if_i64() != 2)) continue;
      // Nothing more is needed from the child once its answer is in message, so it is ended before
      // the answer is examined.
      child.stop();
      if (const json::Value* error = message->find("error")) {
        const std::string* text = error->find_string("message");
        return text ? *text : std::string("rate limits unavailable");
      }
      const json::Value* result = message->find("result");
      CodexLimits found = parse_codex_limits(result ? *result : json::Value());
      record.plan = std::move(found.plan);
      record.windows = std::move(found.windows);
      // An answer without windows is still a completed exchange, so the text goes straight into
      // the record and the return value stays empty.
      if (record.windows.empty()) record.error = "no usage limits reported";
      return std::nullopt;
    }
    switch (child.read_some(pending, deadline)) {
      case ProbeChild::Read::kData: break;
      // A last line without its line feed still counts.
      case ProbeChild::Read::kEnd:
        // The added line feed lets the loop above parse the remainder as a line. If that is not
        // the answer, pending is then empty, the next read reports the end again, and the exchange
        // fails below instead of looping.
        if (!pending.empty() && pending.back() != '\n') {
          pending += '\n';
          break;
        }
        return "Codex closed without answering";
      case ProbeChild::Read::kTimedOut: return "Codex did not answer";
      case ProbeChild::Read::kFailed: return child.failure();
    }
  }
}

std::optional<std::int64_t> reset_ms(const json::Value* resets_at) {
  if (resets_at == nullptr) return std::nullopt;
  std::optional<std::int64_t> seconds = resets_at->if_i64();
  if (!seconds) return std::nullopt;
  std::int64_t ms = 0;
  // 1700000000 seconds become 1700000000000 ms. A value too large for 64 bits gives no reset time
  // rather than a wrapped one.
  if (__builtin_mul_overflow(*seconds, std::int64_t{1000}, &ms)) return std::nullopt;
  return ms;
}

}  // namespace

UsageLimits empty_record(ProviderId provider) {
  UsageLimits record;
  record.provider = std::move(provider);
  // Taken before the probe starts its child, so it marks the start of the probe, not the arrival
  // of the answer.
  record.fetched_at = store::now_ms();
  return record;
}

CodexLimits parse_codex_limits(const json::Value& result) {
  CodexLimits found;
  const json::Value* limits = result.find("rateLimits");
  if (limits == nullptr) return found;
  if (const std::string* plan = limits->find_string("planType")) found.plan = *plan;
  for (std::string_view key : {"primary", "secondary"}) {
    const json::Value* window = limits->find(key);
    // A missing or malformed window is skipped by itself, so the other one can still be reported.
    if (window == nullptr || !window->is_object()) continue;
    const json::Value* used = window->find("usedPercent");
    if (used == nullptr || !used->is_number()) continue;
    const json::Value* minutes = window->find("windowDurationMins");
    auto duration = minutes ? minutes->if_u64() : std::nullopt;
    UsageWindow found_window;
    // 1440 minutes is one day: 300 gives "session", 10080 gives "week", and exactly 1440 also
    // gives "week". A window without a usable duration counts as "session".
    found_window.kind = duration && *duration >= 1440 ? "week" : "session";
    // The is_number check above is what allows this dereference without a test.
    found_window.used_percent = *used->if_f64();
    found_window.resets_at = reset_ms(window->find("resetsAt"));
    found.windows.push_back(std::move(found_window));
  }
  return found;
}

UsageLimits probe_claude(const Providers& providers, std::chrono::milliseconds limit) {
  UsageLimits record = empty_record(ProviderId::claude());
  auto program = providers.binary(ProviderId::claude());
  if (!program) {
    record.error = "Claude Code is not installed";
    return record;
  }
  auto child = platform::spawn({.program = *program,
                                .args = {"-p", "/usage", "--output-format", "json", "--no-session-persistence"},
                                .cwd = paths::home_dir(),
                                .env = probe_env(providers, ProviderId::claude()),
                                .stdin_mode = platform::Stdio::kNull,
                                .stdout_mode = platform::Stdio::kPipe,
                                .stderr_mode = platform::Stdio::kNull});
  if (!child) {
    record.error = "cannot run Claude Code: " + innermost(child.error());
    return record;
  }
  ProbeChild running(std::move(*child));
  const auto deadline = SteadyClock::now() + limit;
  std::string out;
  // Output is read to its end before waiting for the exit, because a child blocked on a full pipe
  // would never exit.
  for (bool reading = true; reading;) {
    switch (running.read_some(out, deadline)) {
      case ProbeChild::Read::kData: break;
      case ProbeChild::Read::kEnd: reading = false; break;
      case ProbeChild::Read::kTimedOut: record.error = "Claude Code did not answer"; return record;
      case ProbeChild::Read::kFailed: record.error = running.failure(); return record;
    }
  }
  // Closing the output is not yet exiting. This wait uses what is left of the same deadline, so
  // reading and exiting together stay within limit.
  if (!running.wait_until(deadline)) {
    record.error = "Claude Code did not answer";
    return record;
  }
  std::string answer;
  if (auto parsed = json::parse(out)) {
    if (const std::string* text = parsed->find_string("result")) answer = *text;
  }
  record.windows = parse_claude_usage(answer, std::chrono::system_clock::now());
  // When no window can be parsed, the first line of the answer serves as the reason, so a message
  // printed in place of usage figures reaches the user. Output that is not JSON, or has no result
  // text, leaves answer empty.
  if (record.windows.empty())
    record.error = answer.empty() ? "no usage limits reported"
                                  : std::string(text::trim(first_line(answer)));
  return record;
}

UsageLimits probe_codex(const Providers& providers, std::chrono::milliseconds limit) {
  UsageLimits record = empty_record(ProviderId::codex());
  auto program = providers.binary(ProviderId::codex());
  if (!program) {
    record.error = "Codex is not installed";
    return record;
  }
  // Set before the spawn, so the time to start Codex counts against limit.
  const auto deadline = SteadyClock::now() + limit;
  auto child = platform::spawn({.program = *program,
                                .args = {"app-server"},
                                .cwd = paths::home_dir(),
                                .env = probe_env(providers, ProviderId::codex()),
                                .stdin_mode = platform::Stdio::kPipe,
                                .stdout_mode = platform::Stdio::kPipe,
                                .stderr_mode = platform::Stdio::kNull});
  if (!child) {
    record.error = innermost(child.error());
    return record;
  }
  ProbeChild running(std::move(*child));
  if (auto failed = codex_exchange(running, deadline, record)) record.error = std::move(*failed);
  return record;
}

Task<std::vector<UsageLimits>> probe(const Providers& providers, const asio::any_io_executor& blocking,
                                     std::chrono::milliseconds limit) {
  // The probes block their thread in poll and in waits, so they run on the blocking executor and
  // not on the caller's. They hold providers by reference, so it must outlive this coroutine. With
  // use_awaitable, neither starts before the co_await below.
  auto claude = asio::co_spawn(
      blocking, [&providers, limit]() -> Task<UsageLimits> { co_return probe_claude(providers, limit); },
      asio::use_awaitable);
  auto codex = asio::co_spawn(
      blocking, [&providers, limit]() -> Task<UsageLimits> { co_return probe_codex(providers, limit); },
      asio::use_awaitable);
  // Starts both and resumes when both are done, so the wait is about that of the slower probe if
  // the executor has two threads free.
  auto both = co_await (std::move(claude) && std::move(codex));
  std::vector<UsageLimits> records;
  // The order is fixed, Claude first and Codex second, whichever finishes first.
  records.push_back(std::move(std::get<0>(both)));
  records.push_back(std::move(std::get<1>(both)));
  co_return records;
}

struct UsageLimitsCache::Impl {
  Impl(const asio::any_io_executor& executor, const asio::any_io_executor& pool, Clock now,
       std::chrono::milliseconds limit)
      : lock(executor), blocking(pool), clock(std::move(now)), probe_limit(limit) {}

  internal::AsyncMutex lock;
  asio::any_io_executor blocking;
  Clock clock;
  std::chrono::milliseconds probe_limit;
  // Empty until the first probe has been stored, which tells "never probed" apart from an old
  // result.
  std::optional<SteadyClock::time_point> stored_at;
  std::vector<UsageLimits> stored;
};

UsageLimitsCache::UsageLimitsCache(const asio::any_io_executor& executor,
                                   const asio::any_io_executor& blocking, Clock clock,
                                   std::chrono::milliseconds probe_limit)
    : impl_(std::make_unique<Impl>(executor, blocking, std::move(clock), probe_limit)) {}

UsageLimitsCache::~UsageLimitsCache() = default;

Task<std::vector<UsageLimits>> UsageLimitsCache::get(const Providers& providers,
                                                     protocol::GetUsageLimits params) {
  // Held across the probe on purpose. A second caller waits here, then finds the result just
  // stored and starts no children of its own, unless it asked for a refresh. The stored records
  // are returned whatever providers is passed.
  auto guard = co_await impl_->lock.lock();
  if (!params.refresh && impl_->stored_at) {
    // A stored time in the future (a clock that went back) counts as fresh.
    if (impl_->clock() - *impl_->stored_at < kCacheFor) co_return impl_->stored;
  }
  auto fresh = co_await probe(providers, impl_->blocking, impl_->probe_limit);
  // Read after the probe, so a slow probe does not use up part of the caching time. Records that
  // carry an error are stored like the others and are served until they expire or a refresh is
  // asked for.
  impl_->stored_at = impl_->clock();
  impl_->stored = fresh;
  co_return fresh;
}

}  // namespace yw::agent::limits

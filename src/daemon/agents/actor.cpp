#include "daemon/agents/actor.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cassert>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/encoding.hpp"
#include "core/exception_text.hpp"
#include "core/log.hpp"
#include "core/on_strand.hpp"
#include "core/select.hpp"
#include "core/uuid.hpp"
#include "daemon/agents/manager_actors.hpp"
#include "json/value.hpp"

namespace yw::daemon::agents {

namespace asio = boost::asio;
using protocol::AgentStatus;

namespace {

constexpr std::string_view kActorTarget = "yarro_wells::agents::actor";
constexpr std::string_view kAgentsTarget = "yarro_wells::agents";

// The actor loop's sources.
enum class Source { kCommand, kEvent, kFlush, kTick, kIdle, kCount };

}  // namespace

std::string permission_digest(const protocol::PermissionItem& request) {
  std::string bytes = request.tool_name;
  bytes.push_back('\0');
  bytes += json::to_text(request.input);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return encoding::hex_encode(std::span<const std::uint8_t>(digest.data(), length));
}

AgentActor::AgentActor(Start start)
    : shared_(std::move(start.shared)),
      clock_(shared_->agents.clock),
      summary_(std::move(start.stored.agent)),
      instructions_(std::move(start.stored.instructions)),
      commands_(std::move(start.commands)),
      rng_(std::random_device{}()) {
  const Instant now = clock_->now();
  last_activity_ = now;
  last_flush_ = now - kFlushEvery;
  next_tick_ = now;
  next_seq_ = static_cast<std::uint64_t>(start.max_seq) + 1;
  if (start.baseline) baseline_ = std::move(*start.baseline);
  owner_mode_ = summary_.mode;
}

// An actor whose run was cut off (its executor went first) ends its tasks unawaited.
AgentActor::~AgentActor() {
  if (tasks_) tasks_->abort();
}

std::string AgentActor::new_id(std::string_view label) { return fmt::format("{}-{}", label, uuid::v4()); }

void AgentActor::check_strand() const { assert(!executor_ || running_on(*executor_)); }

bool AgentActor::busy() const {
  return summary_.status == AgentStatus::kStarting || summary_.status == AgentStatus::kRunning ||
         summary_.status == AgentStatus::kNeedsInput;
}

Task<void> AgentActor::run(std::unique_ptr<AgentActor> actor) {
  actor->executor_ = co_await asio::this_coro::executor;
  actor->tasks_.emplace(*actor->executor_, "agent actor");
  std::exception_ptr failure;
  try {
    co_await actor->loop();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await actor->end_broken(failure);
  co_await actor->exit_path();
  co_await actor->tasks_->stop();
  if (actor->shutdown_reply_) actor->shutdown_reply_->send(Unit{});
}

Task<void> AgentActor::end_broken(std::exception_ptr failure) {
  const std::string what = exception_text(failure);
  log::error(kAgentsTarget, "agent actor failed: " + what, {{"agent", summary_.id}});
  // The program and its helpers go with the broken actor; the agent shows why it stopped.
  std::exception_ptr again;
  try {
    co_await finish_turn();
  } catch (...) {
    again = std::current_exception();
  }
  if (again) log::error(kAgentsTarget, "agent actor failed while stopping: " + exception_text(again), {{"agent", summary_.id}});
  set_status(AgentStatus::kError, "internal error: " + what);
}

Task<void> AgentActor::loop() {
  using namespace asio::experimental::awaitable_operators;
  check_strand();
  const auto idle = std::chrono::minutes(std::max<std::uint64_t>(shared_->config.idle_agent_minutes, 1));
  for (;;) {
    // Storage guard: after a store failure no agent program runs for this agent.
    if (storage_failure_) {
      if (provider_) {
        auto provider = std::move(*provider_);
        provider_.reset();
        co_await provider.kill();
      }
      events_.reset();
      flush_at_.reset();
    }
    const Instant idle_deadline = last_activity_ + idle;
    bool idle_enabled = provider_ && !busy();
    if (idle_enabled) {
      for (const auto& task : summary_.background)
        if (!task.ended_at) idle_enabled = false;
    }
    auto ready = [&](Source source) {
      const Instant now = clock_->now();
      switch (source) {
        case Source::kCommand: return commands_.ready();
        case Source::kEvent: return events_ && (events_->waiting() > 0 || events_->closed());
        case Source::kFlush: return flush_at_ && now >= *flush_at_;
        case Source::kTick: return now >= next_tick_;
        case Source::kIdle: return idle_enabled && now >= idle_deadline;
        case Source::kCount: break;
      }
      return false;
    };
    std::optional<Source> winner;
    while (!(winner = select_fair<Source>(rng_, ready))) {
      Instant wake = next_tick_;
      if (flush_at_) wake = std::min(wake, *flush_at_);
      if (idle_enabled) wake = std::min(wake, idle_deadline);
      // Every source only signals; what is ready is taken after the wait, so nothing is lost.
      if (events_) co_await (commands_.wait_ready() || events_->ready() || clock_->wait_until(wake));
      else co_await (commands_.wait_ready() || clock_->wait_until(wake));
    }
    switch (*winner) {
      case Source::kCommand: {
        auto command = commands_.try_take();
        if (!command) co_return;  // every sender is gone
        if (co_await handle_command(*command)) co_return;
        break;
      }
      case Source::kEvent: {
        auto event = events_->try_next();
        if (event) co_await handle_provider_event(*event);
        else co_await finish_turn();
        break;
      }
      case Source::kFlush: flush_text(); break;
      case Source::kTick:
        next_tick_ += kTickEvery;
        co_await tick();
        break;
      case Source::kIdle:
      case Source::kCount:
        log::info(kActorTarget, "stopping idle provider process", {{"agent", summary_.id}});
        co_await finish_turn();
        co_return;
    }
  }
}

Task<void> AgentActor::tick() {
  check_strand();
  const Instant now = clock_->now();
  std::vector<std::string> expired;
  for (auto& [id, wait] : requests_) {
    bool all_gone = true;
    for (const auto& waiter : wait.waiters)
      if (!waiter.receiver_gone()) all_gone = false;
    if (wait.deadline <= now || all_gone) expired.push_back(id);
  }
  for (const auto& id : expired) resolve_request(id, protocol::decision::Deny{}, "expired");
  const std::int64_t wall_now = wall();
  const std::size_t before = summary_.background.size();
  std::erase_if(summary_.background, [&](const protocol::BackgroundTask& task) {
    return task.ended_at && wall_now - *task.ended_at >= kTaskKeepMs;
  });
  if (summary_.background.size() != before) {
    summary_.updated_at = wall_now;
    (void)publish_agent();
  }
  co_return;
}

Task<void> AgentActor::exit_path() {
  check_strand();
  co_await finish_turn();
  commands_.close();
  auto manager = shared_->manager.get();
  if (manager) manager->forget_actor(summary_.id);
  // Commands that arrived while this actor ended go to a fresh one; with the manager gone there
  // is none, and a dropped command's caller gets no answer.
  while (auto command = commands_.try_take()) {
    if (auto* shutdown = std::get_if<command::Shutdown>(&*command)) {
      shutdown->reply.send(Unit{});
      continue;
    }
    if (!manager) continue;
    auto sender = manager->actors().actor(shared_, summary_.id);
    if (!sender) {
      log::warn(kAgentsTarget, "dropping queued command: " + sender.error().full(), {{"agent", summary_.id}});
      continue;
    }
    (void)co_await sender->send(std::move(*command));
  }
}

}  // namespace yw::daemon::agents

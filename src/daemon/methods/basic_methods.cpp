/*
 * Registers the general methods: server and client data, listings, usage and trust rules. Handlers
 * reach the store through store_of and mostly end in written, which turns a value into the reply.
 * What client.features applies to ctx.features decides later what agents.list and providers.list
 * show that client, so a client that wants ACP entries has to announce the feature first. Agent
 * programs may not be set up, and the handlers that use them test for that.
 */
#include "daemon/methods/basic_methods.hpp"

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <sstream>

#include "agent/providers.hpp"
#include "agent/usage_limits.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/push/service.hpp"
#include "daemon/session/session.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/model_info.hpp"
#include "protocol/server_info.hpp"
#include "protocol/today_stats.hpp"
#include "protocol/usage_limits.hpp"
#include "store/store.hpp"

namespace yw::daemon::methods {

namespace {

using session::RequestContext;
using Reply = Task<Result<json::Value>>;

// Returns a reference into the daemon state, valid as long as ctx.app keeps that state alive.
const store::Store& store_of(const RequestContext& ctx) { return ctx.app->daemon->store; }

// Whatever is not kAcp counts as built in, so a newly added kind would be listed to clients
// without the ACP feature too.
bool builtin(const protocol::ProviderId& id) { return id.which() != protocol::ProviderId::Which::kAcp; }

template <class T>
Result<json::Value> written(const T& value) {
  return json::try_to_value(value);
}

// The day follows the time zone of the machine the daemon runs on, not that of the client.
std::string local_day() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The form YYYY-MM-DD needs 11 bytes with its terminator, so 16 is enough.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The first `n` characters of a text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // pos counts bytes while count counts characters, so a result of 300 characters may take more
  // than 300 bytes. A shorter text comes back whole.
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) (void)text::decode_next(text, pos);
  return std::string(text.substr(0, pos));
}

// Splits at whitespace and joins the words with single spaces: "  git   push " becomes "git push".
// A blank command gives an empty string. Quotes mean nothing here, so runs of spaces inside them
// shrink too.
std::string normalize_command(std::string_view command) {
  std::istringstream words{std::string(command)};
  std::string word, out;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

void add_client_methods(session::Handlers& handlers) {
  handlers.add<protocol::GetServerInfo>("server.info", [](const RequestContext& ctx, protocol::GetServerInfo) -> Reply {
    co_return written(session::server_info(*ctx.app));
  });

  handlers.add<protocol::SetClientFeatures>(
      "client.features", [](const RequestContext& ctx, protocol::SetClientFeatures p) -> Reply {
        // Stays false for a peer that is not a phone, and that is then the answer.
        bool seal_v2 = false;
        if (ctx.peer.is_phone()) {
          auto has = [&](std::string_view word) { return std::ranges::find(p.features, word) != p.features.end(); };
          const push::PushService* push = ctx.app->push.get();
          bool upgrade = false;
          if (has("seal_v2")) {
            // Once the store has the form on record for this phone, it is kept and the gateway is
            // not asked again. With no push service or no sender the question cannot be put, and
            // upgrade stays false.
            auto current = store_of(ctx).device_seal_v2(ctx.peer.device_id);
            if (!current) co_return std::unexpected(std::move(current.error()));
            // The second form only once the gateway says it carries it.
            upgrade = *current;
            if (!upgrade && push && push->sender()) upgrade = co_await push->sender()->supports_seal_v2();
          }
          auto stored = store_of(ctx).set_client_features(ctx.peer.device_id, has("collapse_hmac"), has("live_sealed"),
                                                          has("command_len"), upgrade);
          if (!stored) co_return std::unexpected(std::move(stored.error()));
          // The phone is told what the store returned, not what was asked for.
          seal_v2 = *stored;
          // The pre-sealed offline push is sealed anew in the phone's form.
          if (upgrade && push) ctx.app->push->wake();
        }
        // Comes after the store calls, so an error there leaves the features of this session as
        // they were. A missing language counts as not English.
        ctx.features->apply(p.features, p.language && p.language->english());
        co_return json::Value(seal_v2);
      });

  handlers.add<protocol::ClientJournal>("client.journal", [](const RequestContext& ctx, protocol::ClientJournal p) -> Reply {
    const std::string label = ctx.peer.is_phone() ? first_chars(ctx.peer.device_id, 10) : "panel";
    // Keeps the newest 300 entries: with 450 the loop starts at 150. The comparison also keeps the
    // unsigned subtraction from wrapping when there are fewer.
    const std::size_t from = p.entries.size() > 300 ? p.entries.size() - 300 : 0;
    for (std::size_t i = from; i < p.entries.size(); ++i)
      log::info("phone_journal", first_chars(p.entries[i].text, 300),
                {{"device", label}, {"at", std::to_string(p.entries[i].at)}});
    co_return json::Value(json::Object{});
  });
}

void add_listing_methods(session::Handlers& handlers) {
  handlers.add<protocol::ListAgents>("agents.list", [](const RequestContext& ctx, protocol::ListAgents p) -> Reply {
    auto agents = store_of(ctx).list_agents(p.include_archived);
    if (!agents) co_return std::unexpected(std::move(agents.error()));
    std::vector<protocol::AgentSummary> shown;
    // Agents of ACP providers are left out unless the client has turned that feature on. The
    // others are moved out of the list, so agents must not be read after the loop.
    for (auto& agent : *agents)
      if (builtin(agent.provider) || ctx.features->on(session::ClientFeatures::kAcp))
        shown.push_back(ctx.features->trim_background_tasks(std::move(agent)));
    co_return written(shown);
  });

  handlers.add<protocol::GetTodayStats>("stats.today", [](const RequestContext& ctx, protocol::GetTodayStats) -> Reply {
    auto day = store_of(ctx).usage_for_day(local_day());
    if (!day) co_return std::unexpected(std::move(day.error()));
    // Token totals are signed in the store and unsigned in the reply. A negative one is raised to
    // 0 first, since casting -1 would give 18446744073709551615.
    co_return written(protocol::TodayStats{.day = day->day,
                                           .turns = day->turns,
                                           .input_tokens = static_cast<std::uint64_t>(std::max<std::int64_t>(0, day->input_tokens)),
                                           .output_tokens = static_cast<std::uint64_t>(std::max<std::int64_t>(0, day->output_tokens)),
                                           .cost_usd = day->cost_usd});
  });

  handlers.add<protocol::ListProviders>("providers.list", [](const RequestContext& ctx, protocol::ListProviders p) -> Reply {
    const auto& providers = ctx.app->daemon->providers;
    // Without agent programs the answer is an empty list, whereas usage.limits reports an error in
    // the same case.
    if (!providers) co_return written(std::vector<protocol::ProviderInfo>{});
    if (p.refresh) {
      // Detection is awaited before the list is read, so a refresh answers with its own findings.
      auto detecting = providers->detect();
      co_await std::move(detecting);
    }
    // A vector of this request's own, so the filter below takes nothing away from what other
    // clients see.
    std::vector<protocol::ProviderInfo> listed = providers->list();
    if (!ctx.features->on(session::ClientFeatures::kAcp))
      std::erase_if(listed, [](const protocol::ProviderInfo& info) { return !builtin(info.provider); });
    co_return written(listed);
  });
}

void add_usage_methods(session::Handlers& handlers, const boost::asio::any_io_executor& executor,
                       const boost::asio::any_io_executor& blocking) {
  // One cache is made per registration and shared by all calls of the handler. The lambda's
  // capture belongs to the handler object and not to the coroutine, so the handler must outlive
  // the calls still running in it.
  auto cache = std::make_shared<agent::limits::UsageLimitsCache>(executor, blocking);
  handlers.add<protocol::GetUsageLimits>(
      "usage.limits", [cache](const RequestContext& ctx, protocol::GetUsageLimits p) -> Reply {
        const auto& providers = ctx.app->daemon->providers;
        if (!providers) co_return std::unexpected(Error("agent programs are not set up"));
        auto getting = cache->get(*providers, p);
        auto limits = co_await std::move(getting);
        co_return written(limits);
      });
}

void add_trust_methods(session::Handlers& handlers) {
  handlers.add<protocol::RemoveTrust>("trust.remove", [](const RequestContext& ctx, protocol::RemoveTrust p) -> Reply {
    auto deleted = store_of(ctx).delete_trust_rule(p.id);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    // A false inner value means no rule had this id. It ends the call here, so the audit log
    // records only real removals.
    if (!*deleted) co_return std::unexpected(Error("no trust rule " + p.id));
    store_of(ctx).audit("user", "trust.remove", p.id);
    co_return json::Value(json::Object{});
  });

  handlers.add<protocol::DismissTrust>("trust.dismiss", [](const RequestContext& ctx, protocol::DismissTrust p) -> Reply {
    // The command is stored with its spacing evened out, so dismissing "make  test" and "make
    // test" in one directory comes to the same entry. The directory is passed on as it was sent.
    auto dismissed = store_of(ctx).dismiss_trust(p.cwd, normalize_command(p.command));
    if (!dismissed) co_return std::unexpected(std::move(dismissed.error()));
    co_return json::Value(json::Object{});
  });
}

}  // namespace yw::daemon::methods

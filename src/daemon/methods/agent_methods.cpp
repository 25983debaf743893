/*
 * Binds client method names to coroutines that find the agent manager through the request context,
 * await it and turn its result into a reply. The steering calls move their parameters straight
 * into the manager and pass its error back unchanged. Timeline pages take another route: they are
 * written as finished frames by write_page, after a check of who may read the chat. Subscribing
 * also changes the connection's subscription set, which has to be restored when the page fails.
 */
#include "daemon/methods/agent_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include "daemon/agents/manager.hpp"
#include "daemon/agents/task_output.hpp"
#include "daemon/methods/page_text.hpp"
#include "daemon/methods/reply.hpp"
#include "daemon/session/context.hpp"
#include "daemon/session/method_table.hpp"
#include "daemon/sharing/manager.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"
#include "protocol/agent_params.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/replies.hpp"
#include "protocol/timeline_page.hpp"

namespace yw::daemon::methods {

namespace {

using session::RequestContext;
using Reply = Task<Result<json::Value>>;
using PageReply = Task<session::WrittenOutcome>;
using sharing::kSharedChatPrefix;

// Serves as both the default and the ceiling for a page of a shared chat.
constexpr std::uint32_t kSharedChatPage = 60;

// Whether `agent_id` names a shared chat this client may read: only with sharing on and the
// connection's `shared` switch; a store failure is the answer.
Result<bool> is_shared_chat(const RequestContext& ctx, std::string_view agent_id) {
  // Sharing and the switch are tested first, so the store is asked only when both are on. False
  // means "not readable as a shared chat" and is no error; callers have to test for the error
  // before they read the bool.
  if (!ctx.app->share || !ctx.features->on(session::ClientFeatures::kShared)) return false;
  return sharing::ShareManager::shared_chat(ctx.app->daemon->store, agent_id);
}

// No limit gives 60, 500 gives 60 and 5 stays 5. A limit of 0 passes through as 0.
std::uint32_t shared_chat_limit(std::optional<std::uint32_t> limit) {
  return std::min(limit.value_or(kSharedChatPage), kSharedChatPage);
}

// Precondition: the app's `agents` is set, because it is dereferenced without a test.
agents::AgentManager& manager_of(const RequestContext& ctx) { return *ctx.app->agents; }

void add_agent_creation(session::Handlers& handlers) {
  handlers.add<protocol::CreateAgent>("agents.create", [](const RequestContext& ctx, protocol::CreateAgent p) -> Reply {
    auto created = co_await manager_of(ctx).create(std::move(p));
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The summary is fitted to this connection's switches before it becomes JSON, so two clients
    // may get different replies for equal agents.
    co_return json::try_to_value(ctx.features->trim_background_tasks(std::move(*created)));
  });
}

// These lambdas are coroutines and capture nothing: captures would live in the closure rather than
// in the coroutine's frame. The parameters come by value and may be moved from, while `ctx` is a
// reference that the caller must keep alive until the reply is done.
void add_agent_steering(session::Handlers& handlers) {
  handlers.add<protocol::SendMessage>("agents.send", [](const RequestContext& ctx, protocol::SendMessage p) -> Reply {
    auto queued = co_await manager_of(ctx).send(std::move(p));
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    co_return json::Value(*queued);  // the dispatcher writes {"queued": ...}
  });
  handlers.add<protocol::UnqueueMessage>(
      "agents.unqueue", [](const RequestContext& ctx, protocol::UnqueueMessage p) -> Reply {
        co_return reply_of(co_await manager_of(ctx).unqueue(std::move(p.agent_id), std::move(p.message_id)));
      });
  handlers.add<protocol::SendQueuedNow>(
      "agents.send_queued_now", [](const RequestContext& ctx, protocol::SendQueuedNow p) -> Reply {
        co_return reply_of(co_await manager_of(ctx).send_queued_now(std::move(p.agent_id)));
      });
  handlers.add<protocol::InterruptAgent>("agents.interrupt",
                                         [](const RequestContext& ctx, protocol::InterruptAgent p) -> Reply {
                                           co_return reply_of(co_await manager_of(ctx).interrupt(std::move(p.agent_id)));
                                         });
  handlers.add<protocol::StopBackgroundTask>(
      "agents.stop_task", [](const RequestContext& ctx, protocol::StopBackgroundTask p) -> Reply {
        co_return reply_of(co_await manager_of(ctx).stop_task(std::move(p.agent_id), std::move(p.task_id)));
      });
  // An unknown task or agent surfaces as the manager's error; otherwise the two flags travel
  // beside the text, so a client can tell a cut output from a finished one.
  handlers.add<protocol::GetTaskOutput>(
      "agents.task_output", [](const RequestContext& ctx, protocol::GetTaskOutput p) -> Reply {
        auto output = co_await manager_of(ctx).task_output(std::move(p.agent_id), std::move(p.task_id), p.max_bytes);
        if (!output) co_return std::unexpected(std::move(output.error()));
        co_return json::try_to_value(protocol::TaskOutput{
            .text = std::move(output->text), .truncated = output->truncated, .ended = output->ended});
      });
  // The origin is derived from the connection's peer and not from the parameters, so a request
  // cannot choose it.
  handlers.add<protocol::RespondPermission>(
      "agents.respond", [](const RequestContext& ctx, protocol::RespondPermission p) -> Reply {
        // A phone's answer must name the exact request it was shown (its digest).
        const auto origin = ctx.peer.is_phone() ? agents::AnswerOrigin::kPhone : agents::AnswerOrigin::kPanel;
        co_return reply_of(co_await manager_of(ctx).respond(std::move(p.agent_id), std::move(p.request_id),
                                                        std::move(p.digest), std::move(p.decision), origin));
      });
  handlers.add<protocol::SetAgentMode>(
      "agents.set_mode", [](const RequestContext& ctx, protocol::SetAgentMode p) -> Reply {
        co_return reply_of(co_await manager_of(ctx).set_mode(std::move(p.agent_id), p.mode));
      });
  handlers.add<protocol::SwitchProvider>(
      "agents.switch_provider", [](const RequestContext& ctx, protocol::SwitchProvider p) -> Reply {
        auto applied = co_await manager_of(ctx).switch_provider(std::move(p.agent_id), std::move(p.provider),
                                                                std::move(p.model), std::move(p.effort), p.now);
        if (!applied) co_return std::unexpected(std::move(applied.error()));
        co_return json::Value(*applied);  // the dispatcher writes {"applied": ...}
      });
  handlers.add<protocol::SetAgentModel>(
      "agents.set_model", [](const RequestContext& ctx, protocol::SetAgentModel p) -> Reply {
        co_return reply_of(
            co_await manager_of(ctx).set_model(std::move(p.agent_id), std::move(p.model), std::move(p.effort)));
      });
  handlers.add<protocol::RenameAgent>("agents.rename", [](const RequestContext& ctx, protocol::RenameAgent p) -> Reply {
    co_return reply_of(co_await manager_of(ctx).rename(std::move(p.agent_id), std::move(p.title)));
  });
  handlers.add<protocol::ArchiveAgent>(
      "agents.archive", [](const RequestContext& ctx, protocol::ArchiveAgent p) -> Reply {
        co_return reply_of(co_await manager_of(ctx).archive(std::move(p.agent_id), p.archived));
      });
  handlers.add<protocol::DeleteAgent>("agents.delete", [](const RequestContext& ctx, protocol::DeleteAgent p) -> Reply {
    co_return reply_of(co_await manager_of(ctx).delete_agent(std::move(p.agent_id)));
  });
}

void add_timeline_methods(session::Handlers& handlers) {
  handlers.add_written<protocol::SubscribeTimeline>(
      "timeline.subscribe", [](const RequestContext& ctx, protocol::SubscribeTimeline p) -> PageReply {
        auto& manager = manager_of(ctx);
        // Asked for any id, without a prefix test. A shared id that may not be read gives false
        // and falls through to get_record, so "share-s-1" without the switch is answered "no agent
        // share-s-1".
        auto shared = is_shared_chat(ctx, p.agent_id);
        if (!shared) co_return std::unexpected(session::error_reply(shared.error()));
        if (*shared) p.limit = shared_chat_limit(p.limit);
        else if (auto stored = manager.get_record(p.agent_id); !stored) co_return std::unexpected(session::error_reply(stored.error()));
        // Before the page is read, so that nothing published meanwhile is missed; a page that
        // fails takes back a subscription made here (the client is told the subscribe failed).
        const bool fresh = !ctx.subscriptions->contains(p.agent_id);
        // Must follow the reading of `fresh`: once the id is added, `contains` would be true and a
        // failed page could no longer be told from an earlier subscription.
        ctx.subscriptions->add(p.agent_id);
        // Named: g++ 12 destroys the temporaries of a co_await expression twice.
        PageAsk ask{.agent_id = p.agent_id, .before_pos = std::nullopt, .after_seq = p.after_seq, .limit = p.limit};
        // The id was copied into the ask, not moved, because the removal below still needs it.
        auto writing = write_page(ctx, std::move(ask));
        auto page = co_await std::move(writing);
        // With an earlier subscription `fresh` is false, so a repeated subscribe whose page is
        // refused leaves the client still receiving that agent's events.
        if (!page && fresh) ctx.subscriptions->remove(p.agent_id);
        co_return page;
      });
  handlers.add<protocol::UnsubscribeTimeline>("timeline.unsubscribe",
                                              [](const RequestContext& ctx, protocol::UnsubscribeTimeline p) -> Reply {
                                                // No check that the agent exists or was subscribed
                                                // to; the answer is an empty object either way.
                                                ctx.subscriptions->remove(p.agent_id);
                                                co_return json::Value(json::Object{});
                                              });
  handlers.add_written<protocol::FetchTimeline>(
      "timeline.fetch", [](const RequestContext& ctx, protocol::FetchTimeline p) -> PageReply {
        // Only ids with the shared prefix pay for the permission check; other ids go to write_page
        // with the client's own limit. Subscribing differs here, as it first looks up the agent's
        // record.
        if (p.agent_id.starts_with(kSharedChatPrefix)) {
          auto shared = is_shared_chat(ctx, p.agent_id);
          if (!shared) co_return std::unexpected(session::error_reply(shared.error()));
          // Sharing off, the switch off and a chat that does not exist all get this same message,
          // while a store failure was already returned above as its own error.
          if (!*shared) co_return std::unexpected(session::error_reply(Error("unknown shared chat")));
          p.limit = shared_chat_limit(p.limit);
        }
        // Built after the clamp, so the ask carries the reduced limit. The id can be moved here
        // because nothing reads it afterwards.
        PageAsk ask{.agent_id = std::move(p.agent_id), .before_pos = p.before_pos, .after_seq = p.after_seq, .limit = p.limit};
        // Held in a named variable for the same reason as the page in timeline.subscribe; folding
        // it into the co_await would bring the temporaries back.
        auto writing = write_page(ctx, std::move(ask));
        co_return co_await std::move(writing);
      });
}

}  // namespace

// Registration stores no app or manager: handlers reach both through each request's context, so
// one table can serve contexts with different apps, such as one with sharing on and one without.
void add_agent_methods(session::Handlers& handlers) {
  add_agent_creation(handlers);
  add_agent_steering(handlers);
  add_timeline_methods(handlers);
}

}  // namespace yw::daemon::methods

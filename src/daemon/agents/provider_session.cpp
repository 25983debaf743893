// Starting an agent's program and moving an agent to another provider with a hand-off.
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "daemon/agents/actor.hpp"
#include "daemon/agents/handoff.hpp"
#include "daemon/agents/services.hpp"
#include "daemon/computer/mcp.hpp"
#include "json/record.hpp"

namespace yw::daemon::agents {

using protocol::AgentStatus;

// Builds the start options from summary_ and fills provider_, approval_handle_ and events_
// together once the program has started. On a failed start those three keep their old values and
// the caller gets the error text.
Task<Result<void>> AgentActor::start_provider() {
  // A provider already held counts as success, so settings changed in summary_ since its start are
  // not applied by this call.
  if (provider_) co_return Result<void>{};
  auto program = shared_->providers->binary(summary_.provider);
  if (!program) co_return fail(std::string(summary_.provider.text()) + " CLI is not installed or not on PATH");
  auto channel = agent::make_event_channel();
  set_status(AgentStatus::kStarting);
  // set_status hands back no result here, so the storage flag is read before going on.
  if (storage_failure_) co_return std::unexpected(storage_error());
  auto handle = shared_->approval_handles->register_agent(summary_.id);
  agent::StartOptions options;
  auto baseline = store().get_setting("claude_cost_baseline:" + summary_.id);
  if (!baseline) co_return std::unexpected(std::move(baseline.error()));
  // A missing baseline, or one that does not parse, leaves cost_baseline at its default and the
  // start goes on. A store error has already returned above.
  if (*baseline) {
    if (auto read = json::from_text<protocol::ClaudeCostBaseline>(**baseline)) options.cost_baseline = std::move(*read);
  }
  options.agent_id = summary_.id;
  options.program = *program;
  if (summary_.provider.which() == protocol::ProviderId::Which::kAcp)
    options.args = shared_->providers->acp_args(summary_.provider);
  options.cwd = summary_.cwd;
  options.mcp_servers = computer::mcp_server_args(shared_->config.computer_tools, summary_.mode, handle->handle());
  options.model = summary_.model;
  options.effort = summary_.effort;
  options.system_prompt = system_prompt();
  // After switch_provider the turn count can be above zero while session_ref is empty, so the new
  // program is not given the old provider's session.
  if (summary_.usage.turns > 0) options.resume = summary_.session_ref;
  options.provider = summary_.provider;
  options.env = shared_->providers->process_env(summary_.provider);
  // Works on both env and mcp_servers, so it must follow their assignments; assigning env after
  // this call would discard what was added to it.
  computer::add_approval_handle(options.env, options.mcp_servers);
  // The counterpart of the routine text in system_prompt(), which tells the same agents not to
  // ask.
  options.questions_disallowed = summary_.job_id.has_value();
  options.mode = summary_.mode;
  options.deadlines = shared_->agents.deadlines;
  auto started = co_await agent::Provider::start(std::move(options), channel.sender);
  if (started) {
    provider_ = std::move(*started);
    approval_handle_ = std::move(handle);
    events_ = std::move(channel.receiver);
    co_return Result<void>{};
  }
  const std::string text = started.error().full();
  set_status(AgentStatus::kError, text);
  // The receiver ends with this call when the start fails, so model lists already queued are
  // stored first. Other queued events are dropped.
  while (auto event = channel.receiver.try_next()) {
    if (auto* models = std::get_if<agent::event::ModelsListed>(&*event))
      shared_->providers->store_models(summary_.provider, std::move(models->models));
  }
  co_return fail(text);
}

// Joins the parts in a fixed order: the agent's own instructions, the routine text for a job, then
// the phone text, which is added each time. An agent with neither instructions nor a job gets the
// phone text alone.
std::string AgentActor::system_prompt() const {
  std::vector<std::string> parts;
  if (instructions_) parts.push_back(*instructions_);
  if (summary_.job_id) {
    std::string routine =
        "You are running as a scheduled routine. Nobody is watching this session and nobody will answer questions, "
        "so do not ask any: make sensible choices and finish the task. If something blocks you (a sign-in, a "
        "permission, a missing file), stop and say exactly what is needed in your final message.";
    if (shared_->config.computer_tools)
      routine +=
          " For mail, calendars and other web accounts, use the computer tools on the browser the person is already "
          "signed in to, not a separate browser.";
    parts.push_back(std::move(routine));
  }
  parts.push_back(
      "The person follows this conversation on a phone app. Write the short descriptions of shell commands and "
      "background tasks (the description you give a command, a task's name) in the language the person writes in, "
      "short and plain, keeping file names, commands and technical terms as they are.");
  std::string out;
  for (const auto& part : parts) {
    // The blank line is added only once out holds text, so empty instructions do not leave the
    // prompt starting with two line breaks.
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

Task<Result<void>> AgentActor::switch_provider(protocol::ProviderId provider, std::optional<std::string> model,
                                               std::optional<std::string> effort) {
  // The old labels and id are copied now because summary_.provider is overwritten below, while the
  // prompt and the notice need both sides.
  const std::string old_label = provider_label(summary_.provider);
  const std::string new_label = provider_label(provider);
  const std::string old_id(summary_.provider.text());
  // The history is read before anything changes: a store error here returns with the old provider,
  // model and running turn untouched.
  auto items = store().timeline_before(summary_.id, std::nullopt, 2000);
  if (!items) co_return std::unexpected(std::move(items.error()));
  const std::string prompt = handoff::prompt(items->items, old_label, new_label, summary_.cwd);
  co_await finish_turn();
  summary_.provider = provider;
  summary_.model = std::move(model);
  summary_.effort = std::move(effort);
  // The reference belongs to the old provider's session. Left in place, start_provider would pass
  // it to the new program as the one to resume.
  summary_.session_ref.reset();
  restart_pending_ = false;
  summary_.updated_at = wall();
  if (auto published = publish_agent(); !published) co_return published;
  push_notice("provider_changed", protocol::NoticeLevel::kInfo,
              fmt::format("{} \xE2\x86\x92 {} \xC2\xB7 {}", old_id, provider.text(), model_label()));
  co_await begin_work();
  if (storage_failure_) co_return std::unexpected(storage_error());
  // Closes the turn opened by begin_work as failed, then returns the same text to the caller. This
  // coroutine refers to its error argument and captures by reference, so it must be awaited on the
  // spot, as each use below does; stored and resumed later, it could outlive them.
  auto end_failed = [&](const Error& error) -> Task<Result<void>> {
    const std::string text = error.full();
    TurnEnd end{.outcome = protocol::TurnOutcome::kFailed, .error = text};
    (void)co_await close_turn(std::move(end));
    co_return fail(text);
  };
  if (auto started = co_await start_provider(); !started) co_return co_await end_failed(started.error());
  set_status(AgentStatus::kRunning);
  if (auto checked = storage_check(); !checked) co_return co_await end_failed(checked.error());
  // Tested before the dereference below, so an empty provider_ ends the turn as failed.
  if (!provider_) co_return co_await end_failed(Error("no provider process"));
  std::string handoff_text = prompt;
  std::vector<protocol::ImageAttachment> no_images;
  if (auto sent = co_await provider_->send(std::move(handoff_text), std::move(no_images)); !sent)
    co_return co_await end_failed(sent.error());
  co_return Result<void>{};
}

}  // namespace yw::daemon::agents

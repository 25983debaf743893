// The actor's commands: one at a time, each answered through its own reply.
#include "daemon/agents/commands.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "daemon/agents/actor.hpp"
#include "daemon/agents/services.hpp"
#include "daemon/agents/short_name_task.hpp"

namespace yw::daemon::agents {

namespace asio = boost::asio;
using protocol::AccessMode;
using protocol::AgentStatus;

// Answers a command without running it, in the form its reply type allows: consent is a plain
// bool, so a refusal is false; Shutdown has no way to carry an error and gets Unit; the rest
// receive the error itself.
void refuse(AgentCommand& command, const Error& error) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::ComputerConsent>) c.reply.send(false);
        else if constexpr (std::is_same_v<C, command::Shutdown>) c.reply.send(Unit{});
        else if constexpr (std::is_same_v<C, command::Edit>) c.reply.send(std::unexpected(error));
        else c.reply.send(std::unexpected(error));
      },
      command);
}

namespace {

// The buffer has room for the longest digest OpenSSL knows; length comes back as 32 for SHA-256,
// so just those bytes are encoded, giving 64 hex characters.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return encoding::hex_encode(std::span<const std::uint8_t>(digest.data(), length));
}

std::string normalise(std::string_view text) { return collapse_whitespace(text); }

// One handler per command type, for std::visit.
template <class... F>
struct Handlers : F... {
  using F::operator()...;
};

}  // namespace

// Runs one command to its end and returns true only for Shutdown. Handlers take the command by
// reference and may suspend, so the caller must keep it alive until this task completes.
Task<bool> AgentActor::handle_command(AgentCommand& command) {
  check_strand();
  const bool always_runs = std::holds_alternative<command::Interrupt>(command) ||
                           std::holds_alternative<command::TaskOutput>(command) ||
                           std::holds_alternative<command::Shutdown>(command);
  // After a storage failure just the three commands above still run, so that a turn can be
  // stopped, output read and the actor ended; the others are refused before they change anything.
  if (storage_failure_ && !always_runs) {
    refuse(command, storage_error());
    co_return false;
  }
  // A command without its handler here does not compile.
  co_await std::visit(Handlers{
                          [this](command::Send& c) { return on_send(c); },
                          [this](command::Unqueue& c) { return on_unqueue(c); },
                          [this](command::SendQueuedNow& c) { return on_send_queued_now(c); },
                          [this](command::Interrupt& c) { return on_interrupt(c); },
                          [this](command::ComputerConsent& c) { return on_consent(c); },
                          [this](command::Respond& c) { return on_respond(c); },
                          [this](command::SetMode& c) { return on_set_mode(c); },
                          [this](command::SetModel& c) { return on_set_model(c); },
                          [this](command::SwitchProvider& c) { return on_switch(c); },
                          [this](command::Edit& c) { return on_edit(c); },
                          [this](command::TaskOutput& c) { return on_task_output(c); },
                          [this](command::StopTask& c) { return on_stop_task(c); },
                          [this](command::Shutdown& c) { return on_shutdown(c); },
                      },
                      command);
  // The handler may have moved the reply out, but the variant still holds the same alternative, so
  // this test stays valid.
  co_return std::holds_alternative<command::Shutdown>(command);
}

Task<void> AgentActor::on_unqueue(command::Unqueue& c) {
  c.reply.send(unqueue(c.message_id));
  co_return;
}

Task<void> AgentActor::on_edit(command::Edit& c) {
  c.apply(summary_);
  // Stamped after apply(), so the time set here replaces whatever the edit left in the field.
  summary_.updated_at = wall();
  c.reply.send(publish_agent());
  co_return;
}

// The reply waits until the actor has ended.
Task<void> AgentActor::on_shutdown(command::Shutdown& c) {
  // The turn is finished first; the reply then moves into the actor because it has to outlive this
  // command.
  co_await finish_turn();
  shutdown_reply_ = std::move(c.reply);
}

Task<void> AgentActor::name_agent(const std::string& text) {
  agents::name_agent(shared_, summary_, text, *executor_);
  co_return;
}

// A message is identified by its client id, so sending it twice is harmless: one still queued is
// not queued again, and one already in the timeline is answered with false and goes no further.
// The reply is true only when the agent is busy and steer() returned false; false otherwise means
// that there is nothing left waiting for this call.
Task<void> AgentActor::on_send(command::Send& c) {
  const bool queued = std::any_of(summary_.queued.begin(), summary_.queued.end(),
                                  [&](const protocol::QueuedMessage& m) { return m.id == c.client_message_id; });
  if (!queued) {
    auto item = store().get_timeline_item(summary_.id, c.client_message_id);
    // Two layers: no result means the lookup failed, while an empty optional means that the
    // message is new.
    if (!item) {
      c.reply.send(std::unexpected(std::move(item.error())));
      co_return;
    }
    if (*item) {
      c.reply.send(false);
      co_return;
    }
  }
  // Also for the first message, which the manager queued with the new agent.
  co_await name_agent(c.text);
  // enqueue() takes the text by move, so the naming above has to come before it.
  if (!queued) {
    if (auto enqueued = enqueue(c.client_message_id, std::move(c.text), c.images, c.source); !enqueued) {
      c.reply.send(std::unexpected(std::move(enqueued.error())));
      co_return;
    }
  }
  // By now the message is in the store and in the queue, whichever way it goes on from here.
  if (busy()) {
    c.reply.send(!co_await steer());
    co_return;
  }
  // If this fails the message stays queued; a repeat with the same id then skips enqueue() and
  // tries again to start the turn.
  auto batch = queued_turn_input();
  if (!batch) {
    c.reply.send(std::unexpected(std::move(batch.error())));
    co_return;
  }
  auto started = co_await start_turn(std::move(*batch));
  if (!started) {
    // A routine's prompt has no one to send it again: its run has failed, and a prompt left
    // queued would hold every update back as work in progress.
    if (c.source && c.source->starts_with("job:")) (void)unqueue(c.client_message_id);
    c.reply.send(std::unexpected(std::move(started.error())));
  } else {
    c.reply.send(false);
  }
}

// Stores the message first, then adds it to the in-memory queue and publishes the agent. Clients
// see the text and the number of images; the images themselves go to the store alone.
Result<void> AgentActor::enqueue(const std::string& id, std::string text,
                                 const std::vector<protocol::ImageAttachment>& images,
                                 const std::optional<std::string>& source) {
  // Every agent record sent to clients carries its whole queue, so what would wait behind
  // others is bounded; a message into an empty queue is always taken, however long (an idle
  // agent's turn takes it at once).
  const std::size_t bytes = text.size() + queued_bytes(summary_);
  // The two limits compare differently because bytes already includes the new text, while size()
  // does not yet count the new message: a queue holding exactly kMaxQueuedMessages is full, but
  // one that reaches exactly kMaxQueuedBytes with this text is still accepted.
  if (!summary_.queued.empty() && (summary_.queued.size() >= kMaxQueuedMessages || bytes > kMaxQueuedBytes))
    return fail(fmt::format("the agent's queue is full ({} messages or {} KiB of text at most); wait until it takes "
                            "them or remove some",
                            kMaxQueuedMessages, kMaxQueuedBytes / 1024));
  protocol::QueuedMessage entry{.id = id,
                                .text = std::move(text),
                                .image_count = static_cast<std::uint32_t>(images.size()),
                                .created_at = wall()};
  if (auto stored = store().enqueue_message(summary_.id, entry, images, source); !stored) {
    storage_failed(stored.error());
    return std::unexpected(storage_error());
  }
  // Done after the store has accepted the entry, so a failed write leaves no message in memory
  // that the store does not have.
  summary_.queued.push_back(std::move(entry));
  summary_.updated_at = wall();
  return publish_agent();
}

// The store decides whether the message can still be withdrawn; the in-memory queue follows only
// when a row was really deleted.
Result<void> AgentActor::unqueue(const std::string& message_id) {
  auto deleted = store().delete_queued_message(summary_.id, message_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // An id that was never queued gets this answer too, since both cases delete nothing.
  if (!*deleted) return fail("the message was already sent");
  std::erase_if(summary_.queued, [&](const protocol::QueuedMessage& m) { return m.id == message_id; });
  summary_.updated_at = wall();
  return publish_agent();
}

// Pushes the queue out by the gentlest way that works: into the running turn through steer(), else
// by interrupting that turn, else, when idle, by starting a new one. An empty queue is a success.
Task<void> AgentActor::on_send_queued_now(command::SendQueuedNow& c) {
  if (summary_.queued.empty()) {
    c.reply.send(Result<void>{});
    co_return;
  }
  if (busy()) {
    if (co_await steer()) {
      c.reply.send(Result<void>{});
      co_return;
    }
    // busy() is asked again because the turn may have ended while steer() was awaited; in that
    // case the code falls through and starts a new turn.
    if (busy() && provider_) {
      // Set before the await, so it is already in place if the turn ends while the interrupt is
      // still pending.
      queue_after_interrupt_ = true;
      c.reply.send(co_await provider_->interrupt());
      co_return;
    }
  }
  auto batch = queued_turn_input();
  if (!batch) {
    c.reply.send(std::unexpected(std::move(batch.error())));
    co_return;
  }
  c.reply.send(co_await start_turn(std::move(*batch)));
}

// Having nothing to interrupt counts as success. Unlike on_send_queued_now(), this leaves
// queue_after_interrupt_ alone.
Task<void> AgentActor::on_interrupt(command::Interrupt& c) {
  if (!provider_ || !busy()) {
    c.reply.send(Result<void>{});
    co_return;
  }
  c.reply.send(co_await provider_->interrupt());
}

// Decides whether the agent may view or control an app. The access mode settles it where it can,
// then earlier grants, and only then is the owner asked. In that last case the handler returns
// without replying: the reply waits in requests_ until on_respond() sends it, and the actor is
// free for other commands meanwhile.
Task<void> AgentActor::on_consent(command::ComputerConsent& c) {
  if (!provider_ || !validate(c.app)) {
    c.reply.send(false);
    co_return;
  }
  const bool control = c.app.control;
  const AccessMode mode = summary_.mode;
  // Viewing passes in full, read-only and auto mode; control passes here in full mode alone.
  // Control in auto mode goes on to the grants below.
  if (mode == AccessMode::kFull || (mode == AccessMode::kReadOnly && !control) ||
      (mode == AccessMode::kAuto && !control)) {
    c.reply.send(true);
    co_return;
  }
  if (mode == AccessMode::kReadOnly && control) {
    c.reply.send(false);
    co_return;
  }
  // One key for each agent and app. The identity is lowercased first, so "Editor" and "editor"
  // share a grant, and hashed, so the key has a fixed form whatever characters the identity
  // contains.
  const std::string key =
      "computer_consent:" + summary_.id + ":" + sha256_hex(text::ascii_lowercase(c.app.identity));
  // A setting that cannot be read counts as no grant, so a storage error leads to a question or a
  // refusal, not to access.
  auto setting = store().get_setting(key);
  const std::string granted = setting && *setting ? **setting : std::string();
  // A stored "control" covers viewing as well; a stored "read" does not cover control.
  if (session_consents_.contains(key) || granted == "control" || (granted == "read" && !control)) {
    c.reply.send(true);
    co_return;
  }
  // A routine's agent, or one without a turn, is refused at once instead of being left with a
  // question open.
  if (summary_.job_id || !turn_id_) {
    c.reply.send(false);
    co_return;
  }
  // The same question is not put twice: a further request for the same app and the same kind of
  // access joins the waiters and shares the deadline of the first. A request to view does not join
  // a question about control. Once the list is full, further requests are refused.
  for (auto& [id, wait] : requests_) {
    if (wait.setting_key != key || wait.control != control) continue;
    if (wait.waiters.size() >= kConsentQuestions) c.reply.send(false);
    else wait.waiters.push_back(std::move(c.reply));
    co_return;
  }
  // The same constant also bounds how many different questions may be open together.
  if (requests_.size() >= kConsentQuestions) {
    c.reply.send(false);
    co_return;
  }
  const std::string request_id = "desktop-" + uuid::v4();
  // The deadline uses the steady clock, so a change of the system time does not move it. It is
  // checked when an answer arrives.
  ConsentWait wait{.setting_key = key, .waiters = {}, .deadline = clock_->now() + kConsentWait, .control = control};
  wait.waiters.push_back(std::move(c.reply));
  // Entered before the event is handled, so that an answer finds its waiters as soon as the
  // question is visible.
  requests_.emplace(request_id, std::move(wait));
  protocol::PermissionItem request;
  request.request_id = request_id;
  request.kind = protocol::PermissionKind::kTool;
  request.tool_name = control ? "computer_control" : "computer_view";
  request.title = c.app.name;
  json::Object input;
  input.insert_or_assign("app", json::Value(c.app.name));
  request.input = json::Value(std::move(input));
  // From here the question takes the same path as a permission request that comes from the
  // provider.
  agent::ProviderEvent event = agent::event::PermissionRequested{std::move(request)};
  co_await handle_provider_event(event);
}

// Rewrites the keys of an answer to the exact question texts stored with the request. Tried in
// order: an equal key, one equal after whitespace is collapsed, a key cut short with an ellipsis,
// and finally the sole question if there is just one. With several questions and no match the key
// stays as it came. Decisions other than Answer pass through unchanged.
protocol::PermissionDecision AgentActor::answer_keys(const std::string& request_id,
                                                     protocol::PermissionDecision decision) {
  auto* answer = std::get_if<protocol::decision::Answer>(&decision);
  if (!answer) return decision;
  std::vector<std::string> questions;
  if (auto found = request_items_.find(request_id); found != request_items_.end()) {
    auto item = store().get_timeline_item(summary_.id, found->second);
    // If the item cannot be read the list stays empty and no key is changed.
    if (item && *item)
      if (const auto* permission = std::get_if<protocol::PermissionItem>(&(*item)->kind))
        for (const auto& q : permission->questions) questions.push_back(q.question);
  }
  for (auto& [key, value] : answer->answers) {
    if (std::find(questions.begin(), questions.end(), key) != questions.end()) continue;
    const std::string normal = normalise(key);
    bool matched = false;
    for (const auto& q : questions)
      if (normalise(q) == normal) {
        key = q;
        matched = true;
        break;
      }
    // These three bytes are the UTF-8 ellipsis, hence the 3 cut off below. "Pick a co…" becomes
    // "Pick a co" and matches the first question that starts so, such as "Pick a colour".
    if (!matched && normal.ends_with("\xE2\x80\xA6")) {
      const std::string start = normal.substr(0, normal.size() - 3);
      for (const auto& q : questions)
        if (normalise(q).starts_with(start)) {
          key = q;
          matched = true;
          break;
        }
    }
    // With one question there is no doubt which one is meant, whatever the key says.
    if (!matched && questions.size() == 1) key = questions.front();
  }
  return decision;
}

// Answers an open request of either kind. Consent questions raised by on_consent() are settled
// here by replying to their waiters; all others are saved, passed to the provider and then
// resolved. Both kinds must be listed in request_items_, otherwise the request has expired.
Task<void> AgentActor::on_respond(command::Respond& c) {
  if (!provider_) {
    c.reply.send(fail("the agent is not running"));
    co_return;
  }
  auto found = request_items_.find(c.request_id);
  if (found == request_items_.end()) {
    c.reply.send(fail("request expired"));
    co_return;
  }
  // A client that sends a digest ties its decision to the request it was shown: a stored item with
  // another digest, or with none, is refused and the mismatch audited. Without a digest this check
  // is skipped.
  if (c.digest) {
    auto item = store().get_timeline_item(summary_.id, found->second);
    if (!item) {
      c.reply.send(std::unexpected(std::move(item.error())));
      co_return;
    }
    if (!*item) {
      c.reply.send(fail("request expired"));
      co_return;
    }
    const auto* permission = std::get_if<protocol::PermissionItem>(&(*item)->kind);
    if (!permission || !permission->digest || *permission->digest != *c.digest) {
      store().audit("user", "permission.digest_mismatch", summary_.id + " " + c.request_id);
      c.reply.send(fail("permission request digest mismatch"));
      co_return;
    }
  }
  if (auto consent = requests_.find(c.request_id); consent != requests_.end()) {
    // Taken out of the map before anything else, so a second answer no longer finds these waiters.
    ConsentWait wait = std::move(consent->second);
    requests_.erase(consent);
    bool answer = false;
    protocol::PermissionDecision recorded = c.decision;
    const auto* allow = std::get_if<protocol::decision::Allow>(&c.decision);
    bool someone_waits = false;
    for (const auto& waiter : wait.waiters)
      if (!waiter.receiver_gone()) someone_waits = true;
    if (allow) {
      // An allow turns into a recorded denial if it comes after the deadline, if the mode has
      // become read-only since control was asked for, or if no one is waiting any more. Nothing is
      // granted in these cases. An answer exactly at the deadline still counts.
      if (clock_->now() > wait.deadline || (wait.control && summary_.mode == AccessMode::kReadOnly) ||
          !someone_waits) {
        recorded = protocol::decision::Deny{};
      } else {
        answer = true;
        // Viewing, once allowed, stays allowed; control lasts only for the session unless the
        // owner asked to remember it.
        Result<void> granted;
        if (!wait.control) granted = store().set_setting(wait.setting_key, "read");
        else if (allow->remember) granted = store().set_setting(wait.setting_key, "control");
        else session_consents_.insert(wait.setting_key);
        // granted starts out as success, so the session-only branch, which writes nothing to the
        // store, passes here.
        if (!granted) {
          resolve_request(c.request_id, protocol::decision::Deny{}, "storage");
          c.reply.send(std::unexpected(std::move(granted.error())));
          co_return;
        }
      }
    }
    resolve_request(c.request_id, recorded, "user");
    // resolve_request() returns no error itself, so storage is checked separately, and the waiters
    // are told yes only once this has passed.
    if (auto checked = storage_check(); !checked) {
      c.reply.send(std::move(checked));
      co_return;
    }
    for (auto& waiter : wait.waiters) waiter.send(answer);
    c.reply.send(Result<void>{});
    co_return;
  }
  protocol::PermissionDecision decision = answer_keys(c.request_id, c.decision);
  // Saved before the provider hears of it. If answer() then fails, this handler returns without
  // resolving the request.
  if (auto saved = store().save_pending_decision(summary_.id, c.request_id, decision); !saved) {
    c.reply.send(std::move(saved));
    co_return;
  }
  if (auto answered = co_await provider_->answer(c.request_id, decision); !answered) {
    c.reply.send(std::move(answered));
    co_return;
  }
  // Remembered only after the provider has accepted the answer. If the item cannot be read, the
  // approval is simply not remembered and the answer still stands.
  if (auto item = store().get_timeline_item(summary_.id, found->second); item && *item)
    if (const auto* permission = std::get_if<protocol::PermissionItem>(&(*item)->kind))
      shared_->agents.trust->remember_approval(store(), *permission, decision, summary_.cwd);
  resolve_request(c.request_id, decision, "user");
  if (auto checked = storage_check(); !checked) {
    c.reply.send(std::move(checked));
    co_return;
  }
  // Messages may have queued up while the question was open. The result is ignored because the
  // decision itself has already succeeded.
  if (!summary_.queued.empty()) (void)co_await steer();
  c.reply.send(Result<void>{});
}

Task<void> AgentActor::on_set_mode(command::SetMode& c) {
  // A running provider has to accept the mode first; if it refuses, the agent's record keeps the
  // old one.
  if (provider_) {
    if (auto set = co_await provider_->set_mode(c.mode); !set) {
      c.reply.send(std::move(set));
      co_return;
    }
    // With computer tools on, a restart is needed only when the change crosses the read-only
    // boundary: read-only to auto sets the flag, auto to full does not. This compares with the old
    // mode, so it must stay ahead of the assignment below.
    if (shared_->config.computer_tools && ((summary_.mode == AccessMode::kReadOnly) != (c.mode == AccessMode::kReadOnly)))
      restart_pending_ = true;
  }
  summary_.mode = c.mode;
  owner_mode_ = c.mode;
  summary_.updated_at = wall();
  c.reply.send(publish_agent());
}

Task<void> AgentActor::on_set_model(command::SetModel& c) {
  // Checked before the provider is touched, so an unknown model or effort changes nothing.
  if (auto checked = shared_->providers->check_model(summary_.provider, c.model, c.effort); !checked) {
    c.reply.send(std::move(checked));
    co_return;
  }
  // Worked out before the fields are overwritten; choosing the same model again publishes the
  // agent but adds no notice.
  const bool changed = c.model != summary_.model || c.effort != summary_.effort;
  if (provider_) {
    auto set = co_await provider_->set_model(c.model, c.effort);
    if (!set) {
      c.reply.send(std::unexpected(std::move(set.error())));
      co_return;
    }
    // Success holding false means that the provider could not take the model while running, so a
    // restart is noted.
    if (!*set) restart_pending_ = true;
  }
  summary_.model = c.model;
  summary_.effort = c.effort;
  summary_.updated_at = wall();
  if (auto published = publish_agent(); !published) {
    c.reply.send(std::move(published));
    co_return;
  }
  if (changed) {
    std::string text = model_label();
    // The bytes are a middle dot, so a label "M" with effort "high" reads "M · high".
    if (summary_.effort) text += " \xC2\xB7 " + *summary_.effort;
    push_notice("model_changed", protocol::NoticeLevel::kInfo, std::move(text));
  }
  c.reply.send(Result<void>{});
}

// Replies true when the switch has been made, and false when it was put off because a turn is
// running.
Task<void> AgentActor::on_switch(command::SwitchProvider& c) {
  if (c.provider == summary_.provider) {
    c.reply.send(fail("same provider: change the model instead"));
    co_return;
  }
  // This and the check for the binary run even if the switch will be put off, so the caller learns
  // of these problems at once.
  if (auto checked = shared_->providers->check_model(c.provider, c.model, c.effort); !checked) {
    c.reply.send(std::unexpected(std::move(checked.error())));
    co_return;
  }
  if (!shared_->providers->binary(c.provider)) {
    c.reply.send(fail(std::string(c.provider.text()) + " is not installed on this computer"));
    co_return;
  }
  if (busy()) {
    // Stored before the interrupt, so it is in place if the turn ends during the await. A later
    // request replaces an earlier one.
    pending_switch_ = PendingSwitch{c.provider, c.model, c.effort};
    if (c.now && provider_) {
      if (auto interrupted = co_await provider_->interrupt(); !interrupted) {
        c.reply.send(std::unexpected(std::move(interrupted.error())));
        co_return;
      }
    }
    c.reply.send(false);
    co_return;
  }
  auto switched = co_await switch_provider(c.provider, c.model, c.effort);
  if (!switched) c.reply.send(std::unexpected(std::move(switched.error())));
  else c.reply.send(true);
}

bool AgentActor::has_running_task(const std::string& task_id) const {
  return std::any_of(summary_.background.begin(), summary_.background.end(),
                     [&](const protocol::BackgroundTask& t) { return t.id == task_id && !t.ended_at; });
}

// Finds a task that is running or ended less than kTaskKeepMs ago; at exactly that age it no
// longer counts. output_file stays unset when no file is known for the task.
std::optional<TaskWithOutput> AgentActor::find_recent_task(const std::string& task_id) const {
  const std::int64_t now = wall();
  for (const auto& task : summary_.background) {
    if (task.id != task_id) continue;
    if (task.ended_at && now - *task.ended_at >= kTaskKeepMs) continue;
    TaskWithOutput found{.task = task};
    if (auto file = output_files_.find(task_id); file != output_files_.end()) found.output_file = file->second;
    return found;
  }
  return std::nullopt;
}

Task<void> AgentActor::on_task_output(command::TaskOutput& c) {
  auto task = find_recent_task(c.task_id);
  auto reply = std::move(c.reply);
  if (!task) {
    reply.send(fail("no background task " + c.task_id));
    co_return;
  }
  // The file is read in a task of its own: the actor never waits for it.
  auto blocking = shared_->agents.blocking;
  // Read here, on the actor, so that the spawned task needs nothing from it.
  auto now = wall();
  // The lambda captures nothing on purpose: parameters are kept in the coroutine's frame, while
  // captures would live in the lambda object, which is gone once this handler returns.
  auto work = [](TaskWithOutput task, std::optional<std::uint32_t> max_bytes,
                 std::shared_ptr<const asio::any_io_executor> blocking, std::int64_t now,
                 ReplySender<Result<TaskOutputReply>> reply) -> Task<void> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Without a blocking pool the file is loaded on the task's own executor.
    if (blocking) executor = *blocking;
    reply.send(co_await task_output::load(std::move(task), max_bytes, executor, now));
  };
  tasks_->spawn(work(std::move(*task), c.max_bytes, blocking, now, std::move(reply)));
  co_return;
}

Task<void> AgentActor::on_stop_task(command::StopTask& c) {
  // A task that has already ended is answered here, before the state of the provider is looked at.
  if (!has_running_task(c.task_id)) {
    c.reply.send(fail("no running background task " + c.task_id));
    co_return;
  }
  if (!provider_) {
    c.reply.send(fail("the agent is not running"));
    co_return;
  }
  if (!provider_->claude()) {
    c.reply.send(fail("this agent has no background tasks to stop"));
    co_return;
  }
  c.reply.send(co_await provider_->stop_task(c.task_id));
}

}  // namespace yw::daemon::agents

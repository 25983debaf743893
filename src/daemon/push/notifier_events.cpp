// The notifier's agent events: waiting requests and their answers, finished and failed turns,
// provider exits and rate limits, told to the phones.
#include "daemon/push/notifier.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <tuple>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/notify/texts.hpp"
#include "daemon/push/notifier_state.hpp"
#include "protocol/event.hpp"

namespace yw::daemon::push {

using namespace detail;
using protocol::Language;

namespace {

// The span throttle_error compares with a strict less-than, separately for each agent: a second
// error after 599 s is dropped, one after 600 s goes out.
constexpr auto kErrorThrottle = std::chrono::seconds(600);
// Bounds the requests parked in state_->held. on_waiting drops the oldest before it adds one, so
// the map does not grow past this number.
constexpr std::size_t kHeldLimit = 1024;
// Bounds the ids on_resolution remembers as settled without the phone. The 4097th id pushes out
// the oldest, and a late waiting item for that one would be held again.
constexpr std::size_t kServiceAnsweredLimit = 4096;

// A notification about one agent, in its chat's thread.
Notification chat_notification(const Notifier& notifier, const std::string& agent_id) {
  Notification n = notifier.empty_notification();
  // The same "chat:" prefix begins the collapse keys of the done, error and rate notifications
  // below, so a change here belongs there too.
  n.thread = "chat:" + agent_id;
  n.agent_id = agent_id;
  return n;
}

}  // namespace

// Handles one received value at a time, so on_event has finished with an event before the next is
// fetched. Besides an event or a lag report, the remaining alternative ends the loop.
Task<void> Notifier::event_loop(Hub::Subscription subscription) {
  // Keeps the notifier alive while the coroutine is suspended in receive(), even if the other
  // owners let go of it.
  auto self = shared_from_this();
  for (;;) {
    std::optional<HubReceived> next;
    try {
      next = co_await subscription.receive();
    } catch (const boost::system::system_error&) {
      co_return;  // the stop
    }
    HubReceived& received = *next;
    // The stop may have come while the coroutine was suspended, so the flag is read after the wait
    // and before the value is used.
    if (state_->stopped) co_return;
    if (auto* item = std::get_if<HubItem>(&received)) {
      // One event that throws is logged and skipped. Without this catch the exception would leave
      // the coroutine, and no later event would reach the phones.
      try {
        on_event(*item->event);
      } catch (const std::exception& e) {
        log::warn(kTarget, std::string("notifier event failed: ") + e.what());
      }
    } else if (auto* lag = std::get_if<Lagged>(&received)) {
      // Missed events are counted, not fetched again: state_->agents keeps the last record it saw
      // until a later upsert of that agent replaces it.
      log::warn(kTarget, "notifier missed " + std::to_string(lag->missed) + " events");
    } else {
      co_return;
    }
  }
}

namespace {

// The notifier reads nothing of an agent's queue, which may hold a message of megabytes, and
// the event's record is shared and unchangeable: every declared field but the queue is copied,
// so a field added to the record comes along.
protocol::AgentSummary without_queue(const protocol::AgentSummary& a) {
  protocol::AgentSummary copy;
  // Copies one field through its member pointer, picked by its declared key. The queue's field is
  // left as a new AgentSummary has it.
  auto take = [&](const auto& field) {
    if (field.key != "queued") copy.*field.member = a.*field.member;
  };
  // Unpacks the tuple of field descriptors and runs take on each through a comma fold, so no field
  // has to be named here.
  std::apply([&](const auto&... field) { (take(field), ...); }, json::Describe<protocol::AgentSummary>::fields);
  return copy;
}

}  // namespace

// Brings the stored agents up to date first, then acts on them: held requests are told, activities
// redrawn, and the outside hook is called last.
void Notifier::on_event(const protocol::Event& event) {
  using E = protocol::Event;
  if (const auto* upsert = std::get_if<E::AgentUpsert>(&event.body)) {
    const protocol::AgentSummary& a = upsert->agent;
    // Only a name already present in state_->names is overwritten. An agent without an entry there
    // does not get one from an upsert.
    if (a.short_name)
      if (auto found = state_->names.find(a.id); found != state_->names.end()) found->second = *a.short_name;
    // Must come before the calls below: refresh_computer and computer_content walk state_->agents
    // and would otherwise draw the agent's previous status.
    state_->agents.insert_or_assign(a.id, without_queue(a));
    // This status is the sign on_waiting parks requests for. It is acted on even when push_on() is
    // false, as that test covers just the two activity refreshes.
    if (a.status == protocol::AgentStatus::kNeedsInput) release_held(a.id);
    if (push_on()) {
      refresh_agent(a);
      refresh_computer();
    }
  } else if (const auto* removed = std::get_if<E::AgentRemoved>(&event.body)) {
    state_->agents.erase(removed->agent_id);
    state_->names.erase(removed->agent_id);
    // Requests still held for a removed agent are dropped untold, since no later status of that
    // agent could release them.
    std::erase_if(state_->held, [&](const auto& h) { return h.second.agent_id == removed->agent_id; });
  } else if (const auto* timeline = std::get_if<E::Timeline>(&event.body)) {
    for (const auto& item : timeline->items) map_event(timeline->agent_id, item);
  }
  // Runs for every kind of event, also those no branch above handles, and sees the notifier's
  // state after the event has been applied.
  if (options_.on_event) options_.on_event(*this, event);
}

void Notifier::map_event(const std::string& agent_id, const protocol::TimelineItem& item) {
  if (const auto* p = std::get_if<protocol::PermissionItem>(&item.kind)) {
    // One item type carries both halves of a request's life: without a resolution it is waiting,
    // with one it is settled. on_resolution relies on this test, as it dereferences the resolution
    // unchecked.
    if (p->resolution) on_resolution(agent_id, *p);
    else on_waiting(agent_id, *p);
  } else if (const auto* turn = std::get_if<protocol::TurnSummary>(&item.kind)) {
    on_turn_ended(agent_id, *turn);
  } else if (const auto* error = std::get_if<protocol::item::Error>(&item.kind)) {
    // The exit is recognised by the opening words of the message, so this literal has to stay in
    // step with the text the error item is given. Other errors send nothing from here.
    if (error->message.starts_with("Provider process exited")) on_provider_exit(agent_id);
  } else if (const auto* notice = std::get_if<protocol::item::Notice>(&item.kind)) {
    if (notice->code && *notice->code == "rate_limited") on_rate_limit(agent_id, notice->text);
  }
}

// A waiting request is told only once the agent shows that it waits for its owner: the
// service may still answer it by itself (a trusted command, a safe step while away), and then
// the phone hears nothing.
void Notifier::on_waiting(const std::string& agent_id, const protocol::PermissionItem& item) {
  // A request already told, or already settled without the phone, is ignored when its item comes
  // again; otherwise a repeated timeline item would ring twice.
  if (pending_.contains(item.request_id) || state_->service_answered.contains(item.request_id)) return;
  if (auto held = state_->held.find(item.request_id); held != state_->held.end()) {
    // A repeat replaces the item, so the newest details are told later, but keeps the order number
    // and with it the request's place in the line.
    held->second.item = item;
    return;
  }
  if (state_->held.size() >= kHeldLimit) {
    // The map is keyed by request id and knows nothing of age, so the entry with the smallest
    // order number is searched for. The map is full here, hence never empty, and min_element has
    // something to return.
    auto oldest = std::ranges::min_element(state_->held, {}, [](const auto& h) { return h.second.order; });
    state_->held.erase(oldest);
  }
  // The counter only grows and is not reused after an eviction, so comparing two order numbers
  // tells which request arrived first.
  state_->held.emplace(item.request_id, HeldRequest{.agent_id = agent_id, .item = item, .order = ++state_->held_order});
}

// Takes the agent's requests out of the map before any is told, so notify_waiting never runs in
// the middle of the walk over state_->held.
void Notifier::release_held(const std::string& agent_id) {
  std::vector<HeldRequest> ready;
  for (auto it = state_->held.begin(); it != state_->held.end();) {
    if (it->second.agent_id == agent_id) {
      ready.push_back(std::move(it->second));
      // erase returns the next element, which is why the iterator advances by itself only in the
      // other branch.
      it = state_->held.erase(it);
    } else {
      ++it;
    }
  }
  // The walk gives the map's order, not that of arrival: requests numbered 7 and 3 are collected
  // in either order and told as 3, then 7.
  std::ranges::sort(ready, {}, &HeldRequest::order);
  for (const auto& h : ready) notify_waiting(h.agent_id, h.item);
}

// Builds the text of a waiting request in one language and sends nothing. notify_waiting calls it
// once for each language; title is chosen by the caller, so both versions carry the same one.
Notification Notifier::attention_texts(Language language, const std::string& agent_id, const std::string& title,
                                       const protocol::PermissionItem& item) const {
  using K = protocol::PermissionKind;
  const bool en = language.english();
  Notification n = chat_notification(*this, agent_id);
  n.title = title;
  n.request_id = item.request_id;
  n.request_digest = item.digest;
  const auto* shell = shell_of(item);
  // The length counts characters as Unicode scalars after invalid bytes are repaired, not bytes:
  // "ls ş" is 4, though it takes 5 bytes in UTF-8. It stays unset for a request without a shell
  // command.
  if (shell) n.command_len = static_cast<std::uint32_t>(text::count_scalars(text::to_valid_utf8(shell->command)));
  switch (item.kind) {
    case K::kTool:
      n.kind = "permission";
      n.subtitle = en ? "Permission requested" : "İzin istiyor";
      if (item.human) {
        const std::string line =
            notify::texts::translate_kind_title(language, item.human->kind ? std::optional<std::string_view>(*item.human->kind)
                                                                           : std::nullopt,
                                                item.human->sentence);
        // Two limits apply in turn: the command, or the item's title if there is none, is
        // shortened to 48, then the whole line with its sentence is clipped to 110. A long command
        // thus cannot crowd out the sentence before it.
        n.body = notify::format::clip_chars(
            line + ": " + notify::format::shorten_command(shell ? shell->command : item.title, 48), 110);
      } else {
        n.body = notify::texts::permission_request(language, item.detail, item.tool_name).body;
      }
      n.category = "YW_PERMISSION";
      break;
    case K::kPlan: {
      n.kind = "plan";
      n.subtitle = en ? "Waiting for plan approval" : "Plan onayı bekliyor";
      // Null when the request has no detail or one of another type; the body is then made from the
      // item's title.
      const auto* plan = item.detail ? std::get_if<protocol::tool::Plan>(&*item.detail) : nullptr;
      n.body = notify::texts::plan_steps(language, plan ? plan->text : item.title);
      n.category = "YW_PLAN";
      break;
    }
    case K::kQuestion: {
      n.kind = "question";
      n.subtitle = en ? "Waiting for a choice" : "Seçim bekliyor";
      std::vector<std::string> labels;
      // Choices are attached only for a single question with one answer and at most three options.
      // With two questions, or four options, labels stays empty and the body is made from the
      // first question's text alone.
      if (item.questions.size() == 1 && !item.questions[0].multi_select && item.questions[0].options.size() <= 3) {
        for (const auto& o : item.questions[0].options) labels.push_back(o.label);
        // A question that lists no options leaves n.question unset, as there is nothing to choose
        // from.
        if (!labels.empty()) n.question = notify::format::clip_chars(item.questions[0].question, 1000);
        n.options = labels;
      }
      n.body = notify::texts::question_body(language, item.questions.empty() ? item.title : item.questions[0].question,
                                            labels);
      n.category = "YW_QUESTION";
      break;
    }
  }
  return n;
}

void Notifier::notify_waiting(const std::string& agent_id, const protocol::PermissionItem& item) {
  // A second guard beside the one in on_waiting: a request that is already pending is neither
  // filed nor sent again.
  if (pending_.contains(item.request_id)) return;
  auto a = agent(agent_id);
  if (!a) return;
  const std::string title = a->short_name ? *a->short_name : live::derived_name(*a);
  // Both languages are made now, whatever the phones use, because they are also filed in pending_:
  // on_resolution later takes its title and subtitle from them.
  Notification turkish = attention_texts(Language(Language::Which::kTurkish), agent_id, title, item);
  Notification english = attention_texts(Language(Language::Which::kEnglish), agent_id, title, item);
  const bool question = item.kind == protocol::PermissionKind::kQuestion;
  // Filed before it is delivered, so the request counts as told from here on and its resolution
  // will be sent to the phones as well.
  pending_.insert_or_assign(item.request_id, PendingRequest{.turkish = turkish,
                                                            .english = english,
                                                            .agent_id = agent_id,
                                                            .filed_at = Clock::now(),
                                                            .reminded = false,
                                                            .category = question ? NotifyCategory::kQuestion
                                                                                 : NotifyCategory::kPermission});
  // The collapse key is built from the request id exactly as in on_resolution, so the outcome
  // takes the place of this notification instead of standing beside it. Keep the two in step.
  deliver_to_phones(DeliveryOptions{.collapse_key = "req:" + item.request_id,
                                    .ttl_s = 2100,
                                    .sound = true,
                                    .level = InterruptionLevel::kTimeSensitive,
                                    .category = question ? NotifyCategory::kQuestion : NotifyCategory::kPermission,
                                    .priority = 10},
                    [&](Language language) { return language.english() ? english : turkish; }, std::nullopt);
}

void Notifier::on_resolution(const std::string& agent_id, const protocol::PermissionItem& item) {
  const std::string& by = item.resolution->by;
  // The erase comes first in the condition because it must happen whenever the request is held.
  // The second half catches a repeated resolution of a request settled this way earlier.
  if (state_->held.erase(item.request_id) || state_->service_answered.contains(item.request_id)) {
    // Never told: the service answered it (or it ended) before the agent waited on the owner.
    if (!state_->service_answered.contains(item.request_id)) {
      // The set answers lookups and the deque remembers age, so both change together. The check
      // above keeps an id from entering the deque twice, which would make the set forget it too
      // early.
      state_->service_answered.insert(item.request_id);
      state_->service_answered_order.push_back(item.request_id);
      if (state_->service_answered_order.size() > kServiceAnsweredLimit) {
        state_->service_answered.erase(state_->service_answered_order.front());
        state_->service_answered_order.pop_front();
      }
    }
    return;
  }
  // Moved out before the entry is erased, since the texts are still needed below. It stays empty
  // for a request that was not pending; the push is sent all the same, with empty title and
  // subtitle.
  std::optional<PendingRequest> removed;
  if (auto found = pending_.find(item.request_id); found != pending_.end()) {
    removed = std::move(found->second);
    pending_.erase(found);
  }
  // Only answers given by the user count for the day. A failed read is treated like a missing
  // value, and the result of the write is ignored, so trouble with the store does not keep the
  // phones from hearing the outcome.
  if (by == "user") {
    const std::string today = clock::local_today();
    std::optional<std::string> stored;
    if (auto read = options_.store.get_setting("notify.answered_today"); read && *read) stored = **read;
    (void)options_.store.set_setting("notify.answered_today",
                                     answered_today_next(stored ? std::optional<std::string_view>(*stored) : std::nullopt,
                                                         today));
  }
  const bool question = item.kind == protocol::PermissionKind::kQuestion;
  const auto& decision = item.resolution->decision;
  auto body = [&](bool en) -> std::string {
    // Who resolved it is asked before what was decided: anything not from the user reads as
    // expired, even if its decision is an Allow.
    if (by != "user") return en ? "Expired" : "Süresi doldu";
    if (std::holds_alternative<protocol::decision::Allow>(decision))
      return en ? "Allowed · agent resumed" : "İzin verildi · ajan devam ediyor";
    if (std::holds_alternative<protocol::decision::Deny>(decision)) return en ? "Denied" : "Reddedildi";
    return en ? "Answered" : "Yanıtlandı";
  };
  deliver_to_phones(
      DeliveryOptions{.collapse_key = "req:" + item.request_id,
                      .ttl_s = 2100,
                      .sound = false,
                      .level = InterruptionLevel::kPassive,
                      .category = question ? NotifyCategory::kQuestion : NotifyCategory::kPermission,
                      .priority = 10},
      [&](Language language) {
        Notification n = chat_notification(*this, agent_id);
        n.kind = "resolved";
        const Notification* first = removed ? (language.english() ? &removed->english : &removed->turkish) : nullptr;
        n.title = first ? first->title : std::string();
        n.subtitle = first && first->subtitle ? *first->subtitle : std::string();
        n.body = body(language.english());
        n.request_id = item.request_id;
        return n;
      },
      std::nullopt);
}

// One agent-error notification per agent in the throttle's span, whichever cause comes
// first: a program that dies fails its turn first, and its exit right after sends nothing.
bool Notifier::throttle_error(const std::string& agent_id) {
  // The time is stored only when the answer is true, so refused errors do not lengthen the span.
  // Errors at 0, 300 and 620 s give send, drop, send, as 620 is measured from 0. Call it just
  // before sending, because a true answer uses up the span.
  const auto now = Clock::now();
  if (auto found = state_->error_throttle.find(agent_id);
      found != state_->error_throttle.end() && now - found->second < kErrorThrottle)
    return false;
  state_->error_throttle.insert_or_assign(agent_id, now);
  return true;
}

void Notifier::on_turn_ended(const std::string& agent_id, const protocol::TurnSummary& turn) {
  auto a = agent(agent_id);
  const bool routine = a && a->job_id;
  // Creates the entry if the agent has none. It is filled before any early return, because
  // refresh_agent and refresh_computer read these fields to decide whether an activity ends and
  // how.
  LiveEntry& entry = state_->live[agent_id];
  entry.turn_ended_at = Clock::now();
  entry.turn_continues = turn.continues;
  entry.turn_outcome = turn.outcome;
  // The computer's activity sums up this turn, so a routine's turn or one that continues does not
  // replace it. An agent that is not found counts as no routine here, though nothing is sent for
  // it below.
  if (!routine && !turn.continues)
    state_->last_turn = live::LastTurn{
        .agent_id = agent_id, .duration_ms = turn.duration_ms, .files = turn.files.size(), .outcome = turn.outcome};
  if (!a || routine || turn.continues) return;
  const std::string thread = "chat:" + agent_id;
  // Only completed and failed turns are told; other outcomes leave their mark in the live entry
  // and send nothing.
  if (turn.outcome == protocol::TurnOutcome::kCompleted) {
    std::optional<std::string> reply;
    if (auto text = options_.store.last_assistant_text(agent_id); text) reply = std::move(*text);
    // A view into reply, which the lambda below captures by reference, so reply has to outlive the
    // last use of it. A missing or unreadable reply passes on as nullopt.
    const std::optional<std::string_view> reply_view = reply ? std::optional<std::string_view>(*reply) : std::nullopt;
    protocol::ContentDetail detail = notify::texts::agent_detail(*a, reply_view);
    auto [figures, files] = notify::texts::turn_detail(turn);
    // The figures come from the turn, but the folder and last action belong to the agent, so they
    // are carried over from its detail before the result is attached.
    figures.cwd = detail.cwd;
    figures.last_action = detail.last_action;
    // The key is per agent, not per turn: the next finished turn of the same chat replaces this
    // notification.
    deliver_to_phones(DeliveryOptions{.collapse_key = thread + ":done",
                                      .ttl_s = 3600,
                                      .sound = false,
                                      .level = InterruptionLevel::kActive,
                                      .category = NotifyCategory::kTurnDone,
                                      .priority = 10},
                      [&](Language language) {
                        Notification n = chat_notification(*this, agent_id);
                        n.kind = "turn_done";
                        n.subtitle = notify::texts::done_title(language, turn.duration_ms);
                        n.body = notify::texts::turn_finished(language, reply_view, files);
                        n.detail = figures;
                        n.category = "YW_DONE";
                        return n;
                      },
                      std::nullopt);
  } else if (turn.outcome == protocol::TurnOutcome::kFailed) {
    if (!throttle_error(agent_id)) return;
    send_agent_error(agent_id, [&](Language language) {
      return notify::texts::turn_failed(language,
                                        turn.error ? std::optional<std::string_view>(*turn.error) : std::nullopt);
    });
  }
}

// Shared by failed turns and provider exits, which therefore also share one collapse key per
// agent. It has no throttle of its own: callers ask throttle_error first.
void Notifier::send_agent_error(const std::string& agent_id, const std::function<std::string(Language)>& body) {
  const std::string thread = "chat:" + agent_id;
  deliver_to_phones(DeliveryOptions{.collapse_key = thread + ":error",
                                    .ttl_s = 21600,
                                    .sound = false,
                                    .level = InterruptionLevel::kActive,
                                    .category = NotifyCategory::kAgentError,
                                    .priority = 10},
                    [&](Language language) {
                      Notification n = chat_notification(*this, agent_id);
                      n.kind = "agent_error";
                      n.subtitle = language.english() ? "Stopped with an error" : "Durdu · hata";
                      n.body = body(language);
                      n.category = "YW_ERROR";
                      return n;
                    },
                    std::nullopt);
}

void Notifier::on_provider_exit(const std::string& agent_id) {
  auto a = agent(agent_id);
  // Agents run by a job are left out, as in on_turn_ended.
  if (!a || a->job_id) return;
  std::string label;
  switch (a->provider.which()) {
    case protocol::ProviderId::Which::kClaude: label = "Claude"; break;
    case protocol::ProviderId::Which::kCodex: label = "Codex"; break;
    case protocol::ProviderId::Which::kAcp: label = std::string(a->provider.text()); break;
  }
  // Asked last, so an exit that is ignored above does not use up the agent's span.
  if (!throttle_error(agent_id)) return;
  send_agent_error(agent_id, [&](Language language) { return notify::texts::provider_exit(language, label); });
}

void Notifier::on_rate_limit(const std::string& agent_id, const std::string& text) {
  auto a = agent(agent_id);
  // Nothing is sent while the agent already has something waiting for attention.
  if (!a || a->attention) return;
  const std::string label = provider_label(a->provider);
  const auto reset = rate_limit_reset(text);
  const std::string thread = "chat:" + agent_id;
  // Does not pass through throttle_error, so a rate limit neither silences a later error nor is
  // silenced by one. Repeats for the same agent share the ":rate" key.
  deliver_to_phones(DeliveryOptions{.collapse_key = thread + ":rate",
                                    .ttl_s = 0,
                                    .sound = false,
                                    .level = InterruptionLevel::kActive,
                                    .category = NotifyCategory::kRateLimit,
                                    .priority = 10},
                    [&](Language language) {
                      Notification n = chat_notification(*this, agent_id);
                      n.kind = "rate_limit";
                      n.subtitle = language.english() ? "Rate limit reached" : "Hız sınırında";
                      n.body = notify::texts::usage_limit(
                          language, label, reset ? std::optional<std::string_view>(*reset) : std::nullopt);
                      return n;
                    },
                    std::nullopt);
}

}  // namespace yw::daemon::push

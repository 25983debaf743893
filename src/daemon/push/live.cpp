/*
 * Builds what a live activity shows, for the whole computer or for one agent, and merges it for a
 * given phone. content_state and agent_content_state each return a clear JSON state (phase, start,
 * counts or progress, identifiers) beside a sealed part (names, commands, activity text).
 * sealed_payload then copies request, agent and phase into the sealed part, encrypts its JSON and
 * adds it to a copy of the state. Nothing is kept between calls.
 */
#include "daemon/push/live.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/encoding.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/notify/names.hpp"
#include "daemon/push/crypto.hpp"
#include "protocol/b64.hpp"

namespace yw::daemon::push::live {

namespace {

// JSON has no NaN or infinity, so such a time becomes null.
json::Value time_value(double t) { return std::isfinite(t) ? json::Value(t) : json::Value(nullptr); }

std::string_view phase_of(protocol::PermissionKind kind) {
  switch (kind) {
    case protocol::PermissionKind::kTool: return "permission";
    case protocol::PermissionKind::kPlan: return "plan";
    case protocol::PermissionKind::kQuestion: return "question";
  }
  return "permission";
}

// An ending without a known outcome counts as "done", the same as a completed one.
std::string_view ending_phase(Ending outcome) {
  switch (outcome) {
    case Ending::kFailed: return "failed";
    case Ending::kStopped: return "stopped";
    case Ending::kNone:
    case Ending::kCompleted: return "done";
  }
  return "done";
}

}  // namespace

std::string derived_name(const protocol::AgentSummary& agent) {
  return notify::names::short_name("", notify::names::repository_name(agent.cwd), clock::local_hhmm(agent.created_at));
}

std::string clip_text(std::string_view text, std::size_t limit) { return notify::format::clip_chars(text, limit); }

std::string agent_line(const protocol::AgentSummary& agent, const std::unordered_map<std::string, std::string>& names) {
  if (auto found = names.find(agent.id); found != names.end()) return clip_text(found->second, 24);
  if (agent.short_name) return clip_text(*agent.short_name, 24);
  return clip_text(derived_name(agent), 24);
}

// Clipping also collapses white space, so with a length given, a short command holding a double
// space is marked changed though nothing was cut off. Without a length the flag stays unset even
// for a command that was cut.
void set_command(Sealed& target, std::string_view command, std::optional<std::uint64_t> length) {
  std::string clipped = clip_text(command, 160);
  const bool changed = clipped != command;
  target.command = std::move(clipped);
  target.command_len = length;
  target.command_changed = length && changed ? std::optional(true) : std::nullopt;
}

Content content_state(const ComputerInputs& in) {
  static const std::vector<protocol::AgentSummary> kNone;
  static const std::unordered_map<std::string, std::string> kNoNames;
  static const std::unordered_map<std::string, double> kNoTimes;
  const auto& agents = in.agents ? *in.agents : kNone;
  const auto& names = in.names ? *in.names : kNoNames;
  const auto& times = in.start_times ? *in.start_times : kNoTimes;
  Content out;
  json::Object state;
  out.sealed.computer = clip_text(in.computer_name, 40);
  // An ending ignores the agents and the focus: both counts are 0, the sealed list stays empty,
  // and only `about` supplies a name.
  if (in.ended) {
    state.insert_or_assign("phase", json::Value(ending_phase(in.outcome)));
    state.insert_or_assign("started", time_value(in.started));
    state.insert_or_assign("runningCount", json::Value(0));
    state.insert_or_assign("waitingCount", json::Value(0));
    if (in.about) {
      state.insert_or_assign("agent", json::Value(in.about->id));
      out.sealed.title = agent_line(*in.about, names);
      out.sealed.provider = std::string(in.about->provider.text());
    }
    out.state = json::Value(std::move(state));
    return out;
  }
  // Points into the caller's vector, which must stay unchanged for the whole call.
  std::vector<const protocol::AgentSummary*> waiting;
  for (const auto& a : agents)
    if (a.attention) waiting.push_back(&a);
  const protocol::AgentSummary* focus = nullptr;
  // The focus is chosen in steps, and each later step runs only if the earlier ones found nothing.
  // A requested agent may be one that is not waiting; an id not in the list falls through to the
  // next step.
  if (in.focus)
    for (const auto& a : agents)
      if (a.id == *in.focus) focus = &a;
  // The event's agent counts only while it waits.
  if (!focus && in.event_agent)
    for (const auto* a : waiting)
      if (a->id == *in.event_agent) focus = a;
  if (!focus && !waiting.empty()) {
    focus = waiting.front();
    // The most recently updated waiting agent wins; on equal times, >= picks the later one in the
    // list.
    for (const auto* a : waiting)
      if (a->updated_at >= focus->updated_at) focus = a;
  }
  // With several agents and none waiting there is no focus, so the state names no agent.
  if (!focus && waiting.empty() && agents.size() == 1) focus = &agents.front();

  // The phase follows the focus, not the counts: a requested agent that is running gives "running"
  // even while waitingCount is above 0.
  state.insert_or_assign("phase", json::Value(focus && focus->attention ? phase_of(focus->attention->kind) : "running"));
  state.insert_or_assign("started", time_value(in.started));
  // Cannot wrap below zero, as each waiting entry comes from agents.
  state.insert_or_assign("runningCount", json::Value(agents.size() - waiting.size()));
  state.insert_or_assign("waitingCount", json::Value(waiting.size()));
  if (focus) {
    state.insert_or_assign("agent", json::Value(focus->id));
    if (focus->attention) {
      state.insert_or_assign("request", json::Value(focus->attention->request_id));
      out.sealed.digest = focus->attention->digest;
      set_command(out.sealed, focus->attention->title, focus->attention->command_len);
    }
    out.sealed.title = agent_line(*focus, names);
    out.sealed.provider = std::string(focus->provider.text());
    if (focus->activity) {
      out.sealed.kind = focus->activity->kind;
      out.sealed.target = clip_text(focus->activity->target, 80);
    }
  }
  std::vector<const protocol::AgentSummary*> order;
  for (const auto& a : agents) order.push_back(&a);
  // An agent without a recorded start sorts behind those with an ordinary one.
  auto start_of = [&](const protocol::AgentSummary* a) {
    auto found = times.find(a->id);
    return found == times.end() ? std::numeric_limits<double>::max() : found->second;
  };
  // Waiting agents come first, then earlier starts, with ties in list order. strong_order also
  // ranks NaN, which a plain < would leave inconsistent and so break the sort's precondition.
  std::ranges::stable_sort(order, [&](const auto* a, const auto* b) {
    if (a->attention.has_value() != b->attention.has_value()) return a->attention.has_value();
    return std::strong_order(start_of(a), start_of(b)) < 0;
  });
  for (std::size_t i = 0; i < order.size() && i < 3; ++i) {
    const auto* a = order[i];
    AgentEntry entry{.id = a->id,
                     .title = agent_line(*a, names),
                     .provider = std::string(a->provider.text()),
                     .kind = a->activity ? std::optional(a->activity->kind) : std::nullopt,
                     .target = a->activity ? std::optional(clip_text(a->activity->target, 40)) : std::nullopt,
                     .started = std::nullopt,
                     .waiting = a->attention ? std::optional(true) : std::nullopt};
    // An agent missing from the table gets no start field at all, while a recorded start that is
    // not finite is sent as null.
    if (auto found = times.find(a->id); found != times.end()) entry.started = time_value(found->second);
    out.sealed.agents.push_back(std::move(entry));
  }
  out.state = json::Value(std::move(state));
  return out;
}

Content agent_content_state(const protocol::AgentSummary& agent, std::optional<double> started,
                            std::string_view computer_name, bool ended, Ending outcome) {
  Content out;
  json::Object state;
  std::string_view phase = "running";
  // Once ended, the agent's own error status outranks the outcome passed in.
  if (ended) phase = agent.status == protocol::AgentStatus::kError ? "failed" : ending_phase(outcome);
  else if (agent.attention) phase = phase_of(agent.attention->kind);
  state.insert_or_assign("phase", json::Value(phase));
  double start = 0;
  if (started) {
    start = *started;
  } else {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Integer division drops the fraction before the conversion: 1999 ms gives 1.
    start = static_cast<double>(ms / 1000);
  }
  state.insert_or_assign("started", time_value(start));
  // A total of 0 leaves out both fields, so a reader never divides by zero.
  if (agent.progress && agent.progress->second != 0) {
    state.insert_or_assign("done", json::Value(agent.progress->first));
    state.insert_or_assign("total", json::Value(agent.progress->second));
  }
  if (!ended && agent.attention) {
    state.insert_or_assign("request", json::Value(agent.attention->request_id));
    out.sealed.digest = agent.attention->digest;
    set_command(out.sealed, agent.attention->title, agent.attention->command_len);
  }
  // Up to 80 characters here, against 24 in agent_line, and no names table is consulted.
  out.sealed.title = clip_text(agent.short_name ? *agent.short_name : derived_name(agent), 80);
  out.sealed.computer = clip_text(computer_name, 40);
  out.sealed.provider = std::string(agent.provider.text());
  if (!ended && agent.activity) {
    out.sealed.kind = agent.activity->kind;
    out.sealed.target = clip_text(agent.activity->target, 80);
  }
  out.state = json::Value(std::move(state));
  return out;
}

void update_attention_entry(Sealed& target, const std::optional<protocol::Attention>& current,
                            const std::optional<std::string>& request_id, const std::optional<std::string>& digest,
                            std::string_view command, std::optional<std::uint64_t> command_len) {
  // Both id and digest must match for the current title to be used; two absent digests count as
  // equal.
  if (request_id && current && current->request_id == *request_id && current->digest == digest) {
    set_command(target, current->title, command_len ? command_len : current->command_len);
  } else {
    target.command = clip_text(command, 160);
    target.command_len = command_len;
    // Set whenever a length is given, even if the recorded command fits, unlike in set_command.
    target.command_changed = command_len ? std::optional(true) : std::nullopt;
  }
  target.digest = digest;
}

// `sealed` is taken by value, so the fields filled in here do not reach the caller's copy, and one
// Content can serve several phones.
json::Value sealed_payload(const json::Value& state, Sealed sealed, const store::PushTarget& phone) {
  json::Value copy = state;
  if (auto* object = copy.if_object()) {
    // Copied before the erase below, which would otherwise lose the request and agent for this
    // phone.
    if (const auto* request = object->find("request"); request && request->if_string()) sealed.request = *request->if_string();
    if (const auto* phase = object->find("phase"); phase && phase->if_string()) sealed.phase = *phase->if_string();
    if (const auto* agent = object->find("agent"); agent && agent->if_string()) sealed.agent = *agent->if_string();
    if (phone.live_sealed) {
      object->erase("request");
      object->erase("agent");
    }
  }
  auto key = protocol::b64::decode_array32("content_key", phone.content_key);
  // Without a readable key the state goes out with no "sealed" field; for a live_sealed phone,
  // request and agent are already gone by then.
  if (!key) return copy;
  const std::string text = json::to_text(sealed);
  if (auto* object = copy.if_object())
    object->insert_or_assign("sealed", json::Value(encoding::base64_encode(seal_v1(*key, text))));
  return copy;
}

}  // namespace yw::daemon::push::live

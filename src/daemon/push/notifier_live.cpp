// The notifier's live activities: one per agent and one for the whole computer, started,
// updated at most every 5 s and ended, sealed for each phone; the urgent update of a waiting
// request; the phones' live registrations.
#include "daemon/push/notifier.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>

#include "core/log.hpp"
#include "core/run_on.hpp"
#include "core/text.hpp"
#include "daemon/notify/texts.hpp"
#include "daemon/push/notifier_state.hpp"

namespace yw::daemon::push {

namespace asio = boost::asio;
using namespace detail;
using protocol::Language;

namespace {

// Accepts 32 to 400 hex digits in either case; an empty token fails on length. live_register
// lowers the case afterwards, so stored tokens compare equal byte by byte.
bool hex_token(std::string_view token) {
  return token.size() >= 32 && token.size() <= 400 && std::ranges::all_of(token, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// Tells whether this phone can be expected to show the activity right now, so that urgent_request
// may rely on it. Every test has to pass, and a missing entry or an unreadable store counts as no.
bool Notifier::has_fresh_activity(const std::string& key, const std::string& device) {
  auto found = state_->live.find(key);
  if (found == state_->live.end()) return false;
  const LiveEntry& entry = found->second;
  const auto now = Clock::now();
  // Activities count as young for 8 hours (28,800 s), the same limit at which refresh_computer
  // begins a new one. started_at is in unix seconds and is compared with now_unix_s, while the
  // other times here use Clock; the two must not be mixed.
  const bool young = entry.started_at && now_unix_s() - *entry.started_at < 28'800;
  if (!young) return false;
  // The computer's activity must also have been reported by the phone within the last 30 minutes.
  // An agent's own activity is not held to this.
  if (key == live::kComputerKey) {
    auto shown = entry.shown.find(device);
    if (shown == entry.shown.end() || now - shown->second >= std::chrono::seconds(1800)) return false;
  }
  // confirmed holds the last token known to work and when, written by note_sent and live_register.
  // Ten minutes without either makes the activity stale.
  auto confirmed = entry.confirmed.find(device);
  if (confirmed == entry.confirmed.end() || now - confirmed->second.second >= std::chrono::seconds(600)) return false;
  auto rows = options_.store.live_activities_for_agent(key);
  if (!rows) return false;
  // The confirmed token must still be the one in the store: a row deleted by live_end, or one with
  // another token, makes the answer no.
  return std::ranges::any_of(*rows, [&](const store::LiveActivity& row) {
    return row.device_id == device && row.token == confirmed->second.first;
  });
}

// Renews the confirmation has_fresh_activity asks for. It never creates an entry, so a report for
// a key no longer in state_->live is dropped.
void Notifier::note_sent(const std::string& key, const std::string& device, const std::string& token,
                         Clock::time_point at) {
  if (auto found = state_->live.find(key); found != state_->live.end())
    found->second.confirmed.insert_or_assign(device, std::pair(token, at));
}

// Adds the phone's away mode to a payload, worded in that phone's language. Without a mode both
// arguments stay as they are, so it must be given a copy made for this one phone.
void Notifier::away_fields(json::Value& state, live::Sealed& sealed, const store::PushTarget& phone) {
  const auto mode = away_mode_of(phone.device_id);
  if (!mode) return;
  const bool en = phone.language.english();
  sealed.away_mode = static_cast<std::uint8_t>(*mode);
  std::string_view label;
  switch (*mode) {
    case protocol::AwayMode::kShortBreak: label = en ? "Short break" : "Kısa ara"; break;
    case protocol::AwayMode::kMeeting: label = en ? "Meeting" : "Toplantı"; break;
    case protocol::AwayMode::kSleep: label = en ? "Sleep" : "Uyku"; break;
  }
  // Prefix and mode are joined, for example "Away · Meeting".
  sealed.away_label = std::string(en ? "Away · " : "Ben yokken · ") + std::string(label);
  // The line about waiting until morning needs both sleep mode and a request in the state; the
  // key's presence is enough, its value is not looked at.
  if (*mode == protocol::AwayMode::kSleep && state.if_object() && state.if_object()->contains("request"))
    sealed.waiting_line = en ? "A decision is waiting until morning" : "Bir kararın bekliyor · sabah sorulacak";
}

json::Value Notifier::agent_payload(const store::PushTarget& phone, const live::Content& content,
                                    const std::string& agent_id) {
  // One content serves all phones, but the away texts differ between them, so each payload works
  // on its own copy.
  live::Content copy = content;
  if (auto name = known_name(agent_id)) copy.sealed.title = live::clip_text(*name, 24);
  copy.sealed.agent = agent_id;
  away_fields(copy.state, copy.sealed, phone);
  return live::sealed_payload(copy.state, std::move(copy.sealed), phone);
}

json::Value Notifier::computer_payload(const store::PushTarget& phone, const live::Content& content) {
  live::Content copy = content;
  const std::string* phase = copy.state.find_string("phase");
  // The summary of the last turn appears only in a finished phase. In any other phase, or before a
  // first turn is recorded, the sealed summary stays as the content had it.
  if (phase && (*phase == "stopped" || *phase == "failed" || *phase == "done") && state_->last_turn) {
    const Language language = phone.language;
    copy.sealed.summary =
        notify::texts::duration_and_files(language, state_->last_turn->duration_ms, state_->last_turn->files);
  }
  away_fields(copy.state, copy.sealed, phone);
  return live::sealed_payload(copy.state, std::move(copy.sealed), phone);
}

// Applies the phone's away mode as the last step before sending, so it overrules the caller: an
// urgent update with priority 10 leaves with 5 and no alert for a phone in sleep mode. The other
// modes silence the alert of a start only, and a meeting removes the sound of every push.
GatewayPush Notifier::live_gateway_push(const store::PushTarget& phone, LiveActivityPush push, std::uint8_t priority) {
  const bool end = push.event == "end";
  if (auto mode = away_mode_of(phone.device_id)) {
    if (*mode == protocol::AwayMode::kSleep) {
      push.alert = false;
      push.sound = false;
      priority = 5;
    } else if (push.event == "start") {
      push.alert = false;
    }
    if (*mode == protocol::AwayMode::kMeeting) push.sound = false;
  }
  GatewayPush out;
  out.handle = phone.handle;
  out.push_type = PushType::kLiveActivity;
  out.priority = priority;
  // An absolute time in unix seconds. An end may still arrive an hour later, because no further
  // push would close the activity; other pushes lapse after two minutes.
  out.expiration = unix_s() + (end ? 3600 : 120);
  out.live = std::move(push);
  return out;
}

// Wraps a live push as a job for the queue. key names the entry in state_->live it belongs to; a
// start passes none.
void Notifier::send_live(const store::PushTarget& phone, LiveActivityPush push, std::uint8_t priority,
                         std::optional<std::string> key) {
  if (!push_on()) return;
  Job job;
  job.push = live_gateway_push(phone, std::move(push), priority);
  job.device = phone.device_id;
  job.kind = "live_activity";
  job.live = true;
  job.live_key = std::move(key);
  enqueue(std::move(job));
}

// Turns an agent's status into the life of its activity. Working sets started_at; a turn ending
// with continues leaves the activity up while the agent is idle; a later turn that ends for good
// lets the next inactive status close it.
void Notifier::refresh_agent(const protocol::AgentSummary& agent) {
  const bool active = active_status(agent.status);
  LiveEntry& entry = state_->live[agent.id];
  if (!active) {
    // Nothing to close if no activity was begun, and nothing to do yet if another turn follows.
    if (!entry.started_at || entry.turn_continues) return;
    update_agent(agent, true, true, true);
    return;
  }
  // The agent is active again, so the promise of a following turn is kept. Left set, the flag
  // could keep the activity open after this turn.
  entry.turn_continues = false;
  if (!entry.started_at) {
    entry.started_at = now_unix_s();
    // A new run: phones already started, confirmed tokens and the outcome belong to the previous
    // one. An old start_sent would keep those phones from getting a start.
    entry.start_sent.clear();
    entry.confirmed.clear();
    entry.turn_outcome.reset();
  }
  // The start time is set above even so, since urgent_request builds on this entry; the update for
  // a waiting request comes from there, with the request filled in.
  if (agent.status == protocol::AgentStatus::kNeedsInput) return;
  update_agent(agent, false, false, true);
}

// Rebuilds the content from the record and the live entry, and passes on whether the agent belongs
// to a job. Without an entry there is nothing to draw.
void Notifier::update_agent(const protocol::AgentSummary& agent, bool ending, bool urgent, bool may_start) {
  auto found = state_->live.find(agent.id);
  if (found == state_->live.end()) return;
  live::Content content = live::agent_content_state(agent, found->second.started_at, options_.computer_name, ending,
                                                    ending_of(found->second.turn_outcome));
  push_activity(agent.id, false, agent.job_id.has_value(), std::move(content), ending, urgent, may_start);
}

// Gathers what the computer's activity shows from all agents, without sending or changing state. A
// focus given by the caller goes before the stored one.
std::optional<live::Content> Notifier::computer_content(bool ending, std::optional<std::string> focus) {
  std::vector<protocol::AgentSummary> kept;
  for (const auto& [id, a] : state_->agents)
    if (on_computer_activity(a)) kept.push_back(a);
  // One order for the same agents, whatever the map's.
  std::ranges::sort(kept, {}, &protocol::AgentSummary::created_at);
  auto computer = state_->live.find(std::string(live::kComputerKey));
  // Falls back to the current time when no computer activity has begun, so the content always has
  // a start.
  const double started =
      computer != state_->live.end() && computer->second.started_at ? *computer->second.started_at : now_unix_s();
  const std::optional<std::string> chosen = focus ? focus : state_->live_focus;
  std::optional<protocol::AgentSummary> about;
  // The agent of the last turn may not be among the kept ones, so it is looked up by itself and
  // its name added separately.
  if (state_->last_turn) about = agent(state_->last_turn->agent_id);
  std::unordered_map<std::string, std::string> names;
  std::unordered_map<std::string, double> times;
  auto name_of = [&](const protocol::AgentSummary& a) {
    if (auto name = known_name(a.id)) names.insert_or_assign(a.id, std::move(*name));
  };
  for (const auto& a : kept) {
    name_of(a);
    if (auto e = state_->live.find(a.id); e != state_->live.end() && e->second.started_at)
      times.insert_or_assign(a.id, *e->second.started_at);
  }
  if (about) name_of(*about);
  // The inputs point at locals of this function (kept, names, times, about), so they are good only
  // for the call below and must not be stored.
  live::ComputerInputs in{.agents = &kept,
                          .names = &names,
                          .computer_name = options_.computer_name,
                          .started = started,
                          .ended = ending,
                          .event_agent = state_->last_turn ? std::optional(state_->last_turn->agent_id) : std::nullopt,
                          .outcome = state_->last_turn ? ending_of(state_->last_turn->outcome) : live::Ending::kNone,
                          .about = about ? &*about : nullptr,
                          .focus = chosen,
                          .start_times = &times};
  return live::content_state(in);
}

void Notifier::refresh_computer() {
  if (!push_on()) return;
  auto targets = cached_targets();
  if (!targets) return;
  // With no phone showing the computer's activity, the work below is skipped and the entry stays
  // untouched.
  if (!std::ranges::any_of(*targets, [&](const auto& t) { return live_computer_for(t.device_id); })) return;
  const bool any_active =
      std::ranges::any_of(state_->agents, [](const auto& entry) { return on_computer_activity(entry.second); });
  const auto now = Clock::now();
  // Set when an agent outside any job paused less than 120 s ago between two turns that belong
  // together; the activity then stays open through the gap.
  bool recent_continuing = false;
  for (const auto& [id, a] : state_->agents) {
    if (active_status(a.status) || a.job_id) continue;
    auto e = state_->live.find(id);
    if (e != state_->live.end() && e->second.turn_continues && e->second.started_at && e->second.turn_ended_at &&
        now - *e->second.turn_ended_at < std::chrono::seconds(120))
      recent_continuing = true;
  }
  LiveEntry& entry = state_->live[std::string(live::kComputerKey)];
  bool ending = false;
  if (any_active) {
    // Begins a new run at first activity, or when the present one reaches 8 hours. The reset of
    // start_sent lets phones without a stored activity get a start again.
    if (!entry.started_at || now_unix_s() - *entry.started_at >= 28'800) {
      entry.started_at = now_unix_s();
      entry.start_sent.clear();
      entry.confirmed.clear();
      entry.turn_outcome.reset();
      state_->live_focus.reset();
    }
  } else {
    // Either there is nothing to end, or the end is put off. The check 125 s from now falls after
    // the 120 s window: with a turn ended at 0 and this reached at 10, it runs at 135 and ends the
    // activity if nothing resumed.
    if (recent_continuing || !entry.started_at) {
      // One check at a time is enough; later events find the flag set and add no more timers.
      if (entry.started_at && !entry.refresh_pending) {
        entry.refresh_pending = true;
        spawn_refresh(std::string(live::kComputerKey), true, std::chrono::seconds(125));
      }
      return;
    }
    ending = true;
  }
  auto content = computer_content(ending, std::nullopt);
  if (!content) return;
  push_activity(std::string(live::kComputerKey), true, false, std::move(*content), ending, false, true);
}

// Refreshes an activity after a delay. Callers set refresh_pending before the call, and the
// coroutine clears it.
void Notifier::spawn_refresh(std::string key, bool computer, std::chrono::milliseconds delay) {
  auto self = shared_from_this();
  // The lambda captures nothing and takes everything as parameters: those are copied into the
  // coroutine's frame, while captures would be gone once this function returns.
  auto run = [](std::shared_ptr<Notifier> self, std::string key, bool computer,
                std::chrono::milliseconds delay) -> Task<void> {
    asio::steady_timer timer(self->strand_);
    timer.expires_after(delay);
    boost::system::error_code ec;
    // The error goes into ec instead of being thrown, so a cancelled wait carries on to the
    // stopped check below.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->state_->stopped) co_return;
    // Cleared before the refresh, since the refresh may itself need to schedule the next one.
    if (auto found = self->state_->live.find(key); found != self->state_->live.end())
      found->second.refresh_pending = false;
    if (computer) {
      // Draws the state as it is now, not as it was when the timer was set, so changes in between
      // are all included. An agent removed meanwhile is skipped.
      self->refresh_computer();
    } else if (auto a = self->agent(key)) {
      self->refresh_agent(*a);
    }
  };
  sending_.spawn(run(self, std::move(key), computer, delay));
}

// Every ordinary change of an activity passes here: unchanged content is dropped, frequent changes
// are spaced out, phones with a stored activity get an update or end, and then the others may get
// a start.
void Notifier::push_activity(const std::string& key, bool computer, bool routine, live::Content content, bool ending,
                             bool urgent, bool may_start) {
  auto found = state_->live.find(key);
  if (found == state_->live.end()) return;
  LiveEntry& entry = found->second;
  if (!ending && entry.last_sent && *entry.last_sent == content) return;
  const auto now = Clock::now();
  // An update 2 s after the last one is not sent but rebuilt 3 s later, and further changes until
  // then join it. Ends and urgent updates do not wait.
  if (!ending && !urgent && entry.last_update_at && now - *entry.last_update_at < std::chrono::seconds(5)) {
    if (!entry.refresh_pending) {
      entry.refresh_pending = true;
      spawn_refresh(key, computer,
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(5) -
                                                                          (now - *entry.last_update_at)));
    }
    return;
  }
  entry.last_sent = content;
  entry.last_update_at = now;
  auto targets = cached_targets();
  if (!targets) {
    log::warn(kTarget, "cannot read push targets: " + targets.error().full());
    return;
  }
  std::map<std::string, store::PushTarget> kept;
  for (const auto& t : *targets) {
    // A phone without this setting takes part; only an explicit false leaves it out.
    if (auto c = t.prefs.categories.find("live_activity"); c != t.prefs.categories.end() && !c->second) continue;
    if (!live_enabled_for(t.device_id)) continue;
    if (computer && !live_computer_for(t.device_id)) continue;
    kept.insert_or_assign(t.device_id, t);
  }
  const std::uint64_t now_s = unix_s();
  const std::uint8_t priority = ending || urgent ? 10 : 5;
  auto payload = [&](const store::PushTarget& phone) {
    return computer ? computer_payload(phone, content) : agent_payload(phone, content, key);
  };
  std::set<std::string> remembered;
  if (auto rows = options_.store.live_activities_for_agent(key)) {
    for (const auto& row : *rows) {
      // Noted before the filter below, so a phone whose activities are now switched off still
      // counts as having one: it gets no start, and its row is deleted at the end.
      remembered.insert(row.device_id);
      auto phone = kept.find(row.device_id);
      if (phone == kept.end()) continue;
      LiveActivityPush push;
      push.event = ending ? "end" : "update";
      push.token = row.token;
      push.timestamp = now_s;
      push.content_state = payload(phone->second);
      // An ended activity may remain visible for 15 minutes; a running one is marked stale if no
      // update follows within 10.
      if (ending) push.dismissal_date = now_s + 900;
      else push.stale_date = now_s + 600;
      if (computer) push.alert = false;
      send_live(phone->second, std::move(push), priority, key);
    }
  }
  // Clearing started_at is what makes the next active status begin a new run. Rows go for every
  // remembered phone, as their tokens belong to the activity that just ended.
  if (ending) {
    entry.started_at.reset();
    entry.start_sent.clear();
    entry.last_sent.reset();
    if (computer) state_->live_focus.reset();
    for (const auto& device : remembered) (void)options_.store.delete_live_activity(device, key);
    return;
  }
  // An agent run by a job never gets an activity started for it here; the computer's activity is
  // not bound by that.
  if (!may_start || (routine && !computer)) return;
  auto starts = options_.store.live_starts();
  if (!starts) return;
  std::vector<std::pair<std::string, store::LiveStart>> ordered(starts->begin(), starts->end());
  // Sorted by device id, so starts are queued in the same order each time.
  std::ranges::sort(ordered, {}, &std::pair<std::string, store::LiveStart>::first);
  for (const auto& [device, start] : ordered) {
    if (remembered.contains(device)) continue;
    // An agent's own activity is not started on a phone that already has two, or on one that shows
    // the whole computer instead.
    if (!computer && (start.activities >= 2 || live_computer_for(device))) continue;
    auto phone = kept.find(device);
    if (phone == kept.end()) continue;
    // Marks the phone and tests it in one step, so it gets one start per run. It stands after the
    // other checks because a phone skipped by them must stay unmarked and may get its start later.
    if (!entry.start_sent.insert(device).second) continue;
    LiveActivityPush push;
    push.event = "start";
    push.token = start.token;
    push.timestamp = now_s;
    push.content_state = payload(phone->second);
    push.attributes = json::Value(json::Object{{"agentId", json::Value(key)}, {"computerId", json::Value(options_.computer_id)}});
    push.stale_date = now_s + 600;
    // No key is passed: this goes to the start token, and the activity's own token becomes known
    // only when the phone reports it through live_register.
    send_live(phone->second, std::move(push), 10, std::nullopt);
  }
}

// Turns a waiting request into an update of an activity the phone already shows, and returns the
// push with the activity's key without queueing it. nullopt means no activity can carry it.
std::optional<std::pair<GatewayPush, std::string>> Notifier::urgent_request(const store::PushTarget& phone,
                                                                             const Notification& n) {
  if (auto c = phone.prefs.categories.find("live_activity"); c != phone.prefs.categories.end() && !c->second)
    return std::nullopt;
  if (!live_enabled_for(phone.device_id) || !n.agent_id || !n.request_id) return std::nullopt;
  auto a = agent(*n.agent_id);
  // If the record already names a request, it must be this one; a different one means the
  // notification no longer matches what the agent waits for.
  const bool conditions = a && (!a->attention || a->attention->request_id == *n.request_id);
  if (!conditions) return std::nullopt;
  const std::string computer_key(live::kComputerKey);
  std::optional<std::string> key;
  // The computer's activity is tried first, then the agent's own. The computer's is passed over
  // while it shows another request, so that one is not covered up.
  if (live_computer_for(phone.device_id) && has_fresh_activity(computer_key, phone.device_id) && !n.job_id) {
    auto content = computer_content(false, std::nullopt);
    const std::string* request = content ? content->state.find_string("request") : nullptr;
    if (content && (!request || *request == *n.request_id)) key = computer_key;
  }
  if (!key && has_fresh_activity(*n.agent_id, phone.device_id)) key = *n.agent_id;
  if (!key) return std::nullopt;
  live::Content content;
  if (*key == computer_key) {
    // Stored as well as passed on, so later refreshes keep this agent in front instead of
    // returning to another.
    state_->live_focus = *n.agent_id;
    auto entry = state_->live.find(computer_key);
    if (entry == state_->live.end()) return std::nullopt;
    // This push goes around push_activity, which would compare the next content with what it sent
    // itself and might skip it. Forgetting that makes the next update go out.
    entry->second.last_sent.reset();
    auto built = computer_content(false, *n.agent_id);
    if (!built) return std::nullopt;
    content = std::move(*built);
  } else {
    auto entry = state_->live.find(*key);
    if (entry == state_->live.end()) return std::nullopt;
    entry->second.last_sent.reset();
    content = live::agent_content_state(*a, entry->second.started_at, options_.computer_name, false,
                                        ending_of(entry->second.turn_outcome));
  }
  // The agent's record may not show the request yet, so request and phase are written over what
  // was built from it.
  if (auto* object = content.state.if_object()) {
    object->insert_or_assign("request", json::Value(*n.request_id));
    object->insert_or_assign("phase", json::Value(n.kind));
    if (*key == computer_key) {
      object->insert_or_assign("agent", json::Value(*n.agent_id));
      const auto waiting = object->find("waitingCount") ? object->find("waitingCount")->if_u64() : std::nullopt;
      // Zero waiting means the counts were taken before this agent stopped, so it is moved over: 0
      // waiting and 3 running become 1 and 2. Running does not go below 0.
      if (waiting && *waiting == 0) {
        object->insert_or_assign("waitingCount", json::Value(1));
        const auto running = object->find("runningCount") ? object->find("runningCount")->if_u64() : std::nullopt;
        object->insert_or_assign("runningCount", json::Value(running && *running > 0 ? *running - 1 : 0));
      }
    }
  }
  const std::string command = n.detail && n.detail->command ? *n.detail->command : std::string();
  live::update_attention_entry(content.sealed, a->attention, n.request_id, n.request_digest,
                               a->attention ? a->attention->title : command,
                               n.command_len ? std::optional<std::uint64_t>(*n.command_len) : std::nullopt);
  auto rows = options_.store.live_activities_for_agent(*key);
  if (!rows) return std::nullopt;
  auto row = std::ranges::find(*rows, phone.device_id, &store::LiveActivity::device_id);
  if (row == rows->end()) return std::nullopt;
  LiveActivityPush push;
  push.event = "update";
  push.token = row->token;
  push.timestamp = unix_s();
  push.stale_date = push.timestamp + 600;
  // Built last, because the payload functions copy and seal the content as it stands; a change
  // made after this would not reach the phone.
  push.content_state = *key == computer_key ? computer_payload(phone, content) : agent_payload(phone, content, *key);
  return std::pair(live_gateway_push(phone, std::move(push), 10), *key);
}

// Redraws a running computer activity even if its content is unchanged; the 5 s spacing in
// push_activity still holds. Without an agent the present focus stays.
void Notifier::refocus_computer(std::optional<std::string> agent_id) {
  auto found = state_->live.find(std::string(live::kComputerKey));
  if (found == state_->live.end() || !found->second.started_at) return;
  found->second.last_sent.reset();
  if (agent_id) state_->live_focus = std::move(agent_id);
  refresh_computer();
}

// Stores what a phone reports about its activities. The steps take effect one by one, so a refused
// token leaves the settings before it in place.
Task<Result<void>> Notifier::live_register(std::string device_id, LivePrefs prefs) {
  auto self = shared_from_this();
  auto work = [](std::shared_ptr<Notifier> self, std::string device, LivePrefs prefs) -> Task<Result<void>> {
    const store::Store& store = self->options_.store;
    if (prefs.computer)
      if (auto set = store.set_setting("live.computer:" + device, *prefs.computer ? "true" : "false"); !set)
        co_return set;
    if (prefs.active_agents) {
      const auto now = Clock::now();
      for (const auto& key : *prefs.active_agents)
        if (auto found = self->state_->live.find(key); found != self->state_->live.end())
          found->second.shown.insert_or_assign(device, now);
    }
    // A missing list and an empty one are kept apart: nullopt says the phone reported nothing, an
    // empty span that it shows no activity. The span points into prefs, which lives in the
    // coroutine's frame.
    std::optional<std::span<const std::string>> shown;
    if (prefs.active_agents) shown = std::span<const std::string>(*prefs.active_agents);
    auto enabled = store.set_live_enabled(device, prefs.enabled, shown);
    // Dropped after the store is written and before live_enabled_for is asked, and also when the
    // write failed.
    self->state_->switches.erase(device);
    if (!enabled) co_return enabled;
    // With activities off the tokens are passed over, and the call still succeeds.
    if (!self->live_enabled_for(device)) co_return Result<void>{};
    if (prefs.start_token) {
      if (!hex_token(*prefs.start_token)) co_return fail("start token must be hex");
      if (auto stored = store.upsert_live_start(device, text::ascii_lowercase(*prefs.start_token)); !stored)
        co_return stored;
    }
    if (prefs.activity) {
      const auto& [agent_id, token] = *prefs.activity;
      if (!hex_token(token)) co_return fail("activity token must be hex");
      const std::string lowered = text::ascii_lowercase(token);
      if (auto stored = store.upsert_live_activity(device, agent_id, lowered); !stored) co_return stored;
      if (auto found = self->state_->live.find(agent_id); found != self->state_->live.end()) {
        // Forgetting the last content lets the next refresh through even if nothing changed, so a
        // newly registered activity is brought up to date.
        found->second.last_sent.reset();
        found->second.confirmed.insert_or_assign(device, std::pair(lowered, Clock::now()));
        found->second.shown.insert_or_assign(device, Clock::now());
      }
    }
    co_return Result<void>{};
  };
  // The work runs on the notifier's strand, as it changes entries in state_->live that the
  // refreshes read too.
  co_return co_await run_on(strand_, work(self, std::move(device_id), std::move(prefs)));
}

Task<Result<void>> Notifier::live_end(std::string device_id, std::string agent_id) {
  // Removes just the stored row. has_fresh_activity then says no for this phone, and a phone
  // already in start_sent gets no second start in the same run.
  co_return options_.store.delete_live_activity(device_id, agent_id);
}

}  // namespace yw::daemon::push

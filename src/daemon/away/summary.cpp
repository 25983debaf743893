/*
 * Turns agents' timelines and job runs into the waiting, done and stopped records of an away
 * summary. split_tasks cuts one agent's items into spans with split and passes each to
 * task_record, which adds at most one record; run_task builds the record of a job run and leaves
 * its list to the caller. finish has to run after the last record is added, because it sorts the
 * lists and counts them. Fixed wording is produced in Turkish, and localize rewrites it for an
 * English reader. Nothing is kept between calls.
 */
#include "daemon/away/summary.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/text.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/notify/names.hpp"
#include "daemon/notify/texts.hpp"

namespace yw::daemon::away::summary {

namespace {

using protocol::AwayTask;
using protocol::PermissionItem;
using protocol::TimelineItem;
using protocol::TurnSummary;
namespace item = protocol::item;

// localize finds a plan sentence by the Turkish prefix and swaps in the English one; a sentence
// that starts differently is left as it is.
constexpr std::string_view kPlanPrefixTurkish = "Planını onaylamanı bekliyor: ";
constexpr std::string_view kPlanPrefixEnglish = "Waiting for plan approval: ";

// Null when the item is of another kind; otherwise a pointer into the item, valid only as long as
// the item is.
template <class T>
const T* as(const TimelineItem& i) {
  return std::get_if<T>(&i.kind);
}

bool unanswered(const TimelineItem& i) {
  const auto* request = as<PermissionItem>(i);
  return request && !request->resolution;
}

// The stop item's text: an error, or the notice that the provider's limit was reached.
const std::string* stop_text(const TimelineItem& i) {
  if (const auto* error = as<item::Error>(i)) return &error->message;
  if (const auto* notice = as<item::Notice>(i); notice && notice->code == "rate_limited") return &notice->text;
  return nullptr;
}

std::string short_name_of(const protocol::AgentSummary& agent) {
  // An empty stored name counts as missing; the name is then made from the repository and the
  // agent's local creation time.
  if (agent.short_name && !agent.short_name->empty()) return *agent.short_name;
  return notify::names::short_name("", notify::names::repository_name(agent.cwd), clock::local_hhmm(agent.created_at));
}

std::string plan_text(const PermissionItem& request) {
  // The plan is looked for in the raw input first, then in the parsed detail, and the title is the
  // last resort.
  if (const auto* plan = request.input.find_string("plan")) return *plan;
  if (request.detail)
    if (const auto* plan = std::get_if<protocol::tool::Plan>(&*request.detail)) return plan->text;
  return request.title;
}

std::string waiting_sentence(const PermissionItem& request, const std::filesystem::path& project) {
  switch (request.kind) {
    case protocol::PermissionKind::kTool:
      return request.human ? request.human->sentence : permission_sentence(request, project);
    case protocol::PermissionKind::kPlan:
      return std::string(kPlanPrefixTurkish) + notify::format::first_sentence(plan_text(request));
    case protocol::PermissionKind::kQuestion:
      // Only the first of several questions is shown.
      return notify::format::first_sentence(request.questions.empty() ? request.title
                                                                      : request.questions.front().question);
  }
  return {};
}

// Gives 0 instead of a negative duration when the stored times run backwards, as in (5, 9).
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Cuts before a user message that comes at least kTaskGapMs after a finished turn. With a message
// at 0, a turn end at 10 and a message at 10 + kTaskGapMs, the result is {0, 2, true} and {2, 3,
// false}. The ranges are half-open and cover every item; only the last span is not closed, and an
// empty timeline gives none.
std::vector<TaskSpan> split(std::span<const TimelineItem> items) {
  std::vector<TaskSpan> out;
  std::size_t begin = 0;
  std::size_t open_requests = 0;
  std::optional<std::int64_t> last_turn_end;
  bool after_turn = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TimelineItem& it = items[i];
    // This count never goes down, so one unanswered request stops all later cuts and stays in the
    // last, open span.
    if (unanswered(it)) ++open_requests;
    // A turn that continues is no end, so a message after it does not start a new task by itself.
    if (const auto* turn = as<TurnSummary>(it); turn && !turn->continues) {
      last_turn_end = it.created_at;
      after_turn = true;
    } else if (as<item::UserMessage>(it)) {
      // Each user message clears the flag, so a second message without a finished turn in between
      // cannot cut. The flag also guarantees that last_turn_end is set where it is read below.
      const bool was_after = after_turn;
      after_turn = false;
      if (was_after && it.created_at - *last_turn_end >= kTaskGapMs && open_requests == 0 && i > begin) {
        out.push_back({begin, i, true});
        begin = i;
      }
    }
  }
  if (begin < items.size()) out.push_back({begin, items.size(), false});
  return out;
}

std::uint32_t files_changed(std::span<const TimelineItem> items) {
  // Holds views into the items' own strings. A file edited three times counts once, but two
  // spellings of one path count as two.
  std::set<std::string_view> paths;
  for (const TimelineItem& it : items) {
    const auto* call = as<protocol::ToolCall>(it);
    if (!call || call->status != protocol::ToolStatus::kCompleted) continue;
    if (const auto* edit = std::get_if<protocol::tool::Edit>(&call->detail)) paths.insert(edit->path);
    else if (const auto* write = std::get_if<protocol::tool::Write>(&call->detail)) paths.insert(write->path);
  }
  return static_cast<std::uint32_t>(paths.size());
}

std::string permission_sentence(const PermissionItem& request, const std::filesystem::path& project) {
  return notify::texts::permission_title(protocol::Language(protocol::Language::Which::kTurkish), request, project)
      .sentence;
}

// Classifies one task: an unanswered request outranks everything, then comes stopped, then done. A
// task that is still running or has not settled adds nothing. The items must be in timeline order,
// since the last match of each kind is the one used.
void task_record(protocol::AwaySummary& out, const protocol::AgentSummary& agent, std::span<const TimelineItem> task,
                 std::int64_t window_start, std::int64_t now, bool closed, bool include_open) {
  if (task.empty()) return;
  std::int64_t latest = task.front().updated_at;
  const TimelineItem* waiting = nullptr;
  const TimelineItem* last_user = nullptr;
  const TimelineItem* turn_end = nullptr;
  const TimelineItem* stop = nullptr;
  const TimelineItem* last_assistant = nullptr;
  for (const TimelineItem& it : task) {
    latest = std::max(latest, it.updated_at);
    if (unanswered(it)) waiting = &it;
    if (as<item::UserMessage>(it)) last_user = &it;
    if (as<TurnSummary>(it)) turn_end = &it;
    if (stop_text(it)) stop = &it;
    if (const auto* said = as<item::AssistantMessage>(it); said && !text::trim(said->text).empty())
      last_assistant = &it;
  }
  const TurnSummary* turn = turn_end ? as<TurnSummary>(*turn_end) : nullptr;
  // A user message newer than the last turn end means work has resumed. When this is false
  // turn_end is set, and the code below relies on that.
  const bool running = !turn_end || (last_user && last_user->created_at > turn_end->created_at);
  const auto after_user = [&](const TimelineItem& it) { return !last_user || it.updated_at >= last_user->created_at; };
  // A stop older than the last user message or the final turn end was overcome: an error at 50
  // followed by a completed turn at 60 does not count.
  const bool stop_counts =
      stop && after_user(*stop) && (running || stop->updated_at >= turn_end->created_at);
  const bool completed = turn && turn->outcome == protocol::TurnOutcome::kCompleted;

  // Finished job runs get their record from run_task, so a job's agent shows up here only while it
  // waits for an answer.
  if (agent.job_id && !waiting) return;
  // A task untouched since the window opened is normally left out. One that completed no more than
  // kTaskGapMs before the window stays in, because it had not yet settled when the period began.
  if (latest < window_start && !include_open && !waiting) {
    if (running || turn_end->created_at < window_start - kTaskGapMs || !completed) return;
  }

  AwayTask record;
  record.task_id = task.front().id;
  record.agent_id = agent.id;
  record.job_id = agent.job_id;
  record.short_name = short_name_of(agent);
  record.files_changed = files_changed(task);
  std::vector<AwayTask>* list = nullptr;
  if (waiting) {
    const auto& request = *as<PermissionItem>(*waiting);
    record.time = waiting->created_at;
    record.digest = request.digest;
    record.request_id = request.request_id;
    record.request_kind = request.kind;
    record.sentence = waiting_sentence(request, agent.cwd);
    list = &out.waiting;
  } else {
    const bool ended_cleanly = !running && completed && !turn->continues;
    const bool agent_failed =
        agent.status == protocol::AgentStatus::kError || agent.status == protocol::AgentStatus::kClosed;
    // The agent's status describes the present, so it is held against the last span only, and not
    // if that span ended cleanly.
    if ((!running && !completed) || stop_counts || (!closed && agent_failed && !ended_cleanly)) {
      list = &out.stopped;
    } else if (ended_cleanly) {
      const bool quiet =
          agent.status == protocol::AgentStatus::kIdle || agent.status == protocol::AgentStatus::kClosed;
      // A closed span is done at once, as a later task follows it. The last one waits for a quiet
      // agent and for kTaskGapMs since the turn end or the agent's update, whichever is later.
      if (closed || (quiet && now - std::max(turn_end->created_at, agent.updated_at) >= kTaskGapMs)) list = &out.done;
    }
    if (!list) return;
    // A stopped task that was still running has no usable turn end, so its latest update stands
    // in.
    record.time = running ? latest : turn_end->created_at;
    // The agent's own last words are preferred to the stop text; with neither, the sentence stays
    // empty.
    if (last_assistant)
      record.sentence = notify::format::first_sentence(as<item::AssistantMessage>(*last_assistant)->text);
    else if (stop && after_user(*stop))
      record.sentence = notify::format::first_sentence(*stop_text(*stop));
  }
  record.duration_ms = saturating_sub(record.time, task.front().created_at);
  list->push_back(std::move(record));
}

void split_tasks(protocol::AwaySummary& out, const protocol::AgentSummary& agent, std::span<const TimelineItem> items,
                 std::int64_t window_start, std::int64_t now, bool include_open) {
  for (const TaskSpan& span : split(items))
    task_record(out, agent, items.subspan(span.begin, span.end - span.begin), window_start, now, span.closed,
                include_open);
}

// Both ends of the window are included, and a run without a finish time never qualifies.
bool finished_within(const protocol::JobRun& run, std::int64_t window_start, std::int64_t at) {
  return run.status != protocol::RunStatus::kRunning && run.finished_at && *run.finished_at >= window_start &&
         *run.finished_at <= at;
}

// Success and failure look alike here: the run's status is checked only for still running, so the
// caller has to choose the list.
std::optional<AwayTask> run_task(const protocol::JobRun& run, const protocol::Job& job, std::int64_t window_start,
                                 std::int64_t at, std::uint32_t files) {
  if (!finished_within(run, window_start, at)) return std::nullopt;
  const std::int64_t finished = *run.finished_at;
  AwayTask task;
  task.task_id = run.id;
  task.short_name = job.spec.name;
  // Output made only of whitespace counts as none and lets the error text through.
  if (run.output && !text::trim(*run.output).empty()) task.sentence = notify::format::first_sentence(*run.output);
  else if (run.error) task.sentence = notify::format::first_sentence(*run.error);
  task.agent_id = run.agent_id;
  task.job_id = run.job_id;
  task.time = finished;
  task.duration_ms = saturating_sub(finished, run.started_at);
  task.files_changed = files;
  return task;
}

// Newest first; records with equal times keep the order in which they were added.
void finish(protocol::AwaySummary& out) {
  for (auto* list : {&out.waiting, &out.done, &out.stopped})
    std::stable_sort(list->begin(), list->end(), [](const AwayTask& a, const AwayTask& b) { return a.time > b.time; });
  out.sentence = notify::texts::task_counts(protocol::Language(protocol::Language::Which::kTurkish), out.done.size(),
                                            out.waiting.size(), out.stopped.size());
}

protocol::AwaySummary localize(bool english, protocol::AwaySummary summary) {
  if (!english || !summary.session) return summary;
  const protocol::Language en(protocol::Language::Which::kEnglish);
  // The count sentence is built anew from the list sizes, not translated.
  summary.sentence = notify::texts::task_counts(en, summary.done.size(), summary.waiting.size(), summary.stopped.size());
  for (AwayTask& task : summary.waiting) {
    // Plan and tool sentences carry fixed Turkish wording. Questions and the done and stopped
    // sentences quote the agent or the run, so they stay as they are.
    if (task.request_kind == protocol::PermissionKind::kPlan && task.sentence.starts_with(kPlanPrefixTurkish))
      task.sentence = std::string(kPlanPrefixEnglish) + task.sentence.substr(kPlanPrefixTurkish.size());
    else if (task.request_kind == protocol::PermissionKind::kTool)
      task.sentence = notify::texts::translate_kind_title(en, std::nullopt, task.sentence);
  }
  return summary;
}

}  // namespace yw::daemon::away::summary

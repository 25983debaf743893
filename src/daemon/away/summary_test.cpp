/*
 * Checks how timelines and routine runs become entries in the waiting, done and stopped lists of a
 * summary. The tests write items through Timeline in seconds relative to kStart, and run converts
 * those seconds to milliseconds and passes the items through split_tasks, while lists shortens the
 * result to three counts. Split, files_changed, run_task and finish are also called directly, so
 * their edge values can be tested apart from classification. Many cases come in pairs on either
 * side of a limit, such as 59 and 60 seconds, so a change from an inclusive to an exclusive
 * comparison shows up as a failure.
 */
#include "daemon/away/summary.hpp"

#include <gtest/gtest.h>

#include "store/test_records.hpp"

namespace yw::daemon::away::summary {
namespace {

using protocol::AwaySummary;
using protocol::TimelineItem;
using store::testing::assistant_text;
using store::testing::user_text;

// Large enough that items placed before the window keep positive times: an offset of -66 s gives
// 10,000,000 - 66,000 = 9,934,000 ms.
constexpr std::int64_t kStart = 10'000'000;  // the window's start

// A small timeline written in order; every item's time is given in seconds after kStart.
struct Timeline {
  std::vector<TimelineItem> items;
  // Ids count from 0 and sequence numbers from 1, both taken from the size before the push, so the
  // first item is "i0" with number 1. Call it in time order, since nothing here sorts. The
  // returned reference points into the vector and may dangle after the next add.
  TimelineItem& add(protocol::ItemKind kind, std::int64_t at_s) {
    TimelineItem item = store::testing::make_item("a", "i" + std::to_string(items.size()), items.size() + 1,
                                                  std::move(kind));
    item.created_at = item.updated_at = kStart + at_s * 1000;
    items.push_back(std::move(item));
    return items.back();
  }
  void user(std::int64_t at) { add(user_text("do it"), at); }
  void said(std::string text, std::int64_t at) { add(assistant_text(text), at); }
  void turn(std::int64_t at, protocol::TurnOutcome outcome = protocol::TurnOutcome::kCompleted) {
    protocol::TurnSummary summary;
    summary.outcome = outcome;
    add(summary, at);
  }
  // The request id comes from the second, so ask(2) gives "r2"; two requests in one timeline need
  // different seconds to have different ids.
  void ask(std::int64_t at, protocol::PermissionKind kind = protocol::PermissionKind::kTool,
           std::optional<std::string> input_plan = std::nullopt) {
    protocol::PermissionItem request;
    request.request_id = "r" + std::to_string(at);
    request.kind = kind;
    request.title = "Run make";
    protocol::PermissionHuman human;
    human.sentence = "Bir komut çalıştırmak istiyor";
    // A plan request carries no human sentence, so the sentence expected for it has to come from
    // the plan text in its input.
    if (kind == protocol::PermissionKind::kTool) request.human = human;
    if (input_plan) request.input = json::Value(json::Object{{"plan", json::Value(*input_plan)}});
    add(request, at);
  }
};

protocol::AgentSummary agent(protocol::AgentStatus status = protocol::AgentStatus::kIdle) {
  auto a = store::testing::make_agent("a", kStart);
  a.short_name = "Fix login";
  a.status = status;
  return a;
}

// The time `now_s` uses the same scale as the items, so run(t, 70) looks at the timeline 70
// seconds after the window's start. The window itself always starts at kStart.
AwaySummary run(const Timeline& t, std::int64_t now_s, const protocol::AgentSummary& who = agent(),
                bool include_open = false) {
  AwaySummary out;
  split_tasks(out, who, t.items, kStart, kStart + now_s * 1000, include_open);
  return out;
}

// The order is waiting/done/stopped, so "0/1/0" means one finished task and nothing else.
// Comparing all three at once also catches a task that lands in a wrong or second list.
std::string lists(const AwaySummary& s) {
  return std::to_string(s.waiting.size()) + "/" + std::to_string(s.done.size()) + "/" + std::to_string(s.stopped.size());
}

TEST(AwaySummary, TaskSplitting) {
  struct Case {
    const char* name;
    std::int64_t gap_s;  // from the first turn's end to the next user message
    bool unanswered;     // an earlier request still waits
    std::size_t tasks;
  } cases[] = {
      {"59 s later: the same task", 59, false, 1},
      {"60 s later: a new task", 60, false, 2},
      {"a waiting request holds the task open", 120, true, 1},
  };
  for (const Case& c : cases) {
    Timeline t;
    t.user(1);
    // Nothing in the timeline answers this request, so it is still open when the next user message
    // comes, and even a gap of 120 s leaves one task.
    if (c.unanswered) t.ask(2);
    t.said("First done.", 3);
    t.turn(10);
    // The gap runs from the turn's end at 10 s, not from the first message: 59 puts this message
    // at 69 s and 60 puts it at 70 s, exactly kTaskGapMs later.
    t.user(10 + c.gap_s);
    t.said("Second.", 12 + c.gap_s);
    t.turn(13 + c.gap_s);
    EXPECT_EQ(split(t.items).size(), c.tasks) << c.name;
  }
}

TEST(AwaySummary, TaskClassification) {
  // A turn ended cleanly: done when a later task follows, or once the idle agent has been quiet
  // for a minute.
  Timeline finished;
  finished.user(1);
  finished.said("Fixed the login bug. Then more.", 5);
  finished.turn(10);
  // At 69 s the agent has been quiet for 59 s, one second short of the minute; at 70 s the limit
  // is reached and the same timeline gives a done task.
  EXPECT_EQ(lists(run(finished, 69)), "0/0/0");
  AwaySummary done = run(finished, 70);
  ASSERT_EQ(lists(done), "0/1/0");
  EXPECT_EQ(done.done[0].sentence, "Fixed the login bug.");
  // The task is dated by its turn's end at 10 s, and its duration runs from the user message at 1
  // s, hence 9,000 ms.
  EXPECT_EQ(done.done[0].time, kStart + 10'000);
  EXPECT_EQ(done.done[0].duration_ms, 9'000);
  EXPECT_EQ(done.done[0].short_name, "Fix login");
  // A running agent's finished turn is not done yet.
  EXPECT_EQ(lists(run(finished, 500, agent(protocol::AgentStatus::kRunning))), "0/0/0");

  // An outcome other than completed stops the task.
  Timeline failed;
  failed.user(1);
  failed.turn(4, protocol::TurnOutcome::kFailed);
  // Only one second has passed since the turn ended: a failed outcome is reported without the
  // quiet minute that a done task needs.
  EXPECT_EQ(lists(run(failed, 5)), "0/0/1");

  // A waiting request: its sentence, the request's fields.
  Timeline asking;
  asking.user(1);
  asking.ask(2);
  AwaySummary waiting = run(asking, 3);
  ASSERT_EQ(lists(waiting), "1/0/0");
  EXPECT_EQ(waiting.waiting[0].sentence, "Bir komut çalıştırmak istiyor");
  EXPECT_EQ(waiting.waiting[0].request_id, "r2");
  EXPECT_EQ(waiting.waiting[0].time, kStart + 2000);

  // A plan waits with its first sentence after the Turkish words.
  Timeline plan;
  plan.user(1);
  plan.ask(2, protocol::PermissionKind::kPlan, "Refactor the parser. Then test.");
  AwaySummary planned = run(plan, 3);
  ASSERT_EQ(planned.waiting.size(), 1u);
  EXPECT_EQ(planned.waiting[0].sentence, "Planını onaylamanı bekliyor: Refactor the parser.");
  // The copy gets a session first, because localize returns a summary without a period unchanged.
  // Only the Turkish lead-in is translated; the sentence taken from the plan stays as it was
  // written.
  EXPECT_EQ(localize(true, [&] {
              auto s = planned;
              s.session = protocol::AwayState{};
              return s;
            }())
                .waiting[0]
                .sentence,
            "Waiting for plan approval: Refactor the parser.");

  // An agent in error whose last task is still running: stopped, with the error's sentence.
  Timeline broken;
  broken.user(1);
  // There is no turn item here, so the stop follows from the agent's error status together with
  // the task still being open, and the sentence is cut from this error's message.
  broken.add(protocol::item::Error{.message = "Provider crashed. Details"}, 3);
  AwaySummary stopped = run(broken, 4, agent(protocol::AgentStatus::kError));
  ASSERT_EQ(lists(stopped), "0/0/1");
  EXPECT_EQ(stopped.stopped[0].sentence, "Provider crashed.");

  // Routine agents give only their waiting requests.
  auto routine = agent();
  // A job id is what marks the agent as a routine one. The same finished timeline without it would
  // count as done at 500 s.
  routine.job_id = "j1";
  EXPECT_EQ(lists(run(finished, 500, routine)), "0/0/0");
  EXPECT_EQ(lists(run(asking, 500, routine)), "1/0/0");
}

TEST(AwaySummary, OldTasksBeforeTheWindow) {
  // Everything happened before the window: only a turn that ended at most a minute before it counts.
  struct Case {
    std::int64_t turn_end_s;
    bool include_open;
    const char* expected;
  } cases[] = {
      {-61, false, "0/0/0"},
      {-60, false, "0/1/0"},
      {-61, true, "0/1/0"},  // active when the period began
  };
  for (const Case& c : cases) {
    Timeline t;
    t.user(c.turn_end_s - 5);
    t.turn(c.turn_end_s);
    // The summary is made 600 s into the window, long past the quiet minute, so the distance
    // between the turn's end and kStart decides, along with include_open. Sixty seconds before is
    // still inside the limit and 61 is outside.
    EXPECT_EQ(lists(run(t, 600, agent(), c.include_open)), c.expected) << c.turn_end_s;
  }
}

TEST(AwaySummary, FilesChangedCountsCompletedEditsAndWrites) {
  Timeline t;
  auto call = [](protocol::ToolDetail detail, protocol::ToolStatus status = protocol::ToolStatus::kCompleted) {
    protocol::ToolCall c;
    c.status = status;
    c.detail = std::move(detail);
    return c;
  };
  // The repeated a.cpp counts once and b.cpp once, giving 2. The failed write to c.cpp and the
  // read of d.cpp add nothing.
  t.add(call(protocol::tool::Edit{.path = "a.cpp"}), 1);
  t.add(call(protocol::tool::Edit{.path = "a.cpp"}), 2);
  t.add(call(protocol::tool::Write{.path = "b.cpp"}), 3);
  t.add(call(protocol::tool::Write{.path = "c.cpp"}, protocol::ToolStatus::kFailed), 4);
  t.add(call(protocol::tool::Read{.path = "d.cpp"}), 5);
  EXPECT_EQ(files_changed(t.items), 2u);
}

TEST(AwaySummary, RoutineRunsAndSorting) {
  protocol::Job job;
  job.id = "j";
  job.spec.name = "Nightly";
  protocol::JobRun run;
  run.id = "run1";
  run.job_id = "j";
  run.status = protocol::RunStatus::kSucceeded;
  run.started_at = kStart + 1000;
  run.finished_at = kStart + 5000;
  // Output made of whitespace counts as empty, so the sentence falls back to the error text, even
  // though the run's status is succeeded.
  run.output = "  \n";
  run.error = "Disk full. Retry later";
  auto task = run_task(run, job, kStart, kStart + 10'000, 3);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->sentence, "Disk full.");
  EXPECT_EQ(task->duration_ms, 4000);
  EXPECT_EQ(task->short_name, "Nightly");
  // The end at 20 s lies past the upper bound of 10 s, so there is no task although the status and
  // start are unchanged.
  run.finished_at = kStart + 20'000;  // after the summary's time
  EXPECT_FALSE(run_task(run, job, kStart, kStart + 10'000, 0));
  run.status = protocol::RunStatus::kRunning;
  run.finished_at.reset();
  EXPECT_FALSE(run_task(run, job, kStart, kStart + 10'000, 0));

  AwaySummary s;
  // Each id records the time and the insertion index, as in "5@0" and "5@2", so the expected order
  // can show that equal times keep their original order.
  for (std::int64_t t : {5, 9, 5, 1}) s.done.push_back(protocol::AwayTask{.task_id = std::to_string(t) + "@" +
                                                                              std::to_string(s.done.size()),
                                                                          .time = t});
  finish(s);
  std::string order;
  for (const auto& t : s.done) order += t.task_id + " ";
  EXPECT_EQ(order, "9@1 5@0 5@2 1@3 ");
  // Empty lists still appear in the sentence, as zeros.
  EXPECT_EQ(s.sentence, "4 görev bitti, 0 görev kararını bekliyor, 0 görev durdu.");
}

}  // namespace
}  // namespace yw::daemon::away::summary

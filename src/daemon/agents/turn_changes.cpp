/*
 * Follows which files an agent's work changes and sums up its turns. Tool calls are turned into
 * candidate folders, observe takes baselines for the repositories found there, and turn_files
 * later compares those roots to give the files for turn_summary. Git work runs on a blocking
 * executor through within_limit, so a slow repository costs a bounded wait and leaves the result
 * marked incomplete. The record is kept between runs as one store setting per agent. Token and
 * cost totals are added up here too.
 */
#include "daemon/agents/turn_changes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <memory>

#include "core/exception_text.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "daemon/trust/shell_words.hpp"

namespace yw::daemon::changes {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kChangesTarget = "yarro_wells::agents";

// Runs `job` on `blocking` and waits for it at most `limit`. A job still running then
// finishes on its own and its result is dropped; a job that throws gives none either, and
// its exception is logged under `what`, since it is not the slow repository a time-out is.
// The posted answer and this wait meet on the caller's executor (the actor's strand), so the
// answer cannot slip in between the check and the wait.
template <class T, class Job>
Task<std::optional<T>> within_limit(asio::any_io_executor blocking, std::chrono::steady_clock::duration limit,
                                    std::string_view what, Job job) {
  // Shared by the waiting coroutine and the posted handlers, so an answer that comes after the
  // time-out still has somewhere to go.
  struct State {
    explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    std::optional<T> result;
    bool done = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  state->timer.expires_after(limit);
  // The job may run after the caller has gone on, so it owns what it uses. `what` is only a view
  // and has to point to text that lives on, such as a literal.
  asio::post(blocking, [state, executor, what, job = std::move(job)]() mutable {
    std::optional<T> value;
    try {
      value = job();
    } catch (...) {
      log::error(kChangesTarget, std::string(what) + " failed: " + exception_text(std::current_exception()));
    }
    // Posting back means that result, done and the timer are touched only on the caller's
    // executor, which is why they need no lock.
    asio::post(executor, [state, value = std::move(value)]() mutable {
      state->result = std::move(value);
      state->done = true;
      state->timer.cancel();
    });
  });
  // Skipping the wait matters when the answer is already there: its cancel found no waiter, so a
  // wait begun now would last the whole limit. as_tuple turns the cancellation into a value
  // instead of an exception.
  if (!state->done) co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The flag decides, not the timer's error code, so an answer that arrives just as the timer
  // expires is still used.
  if (!state->done) co_return std::nullopt;
  co_return std::move(state->result);
}

// Shell separators stand apart as ";" words, so a "cd" or "git" after them is seen.
std::string separate_commands(std::string_view command) {
  // Quotes are tracked so that separators inside them stay part of the word. For example, a&&b
  // becomes "a ;  ; b", while 'a&&b' is left as it is.
  enum class Quote { kNone, kDouble, kSingle } quote = Quote::kNone;
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // Tested before the backslash, which has no special meaning inside single quotes.
    if (quote == Quote::kSingle) {
      out += c;
      if (c == '\'') quote = Quote::kNone;
      continue;
    }
    // The escaped character is copied unseen, so \; separates nothing and \" neither opens nor
    // closes a quote.
    if (c == '\\') {
      out += c;
      if (i + 1 < command.size()) out += command[++i];
      continue;
    }
    if (quote == Quote::kDouble) {
      out += c;
      if (c == '"') quote = Quote::kNone;
      continue;
    }
    if (c == '\'') quote = Quote::kSingle;
    if (c == '"') quote = Quote::kDouble;
    if (c == '&' || c == '(' || c == ')' || c == ';' || c == '|') {
      out += " ; ";
    } else {
      out += c;
    }
  }
  return out;
}

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b keeps the test itself from overflowing.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string baseline_key(std::string_view agent_id) { return "work_baseline:" + std::string(agent_id); }

Result<protocol::TurnChanges> load_baseline(const store::Store& store, std::string_view agent_id) {
  auto text = store.get_setting(baseline_key(agent_id));
  if (!text) return std::unexpected(std::move(text.error()));
  // No saved baseline gives an empty record, while a store failure goes to the caller as an error.
  if (!*text) return protocol::TurnChanges{};
  auto record = protocol::TurnChanges::deserialize(**text);
  if (!record) return protocol::TurnChanges{};  // a new baseline is taken when work begins
  return std::move(*record);
}

Result<void> save_baseline(const store::Store& store, std::string_view agent_id,
                           const protocol::TurnChanges& baseline) {
  auto text = baseline.serialize();
  if (!text) return std::unexpected(std::move(text.error()));
  return store.set_setting(baseline_key(agent_id), *text);
}

// Reads the command without running it and lists each folder it may work in, `start` first. From
// /r, "cd a && git -C b status" gives /r, /r/a and /r/a/b. Duplicates are possible; observe drops
// them.
std::vector<fs::path> command_folders(std::string_view command, const fs::path& start, int depth) {
  std::vector<fs::path> folders{start};
  auto words = shell_words::split(separate_commands(command));
  // A command that cannot be split into words still yields the start folder.
  if (!words) return folders;
  fs::path current = start;
  bool git_seen = false;
  const auto& w = *words;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string* next = i + 1 < w.size() ? &w[i + 1] : nullptr;
    if (w[i] == ";") {
      // A new command begins, so the -C in "git log; make -C x" is not taken for git's.
      git_seen = false;
    } else if (w[i] == "git") {
      git_seen = true;
    } else if (w[i] == "cd") {
      const std::string* target = next;
      if (target && *target == "--") target = i + 2 < w.size() ? &w[i + 2] : nullptr;
      // A bare cd or a target that starts with a variable cannot be resolved here, so the current
      // folder stays.
      if (!target || *target == ";" || target->starts_with('$')) continue;
      // Joining with an absolute path replaces the left side: "cd /tmp" gives /tmp.
      current = current / *target;
      folders.push_back(current);
    } else if (w[i] == "-C" && git_seen && next) {
      // git's -C holds for that one command, so `current` does not move.
      folders.push_back(current / *next);
    } else if ((w[i] == "-c" || w[i] == "-lc") && next && depth < kMaxCommandDepth) {
      // The word after -c is read as a script of its own, as in bash -c "cd x". It starts in the
      // current folder, its cd does not move the outer one, and the depth limit bounds the
      // nesting.
      auto inner = command_folders(*next, current, depth + 1);
      folders.insert(folders.end(), inner.begin(), inner.end());
    }
  }
  return folders;
}

std::vector<fs::path> tool_call_folders(const protocol::ToolDetail& detail, const fs::path& agent_folder) {
  auto parent_of = [](const std::string& text) -> std::vector<fs::path> {
    fs::path path(text);
    // A relative path gives no folder, and neither does "/", whose parent is itself. /r/src/a.cpp
    // gives /r/src.
    if (!path.is_absolute()) return {};
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return {};
    return {parent};
  };
  if (const auto* edit = std::get_if<protocol::tool::Edit>(&detail)) return parent_of(edit->path);
  if (const auto* write = std::get_if<protocol::tool::Write>(&detail)) return parent_of(write->path);
  // A relative cwd is taken from the agent's folder, and an absolute one replaces it.
  if (const auto* shell = std::get_if<protocol::tool::Shell>(&detail))
    return command_folders(shell->command, shell->cwd ? agent_folder / *shell->cwd : agent_folder, 0);
  return {};
}

// `record` is held by reference across the wait, so the caller keeps it alive until this finishes.
Task<void> observe(protocol::TurnChanges& record, std::vector<fs::path> candidates, fs::path agent_folder,
                   asio::any_io_executor blocking, std::chrono::steady_clock::duration limit) {
  std::vector<fs::path> kept;
  for (auto& candidate : candidates) {
    if (record.seen.size() >= kMaxSeenFolders) {
      record.incomplete = true;
      break;
    }
    // Each folder is looked up once per record, even if that lookup times out; the record is then
    // already marked incomplete.
    if (record.seen.insert(candidate).second) kept.push_back(std::move(candidate));
  }
  if (kept.empty()) co_return;
  std::set<fs::path> known;
  for (const auto& [root, baseline] : record.roots) known.insert(root);
  // The job works on copies because it may outlast the limit, when `record` may be gone or
  // changed.
  auto job = [kept = std::move(kept), known = std::move(known), agent_folder = agent_folder] {
    return find_baselines(kept, known, agent_folder);
  };
  auto waiting = within_limit<FoundBaselines>(blocking, limit, "taking the work's baselines", std::move(job));
  auto found = co_await std::move(waiting);
  if (!found) {
    record.incomplete = true;
  } else {
    if (found->incomplete) record.incomplete = true;
    for (auto& [root, baseline] : found->roots) record.roots.insert_or_assign(root, std::move(baseline));
  }
  // Reaching the limit already counts as incomplete, not just passing it.
  if (record.roots.size() >= kMaxRoots) record.incomplete = true;
}

Task<protocol::TurnChanges> new_turn_changes(fs::path agent_folder, asio::any_io_executor blocking) {
  protocol::TurnChanges record{.work_id = uuid::v4()};
  std::vector<fs::path> candidates{agent_folder};
  auto observing = observe(record, std::move(candidates), agent_folder, blocking);
  co_await std::move(observing);
  co_return record;
}

Task<bool> observe_tool_call(protocol::TurnChanges& record, protocol::ToolDetail detail, fs::path agent_folder,
                             asio::any_io_executor blocking) {
  // Both values are taken before observe changes the record, or there would be nothing to compare
  // with.
  const std::size_t roots_before = record.roots.size();
  const bool incomplete_before = record.incomplete;
  auto folders = tool_call_folders(detail, agent_folder);
  auto observing = observe(record, std::move(folders), agent_folder, blocking);
  co_await std::move(observing);
  const bool grew = record.roots.size() > roots_before;
  if (grew) record.incomplete = true;  // its earlier changes happened before its baseline
  // True when the roots or the incomplete mark changed; new entries in `seen` alone do not count.
  co_return grew || record.incomplete != incomplete_before;
}

Task<TreeDiff> turn_files(protocol::BaselineRoots roots, bool incomplete, asio::any_io_executor blocking,
                          std::chrono::steady_clock::duration limit) {
  auto job = [roots = std::move(roots), incomplete] { return diff_roots(roots, incomplete); };
  auto waiting = within_limit<TreeDiff>(blocking, limit, "comparing the turn's files", std::move(job));
  auto diff = co_await std::move(waiting);
  // A time-out and a job that threw end alike: no files, one unknown, not complete.
  if (!diff) co_return TreeDiff{.unknown = 1, .complete = false};
  co_return std::move(*diff);
}

// Queued messages are needed in every case. A failed turn stops the work even with a queue, and an
// interrupted one goes on only if the caller allows it.
bool turn_continues(protocol::TurnOutcome outcome, bool has_queued, bool queue_after_interrupt) {
  if (!has_queued) return false;
  switch (outcome) {
    case protocol::TurnOutcome::kCompleted: return true;
    case protocol::TurnOutcome::kFailed: return false;
    case protocol::TurnOutcome::kInterrupted: return queue_after_interrupt;
  }
  return false;
}

void add_turn_usage(protocol::UsageTotals& totals, const TurnEnd& turn) {
  // A record from before the counters began counts all its turns so far as unknown.
  auto count_unknown = [&](std::optional<std::uint32_t>& counter, bool reported) {
    // Uses the turn count from before this turn, so the counters must be updated before
    // totals.turns. With 5 turns and no counter yet, a turn without a cost gives 6 and one with a
    // cost gives 5.
    const std::uint32_t so_far = counter.value_or(totals.turns);
    counter = reported ? so_far : saturating_increment(so_far);
  };
  count_unknown(totals.input_unknown_turns, turn.input_tokens.has_value());
  count_unknown(totals.output_unknown_turns, turn.output_tokens.has_value());
  count_unknown(totals.cache_read_unknown_turns, turn.cache_read_tokens.has_value());
  count_unknown(totals.cost_unknown_turns, turn.cost_usd.has_value());
  totals.turns = saturating_increment(totals.turns);
  if (turn.input_tokens) totals.input_tokens = saturating_add(totals.input_tokens, *turn.input_tokens);
  if (turn.output_tokens) totals.output_tokens = saturating_add(totals.output_tokens, *turn.output_tokens);
  if (turn.cache_read_tokens)
    totals.cache_read_tokens = saturating_add(totals.cache_read_tokens, *turn.cache_read_tokens);
  // A missing value leaves its sum alone; the matching counter above tells how many turns the sum
  // lacks.
  if (turn.cost_usd) totals.cost_usd += *turn.cost_usd;
}

protocol::TurnSummary turn_summary(const TurnEnd& turn, const std::optional<std::string>& last_error, bool continues,
                                   TreeDiff files, const std::string& work_id) {
  protocol::TurnSummary summary{.outcome = turn.outcome,
                                .duration_ms = turn.duration_ms,
                                .input_tokens = turn.input_tokens,
                                .output_tokens = turn.output_tokens,
                                .files = std::move(files.files),
                                .files_work_id = work_id,
                                .files_complete = files.complete,
                                .files_unknown = files.unknown,
                                .cache_read_tokens = turn.cache_read_tokens,
                                .cache_write_tokens = turn.cache_write_tokens,
                                .cost_usd = turn.cost_usd,
                                .error = turn.error,
                                .continues = continues};
  // The last error stands in only for a failed turn that brought none of its own.
  if (turn.outcome == protocol::TurnOutcome::kFailed && !summary.error) summary.error = last_error;
  return summary;
}

}  // namespace yw::daemon::changes

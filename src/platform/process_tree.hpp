// process_tree.hpp: finding and killing a process with everything it started. Agents spawn
// helpers (shells, MCP servers, language servers) that must not outlive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace yw::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
};

// Every process on the system with its parent, from /proc, in listing order.
Result<std::vector<ProcessEntry>> list_processes();

// `root` and its descendants in the order to kill them: breadth-first from `root`, each
// level in listing order, then reversed, so the deepest come first and `root` last.
std::vector<std::uint32_t> tree_kill_order(std::span<const ProcessEntry> processes,
                                           std::uint32_t root);

// Kills `pid`, its descendants and, when `pid` leads a process group, that group (which
// catches helpers orphaned when their parent died). Forced (SIGKILL); waits for nothing;
// processes that are gone or not ours are skipped. Refuses pids 0 and 1 and our own
// process and group.
void kill_tree(std::uint32_t pid);

// Processes whose environment (as they were started) holds `entry` ("NAME=value") exactly.
// A helper that left its parent's tree (its own session, its parent dead) still carries
// the environment it inherited.
std::vector<std::uint32_t> marked_processes(std::string_view entry);

// Kills every process marked with `entry` and their descendants (SIGKILL); skips our own
// process. Waits for nothing; the pids it signalled.
std::vector<std::uint32_t> kill_marked(std::string_view entry);

// Kills each of `roots` and its descendants (SIGKILL), all found in one listing of
// processes; skips pids 0 and 1 and our own process. Waits for nothing; the pids it signalled.
std::vector<std::uint32_t> kill_trees(std::span<const std::uint32_t> roots);

// Polls until none of `pids` runs any more (a zombie has ended) or `limit` passes; those
// still running then.
std::vector<std::uint32_t> wait_ended(std::vector<std::uint32_t> pids, std::chrono::milliseconds limit);

struct MarkedProcess {
  std::uint32_t pid = 0;
  std::string value;
};
// This user's processes (ours excepted) whose environment sets `name`, with its value.
std::vector<MarkedProcess> processes_with_variable(std::string_view name);

// When the process `pid` started, in clock ticks after boot: with the pid, an identity that
// no later process shares. Nothing when no such process runs (a zombie counts as ended).
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

// A session as it can be found again after this process has died: what a command leaves
// running stays in the session its shell leads, whatever it does to its environment, unless
// it makes a session of its own. Written as text "<boot id> <session id> <leader's start
// ticks>" to be kept beside the work the session does.
struct SessionMark {
  std::string boot;
  std::uint32_t id = 0;  // the leader's pid
  std::uint64_t started = 0;

  std::string text() const;
  static std::optional<SessionMark> parse(std::string_view text);
  friend bool operator==(const SessionMark&, const SessionMark&) = default;
};

// The mark of the session that `leader` leads, also once it has ended while it is not reaped:
// a shell that ran `cmd &` may be gone before anyone looks. None when it leads none.
std::optional<SessionMark> session_mark(std::uint32_t leader);

// Kills (SIGKILL) this user's processes still in the marked session: only in the boot it was
// marked in, only those that started no earlier than its leader, and none when another
// process now holds the leader's pid (the id then names another session). Skips our own
// process. Waits for nothing; the pids it signalled.
std::vector<std::uint32_t> kill_session(const SessionMark& mark);

// Makes this process the reaper of its descendants' orphans (PR_SET_CHILD_SUBREAPER): a
// helper whose parent died is reparented to us instead of to init, and stays findable.
// Starts, once, a thread that reaps the adopted orphans when they end; children that
// `spawn` started are left to their ChildProcess.
Result<void> become_subreaper();

// Reaps every adopted orphan that has ended; what become_subreaper's thread runs.
void reap_orphans();

}  // namespace yw::platform

// process.hpp: one agent program running as our child. Lines go to its input through a
// single writer task, its error output is logged and its last lines kept for reports, its
// output is read as lines, and it is stopped together with everything it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"

namespace yw::agent::process {

using namespace std::chrono_literals;

inline constexpr auto kWriteLimit = 5s;        // one line written to the child
inline constexpr auto kExitWait = 3s;          // each wait for a killed or finished child
inline constexpr auto kOrphanEndWait = 10s;    // for what an earlier service left to end
inline constexpr std::size_t kStdinQueue = 256;
inline constexpr std::size_t kStderrLines = 60;
// Each kept error line is cut to this (the cut noted), so the kept lines have a fixed bound:
// reports read only the last few.
inline constexpr std::size_t kStderrLineBytes = 4096;
inline constexpr std::size_t kStdoutBuffer = 262144;
inline constexpr std::size_t kStderrBuffer = 8192;
// A longer line is refused: a runaway child must not exhaust our memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Variables never passed on: they would make an agent believe it runs inside another agent.
inline constexpr std::string_view kRemovedVariables[] = {
    "CLAUDECODE",      "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SSE_PORT",
    "CLAUDE_AGENT_SDK_VERSION", "CODEX_THREAD_ID", "CODEX_SANDBOX",
    "CODEX_SANDBOX_NETWORK_DISABLED"};

// Set in each agent's environment to a value of its own. Every process the agent starts
// inherits it, so its helpers are found and ended with it even after they left its tree.
inline constexpr std::string_view kTreeVariable = "YW_AGENT_TREE";

// `env` without the removed variables (names compared exactly, case included).
platform::Environment child_environment(const platform::Environment& env);

// The child's standard output, read as lines. Owned by one reader, which must keep reading:
// the child blocks once the pipe is full.
class AgentOutput final {
 public:
  AgentOutput(AgentOutput&&) noexcept;
  AgentOutput& operator=(AgentOutput&&) noexcept;
  ~AgentOutput();

  // The next line without its "\n" (nor a "\r" before it); a last line without "\n" counts.
  // Nothing at the end of output. Fails on a read error, on bytes that are not UTF-8 and on
  // a line longer than kMaxLineBytes; after a failure the output counts as ended, and its
  // process keeps the error for wait_exit.
  Task<Result<std::optional<std::string>>> next_line();

  struct Impl;

 private:
  friend struct Spawner;
  explicit AgentOutput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A running agent child, shared by the provider handle and the protocol's tasks. Dropping
// the last reference closes the child's input and kills the child (alone) if it still runs.
class AgentProcess final : public std::enable_shared_from_this<AgentProcess> {
 public:
  ~AgentProcess();

  std::uint32_t pid() const;

  // Writes `line` and "\n" to the child's input; lines from concurrent callers never mix.
  // Gives up after kWriteLimit, killing the process tree: "provider input write timed out;
  // process stopped".
  Task<Result<void>> write_line(std::string line);

  // Kills the child with its tree and reaps it; a second call does nothing.
  Task<void> kill();

  // For the reader once the output ended: reaps the child and reports a failed exit
  // ("exit code 3: " and the last error lines, "killed by signal 9"), nothing for exit 0.
  // A child still running after kExitWait is killed with its tree first. When the output
  // ended on an error (a line over the cap, bytes that are not UTF-8), the child is stopped
  // at once and the report says why: "agent output line is longer than 64 MiB; process
  // stopped".
  Task<std::optional<std::string>> wait_exit();

  // kTreeVariable, "=" and this agent's value, as its environment holds it.
  const std::string& tree_marker() const;

  // The kept error-output lines, oldest first, joined with "\n".
  std::string recent_stderr() const;

  struct Impl;

 private:
  friend struct Spawner;
  explicit AgentProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Spawned {
  std::shared_ptr<AgentProcess> process;
  AgentOutput output;
};

// Starts `program` with `args` in `cwd` with exactly `env` (less the removed variables) and
// starts its writer and error-logger tasks on `executor`. Fails with "failed to start "
// and the program path, with the system's reason as the cause.
Result<Spawned> spawn(const boost::asio::any_io_executor& executor,
                      const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const platform::Environment& env);

std::string recent_stderr(const AgentProcess& process);

// The last `n` lines of `text` joined with "\n" ("\r\n" ends a line too; a final line end
// makes no extra empty line).
std::string tail_lines(std::string_view text, std::size_t n);

// Kills `pid`, its descendants and its process group, and, when `pid` is a running agent (or
// marked child), every process that carries its tree marker, is still in its session or in
// its cgroup. Waits for nothing.
void kill_tree(std::uint32_t pid);

// A child that is not an agent program, marked and tied as the agent programs are (a
// routine's shell): it ends when this process dies, kill_tree on its pid also ends what
// left its tree, stayed in its session or its cgroup, and if this process ends while the
// child still runs, the next start ends all of that too.
class MarkedChild final {
 public:
  MarkedChild(MarkedChild&& other) noexcept;
  MarkedChild& operator=(MarkedChild&&) = delete;
  // The child goes as a dropped ChildProcess does; what it left running is no longer sought.
  ~MarkedChild();

  platform::ChildProcess& child() { return *child_; }
  // The session the child leads, read as it started (even when it had ended by then); none
  // only when the system could not tell.
  const std::optional<platform::SessionMark>& session() const { return session_; }

 private:
  friend Result<MarkedChild> spawn_marked(platform::SpawnOptions options);
  MarkedChild(platform::ChildProcess child, std::optional<platform::SessionMark> session)
      : child_(std::move(child)), session_(std::move(session)) {}
  std::optional<platform::ChildProcess> child_;
  std::optional<platform::SessionMark> session_;
  std::filesystem::path cgroup_;  // none: not made
  std::filesystem::path record_;  // none: not kept
};

// platform::spawn with the marker added to the child's environment and the tie to us.
Result<MarkedChild> spawn_marked(platform::SpawnOptions options);

// kill_tree for every agent program this process still runs.
void kill_all_trees();

// From now on every marker names this process as the service for `service_key` (one data
// folder's service: letters and digits), with its pid and start time, and each marked child
// (an agent program, a routine's shell) keeps a record in `sessions_folder` (made if missing)
// while it runs: its session and its cgroup, so that a later service finds what this one
// still ran when it ended, however it ended.
Result<void> set_tree_owner(std::string_view service_key, const std::filesystem::path& sessions_folder);

// Kills what the children that dead services still ran left: for each record in
// `sessions_folder` kept by a service that no longer runs, every process still in the
// child's cgroup or session (also what cleared its environment) or carrying its marker, with
// their descendants. What a child that had ended left running is not sought, nor what
// services that still run keep. Returns once they have ended (or after kOrphanEndWait); how
// many processes were found to end.
std::size_t end_orphaned_trees(const std::filesystem::path& sessions_folder);

}  // namespace yw::agent::process

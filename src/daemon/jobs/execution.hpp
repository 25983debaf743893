// execution.hpp: carries out one run of a routine. A shell routine runs its command through
// PowerShell when `pwsh` is installed, else /bin/sh; an agent routine starts a new agent and
// sends it the prompt. Both race their work against the time-out and cancellation; every
// failure ends up in the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"
#include "daemon/jobs/scheduler.hpp"
#include "platform/environment.hpp"
#include "platform/process_tree.hpp"

namespace yw::daemon::jobs {

struct CancelSignal;

inline constexpr std::size_t kStreamTail = 131072;
inline constexpr std::size_t kReadPiece = 16384;
inline constexpr std::size_t kCombinedTail = 65536;
inline constexpr std::string_view kEarlierCut = "\xE2\x80\xA6 [earlier output cut]\n";

// The program that runs a shell routine's command, and the arguments before the command.
struct ShellProgram {
  std::filesystem::path path;
  std::vector<std::string> args;
  std::string name;  // as error texts name it
};

// `pwsh` when the environment's PATH finds it, else /bin/sh.
ShellProgram shell_program(const platform::Environment& env);

// Keeps the last kStreamTail bytes of a stream, compacting only past twice that.
class StreamTail final {
 public:
  StreamTail();
  void append(std::string_view piece);
  // The kept tail: at most kStreamTail bytes.
  std::string finish() &&;

 private:
  std::string buffer_;
};

// Standard output, then standard error on a line of its own; past kCombinedTail bytes, the
// marker and the end that fits, cut between characters. Invalid UTF-8 becomes U+FFFD.
std::string combine_output(std::string_view out, std::string_view err);

// `started` learns the session the shell leads as soon as it runs.
Task<RunOutcome> run_shell(const protocol::ShellAction& action, platform::Environment env, std::uint64_t timeout_secs,
                           std::shared_ptr<CancelSignal> cancel,
                           std::function<void(const platform::SessionMark&)> started);

Task<RunOutcome> run_agent(std::shared_ptr<JobScheduler> scheduler, protocol::Job job, protocol::JobRun& run,
                           std::uint64_t timeout_secs, std::shared_ptr<CancelSignal> cancel);

// The agent's requested mode lowered to the cap, in the order read_only, ask, auto, full.
protocol::AccessMode capped_mode(protocol::AccessMode mode, std::optional<protocol::AccessMode> cap);

}  // namespace yw::daemon::jobs

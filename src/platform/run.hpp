// run.hpp: running a short program to its end and capturing what it prints, under a time
// limit. For probes such as "--version"; a program that hangs is killed with its tree.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace yw::platform {

struct CapturedRun {
  ExitStatus status;
  std::string out;  // at most the kept number of bytes of each stream
  std::string err;
};

// Runs `options` (standard streams are overridden: input from /dev/null, output and error
// captured) until the child has ended and both streams are closed, or `limit` passes; then
// the child's tree is killed and the run fails with "<program> did not finish within <n> ms".
// Output beyond `keep_bytes` per stream is read and dropped.
Result<CapturedRun> run_captured(SpawnOptions options, std::chrono::milliseconds limit,
                                 std::size_t keep_bytes = 1 << 20);

}  // namespace yw::platform

// entry.hpp: the program behind `yarro-wells`: parses the command line, prepares the data
// folder, runs the chosen command and turns its result into the exit status.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace yw::daemon {

inline constexpr std::uint64_t kDaemonLogBudget = 10485760;
inline constexpr unsigned kDaemonLogKeep = 2;

// What standard error shows for a failed command: "Error: " and the message, then the causes
// under "Caused by:", numbered when there are several.
std::string error_report(const Error& error);

// `args` are the process's arguments after the program name. Returns the exit status:
// 0 success, 1 a failed command, 2 a usage error.
int entry(std::span<const std::string> args);

}  // namespace yw::daemon

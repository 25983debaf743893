// program.hpp: runs the built executable in a session of its own, with a chosen environment,
// standard input and, when asked, a terminal, and collects what it printed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/temp_dir.hpp"

namespace yw::e2e {

// In every service the tests start: the machine's real home router is never asked for a port.
inline constexpr std::string_view kNoPortMapping = "YW_PORT_MAPPING=off";

// A program's output, a line each.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A step on the terminal: once `wait_for` has appeared on it, `type` is typed.
struct TerminalStep {
  std::string wait_for;
  std::string type;
};

struct Launch {
  // Empty: the built executable.
  std::string program;
  std::vector<std::string> args;
  // Set on top of PATH=/usr/bin:/bin (which an entry of its own replaces); a value of none
  // leaves the variable unset.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;
  // The working folder; empty: ours.
  std::filesystem::path cwd;
  // Gives the program a controlling terminal (it has none otherwise).
  bool terminal = false;
  // Also connects standard error to that terminal.
  bool stderr_on_terminal = false;
  std::vector<TerminalStep> steps;
  // Reached only by a program that hangs; a sanitizer build on a busy machine can take many
  // seconds for what takes a fraction of one alone.
  std::chrono::seconds limit{60};
};

struct Ran {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
  std::string terminal;  // everything the program wrote to the terminal
  bool signalled = false;  // ended by a signal
  bool echo_after = false;  // the terminal echoed typed text once the program had ended
};

Ran run(const Launch& launch);

// `yarro-wells set-password --stdin` with `input`, for the data folder `data`.
Ran set_password(const std::filesystem::path& data, std::string input);

using yw::testing::TempDir;

}  // namespace yw::e2e

// cli.hpp: the command line of `yarro-wells`. Parsing never prints or exits: it gives the
// parsed command, or what to print and the status to end with (help, version, usage error).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/version.hpp"

namespace yw::cli {

inline constexpr std::string_view kProgram = "yarro-wells";
inline constexpr std::string_view kVersion = kProgramVersion;

struct Serve {};
struct Open {};
struct SetPassword {
  bool from_stdin = false;
};
struct Install {};
struct Uninstall {};
struct Permissions {};
struct Mcp {
  bool read_only = false;
  std::optional<std::string> approval_handle;
};

using Command = std::variant<Serve, Open, SetPassword, Install, Uninstall, Permissions, Mcp>;

struct Cli {
  // None selects the default action.
  std::optional<Command> command;
};

// Help and the version go to standard output with status 0; usage errors to standard error
// with status 2.
struct Stop {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` are the process's arguments after the program name.
std::variant<Cli, Stop> parse(std::span<const std::string> args);

}  // namespace yw::cli

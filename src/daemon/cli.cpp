/*
 * Turns the argument list into a command to run or a text to print with an exit status, without
 * doing either itself. The table kCommands drives both sides: parse looks names up in it and
 * parse_options checks arguments against the chosen row, while the help and usage builders format
 * the same rows. Control goes from parse to parse_help for "help", or to parse_options and then
 * make_command for a command. The first problem found ends parsing and returns at once as a Stop
 * that carries the usage line of the command concerned.
 */
#include "daemon/cli.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"

namespace yw::cli {

namespace {

// The views point at string literals, so specs can be copied and kept for the life of the program.
// Hidden options are parsed like the others and left out of help and usage.
struct OptionSpec {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag
  bool hidden;
  std::string_view help;
};

// The options span refers to a namespace-level array such as kMcpOptions, which has to be declared
// before kCommands and must outlive it. An empty span means the command takes nothing but help.
struct CommandSpec {
  std::string_view name;
  bool hidden;
  std::string_view about;
  std::span<const OptionSpec> options;
};

constexpr std::string_view kAbout = "Hand this computer to Claude Code and Codex, driven from a web panel";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

constexpr std::array<OptionSpec, 1> kSetPasswordOptions{{
    {"stdin", "", false, "Read the password from stdin instead of prompting"},
}};
constexpr std::array<OptionSpec, 2> kMcpOptions{{
    {"read-only", "", false, "Offer only the tools that look (for an agent in read-only mode)"},
    {"approval-handle", "APPROVAL_HANDLE", true, "Credential inherited from the chat that started this bridge"},
}};

// In the order of the help listing.
constexpr std::array<CommandSpec, 7> kCommands{{
    {"serve", false, "Run the daemon in the foreground (what the systemd user unit runs)", {}},
    {"open", false, "Open the panel in the default browser", {}},
    {"set-password", false, "Set the panel password (signs every device out)", kSetPasswordOptions},
    {"install", false, "Start at sign-in (Linux: systemd user unit) and start now", {}},
    {"uninstall", false, "No longer start at sign-in, and stop the daemon", {}},
    {"permissions", true, "Linux needs no privacy grants for Yarro Wells: this command only says so", {}},
    {"mcp", true,
     "Serve the computer tools (apps through the accessibility tree) to an agent over MCP on stdio. The "
     "daemon starts this for its agents",
     kMcpOptions},
}};

// Hidden commands are found too, so "mcp" works although the top help leaves it out. The pointer
// goes into the static table and stays valid; null means the name is unknown.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

using Rows = std::vector<std::pair<std::string, std::string_view>>;

// Two-column rows, the second column aligned two spaces after the widest first one.
std::string table(const Rows& rows) {
  std::size_t width = 0;
  for (const auto& [left, _] : rows) width = std::max(width, left.size());
  std::string out;
  // The padding is the widest left cell minus this one plus two: with "set-password" (12) as the
  // widest, "open" (4) is followed by 10 spaces. Widths count bytes, so the left cells should stay
  // ASCII.
  for (const auto& [left, right] : rows)
    out += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(right) + "\n";
  return out;
}

std::string option_form(const OptionSpec& o) {
  std::string form = "--" + std::string(o.name);
  if (!o.value_name.empty()) form += " <" + std::string(o.value_name) + ">";
  return form;
}

std::string top_usage() { return "Usage: " + std::string(kProgram) + " [COMMAND]"; }

// The "[OPTIONS]" suffix depends on visible options alone; a command with only hidden ones would
// show none, so the usage line gives no hint of them.
std::string command_usage(const CommandSpec& c) {
  std::string usage = "Usage: " + std::string(kProgram) + " " + std::string(c.name);
  if (std::any_of(c.options.begin(), c.options.end(), [](const OptionSpec& o) { return !o.hidden; }))
    usage += " [OPTIONS]";
  return usage;
}

std::string help_usage() { return "Usage: " + std::string(kProgram) + " help [COMMAND]..."; }

std::string top_help() {
  Rows commands;
  for (const CommandSpec& c : kCommands)
    if (!c.hidden) commands.emplace_back(std::string(c.name), c.about);
  // "help" is not a row of kCommands because parse handles it itself, so its line is added by
  // hand, after the others.
  commands.emplace_back("help", kHelpAbout);
  Rows options{{"-h, --help", "Print help"}, {"-V, --version", "Print version"}};
  return std::string(kAbout) + "\n\n" + top_usage() + "\n\nCommands:\n" + table(commands) + "\nOptions:\n" +
         table(options);
}

std::string command_help(const CommandSpec& c) {
  Rows options;
  // Four extra spaces stand in for the missing "-x, " short form, so that "--stdin" starts in the
  // same column as the "--help" of the last row.
  for (const OptionSpec& o : c.options)
    if (!o.hidden) options.emplace_back("    " + option_form(o), o.help);
  options.emplace_back("-h, --help", "Print help");
  return std::string(c.about) + "\n\n" + command_usage(c) + "\n\nOptions:\n" + table(options);
}

std::string help_help() {
  return std::string(kHelpAbout) + "\n\n" + help_usage() + "\n\nArguments:\n" +
         table({{"[COMMAND]...", "Print help for the subcommand(s)"}});
}

Stop usage_error(std::string_view message, const std::string& usage) {
  return Stop{.status = 2,
              .out = {},
              .err = "error: " + std::string(message) + "\n\n" + usage + "\n\nFor more information, try '--help'.\n"};
}

Stop unexpected(std::string_view arg, const std::string& usage) {
  return usage_error("unexpected argument '" + std::string(arg) + "' found", usage);
}

Stop printed(std::string text) { return Stop{.status = 0, .out = std::move(text), .err = {}}; }

// A lone "-" is not an option, so it can serve as a value, as in "--approval-handle -". "--" does
// count as one, so callers that accept it must test for it before rejecting options.
bool is_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Accepts at most one name after "help". Options are refused here, even "--help", and with no name
// at all the top help is printed.
std::variant<Cli, Stop> parse_help(std::span<const std::string> args) {
  const CommandSpec* target = nullptr;
  bool help_of_help = false;
  for (const std::string& arg : args) {
    if (is_option(arg)) return unexpected(arg, help_usage());
    // Once a target is set, a further name is reported as unrecognized even if it is a real
    // command: "help serve open" complains about 'open'.
    if (target != nullptr || help_of_help)
      return usage_error("unrecognized subcommand '" + arg + "'", help_usage());
    if (arg == "help") {
      help_of_help = true;
      continue;
    }
    target = find_command(arg);
    if (target == nullptr) return usage_error("unrecognized subcommand '" + arg + "'", help_usage());
  }
  if (help_of_help) return printed(help_help());
  return printed(target ? command_help(*target) : top_help());
}

// Options and values of one command, by option name.
struct Given {
  // The names are views of the spec table, not of the arguments, while the values are owned
  // copies, so the result doesn't depend on the argument strings. A flag is stored with no value.
  std::vector<std::pair<std::string_view, std::optional<std::string>>> options;
  bool has(std::string_view name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
  }
  // Gives none both for an option that is absent and for a flag that was given; use has to tell
  // those apart.
  std::optional<std::string> value(std::string_view name) const {
    for (const auto& [n, v] : options)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Reads the arguments from left to right and stops at the first error or help request, so "--stdin
// --help" prints help while "--bogus --help" is an error.
std::variant<Given, Stop> parse_options(const CommandSpec& command, std::span<const std::string> args) {
  Given given;
  const std::string usage = command_usage(command);
  bool positional_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // No command takes positional arguments, so after "--" whatever follows is refused, including
    // "--help" or a second "--".
    if (positional_only || !is_option(arg)) return unexpected(arg, usage);
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return printed(command_help(command));
    if (!arg.starts_with("--")) return unexpected(arg, usage);
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first "=", so "--approval-handle=a=b" gives the value "a=b". A trailing "="
    // gives an empty value, which still counts as supplied.
    if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    auto spec = std::find_if(command.options.begin(), command.options.end(),
                             [&](const OptionSpec& o) { return o.name == body; });
    if (spec == command.options.end()) return unexpected(arg, usage);
    if (given.has(spec->name))
      return usage_error("the argument '" + option_form(*spec) + "' cannot be used multiple times", usage);
    if (spec->value_name.empty()) {
      if (inline_value)
        return usage_error("unexpected value '" + *inline_value + "' for '" + option_form(*spec) +
                               "' found; no more were expected",
                           usage);
      given.options.emplace_back(spec->name, std::nullopt);
      continue;
    }
    // Without "=", the next argument is the value unless it looks like an option.
    // "--approval-handle --read-only" therefore fails instead of taking the flag as a handle; a
    // value that starts with "-" has to be written with "=".
    if (!inline_value) {
      if (i + 1 >= args.size() || is_option(args[i + 1]))
        return usage_error("a value is required for '" + option_form(*spec) + "' but none was supplied", usage);
      // Moving `i` on consumes the value, which would otherwise be read as a stray argument in the
      // next round.
      inline_value = args[++i];
    }
    given.options.emplace_back(spec->name, std::move(inline_value));
  }
  return given;
}

// Expects a name from kCommands. What matches no branch becomes Mcp, so a new row in the table
// needs its own branch above the last return.
Command make_command(std::string_view name, const Given& given) {
  if (name == "serve") return Serve{};
  if (name == "open") return Open{};
  if (name == "set-password") return SetPassword{.from_stdin = given.has("stdin")};
  if (name == "install") return Install{};
  if (name == "uninstall") return Uninstall{};
  if (name == "permissions") return Permissions{};
  return Mcp{.read_only = given.has("read-only"), .approval_handle = given.value("approval-handle")};
}

}  // namespace

std::variant<Cli, Stop> parse(std::span<const std::string> args) {
  // Checks all arguments before reading any, so a malformed one is reported even when it follows
  // "--help". The message doesn't repeat the bytes, which keeps them out of the output.
  for (const std::string& arg : args)
    if (!yw::text::is_valid_utf8(arg)) return usage_error("invalid UTF-8 was detected in one or more arguments", top_usage());
  // Each path through the body returns, so only the first argument is judged here, and an empty
  // list falls through to the default action. This is why "-h serve" prints the top help, not that
  // of serve.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return printed(top_help());
    if (arg == "-V" || arg == "--version") return printed(std::string(kProgram) + " " + std::string(kVersion) + "\n");
    if (arg == "--") {
      // A lone "--" means the default action; a command name after it is not looked up but refused
      // as unexpected.
      if (i + 1 < args.size()) return unexpected(args[i + 1], top_usage());
      return Cli{};
    }
    if (is_option(arg)) return unexpected(arg, top_usage());
    std::span<const std::string> rest = args.subspan(i + 1);
    if (arg == "help") return parse_help(rest);
    const CommandSpec* command = find_command(arg);
    if (command == nullptr) return usage_error("unrecognized subcommand '" + arg + "'", top_usage());
    auto options = parse_options(*command, rest);
    // The Stop is moved out of the local variant and already has the command's own usage line, so
    // nothing is added to it here.
    if (auto* stop = std::get_if<Stop>(&options)) return std::move(*stop);
    return Cli{.command = make_command(command->name, std::get<Given>(options))};
  }
  return Cli{};
}

}  // namespace yw::cli

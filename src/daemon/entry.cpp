#include "daemon/entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "daemon/cli.hpp"
#include "daemon/commands.hpp"
#include "daemon/config.hpp"
#include "daemon/panic.hpp"
#include "daemon/password_input.hpp"
#include "daemon/serve.hpp"
#include "platform/permissions.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"

namespace yw::daemon {

namespace fs = std::filesystem;

namespace {

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Each line of `text` after the first gets `indent` in front.
std::string indented(std::string_view text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

Result<void> serve(const fs::path& data_dir) {
  // Before the log is opened: a refused second service says so on its own standard error and
  // never writes into (or rolls) the running one's log.
  if (auto held = hold_folder_lock(data_dir); !held) return held;
  const bool to_file = !::isatty(STDERR_FILENO);
  if (!to_file) {
    if (auto logging = log::init_stderr(); !logging) return logging;
  } else {
    auto again = paths::ensure_data_dir();
    if (!again) return std::unexpected(std::move(again.error()));
    auto logging = log::init_file(data_dir / "daemon.log", kDaemonLogBudget, kDaemonLogKeep);
    if (!logging) return logging;
  }
  install_panic_handler();
  Result<void> served = run_serve(data_dir);
  // Background work (a model probe, the provider refresh) may still run on the service's
  // threads; it ends with the process, so end it here rather than run static destructors and
  // exit handlers beside it.
  // Nor do the children still held by that work get released: a routine's shell would
  // outlive the service.
  platform::end_owned_children();
  if (!served) {
    // A service started at sign-in has no one reading its standard error: the log says why.
    if (to_file) log::error("yarro_wells", "cannot start: " + served.error().full());
    print(stderr, error_report(served.error()));
  }
  std::fflush(nullptr);
  std::_Exit(served ? 0 : 1);
}

Result<void> set_password(const fs::path& data_dir, const cli::SetPassword& command) {
  // Opened first: a store that cannot be opened ends the command before any prompt.
  auto store = store::Store::open(paths::db_file(data_dir));
  if (!store) return std::unexpected(std::move(store.error()));
  auto password = command.from_stdin ? read_password_from(STDIN_FILENO) : prompt_new_password();
  if (!password) return std::unexpected(std::move(password.error()));
  if (auto saved = set_panel_password(*store, *password); !saved) return saved;
  print(stdout, "Password saved. All devices were signed out.\n");
  return {};
}

Result<void> mcp(const fs::path& data_dir, const cli::Mcp& command) {
  auto config = config::Config::load(paths::config_file(data_dir));
  if (!config) return std::unexpected(std::move(config.error()));
  return serve_mcp(command.read_only, *config, command.approval_handle);
}

Result<void> run(const cli::Cli& cli) {
  // Only `serve` keeps a log; the other commands say what matters on standard error.
  if (!cli.command || !std::holds_alternative<cli::Serve>(*cli.command)) log::init_discard();
  auto data_dir = paths::ensure_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  if (!cli.command) return default_action(*data_dir);
  const fs::path& dir = *data_dir;
  struct Visitor {
    const fs::path& dir;
    Result<void> operator()(const cli::Serve&) const { return serve(dir); }
    Result<void> operator()(const cli::Open&) const {
      if (auto opened = open_panel(dir); !opened) return opened;
      print(stdout, "opened\n");
      return {};
    }
    Result<void> operator()(const cli::SetPassword& c) const { return set_password(dir, c); }
    Result<void> operator()(const cli::Install&) const { return install_at_sign_in(dir); }
    Result<void> operator()(const cli::Uninstall&) const { return uninstall_at_sign_in(dir); }
    Result<void> operator()(const cli::Permissions&) const {
      return fail(std::string(platform::kNoPrivacyGrants));
    }
    Result<void> operator()(const cli::Mcp& c) const { return mcp(dir, c); }
  };
  return std::visit(Visitor{dir}, *cli.command);
}

}  // namespace

std::string error_report(const Error& error) {
  std::string out = "Error: " + error.message();
  std::vector<std::string> chain = error.chain();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (numbered) out += "\n" + fmt::format("{:>5}: ", i - 1) + indented(chain[i], "       ");
      else out += "\n    " + indented(chain[i], "    ");
    }
  }
  return out + "\n";
}

int entry(std::span<const std::string> args) {
  auto parsed = cli::parse(args);
  if (auto* stop = std::get_if<cli::Stop>(&parsed)) {
    print(stdout, stop->out);
    print(stderr, stop->err);
    return stop->status;
  }
  auto result = run(std::get<cli::Cli>(parsed));
  if (result) return 0;
  print(stderr, error_report(result.error()));
  return 1;
}

}  // namespace yw::daemon

/*
 * Keeps one record for each known agent program: whether it is installed, where, its version and
 * its models. Detection looks the programs up in a snapshot of the environment and fills the
 * records, while short probes of the two built-in programs supply the model lists, which are also
 * saved as settings. `set_up` detects first and restores the saved lists second, since a list can
 * be attached just to a record that exists. `refresh_task` then probes once and repeats the work
 * when a program's file changes. The snapshot and the records have a mutex each, and the two are
 * not held together.
 */
#include "agent/providers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>
#include <system_error>

#include "agent/acp/catalog.hpp"
#include "agent/claude/messages.hpp"
#include "agent/codex/mapping.hpp"
#include "agent/detect.hpp"
#include "agent/env.hpp"
#include "agent/json_helpers.hpp"
#include "agent/model_check.hpp"
#include "agent/process.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/run_on.hpp"
#include "core/text.hpp"
#include "json/record.hpp"

namespace yw::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using protocol::ModelInfo;
using protocol::ProviderId;
using protocol::ProviderInfo;
using process::AgentOutput;
using process::AgentProcess;

namespace {

constexpr std::string_view kLog = "yarro_wells::providers";
constexpr std::string_view kModelsKey = "models.";

bool is_builtin(const ProviderId& id) { return id.which() != ProviderId::Which::kAcp; }

// Saving and restoring must build the same key, so a change here orphans the lists already stored.
// The id text "gemini" gives "models.gemini".
std::string models_key(const ProviderId& id) { return std::string(kModelsKey) + std::string(id.text()); }

// The order here is the order in which the providers are listed: the two built-in ones, the
// catalog, then the configuration.
std::vector<ProviderId> provider_ids(const ProviderTables& config) {
  std::vector<ProviderId> ids{ProviderId::claude(), ProviderId::codex()};
  auto add = [&ids](std::string_view text) {
    auto id = ProviderId::parse(text);
    // A text that does not parse is dropped, and so is a configured "claude" or "codex", which
    // would otherwise shadow the built-in program. An id found in both the catalog and the
    // configuration is kept once, at its catalog place.
    if (!id || is_builtin(*id)) return;
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
  };
  for (const auto& entry : acp::catalog()) add(entry.id);
  for (const auto& entry : config.acp) add(entry.id);
  return ids;
}

}  // namespace

// Members are initialised in the order of their declaration, so `config` must stay before `ids`,
// and `read_env` before `env_snapshot`, which are computed from them. `config` and `ids` are const
// and are read without a lock.
struct Providers::Impl {
  Impl(ProviderTables tables, store::Store db, const asio::any_io_executor& pool, EnvReader reader)
      : config(std::move(tables)), ids(provider_ids(config)), store(std::move(db)),
        blocking(pool), read_env(std::move(reader)), env_snapshot(read_env()) {}

  // Null for an ACP agent. Otherwise it points into `config` and stays valid as long as this
  // object.
  const BuiltinProgram* builtin(const ProviderId& id) const {
    switch (id.which()) {
      case ProviderId::Which::kClaude: return &config.claude;
      case ProviderId::Which::kCodex: return &config.codex;
      case ProviderId::Which::kAcp: break;
    }
    return nullptr;
  }

  const ProviderTables config;
  const std::vector<ProviderId> ids;
  store::Store store;
  asio::any_io_executor blocking;
  // Called once during construction, so lookups have a snapshot before the first detection, and
  // again at each detection.
  EnvReader read_env;

  // Only one detection at a time; taken on a blocking thread, never on the service's own.
  std::mutex detect_mutex;
  // The snapshot, held during program searches as well.
  mutable std::mutex env_mutex;
  platform::Environment env_snapshot;
  // Guards `infos`, whose keys are the id texts. Detection may hold `detect_mutex` while it takes
  // this one, so do not take them in the opposite order.
  mutable std::mutex infos_mutex;
  std::map<std::string, ProviderInfo> infos;
};

Providers::Providers(ProviderTables config, store::Store store, const asio::any_io_executor& blocking,
                     EnvReader read_env)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(store), blocking, std::move(read_env))) {}

Providers::~Providers() = default;

const std::vector<ProviderId>& Providers::ids() const { return impl_->ids; }

// Follows the order of `ids` rather than the map's, and returns copies, so the caller needs no
// lock. Before the first detection there are no records and the list is empty.
std::vector<ProviderInfo> Providers::list() const {
  std::lock_guard lock(impl_->infos_mutex);
  std::vector<ProviderInfo> out;
  for (const ProviderId& id : impl_->ids) {
    auto it = impl_->infos.find(std::string(id.text()));
    if (it != impl_->infos.end()) out.push_back(it->second);
  }
  return out;
}

const AcpAgentEntry* Providers::acp_config(const ProviderId& id) const {
  // An entry named "claude" or "codex" is ignored at start-up, so it supplies nothing either.
  if (is_builtin(id)) return nullptr;
  // With two entries of the same id the first one wins. The pointer leads into the const
  // configuration, so it outlives the call.
  for (const AcpAgentEntry& entry : impl_->config.acp) {
    if (entry.id == id.text()) return &entry;
  }
  return nullptr;
}

// A configured ACP entry decides alone: when its command is not found, there is no fallback to the
// general search. Takes `env_mutex`, so a caller must not hold it.
std::optional<fs::path> Providers::binary(const ProviderId& id) const {
  if (const AcpAgentEntry* entry = acp_config(id)) {
    fs::path command(entry->command);
    if (command.is_absolute()) {
      // The overloads that take an error code keep a failed look at the path from throwing.
      std::error_code ec;
      if (!fs::exists(fs::status(command, ec))) return std::nullopt;
      return command;
    }
    // An empty path is not absolute, so an entry without a command arrives here and counts as not
    // installed.
    if (entry->command.empty()) return std::nullopt;
    std::lock_guard lock(impl_->env_mutex);
    return env::which(entry->command, impl_->env_snapshot);
  }
  std::optional<fs::path> configured;
  if (const BuiltinProgram* program = impl_->builtin(id); program && program->binary)
    configured = fs::path(*program->binary);
  std::lock_guard lock(impl_->env_mutex);
  return detect::find_cli(id.text(), configured, impl_->env_snapshot);
}

// Starts from a copy of the snapshot and lays the configured variables over it, so a configured
// value replaces the system's value of the same name. At most one of the two layers applies,
// because an id is either built in or ACP.
platform::Environment Providers::process_env(const ProviderId& id) const {
  platform::Environment env = system_env();
  if (const BuiltinProgram* program = impl_->builtin(id)) {
    for (const auto& [name, value] : program->env) env.insert_or_assign(name, value);
  }
  if (const AcpAgentEntry* entry = acp_config(id)) {
    for (const auto& [name, value] : entry->env) env.insert_or_assign(name, value);
  }
  return env;
}

platform::Environment Providers::system_env() const {
  std::lock_guard lock(impl_->env_mutex);
  return impl_->env_snapshot;
}

// The configured name comes first, then the catalog's, then the id itself, so an ACP agent has a
// name in all cases. A built-in provider gets none.
std::optional<std::string> Providers::acp_name(const ProviderId& id) const {
  if (is_builtin(id)) return std::nullopt;
  if (const AcpAgentEntry* entry = acp_config(id); entry && entry->name) return entry->name;
  if (auto known = acp::known_agent(id.text())) return std::string(known->name);
  return std::string(id.text());
}

std::vector<std::string> Providers::acp_args(const ProviderId& id) const {
  // The entry's arguments replace the known ones as a whole, even when its list is empty; the two
  // are not merged.
  if (const AcpAgentEntry* entry = acp_config(id)) return entry->args;
  if (auto known = acp::known_agent(id.text())) return {known->args.begin(), known->args.end()};
  return {};
}

void Providers::store_models(const ProviderId& id, std::vector<ModelInfo> models) {
  // An empty answer must not wipe a list that is already known, in memory or in the settings.
  if (models.empty()) return;
  // A cache: a failed write only costs a probe at the next start.
  (void)impl_->store.set_setting(models_key(id), json::to_text(models));
  std::lock_guard lock(impl_->infos_mutex);
  auto it = impl_->infos.find(std::string(id.text()));
  // Without a record the list is just saved, and `restore_models` can pick it up after a
  // detection.
  if (it != impl_->infos.end()) it->second.models = std::move(models);
}

// Needs the records, so a detection has to come first. A failed read, a missing setting,
// unreadable text and an empty list are all passed over, leaving that provider's models as they
// are.
void Providers::restore_models() {
  for (const ProviderId& id : impl_->ids) {
    auto saved = impl_->store.get_setting(models_key(id));
    if (!saved || !*saved) continue;
    auto models = json::from_text<std::vector<ModelInfo>>(**saved);
    if (!models || models->empty()) continue;
    // Taken for each provider after the setting has been read and parsed, so readers of the
    // records do not wait for the store.
    std::lock_guard lock(impl_->infos_mutex);
    auto it = impl_->infos.find(std::string(id.text()));
    if (it != impl_->infos.end()) it->second.models = std::move(*models);
  }
}

Result<void> Providers::check_model(const ProviderId& id, const std::optional<std::string>& model,
                                    const std::optional<std::string>& effort) const {
  // The span below points into the record, so the lock has to last until the check has returned.
  // An id without a record is checked against an empty span.
  std::lock_guard lock(impl_->infos_mutex);
  auto it = impl_->infos.find(std::string(id.text()));
  std::span<const ModelInfo> models;
  if (it != impl_->infos.end()) models = it->second.models;
  return check_model_choice(models, model, effort);
}

// Programs that are not found, or whose time cannot be read, are left out, so a missing key is
// itself a change that `refresh_task` can notice.
ProgramStamps Providers::binary_stamps() const {
  ProgramStamps stamps;
  for (const ProviderId& id : impl_->ids) {
    auto path = binary(id);
    if (!path) continue;
    std::error_code ec;
    auto modified = fs::last_write_time(*path, ec);
    if (ec) continue;
    stamps.emplace(std::string(id.text()), ProgramStamp{.path = std::move(*path), .modified = modified});
  }
  return stamps;
}

platform::Environment Providers::read_system_env() {
  return env::provider_path(platform::user_environment());
}

// Blocks while it searches for programs and asks for their versions, so coroutines go through
// `detect` instead. Records are replaced one by one: a list taken meanwhile can mix new records
// with old ones.
void Providers::detect_blocking() {
  std::lock_guard detecting(impl_->detect_mutex);
  // Read before `env_mutex` is taken, so other callers can go on using the old snapshot in the
  // meantime.
  platform::Environment fresh = impl_->read_env();
  {
    std::lock_guard lock(impl_->env_mutex);
    impl_->env_snapshot = std::move(fresh);
  }
  for (const ProviderId& id : impl_->ids) {
    // Found or not, every provider keeps its record: the lists show what is not installed.
    auto program = binary(id);
    std::string key(id.text());
    std::optional<std::string> version;
    // Neither the snapshot nor the records are locked during this call, so a slow program does not
    // hold up `list`.
    if (program) version = detect::cli_version(*program, process_env(id));
    ProviderInfo info;
    info.provider = id;
    info.name = acp_name(id);
    info.installed = program.has_value();
    if (program) info.binary = text::to_valid_utf8(program->string());
    info.version = std::move(version);
    std::lock_guard lock(impl_->infos_mutex);
    auto it = impl_->infos.find(key);
    // The record is replaced whole, and detection learns nothing about models, so the known list
    // has to be carried over.
    if (it != impl_->infos.end()) info.models = std::move(it->second.models);
    impl_->infos.insert_or_assign(std::move(key), std::move(info));
  }
}

Task<void> Providers::detect() {
  // A lambda coroutine reaches its captures through the lambda object. Keeping that in a named
  // local makes it live in this frame until the awaited work is done.
  auto detect = [this]() -> Task<void> {
    detect_blocking();
    co_return;
  };
  co_await run_on(impl_->blocking, detect());
}

// Asks the providers one after another. A failure or timeout is logged, keeps the old list and
// does not stop the ones that follow.
Task<void> Providers::refresh_models(std::vector<ProviderId> ids, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  const fs::path home = paths::home_dir();
  for (const ProviderId& id : ids) {
    auto program = binary(id);
    if (!program) continue;
    platform::Environment env = process_env(id);
    // A new timer each time gives each provider the full limit: two providers with a limit of 10 s
    // may take 20 s together.
    asio::steady_timer timer(executor, limit);
    // The probe holds references to `id`, `program`, `home` and `env`, so they must stay alive in
    // this frame until it has finished.
    auto probe = probe_models(id, *program, home, env);
    auto expired = timer.async_wait(asio::use_awaitable);
    // Whichever finishes first cancels the other. Index 0 means that the probe ended, with models
    // or with an error of its own; index 1 means that the timer did.
    auto first = co_await (std::move(probe) || std::move(expired));
    Result<std::vector<ModelInfo>> models =
        first.index() == 0 ? std::move(std::get<0>(first)) : fail("model probe timed out");
    if (!models) {
      log::warn(kLog, "model probe failed: " + models.error().full(),
                {{"provider", std::string(id.text())}});
      continue;
    }
    log::info(kLog, "model list refreshed",
              {{"provider", std::string(id.text())}, {"count", std::to_string(models->size())}});
    store_models(id, std::move(*models));
  }
}

namespace {

constexpr std::string_view kClaudeInitialize =
    R"({"request":{"hooks":null,"subtype":"initialize"},"request_id":"probe","type":"control_request"})";
// The request the Codex session starts with, as its line.
std::string codex_initialize() {
  // The ids 1 here and 2 in `kCodexModelList` are the ones `read_codex_models` waits for; change
  // them together.
  return json::to_text(json::Value(
      json::Object{{"id", 1}, {"method", "initialize"}, {"params", codex::initialize_params()}}));
}
constexpr std::string_view kCodexInitialized = R"({"method":"initialized","params":{}})";
constexpr std::string_view kCodexModelList = R"({"id":2,"method":"model/list","params":{}})";
// Sent in this order. The first is a notification without an id and gets no answer, so the next
// answer awaited is the one to id 2.
constexpr std::string_view kCodexAfterInitialize[] = {kCodexInitialized, kCodexModelList};

bool answers_request(const json::Object& message, std::uint64_t want) {
  // The program numbers its own requests, which may use the same id: a message with id 1 and a
  // method is not the answer to our request 1.
  if (message.contains("method")) return false;
  const json::Value* id = message.find("id");
  return id != nullptr && id->if_u64() == want;
}

std::unexpected<Error> gone(std::string_view program, AgentProcess& process) {
  return fail(std::string(program) + " exited during the probe: " + process.recent_stderr());
}

// Writes one of the probe's lines. A program that ended before it read it says more by how it
// ended (its error output) than the broken pipe does, so that is the answer once its output
// has ended.
Task<Result<void>> send_probe_line(std::string_view program, AgentProcess& process, AgentOutput& output,
                                   std::string line) {
  auto written = co_await process.write_line(std::move(line));
  if (written) co_return written;
  for (;;) {
    // These lines are dropped, since the request was not delivered; the loop is just waiting for
    // the output to end. If reading fails as well, the first error, from the write, is returned.
    auto read = co_await output.next_line();
    if (!read) co_return written;
    if (!*read) co_return gone(program, process);
  }
}

Task<Result<std::vector<ModelInfo>>> read_claude_models(AgentProcess& process, AgentOutput& output) {
  constexpr std::string_view kName = "Claude Code";
  auto written = co_await send_probe_line(kName, process, output, std::string(kClaudeInitialize));
  if (!written) co_return std::unexpected(std::move(written.error()));
  for (;;) {
    auto line = co_await output.next_line();
    if (!line) co_return std::unexpected(std::move(line.error()));
    // A read has three outcomes: an error, a line, or an empty value, which means the output has
    // ended.
    if (!*line) co_return gone(kName, process);
    auto message = json::parse(**line);
    if (!message) continue;
    const std::string* type = message->find_string("type");
    // The request id is not compared, as this probe sends a single request. Other message types
    // and lines that are not JSON are skipped.
    if (type == nullptr || *type != "control_response") continue;
    std::vector<ModelInfo> found;
    const json::Value* models = json_pointer(*message, "/response/response/models");
    // An answer without a model list still counts as a success with no models, and `store_models`
    // then leaves the old list alone.
    if (models != nullptr && models->is_array()) found = claude::collect_models(*models->if_array());
    co_return found;
  }
}

// Runs a small handshake: the answer to request 1 triggers the notification and request 2, and the
// answer to request 2 ends the exchange.
Task<Result<std::vector<ModelInfo>>> read_codex_models(AgentProcess& process, AgentOutput& output) {
  constexpr std::string_view kName = "Codex";
  auto written = co_await send_probe_line(kName, process, output, codex_initialize());
  if (!written) co_return std::unexpected(std::move(written.error()));
  bool initialized = false;
  for (;;) {
    auto line = co_await output.next_line();
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) co_return gone(kName, process);
    auto message = json::parse(**line);
    if (!message || !message->is_object()) continue;
    const json::Object& object = *message->if_object();
    // The flag keeps a repeated answer to request 1 from sending the follow-up lines twice.
    if (answers_request(object, 1) && !initialized) {
      initialized = true;
      for (std::string_view next : kCodexAfterInitialize) {
        auto sent = co_await send_probe_line(kName, process, output, std::string(next));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
      }
      continue;
    }
    if (!answers_request(object, 2)) continue;
    if (const json::Value* result = object.find("result")) {
      std::vector<ModelInfo> found = codex::models_from_list(*result);
      co_return found;
    }
    const json::Value* error = object.find("error");
    // An answer without a result becomes a failure that carries the program's own error as text.
    std::string text = "model/list failed: " + json::to_text(error ? *error : json::Value());
    co_return fail(std::move(text));
  }
}

}  // namespace

Task<Result<std::vector<ModelInfo>>> probe_models(const ProviderId& id, const fs::path& program,
                                                  const fs::path& cwd, const platform::Environment& env) {
  // ACP agents are not asked: they get an empty list and no process is started.
  if (!is_builtin(id)) co_return std::vector<ModelInfo>{};
  const bool claude = id.which() == ProviderId::Which::kClaude;
  std::vector<std::string> args;
  if (claude) {
    // The start's permission flag too: a program that refuses it (as root, for one) fails
    // here as every start would, rather than reporting its models.
    args = {"-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
            "--permission-prompt-tool", "stdio", "--allow-dangerously-skip-permissions", "--no-session-persistence"};
  } else {
    args = {"app-server"};
  }
  auto executor = co_await asio::this_coro::executor;
  auto spawned = process::spawn(executor, program, args, cwd, env);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  // Named steps: g++ 12 mishandles a co_await inside a conditional expression.
  auto process = spawned->process;
  Result<std::vector<ModelInfo>> models = std::vector<ModelInfo>{};
  if (claude) {
    models = co_await read_claude_models(*process, spawned->output);
  } else {
    models = co_await read_codex_models(*process, spawned->output);
  }
  // The readers return their failures as values, so the process is also stopped after an exchange
  // that failed.
  co_await process->kill();
  co_return models;
}

namespace providers {

// After a restart, the restored lists are available before a probe has run.
Task<std::shared_ptr<Providers>> set_up(ProviderTables config, store::Store store,
                                        asio::any_io_executor blocking) {
  auto registry = std::make_shared<Providers>(std::move(config), std::move(store), blocking);
  co_await registry->detect();
  registry->restore_models();
  for (const ProviderInfo& info : registry->list()) {
    log::info("yarro_wells", "provider",
              {{"provider", std::string(info.provider.text())},
               {"installed", info.installed ? "true" : "false"},
               {"version", info.version.value_or("-")}});
  }
  co_return registry;
}

// Runs until it is cancelled or an await throws. Holding the shared pointer keeps the registry
// alive for that long.
Task<void> refresh_task(std::shared_ptr<Providers> registry, std::chrono::milliseconds interval) {
  auto executor = co_await asio::this_coro::executor;
  const std::vector<ProviderId> builtins{ProviderId::claude(), ProviderId::codex()};
  // Taken before the first probe, so a program replaced while it is being probed shows up as
  // changed in the next round.
  ProgramStamps old = registry->binary_stamps();
  co_await registry->refresh_models(builtins);
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    ProgramStamps now = registry->binary_stamps();
    // The stamps cover ACP agents too, so a change to one of those brings a new detection but no
    // probe.
    if (now == old) continue;
    std::vector<ProviderId> changed;
    for (const ProviderId& id : builtins) {
      std::string key(id.text());
      auto fresh = now.find(key);
      if (fresh == now.end()) continue;  // gone: detection marks it, nothing to ask
      auto before = old.find(key);
      // A program that has just appeared counts as changed too. If codex has a new file time and
      // claude has not, both are detected again but only codex is probed.
      if (before == old.end() || before->second != fresh->second) changed.push_back(id);
    }
    // Detection goes first, so the probe runs with the fresh environment and the path found now.
    co_await registry->detect();
    if (!changed.empty()) co_await registry->refresh_models(std::move(changed));
    // Keeps the stamps read before the detection, so a file replaced during this round's work is
    // noticed in the next.
    old = std::move(now);
  }
}

}  // namespace providers
}  // namespace yw::agent

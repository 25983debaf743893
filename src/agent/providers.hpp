// providers.hpp: the registry of agent programs, built once at start-up and shared by the
// service: which providers exist, where their programs are, the environment their children
// get, what detection found and which models each offers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "platform/environment.hpp"
#include "protocol/model_info.hpp"
#include "protocol/provider_id.hpp"
#include "store/store.hpp"

namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace yw::agent {

namespace providers {
using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kWatchInterval = 60s;
inline constexpr std::chrono::milliseconds kModelProbeLimit = 60s;
}  // namespace providers

// What the configuration says of the providers; the service's configuration reader fills it.
struct BuiltinProgram {
  std::optional<std::string> binary{};  // used instead of detection; must exist
  platform::Environment env{};          // added over the system environment
};

struct AcpAgentEntry {
  std::string id{};
  std::optional<std::string> name{};
  std::string command{};  // an absolute path, or a program looked up on PATH
  std::vector<std::string> args{};
  platform::Environment env{};
};

struct ProviderTables {
  BuiltinProgram claude{};
  BuiltinProgram codex{};
  std::vector<AcpAgentEntry> acp{};  // in file order: the first entry of an id counts
};

// A program as the 60-second watch sees it; any change of path or time is a change.
struct ProgramStamp {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
  friend bool operator==(const ProgramStamp&, const ProgramStamp&) = default;
};
using ProgramStamps = std::map<std::string, ProgramStamp>;  // by provider id text

class Providers final {
 public:
  using EnvReader = std::function<platform::Environment()>;

  // `blocking` runs detection's file look-ups and version probes off the service's threads;
  // `read_env` gives the system environment (read now and again by each detection).
  Providers(ProviderTables config, store::Store store, const boost::asio::any_io_executor& blocking,
            EnvReader read_env = &Providers::read_system_env);
  ~Providers();
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;

  // claude, codex, the catalog's agents, then the valid configured ACP ids, each once.
  const std::vector<protocol::ProviderId>& ids() const;
  // What detection found, in the order of ids(): after the first detection one record per id,
  // found or not.
  std::vector<protocol::ProviderInfo> list() const;

  // The first configured entry with this id's text (for "claude" and "codex" too: such an
  // entry is never listed but still supplies their program and environment).
  const AcpAgentEntry* acp_config(const protocol::ProviderId& id) const;
  std::optional<std::filesystem::path> binary(const protocol::ProviderId& id) const;
  // The system environment, then the built-in program's env table, then the entry's env.
  platform::Environment process_env(const protocol::ProviderId& id) const;
  platform::Environment system_env() const;
  // None for claude and codex; else the configured name, the catalog's, or the id.
  std::optional<std::string> acp_name(const protocol::ProviderId& id) const;
  // The configured entry's args (even none), else the catalog's.
  std::vector<std::string> acp_args(const protocol::ProviderId& id) const;

  // Saves a non-empty list under "models." + id and puts it into the provider's record;
  // an empty list changes nothing. A failed write is ignored: the list is a cache.
  void store_models(const protocol::ProviderId& id, std::vector<protocol::ModelInfo> models);
  // Start-up: the saved lists replace the models of the records detection made.
  void restore_models();
  // The choice checked against the provider's known models.
  Result<void> check_model(const protocol::ProviderId& id, const std::optional<std::string>& model,
                           const std::optional<std::string>& effort) const;

  ProgramStamps binary_stamps() const;

  // The service's own environment with PATH completed by the usual program folders.
  static platform::Environment read_system_env();

  // Reads the environment again, looks up every program and asks each for its version.
  // Detections never overlap: a second caller waits for the first.
  Task<void> detect();
  // The same, blocking the calling thread: for start-up and tests.
  void detect_blocking();

  // Asks each provider in turn for its models, `limit` at most each, and keeps them. A failed
  // probe is logged and keeps the list known before.
  Task<void> refresh_models(std::vector<protocol::ProviderId> ids,
                            std::chrono::milliseconds limit = providers::kModelProbeLimit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `program` briefly and asks it for its models: Claude Code's initialize answer, the
// Codex app server's "model/list". An ACP agent gives none without being started.
Task<Result<std::vector<protocol::ModelInfo>>> probe_models(const protocol::ProviderId& id,
                                                            const std::filesystem::path& program,
                                                            const std::filesystem::path& cwd,
                                                            const platform::Environment& env);

namespace providers {

// The start-up step: builds the registry, detects every program, restores the saved model
// lists and logs one "provider" line per provider. The version probes run on `blocking`.
Task<std::shared_ptr<Providers>> set_up(ProviderTables config, store::Store store,
                                        boost::asio::any_io_executor blocking);

// For the service's life: refreshes the models of Claude Code and Codex, then every
// `interval` detects again when a program appeared, went or changed, and refreshes the models
// of Claude Code and Codex when theirs did.
Task<void> refresh_task(std::shared_ptr<Providers> registry, std::chrono::milliseconds interval = kWatchInterval);

}  // namespace providers
}  // namespace yw::agent
